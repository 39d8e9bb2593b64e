// Fuzz target: requests to Zephrin's HTTP API under "/api/v0/wireless" as
// the program routes them: paths and their parameters (lab ids, node ids,
// capture keys), queries, the path-loss settings body of PUT
// "/path-loss-model", and the capture configuration of POST "/pcap", over a
// small fixed state (two sessions, a wireless report, MACs, frequency
// statistics). The capture routes are the program's own handlers over a
// capture manager with no session; a configuration that would start a
// capture is decoded but not started (starting one makes a socket, a task
// and a stream: the capture filter has a target of its own). Checked beyond
// "no fault": a decoded capture configuration written as JSON reads back
// the same, and a capture key's bytes give back its text.
//
// Input: method, target (path and query) and body, cut at "\n--\n".
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/core/task_group.hpp"
#include "common/http/response_writer.hpp"
#include "common/json/writer.hpp"
#include "common/testing/fuzz_log_testing.hpp"
#include "common/testing/fuzz_testing.hpp"
#include "common/testing/request_testing.hpp"
#include "common/testing/temp_dir_testing.hpp"
#include "zephrin/api/handlers.hpp"
#include "zephrin/api/routes.hpp"
#include "zephrin/capture/pcap_data.hpp"
#include "zephrin/capture/pcap_handlers.hpp"
#include "zephrin/capture/pcap_manager.hpp"
#include "zephrin/mac/mac_manager.hpp"
#include "zephrin/netlink/hwsim_message.hpp"
#include "zephrin/pathloss/packet_loss_model.hpp"
#include "zephrin/wireless/frequency_stats.hpp"
#include "zephrin/wireless/wireless_state.hpp"

namespace {

namespace http = common::http;

using common::testing::FuzzCheck;

const char* kLab = "0b5bd3a5-5f0c-4c54-9a51-37f0e5a06d24";
const char* kNode1 = "ffb72cb1-7600-43dc-90c3-fe6f93c81660";
const char* kNode2 = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";

struct Fixture {
  zephrin::wireless::WirelessState wireless;
  zephrin::wireless::FrequencyTable frequencies;
  zephrin::mac::MACManager macs;
  zephrin::pathloss::PacketLossModel model;
  common::TaskGroup tasks;
  std::string dir;
  std::shared_ptr<zephrin::capture::PCAPmux> mux;
  std::unique_ptr<zephrin::capture::PCAPManager> manager;
  std::unique_ptr<zephrin::capture::PCAPHandlers> captures;
  http::Handler router;

  Fixture() {
    common::testing::DropDefaultLogs();
    // Removed at exit, with the process's static objects (the fixture
    // itself is never destroyed).
    static const common::testing::TempDir temp("zephrin-api-fuzz-");
    if (!temp.ok()) std::abort();
    dir = temp.path();
    // A capture file of the first node, for the download.
    if (FILE* f = std::fopen((dir + "/" + kNode1 + ".pcap").c_str(), "w")) {
      std::fputs("pcap bytes", f);
      std::fclose(f);
    }

    zephrin::types::WirelessInfoDump dump;
    dump.InterfacesPresent = true;
    dump.Interfaces.push_back({"wlan0", "02:00:00:00:00:01", "managed", "lab", "2437 MHz", "20.00 dBm", {}});
    wireless.Store(kNode1, kLab, dump);
    macs.assignMACAddresses(kNode1, {"AA:00:01:00:00:00"});
    zephrin::netlink::SignalAndFreq sf;
    sf.found = true;
    sf.frequency = 2437;
    sf.signal = -40;
    frequencies.updatePacketStats(kNode1, kLab, sf, -50);

    // Never started: it dials no controller.
    mux = std::make_shared<zephrin::capture::PCAPmux>(common::Context::Background(), "127.0.0.1:9", tasks);
    zephrin::capture::PCAPManager::Options o;
    o.socketDir = dir;
    manager = std::make_unique<zephrin::capture::PCAPManager>(mux, tasks, o);
    captures = std::make_unique<zephrin::capture::PCAPHandlers>(*manager, dir);

    zephrin::api::State s;
    s.Sessions = [] {
      std::vector<zephrin::api::SessionView> v(2);
      v[0] = {1, "rpc-client-1", std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)), true,
              kNode1, kLab, 10, 20};
      v[1] = {2, "rpc-client-2", {}, false, kNode2, kLab, -5.5, 1e6};
      return v;
    };
    s.Wireless = &wireless;
    s.Frequencies = &frequencies;
    s.MACs = &macs;
    s.Model = &model;
    zephrin::api::RouterOptions ro;
    ro.accessLog = std::fopen("/dev/null", "w");
    ro.color = http::Color::Never;
    auto* c = captures.get();
    zephrin::api::FeedAndCaptureHandlers fc;
    // The live feed needs a connection to upgrade; here it is only refused.
    fc.handleRPcapWebSocket = [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(400); };
    fc.apiPCAPStart = [c](http::ResponseWriter& w, http::Request& r) { c->apiPCAPStart(w, r); };
    fc.apiPCAPStop = [c](http::ResponseWriter& w, http::Request& r) { c->apiPCAPStop(w, r); };
    fc.apiPCAPState = [c](http::ResponseWriter& w, http::Request& r) { c->apiPCAPState(w, r); };
    fc.downloadPCAP = [c](http::ResponseWriter& w, http::Request& r) { c->downloadPCAP(w, r); };
    router = zephrin::api::NewRouter(zephrin::api::apiRoutes(std::make_shared<const zephrin::api::Handlers>(std::move(s)),
                                                             std::move(fc), std::move(ro)));
  }
};

// Kept for the whole run: the handlers refer to it.
Fixture& fixture() {
  static Fixture* f = new Fixture;
  return *f;
}

// The capture configuration and the key, as the start handler reads them;
// true when the handler would go on to start a capture.
bool wouldStart(std::string_view body) {
  auto d = zephrin::capture::decodePCAPData(body);
  if (!d) return false;
  common::json::Writer w;
  d->WriteJSON(w);
  auto back = zephrin::capture::decodePCAPData(w.Take());
  FuzzCheck(back && back->BPFilter == d->BPFilter && back->MaxTime == d->MaxTime &&
        back->MaxPackets == d->MaxPackets && back->Encap == d->Encap && back->NodeID == d->NodeID);
  return !d->NodeID.empty() && zephrin::capture::isCanonicalUUID(d->NodeID);
}

void key(std::string_view text) {
  auto bytes = zephrin::capture::uuidBytes(text);
  FuzzCheck(bytes.has_value() == zephrin::capture::isCanonicalUUID(text));
  if (bytes) FuzzCheck(zephrin::capture::uuidText(*bytes) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& f = fixture();
  auto parts = common::testing::Parts(common::testing::FuzzText(data, size), 3);
  http::Request r = common::testing::MakeRequest(std::string(parts[0]), parts[1], std::string(parts[2]));
  key(r.raw_path.substr(r.raw_path.rfind('/') + 1));
  if (wouldStart(r.body) && r.method == "POST" && r.raw_path == std::string(zephrin::api::kPrefix) + "/pcap") return 0;
  http::ResponseRecorder rec;
  f.router(rec.w, r);
  (void)rec.w.Finish();
  return 0;
}
