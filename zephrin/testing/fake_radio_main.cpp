// zephrin-fake-radio: one fake radio side as a program, for trying the
// simulator by hand or driving it from scripts. It listens on -socket, answers
// the simulator's calls, calls "macRequest" on every new connection when
// -mac-request is set, and prints every request of the simulator as one line
// of JSON on standard output. SIGINT or SIGTERM ends it.
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "common/cli/flags.hpp"
#include "common/core/channel.hpp"
#include "common/proc/signals.hpp"
#include "zephrin/testing/fake_radio_testing.hpp"

int main(int argc, char** argv) {
  common::proc::BlockSignals();
  common::cli::FlagSet fs("zephrin-fake-radio");
  std::string* socket = fs.String("socket", "", "socket path to listen on (in a lab directory)");
  bool* mac_request = fs.Bool("mac-request", true, "call macRequest on every new connection");
  std::string* inject = fs.String("inject", "ok", "how to answer injectFrame: ok, error, ignore or close");
  std::string* info = fs.String("wireless-info", R"({"interfaces":[]})", "the getWirelessInfo result (JSON)");
  fs.ParseOrExit(argc, argv);
  if (socket->empty()) {
    std::fprintf(stderr, "-socket is required\n");
    return 2;
  }

  using zephrin::testing::FakeRadio;
  FakeRadio::Options o;
  o.wireless_info = *info;
  if (*inject == "ok") o.inject = FakeRadio::Inject::Ok;
  else if (*inject == "error") o.inject = FakeRadio::Inject::Error;
  else if (*inject == "ignore") o.inject = FakeRadio::Inject::Ignore;
  else if (*inject == "close") o.inject = FakeRadio::Inject::Close;
  else {
    std::fprintf(stderr, "invalid -inject %s\n", inject->c_str());
    return 2;
  }
  auto radio = FakeRadio::Listen(*socket, o);
  if (!radio) {
    std::fprintf(stderr, "%s\n", radio.error().Message().c_str());
    return 1;
  }

  common::Channel<int> stop(1);
  std::vector<common::proc::Subscription> subs;
  for (int s : {SIGINT, SIGTERM})
    subs.push_back(common::proc::SignalHub::Instance().Subscribe(
        s, [&stop](const common::proc::SignalInfo& i) { stop.TrySend(i.signo); }));

  auto bg = common::Context::Background();
  size_t printed = 0;
  int connections = 0;
  while (!stop.TryReceive()) {
    auto& r = **radio;
    if (r.Connections() > connections) {
      connections = r.Connections();
      if (*mac_request) (void)r.MacRequest(1);
    }
    auto reqs = r.Requests();
    for (; printed < reqs.size(); ++printed) std::printf("%s\n", reqs[printed].raw.c_str());
    std::fflush(stdout);
    bg->Sleep(std::chrono::milliseconds(50));
  }
  return 0;
}
