// Kavrin, the container-node service: options, logger, base directory, API
// document, engine client, the service object, the HTTP router and server,
// and the fixed stop order.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <thread>

#include "common/cli/flags.hpp"
#include "common/core/channel.hpp"
#include "common/core/context.hpp"
#include "common/http/server.hpp"
#include "common/proc/limits.hpp"
#include "common/proc/signals.hpp"
#include "kavrin/build_info.hpp"
#include "kavrin/docker/real_client.hpp"
#include "kavrin/docker/wrapper.hpp"
#include "kavrin/logging/logging.hpp"
#include "kavrin/router.hpp"
#include "kavrin/service/day0privs.hpp"
#include "kavrin/service/kavrin.hpp"

namespace kavrin {
namespace {

using namespace std::chrono_literals;

struct Options {
  std::string base, images, level, socket, mountregex;
  int64_t port = 8090, interval = 0;
  bool json = false, src = false, debug = false, notime = false, weblog = false, sync = false;
  Day0privs day0privs;
};

void registerOptions(common::cli::FlagSet& fs, Options& o) {
  fs.StringVar(&o.base, "base", "/tmp/basedir", "basedir");
  fs.StringVar(&o.images, "images", "/tmp/fenwold-base-images", "imagedir");
  fs.Int64Var(&o.port, "port", 8090, "Port for test HTTP server");
  fs.StringVar(&o.level, "level", "warn", "log level");
  fs.StringVar(&o.socket, "socket", "", "event socket path");
  fs.StringVar(&o.mountregex, "mountregex", "^type=(volume|tmpfs)", "custom mount file regex");
  fs.BoolVar(&o.json, "json", false, "json log output");
  fs.BoolVar(&o.src, "src", false, "source file log output");
  fs.BoolVar(&o.debug, "debug", false, "enable /debug middleware");
  fs.BoolVar(&o.notime, "notime", false, "no time stamps for logs (when using journal)");
  fs.BoolVar(&o.weblog, "weblog", false, "log web requests");
  fs.BoolVar(&o.sync, "sync", false, "run initial sync with Docker");
  fs.Int64Var(&o.interval, "interval", 0, "disk usage check interval in seconds");
  fs.Var(&o.day0privs, "day0privs", "day0 script privileges " + Day0privs::Opts());
}

void usage(const common::cli::FlagSet& fs) {
  std::string text = ">>> orrery2 kavrin\n";
  text += std::string("    Version:\t") + kVersion + "\n";
  text += std::string("    Build time:\t") + kBuildTime + "\n\n";
  text += "known flags:\n";
  text += fs.Defaults();
  std::fputs(text.c_str(), stderr);
}

// The web-server task: runs the HTTP server until it stops, then gives
// `done`. `result` carries the outcome of the graceful shutdown.
void webserver(common::log::Logger log, common::http::Server& server, const std::string& address,
               common::ContextPtr done, common::Channel<common::Error>& result,
               std::atomic<bool>& failed) {
  log.Info("webserver", {{"address", address}});
  common::Error err = server.Listen(address);
  if (!err) err = server.Serve();
  if (common::http::IsServerClosed(err)) {
    auto bg = common::Context::Background();
    auto res = result.Receive(*bg);
    if (res && *res) {
      log.Error("webserver shutdown", {{"error", *res}});
    } else {
      log.Info("webserver stopped");
    }
  } else {
    log.Error("webserver runtime", {{"err", err}});
    failed = true;
  }
  done->Cancel();
}

// Reads the command line into `o`; an exit status when the program ends
// here (0 after the help text, 2 after a parse error with the usage).
std::optional<int> parseCommandLine(int argc, char** argv, Options& o) {
  common::cli::FlagSet fs(argc > 0 ? argv[0] : "kavrin");
  registerOptions(fs, o);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = fs.Parse(args);
  if (parsed.outcome == common::cli::ParseOutcome::Help) {
    usage(fs);
    return 0;
  }
  if (parsed.outcome == common::cli::ParseOutcome::Failed) {
    std::fprintf(stderr, "%s\n", parsed.error.c_str());
    usage(fs);
    return 2;
  }
  return std::nullopt;
}

ServiceOptions serviceOptions(const Options& o) {
  ServiceOptions sopts;
  sopts.SocketPath = o.socket;
  sopts.BaseDir = o.base;
  sopts.ImageDir = o.images;
  sopts.Day0privs = o.day0privs.String();
  sopts.MountRegex = o.mountregex;
  sopts.Interval = o.interval;
  sopts.Sync = o.sync;
  return sopts;
}

// The base directory must be absolute; the process works inside it.
bool enterBaseDir(const common::log::Logger& log, const std::string& base) {
  if (base.empty() || base[0] != '/') {
    log.Error("must be absolute path", {{"basedir", base}});
    return false;
  }
  if (::chdir(base.c_str()) != 0) {
    log.Error("can't chdir", {{"basedir", base}, {"err", fmt::format("chdir {}: {}", base, std::strerror(errno))}});
    return false;
  }
  return true;
}

// What the router is made of: the API document and the service over the
// engine client.
struct Service {
  std::shared_ptr<Swagger> swagger;
  std::shared_ptr<Kavrin> kavrin;
};

std::optional<Service> startService(common::ContextPtr ctx, const Options& o, const common::log::Logger& log) {
  auto swagger = GetSwagger();
  if (!swagger) {
    log.Error("error loading swagger spec", {{"err", swagger.error()}});
    return std::nullopt;
  }
  (*swagger)->SetServers({"/api/v0"});

  auto real = NewRealDockerClientFromEnv();
  if (!real) {
    log.Error("new client", {{"err", real.error()}});
    return std::nullopt;
  }
  std::shared_ptr<DockerClient> cli = NewWrapper(*real);

  auto service = NewKavrin(std::move(ctx), serviceOptions(o), log, cli);
  if (!service) {
    log.Error("creating Kavrin", {{"err", service.error()}});
    return std::nullopt;
  }
  return Service{*swagger, *service};
}

// The web-server task and the shutdown task beside it. `done` is cancelled
// when the web-server task has ended, by itself or after Stop.
class WebServer {
 public:
  WebServer(common::log::Logger log, common::http::Handler handler, std::string address)
      : log_(std::move(log)), server_(std::move(handler)), address_(std::move(address)) {
    // The server's own faults (a connection it had to close, a handler's
    // throw, accept failures) are errors of the service's log.
    server_.SetErrorLog([l = log_](std::string_view line) { l.Error("http", {{"err", std::string(line)}}); });
  }

