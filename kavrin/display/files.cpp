#include "kavrin/display/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "common/text/errno_text.hpp"
#include "common/text/write_all.hpp"

namespace kavrin::display {

common::Error ReplaceContent(const std::string& path, std::string_view data, int mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return common::text::SysError("open", path, errno);
  if (int e = common::text::WriteAll(fd, data)) {
    ::close(fd);
    return common::text::SysError("write", path, e);
  }
  if (::close(fd) != 0) return common::text::SysError("close", path, errno);
  return {};
}

common::Error ReplaceFile(const std::string& path, std::string_view data, int mode) {
  // Names of this process's own, so that two writers never share one; one
  // left by a crash of an earlier process of the same pid is skipped.
  static std::atomic<unsigned> seq{0};
  struct stat st {};
  const bool existed = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp = fmt::format("{}.{}-{}.tmp", path, ::getpid(), seq++);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && (errno != EEXIST || attempt == 100)) return common::text::SysError("open", tmp, errno);
  }
  auto fail = [&](const char* op, const std::string& what, int e) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return common::text::SysError(op, what, e);
  };
  // The mode a rewrite in place would have left.
  if (existed && ::fchmod(fd, st.st_mode & 07777) != 0) return fail("chmod", tmp, errno);
  if (int e = common::text::WriteAll(fd, data)) return fail("write", tmp, e);
  // No fsync: what must survive is a crash of this process, and a crash of
  // the host ends the processes whose ids such a file holds.
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail("close", tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", path, errno);
  return {};
}

}  // namespace kavrin::display
