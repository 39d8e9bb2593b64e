// Kavrin, the container-node service: options, logger, base directory, API
// document, engine client, the service object, the HTTP router and server,
// and the fixed stop order.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

#include "common/cli/flags.hpp"
#include "common/core/channel.hpp"
#include "common/core/context.hpp"
#include "common/http/server.hpp"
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

int run(int argc, char** argv) {
  common::proc::BlockSignals();

  Options o;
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

  auto root = common::Context::WithCancel(common::Context::Background());
  auto sig = common::proc::NotifyContext(root, {SIGINT, SIGTERM});
  common::ContextPtr ctx = sig.ctx;

  Level level = GetLogLevel(o.level);
  common::log::Logger log = AppLogger(level, o.json, o.notime, o.src);

  ServiceOptions sopts;
  sopts.SocketPath = o.socket;
  sopts.BaseDir = o.base;
  sopts.ImageDir = o.images;
  sopts.Day0privs = o.day0privs.String();
  sopts.MountRegex = o.mountregex;
  sopts.Interval = o.interval;
  sopts.Sync = o.sync;

  if (o.base.empty() || o.base[0] != '/') {
    log.Error("must be absolute path", {{"basedir", o.base}});
    return 1;
  }
  if (::chdir(o.base.c_str()) != 0) {
    log.Error("can't chdir", {{"basedir", o.base}, {"err", fmt::format("chdir {}: {}", o.base, std::strerror(errno))}});
    return 1;
  }

  auto swagger = GetSwagger();
  if (!swagger) {
    log.Error("error loading swagger spec", {{"err", swagger.error()}});
    return 1;
  }
  (*swagger)->SetServers({"/api/v0"});

  auto real = NewRealDockerClientFromEnv();
  if (!real) {
    log.Error("new client", {{"err", real.error()}});
    return 1;
  }
  std::shared_ptr<DockerClient> cli = NewWrapper(*real);

  auto service = NewKavrin(ctx, sopts, log, cli);
  if (!service) {
    log.Error("creating Kavrin", {{"err", service.error()}});
    return 1;
  }

  RouterOptions ropts{level, o.debug, o.json, o.notime, o.weblog};
  common::http::Handler handler = router(log, *swagger, *service, ropts);
  common::http::Server server(handler);
  std::string address = "[::1]:" + std::to_string(o.port);

  log.Warn("it's going loose");
  auto done = common::Context::WithCancel(common::Context::Background());
  common::Channel<int> shutdownCh(0);
  common::Channel<common::Error> result(1);
  std::atomic<bool> failed{false};
  // The shutdown task: on request, a graceful stop of at most 4 s. Once the
  // web-server task has ended by itself nobody reads the result; it is dropped.
  std::thread shutdownTask([&] {
    auto bg = common::Context::Background();
    if (!shutdownCh.Receive(*bg)) return;
    common::Error err = server.Shutdown(4000ms);
    if (!done->Done()) result.TrySend(err);
  });
  std::thread web([&] { webserver(log, server, address, done, result, failed); });

  // Main loop: a signal cancels the service context, or the server ends.
  {
    struct pollfd p[2] = {{ctx->WakeFd(), POLLIN, 0}, {done->WakeFd(), POLLIN, 0}};
    while (!ctx->Done() && !done->Done()) ::poll(p, 2, -1);
  }
  if (done->Done() && !ctx->Done()) {
    log.Info("main webserverch");
    root->Cancel();
  } else {
    log.Info("main done");
  }

  log.Info("main stop");
  sig.Stop();  // a further SIGINT or SIGTERM now ends the process at once
  root->Cancel();

  log.Info("main waiting for tasks to stop");
  bool tasksEnded = (*service)->Shutdown(o.debug);

  log.Info("main shutdown webserver");
  auto bg = common::Context::Background();
  shutdownCh.Send(*bg, 1);
  {
    struct pollfd p = {done->WakeFd(), POLLIN, 0};
    while (!done->Done()) ::poll(&p, 1, -1);
  }
  web.join();
  shutdownTask.join();
  log.Info("main shutdown done");
  // A server that failed by itself is a failed run, even after an orderly stop.
  if (!tasksEnded) log.Debug("leaving with tasks still running");
  return failed ? 1 : 0;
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