  void Start() {
    // The shutdown task: on request, a graceful stop of at most 4 s. Once the
    // web-server task has ended by itself nobody reads the result; it is
    // dropped.
    shutdownTask_ = std::thread([this] {
      auto bg = common::Context::Background();
      if (!shutdownCh_.Receive(*bg)) return;
      common::Error err = server_.Shutdown(4000ms);
      // The stop order goes on whatever a handler does: one still blocked
      // is left behind (its work is cancelled wherever it waits on its
      // context), and the process ends without waiting for it.
      if (err) server_.Abandon();
      if (!done_->Done()) result_.TrySend(err);
    });
    web_ = std::thread([this] { webserver(log_, server_, address_, done_, result_, failed_); });
  }

  // Asks for the graceful stop and waits until both tasks have ended.
  void Stop() {
    auto bg = common::Context::Background();
    shutdownCh_.Send(*bg, 1);
    struct pollfd p = {done_->WakeFd(), POLLIN, 0};
    while (!done_->Done()) ::poll(&p, 1, -1);
    web_.join();
    shutdownTask_.join();
  }

  const common::ContextPtr& Done() const { return done_; }
  // The server failed by itself (not through Stop).
  bool Failed() const { return failed_; }

 private:
  common::log::Logger log_;
  common::http::Server server_;
  std::string address_;
  common::ContextPtr done_ = common::Context::WithCancel(common::Context::Background());
  common::Channel<int> shutdownCh_{0};
  common::Channel<common::Error> result_{1};
  std::atomic<bool> failed_{false};
  std::thread shutdownTask_;
  std::thread web_;
};

// Main loop: waits until a signal cancels the service context or the web
// server ends by itself.
void waitForStop(const common::log::Logger& log, const common::ContextPtr& ctx, const common::ContextPtr& done,
                 const common::ContextPtr& root) {
  struct pollfd p[2] = {{ctx->WakeFd(), POLLIN, 0}, {done->WakeFd(), POLLIN, 0}};
  while (!ctx->Done() && !done->Done()) ::poll(p, 2, -1);
  if (done->Done() && !ctx->Done()) {
    log.Info("main webserverch");
    root->Cancel();
  } else {
    log.Info("main done");
  }
}

int run(int argc, char** argv) {
  common::proc::BlockSignals();

  Options o;
  if (auto status = parseCommandLine(argc, argv, o)) return *status;

  auto root = common::Context::WithCancel(common::Context::Background());
  auto sig = common::proc::NotifyContext(root, {SIGINT, SIGTERM});
  common::ContextPtr ctx = sig.ctx;

  Level level = GetLogLevel(o.level);
  common::log::Logger log = AppLogger(level, o.json, o.notime, o.src);
  if (auto err = common::proc::RaiseDescriptorLimit(); !err.empty()) {
    log.Warn("raising the descriptor limit", {{"err", err}});
  }

  if (!enterBaseDir(log, o.base)) return 1;
  auto service = startService(ctx, o, log);
  if (!service) return 1;

  RouterOptions ropts{level, o.debug, o.json, o.notime, o.weblog};
  WebServer web(log, router(log, service->swagger, service->kavrin, ropts), "[::1]:" + std::to_string(o.port));
  log.Warn("it's going loose");
  web.Start();

  waitForStop(log, ctx, web.Done(), root);

  // The fixed stop order: signals back to "stop now", the service's tasks,
  // then the web server.
  log.Info("main stop");
  sig.Stop();  // a further SIGINT or SIGTERM now ends the process at once
  root->Cancel();

  log.Info("main waiting for tasks to stop");
  bool tasksEnded = service->kavrin->Shutdown(o.debug);

  log.Info("main shutdown webserver");
  web.Stop();
  log.Info("main shutdown done");
  // A server that failed by itself is a failed run, even after an orderly stop.
  if (!tasksEnded) log.Debug("leaving with tasks still running");
  return web.Failed() ? 1 : 0;
}

}  // namespace
}  // namespace kavrin

// Tasks may still be running when run() returns (a start-up failure leaves
// the service's tasks as they are; a slow shutdown gives up after 5 s), so the
// process leaves without running destructors under them.
int main(int argc, char** argv) {
  int status = kavrin::run(argc, argv);
  std::fflush(nullptr);
  ::_exit(status);
}
