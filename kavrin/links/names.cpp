#include "kavrin/links/names.hpp"

#include "common/core/quote.hpp"

namespace kavrin::links {

common::Error CheckInterfaceName(const std::string& name) {
  auto refuse = [&](const char* why) { return common::Errorf("invalid interface name {}: {}", common::Quote(name), why); };
  if (name.empty()) return refuse("empty");
  if (name.size() > kMaxInterfaceName) return refuse("longer than 15 bytes");
  if (name == "." || name == "..") return refuse("not a name");
  for (unsigned char c : name) {
    if (c == 0) return refuse("holds a NUL byte");
    if (c < 0x20 || c == 0x7f) return refuse("holds a control character");
    if (c == '/' || c == ':') return refuse("holds \"/\" or \":\"");
    // "pv%d" would be named by the kernel's template ("pv0"), and the link
    // then looked up under a name it does not have.
    if (c == '%') return refuse("holds \"%\" (a name template)");
    if (c == ' ') return refuse("holds white space");  // the other blanks are control characters
  }
  return {};
}

std::string lookup(const std::map<std::string, std::string>& deviceNameMap, const std::string& deviceName,
                   const common::log::Logger& log) {
  auto it = deviceNameMap.find(deviceName);
  if (it == deviceNameMap.end() || it->second == deviceName) return deviceName;
  log.Info("mapped device", {{"from", deviceName}, {"to", it->second}});
  return it->second;
}

}  // namespace kavrin::links
