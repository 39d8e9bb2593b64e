// zephrin-fake-radio: one fake radio side as a program, for trying the
// simulator by hand or driving it from scripts. It listens on -socket, answers
// the simulator's calls, calls "macRequest" on every new connection when
// -mac-request is set, and prints every request of the simulator as one line
// of JSON on standard output. With -channel its wireless state reports an
// interface on that channel (the simulator then hands it the frames of that
// frequency); with -send-every-ms it sends a frame on that channel at that
// interval while it is connected. SIGINT or SIGTERM ends it.
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/cli/flags.hpp"
#include "common/core/channel.hpp"
#include "common/proc/signals.hpp"
#include "zephrin/testing/fake_radio_testing.hpp"

namespace {

// The centre frequency in MHz of an IEEE 802.11 channel number: 1 to 14 in
// the 2.4 GHz band, 32 to 177 in the 5 GHz band.
std::optional<int> channelFrequency(int64_t channel) {
  if (channel >= 1 && channel <= 13) return static_cast<int>(2407 + 5 * channel);
  if (channel == 14) return 2484;
  if (channel >= 32 && channel <= 177) return static_cast<int>(5000 + 5 * channel);
  return std::nullopt;
}

// The frame -send-every-ms sends: an 802.11 data frame to the broadcast
// address whose body names the sender (its socket's file name, the node id
// and ".sock") and counts from 1, so that whoever receives it (the other
// radios' "injectFrame", the live feed) can tell which it is.
std::vector<uint8_t> sentFrame(const std::string& socket, uint64_t n) {
  std::vector<uint8_t> f = {0x08, 0x00, 0x00, 0x00};        // data, no flags, no duration
  for (int i = 0; i < 6; ++i) f.push_back(0xff);             // receiver: broadcast
  const uint8_t self[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  f.insert(f.end(), self, self + 6);                         // transmitter
  f.insert(f.end(), self, self + 6);                         // BSS id
  f.push_back(static_cast<uint8_t>(n << 4));                 // sequence number
  f.push_back(static_cast<uint8_t>(n >> 4));
  const std::string body = fmt::format("zephrin-fake-radio {} frame {}", socket.substr(socket.rfind('/') + 1), n);
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  common::proc::BlockSignals();
  common::cli::FlagSet fs("zephrin-fake-radio");
  std::string* socket = fs.String("socket", "", "socket path to listen on (in a lab directory)");
  bool* mac_request = fs.Bool("mac-request", true, "call macRequest on every new connection");
  std::string* inject = fs.String("inject", "ok", "how to answer injectFrame: ok, error, ignore or close");
  std::string* info = fs.String("wireless-info", R"({"interfaces":[]})", "the getWirelessInfo result (JSON)");
  int64_t* channel = fs.Int64("channel", 0, "report interface wlan0 on this channel (1-14, 32-177) instead of -wireless-info");
  int64_t* send_every_ms = fs.Int64("send-every-ms", 0, "send a frame on the channel every this many milliseconds (0: never)");
  fs.ParseOrExit(argc, argv);
  if (socket->empty()) {
    std::fprintf(stderr, "-socket is required\n");
    return 2;
  }
  if (*send_every_ms < 0) {
    std::fprintf(stderr, "invalid -send-every-ms %lld: must not be negative\n", static_cast<long long>(*send_every_ms));
    return 2;
  }
  // Frames go out on the channel's frequency; without one on channel 6's.
  int freq = 2437;
  if (fs.IsSet("channel")) {
    auto f = channelFrequency(*channel);
    if (!f) {
      std::fprintf(stderr, "invalid -channel %lld: not a channel of 1 to 14 or 32 to 177\n",
                   static_cast<long long>(*channel));
      return 2;
    }
    if (fs.IsSet("wireless-info")) {
      std::fprintf(stderr, "-channel and -wireless-info both give the wireless state: use one\n");
      return 2;
    }
    freq = *f;
  }

  using zephrin::testing::FakeRadio;
  FakeRadio::Options o;
  o.wireless_info = *info;
  if (fs.IsSet("channel"))
    o.wireless_info = fmt::format(R"j({{"interfaces":[{{"name":"wlan0","type":"managed","channel":"{} ({} MHz)"}}]}})j",
                                  *channel, freq);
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
  uint64_t sent = 0;
  const auto interval = std::chrono::milliseconds(*send_every_ms);
  auto next_send = std::chrono::steady_clock::now() + interval;
  while (!stop.TryReceive()) {
    auto& r = **radio;
    if (r.Connections() > connections) {
      connections = r.Connections();
      if (*mac_request) (void)r.MacRequest(1);
    }
    if (interval.count() > 0 && std::chrono::steady_clock::now() >= next_send) {
      next_send += interval;
      if (next_send < std::chrono::steady_clock::now()) next_send = std::chrono::steady_clock::now() + interval;
      if (r.Connected()) {
        // A short limit: a simulator that does not answer must not hold up
        // the printing or the stop for long.
        auto res = r.SendFrame(zephrin::testing::HwsimFrameMessage(sentFrame(*socket, ++sent), static_cast<uint32_t>(freq)),
                               std::chrono::milliseconds(2000));
        if (!res) std::fprintf(stderr, "sendFrame: %s\n", res.error().Message().c_str());
      }
    }
    auto reqs = r.Requests();
    for (; printed < reqs.size(); ++printed) std::printf("%s\n", reqs[printed].raw.c_str());
    std::fflush(stdout);
    bg->Sleep(std::chrono::milliseconds(interval.count() > 0 && interval.count() < 50 ? interval.count() : 50));
  }
  return 0;
}
