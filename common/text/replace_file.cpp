#include "common/text/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "common/text/errno_text.hpp"
#include "common/text/write_all.hpp"

namespace common::text {

Error ReplaceFile(const std::string& path, std::string_view data, const ReplaceOptions& options, bool* created) {
  if (created) *created = false;
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  struct stat st {};
  const bool keep = options.keepMode && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  // Names of this process's own, so that two writers never share one; one
  // left by a crash of an earlier process of the same pid is skipped.
  static std::atomic<unsigned> seq{0};
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp = fmt::format("{}/.{}.{}-{}.tmp", dir, name, ::getpid(), seq++);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.mode);
    if (fd < 0 && (errno != EEXIST || attempt == 100)) return SysError("open", tmp, errno);
  }
  if (created) *created = true;
  auto fail = [&](const char* op, const std::string& what, int e) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return SysError(op, what, e);
  };
  // The mode a rewrite in place would have left.
  if (keep && ::fchmod(fd, st.st_mode & 07777) != 0) return fail("chmod", tmp, errno);
  if (int e = WriteAll(fd, data)) return fail("write", tmp, e);
  if (options.sync && ::fsync(fd) != 0) return fail("sync", tmp, errno);
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail("close", tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", path, errno);
  if (options.sync) {
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  return {};
}

}  // namespace common::text
