// What the HTTP API may see of the simulator: narrow, read-mostly views of
// the server's state. Handlers copy what they report under the owner's read
// locks and write their reply with no lock held, so a slow HTTP client never
// holds up the frame path, the polls or the statistics.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "zephrin/wireless/frequency_stats.hpp"
#include "zephrin/wireless/wireless_state.hpp"
#include "zephrin/mac/mac_manager.hpp"
#include "zephrin/pathloss/packet_loss_model.hpp"

namespace zephrin::api {

// One radio-side session as the queries show it, read under the session's
// own lock.
struct SessionView {
  int64_t id = 0;
  std::string addr;
  std::chrono::system_clock::time_point lastSeen{};
  bool active = false;
  std::string nodeID;
  std::string labid;
  double x = 0, y = 0;  // grid units
};

struct State {
  // Every registered session, active or not, in the registry's order: the
  // registry is copied under its read lock, then each session is read under
  // its own.
  std::function<std::vector<SessionView>()> Sessions;
  const wireless::WirelessState* Wireless = nullptr;
  const wireless::FrequencyTable* Frequencies = nullptr;
  const mac::MACManager* MACs = nullptr;
  // The one writable view: the settings handler replaces its parameters.
  pathloss::PacketLossModel* Model = nullptr;
};

}  // namespace zephrin::api
