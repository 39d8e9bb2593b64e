/*
 * Builds the JSON text of one interface event and turns the web server's base URL into its
 * WebSocket endpoint. BuildInterfaceEvent writes every key in a fixed order and returns the
 * identifiers and interface count beside the payload, so log lines need not parse the text.
 */
#include "zephrin/events/message.hpp"

#include "common/json/writer.hpp"
#include "zephrin/wireless/wireless_json.hpp"

namespace zephrin::events {

common::Result<InterfaceEvent> BuildInterfaceEvent(const std::string& labID, const std::string& nodeID,
                                                   const char* event,
                                                   std::shared_ptr<const types::WirelessInfoDump> report) {
  common::json::Writer w;
  w.BeginObject();
  w.Key("data");
  w.BeginObject();
  w.Key("interfaces");
  if (report)
    wireless::WriteWirelessInterfaces(w, report->Interfaces, report->InterfacesPresent);
  else
    w.Null();
  w.EndObject();
  w.Member("element_id", nodeID);
  w.Member("element_type", "wireless_interface");
  w.Member("event", event);
  w.Member("event_type", "wireless_interface_event");
  w.Member("lab_id", labID);
  w.EndObject();
  // Writer errors are checked once, after every key is written; any failure returns the error and
  // no partial event.
  if (auto err = w.Err()) return err;
  InterfaceEvent e;
  e.labID = labID;
  e.nodeID = nodeID;
  e.event = event;
  // A DELETED event has no report, so it counts zero interfaces.
  e.interfaces = report ? report->Interfaces.size() : 0;
  e.payload = w.Take();
  // The line feed is added after the writer's text, so every queued payload ends with one.
  e.payload.push_back('\n');
  return e;
}

std::string UIEventsURL(const std::string& webserverURL) {
  std::string url = webserverURL;
  if (auto p = url.find("http://"); p != std::string::npos) url.replace(p, 7, "ws://");
  if (auto p = url.find("https://"); p != std::string::npos) url.replace(p, 8, "wss://");
  return url + "/ws/ui";
}

}  // namespace zephrin::events
