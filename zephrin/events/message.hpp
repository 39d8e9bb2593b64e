// The messages Zephrin sends to the web server's "/ws/ui", each a WebSocket
// text message whose payload is the JSON text and one line feed:
//
//   identity, once per connection after the server's first message:
//     {"client_uuid":"zephrin"}
//   one wireless interface event of a node, keys in byte order:
//     {"data":{"interfaces":[...]|null},"element_id":<node id>,
//      "element_type":"wireless_interface","event":"ADDED"|"MODIFIED"|"DELETED"|"UPDATED",
//      "event_type":"wireless_interface_event","lab_id":<lab id>}
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/core/error.hpp"
#include "zephrin/types/wireless.hpp"

namespace zephrin::events {

inline constexpr std::string_view kIdentityMessage = "{\"client_uuid\":\"zephrin\"}\n";

inline constexpr const char* kAdded = "ADDED";
inline constexpr const char* kModified = "MODIFIED";
inline constexpr const char* kDeleted = "DELETED";
inline constexpr const char* kUpdated = "UPDATED";

// One event as queued for the writer: the text that goes out, and what the
// log lines name.
struct InterfaceEvent {
  std::string labID;
  std::string nodeID;
  std::string event;
  size_t interfaces = 0;  // how many interfaces the message carries
  std::string payload;    // the JSON text and its line feed
};

// The event message for `event`; `report` none (DELETED) writes "interfaces"
// null. Fails only when the report cannot be written as JSON.
common::Result<InterfaceEvent> BuildInterfaceEvent(const std::string& labID, const std::string& nodeID,
                                                   const char* event,
                                                   std::shared_ptr<const types::WirelessInfoDump> report);

// The endpoint of the web server's base URL: the first "http://" becomes
// "ws://", then the first "https://" "wss://", and "/ws/ui" is appended to
// the text as it stands (a base ending in "/" gives "//ws/ui").
std::string UIEventsURL(const std::string& webserverURL);

}  // namespace zephrin::events
