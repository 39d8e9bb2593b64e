/*
 * Runs a node's day-0 command through the auxiliary opener, with day-0 set and no terminal, and
 * copies every byte its exec stream yields into a freshly truncated "day0.log" in the node
 * directory. Copying stops when the stream ends or a read or write fails. Failures are logged,
 * never returned, and the exec stream is closed on each way out.
 */
#include "kavrin/lines/day0.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "common/text/errno_text.hpp"
#include "common/text/write_all.hpp"
#include "kavrin/lines/openers.hpp"

namespace kavrin::lines {
namespace {

common::Error writeAll(int fd, const char* p, size_t n, const std::string& path) {
  // A nonzero result is an errno value, turned into text for the returned error.
  if (int err = common::text::WriteAll(fd, std::string_view(p, n))) {
    return common::Errorf("write {}: {}", path, common::text::ErrnoText(err));
  }
  return {};
}

}  // namespace

void runDay0Config(const LineEnv& env, const LineNode& cfg) {
  auto log = env.log.With({{"id", cfg.id}});
  OpenedStream opened = getAuxConn(env, cfg, /*day0=*/true, /*tty=*/false);
  if (opened.err) {
    log.Error("day0 exec failed", {{"err", opened.err}});
    if (opened.stream) opened.stream->Close();
    return;
  }
  const std::string path = cfg.nodeDir + "/day0.log";
  // O_TRUNC drops an earlier run's output, and the 0666 mode is reduced by the process's creation
  // mask.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    log.Error("day0 log create", {{"err", common::Errorf("open {}: {}", path, common::text::ErrnoText(errno))}});
    opened.stream->Close();
    return;
  }
  auto buf = std::make_unique<char[]>(8192);
  uint64_t copied = 0;
  common::Error err;
  for (;;) {
    auto got = opened.stream->Read(buf.get(), 8192);
    if (!got) {
      err = got.error();
      break;
    }
    if (*got == 0) break;
    // A failed write ends the copy, and its error is kept for the debug record.
    if ((err = writeAll(fd, buf.get(), *got, path))) break;
    copied += *got;
  }
  log.Debug("day0 log read", {{"n", copied}, {"err", err}});
  ::close(fd);
  log.Debug("day0 log closed");
  opened.stream->Close();
}

}  // namespace kavrin::lines
