/*
 * Empties and rewrites a file in place, and reports any failing open, write or close as an error
 * naming that call and the path.
 */
#include "kavrin/display/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/text/errno_text.hpp"
#include "common/text/write_all.hpp"

namespace kavrin::display {

common::Error ReplaceContent(const std::string& path, std::string_view data, int mode) {
  // O_TRUNC keeps the existing inode instead of replacing the file; `mode` applies only when the
  // file is created.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return common::text::SysError("open", path, errno);
  if (int e = common::text::WriteAll(fd, data)) {
    ::close(fd);
    // WriteAll's own error number is reported, because close may change errno.
    return common::text::SysError("write", path, e);
  }
  if (::close(fd) != 0) return common::text::SysError("close", path, errno);
  return {};
}

}  // namespace kavrin::display
