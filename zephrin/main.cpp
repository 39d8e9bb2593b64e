// Zephrin, the wireless-medium simulator: plays the air between the simulated
// Wi-Fi radios of lab nodes.
//
// Start-up: options; the node database file; the server object (its tasks
// start with it); the HTTP server; the capture multiplexer; the signal task;
// then the socket discovery runs in the main flow until a signal stops the
// server. A failing HTTP listener or discovery set-up ends the process with
// one line of the plain logger and status 1.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "common/cli/flags.hpp"
#include "common/core/channel.hpp"
#include "common/http/server.hpp"
#include "common/log/leveled.hpp"
#include "common/log/plain.hpp"
#include "common/proc/limits.hpp"
#include "common/proc/signals.hpp"
#include "zephrin/server/fabric_server.hpp"
#include "zephrin/util/log.hpp"

namespace {

using namespace zephrin::server;

// Lists only these two options; "-help" gives the parser's full listing.
void printUsage() {
  std::fputs("Zephrin - Multiplexes wireless traffic between cordwell clients\n", stdout);
  std::fputs("\n", stdout);
  std::fputs("Usage: Zephrin [options]\n", stdout);
  std::fputs("\n", stdout);
  std::fputs("Options:\n", stdout);
  std::fprintf(stdout, "  -virtio-discovery-dir string Directory to monitor for UDS discovery (default %s)\n",
               kDefaultDiscoveryDir);
  std::fputs("  -h, --help              Show this help message\n", stdout);
  std::fputs("\n", stdout);
}

// Ends the process at once. The server's tasks are threads that run until
// the process ends (the HTTP server is never shut down), so no destructor of
// shared state may run behind them.
[[noreturn]] void exitNow(int status) {
  common::log::leveled::Flush();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

// A start-up that cannot go on: one "Server failed" line and status 1. Two
// start-up threads may fail at once (the HTTP server's helper and the next
// step of main, say): the first one reports and ends the process, the others
// wait for that end without a line of their own.
[[noreturn]] void failStartUp(const std::string& text) {
  static std::atomic<bool> failing{false};
  if (!failing.exchange(true)) {
    common::log::plain::Print("Server failed: " + text);
    exitNow(1);
  }
  for (;;) ::pause();  // every signal is blocked: only the end comes
}

// How long the program waits, after Stop, for the session tasks to finish
// their clean-up.
constexpr auto kStopGrace = std::chrono::seconds(3);

// Runs a step of the start-up. A thread it cannot create (no threads or
// address space left) fails the start-up: the process ends here, before any
// object whose tasks already run could be destroyed behind them. Tasks
// started later report such failures where they start.
template <typename Step>
decltype(auto) startUp(Step&& step) {
  try {
    return step();
  } catch (const std::system_error& e) {
    failStartUp("start task: " + e.code().message());
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask.
  common::proc::BlockSignals();

  common::cli::FlagSet fs("zephrin");
  bool* help = fs.Bool("h", false, "Show help message");
  std::string* discoveryDir =
      fs.String("virtio-discovery-dir", kDefaultDiscoveryDir, "Directory to monitor for UDS discovery");
  std::string* listen = fs.String("listen", kDefaultListen, "Address:port for the HTTP API");
  common::log::leveled::RegisterFlags(fs);
  fs.ParseOrExit(argc, argv);
  if (*help) {
    printUsage();
    std::fflush(stdout);
    return 0;
  }

  if (auto err = common::proc::RaiseDescriptorLimit(); !err.empty()) {
    common::log::plain::Print("Raising the descriptor limit: " + err);
  }

  const std::string dbPath = chooseDatabasePath(argc > 0 ? argv[0] : "");
  auto server = startUp([&] { return FabricServer::NewFabricServer(*discoveryDir, dbPath); });

  common::http::Server http(server->NewRouter());
  // A connection the server could not give a thread is an error of the
  // program's own log; the server's other lines stay as they are.
  http.SetErrorLog([](std::string_view line) {
    if (line.rfind("http: connection closed:", 0) == 0) {
      ZLOG_ERROR("{}", line);
      return;
    }
    const std::string l = std::string(line) + "\n";
    std::fwrite(l.data(), 1, l.size(), stderr);
  });
  if (auto err = http.Listen(*listen)) {
    common::log::plain::Print(err.Message());
    exitNow(1);
  }
  startUp([&] {
    std::thread([&http] {
      common::Error err;
      try {
        err = http.Serve();
      } catch (const std::system_error& e) {
        // Its own helper thread could not start: still the start-up.
        failStartUp("start task: " + e.code().message());
      }
      common::log::plain::Print(err ? err.Message() : "http: server stopped");
      exitNow(1);
    }).detach();
  });

  // Its task is the server's: the wait after Stop also waits for its close.
  startUp([&] { server->pcap().Mux().Start(); });

  // The hub calls back on its own thread, which must not block: the stop
  // runs in the signal task. Later signals find the queue full or nobody
  // reading, and change nothing.
  common::Channel<int> signals(1);
  std::vector<common::proc::Subscription> subscriptions;
  startUp([&] {
    for (int signo : {SIGINT, SIGTERM})
      subscriptions.push_back(common::proc::SignalHub::Instance().Subscribe(
          signo, [&signals](const common::proc::SignalInfo& info) { signals.TrySend(info.signo); }));
    std::thread([&signals, &server] {
      auto never = common::Context::Background();
      if (!signals.Receive(*never)) return;
      common::log::plain::Print("Received shutdown signal, stopping server...");
      server->Stop();
    }).detach();
  });

  if (auto err = server->startUDSDiscovery()) {
    failStartUp(err.Message());
  }
  server->WaitStopped();
  server->WaitTasks(std::chrono::duration_cast<std::chrono::milliseconds>(kStopGrace));
  exitNow(0);
}
