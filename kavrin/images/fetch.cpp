#include "kavrin/images/fetch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "common/text/errno_text.hpp"
#include "kavrin/images/definitions.hpp"
#include "kavrin/images/progress.hpp"

namespace kavrin::images {

namespace {

// Opens the image file for streaming. Only a regular file (a symbolic link
// is followed to one) is an image file: a pipe, device or socket could hold
// the load as long as it likes. Opened without blocking, so that a named
// pipe without writer cannot hold the task in open() before the check,
// then switched back to blocking reads for the engine client.
common::Result<int> openImageFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return common::Error::New(fmt::format("open {}: {}", path, common::text::ErrnoText(errno)));
  auto fail = [&](common::Error err) {
    ::close(fd);
    return err;
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return fail(common::Error::New(fmt::format("stat {}: {}", path, common::text::ErrnoText(errno))));
  }
  if (!S_ISREG(st.st_mode)) return fail(common::Error::New(fmt::format("open {}: not a regular file", path)));
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    return fail(common::Error::New(fmt::format("fcntl {}: {}", path, common::text::ErrnoText(errno))));
  }
  return fd;
}

struct FileCloser {
  int fd;
  ~FileCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

void pullImage(const common::ContextPtr& ctx, DockerClient& cli, const std::string& tag,
               const common::log::Logger& log, const FetchReports& reports) {
  const auto began = std::chrono::steady_clock::now();
  log.Info("start", {{"tag", tag}});
  reports.started(tag);

  PullProgress progress(tag, log, reports.progress);
  ImagePullOptions opts;
  opts.All = false;
  opts.Platform = "linux/amd64";
  if (auto err = cli.ImagePull(ctx, tag, opts, [&](const JSONMessage& m) { progress(m); })) {
    reports.done(err);
    return;
  }
  // The engine answers 200 before the pull has begun: an unknown tag, a
  // refused registry or a damaged layer show only as an error line.
  if (const auto& failure = progress.Failure()) {
    log.Info("pull failed", {{"tag", tag}, {"err", failure}});
    reports.done(failure);
    return;
  }
  // Only an image the engine now shows is a pulled one: an inspection that
  // fails for any reason (the engine gone meanwhile) fails the pull.
  auto info = cli.ImageInspect(ctx, tag);
  if (!info) {
    log.Info("pull failed", {{"tag", tag}, {"err", info.error()}});
    reports.done(info.error());
    return;
  }
  log.Info("pulled", {{"name", tag}, {"done", std::chrono::steady_clock::now() - began}});
  reports.done({});
}

void loadImageFile(const common::ContextPtr& ctx, DockerClient& cli, const std::string& imageDir,
                   const std::string& path, const std::string& sha256, const common::log::Logger& log,
                   const FetchReports& reports) {
  std::string name;
  if (auto rel = relativeToImageDir(imageDir, path)) {
    name = *rel;
  } else {
    log.Error("path issue", {{"err", rel.error()}});
  }
  reports.started(name);

  const auto began = std::chrono::steady_clock::now();
  log.Info("start");
  auto fd = openImageFile(path);
  if (!fd) {
    reports.done(fd.error());
    return;
  }
  FileCloser closer{*fd};

  // The answer's lines are only logged: whether the load worked is what the
  // engine knows afterwards.
  ImageLoadOptions opts;
  opts.Quiet = false;
  auto logLine = [&](const JSONMessage& m) { log.Debug("load raw", {{"name", name}, {"output", m.Raw}}); };
  if (auto err = cli.ImageLoad(ctx, *fd, opts, logLine)) {
    reports.done(err);
    return;
  }

  auto info = cli.ImageInspect(ctx, sha256);
  common::Error err = info ? common::Error() : info.error();
  const std::string id = info ? info->ID : std::string();
  if (!err && id != "sha256:" + sha256) {
    // Asked by its full id, the engine gives that image or none.
    err = common::Error::New(fmt::format("Error response from daemon: No such image: {}", sha256),
                             common::ErrorKind::NotFound);
  }
  if (err) log.Info("inspect", {{"data", id}, {"err", err}});
  log.Info("loaded", {{"name", path}, {"done", std::chrono::steady_clock::now() - began}});
  reports.done(err);
}

}  // namespace kavrin::images
