#include "tunkett/setting.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/text/errno_text.hpp"
#include "common/text/write_all.hpp"

namespace tunkett {

std::vector<setting> DefaultSettings() {
  std::vector<setting> table;
  // The pattern never admits "/" or ".", which keeps every path it lets
  // through one level below the directory.
  table.push_back(setting{
      "/proc/sys/net/ipv6/conf",
      "disable_ipv6",
      std::regex("^lnk[a-z0-9-]{1,12}$"),
      "1\n",
  });
  return table;
}

common::Error setting::apply(const std::string& name) const {
  if (!std::regex_match(name, pattern)) return {};

  const std::string path = directory + "/" + name + "/" + file_name;
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return common::text::SysError("open", path, errno);

  common::Error err;
  if (int e = common::text::WriteAll(fd, value)) err = common::text::SysError("write", path, e);
  // procfs may refuse a value only when the file is closed, so that failure
  // counts as well.
  if (::close(fd) < 0 && !err && errno != EINTR) err = common::text::SysError("close", path, errno);
  return err;
}

}  // namespace tunkett
