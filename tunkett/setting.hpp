// The procfs flags that Tunkett writes for interface names.
#pragma once

#include <regex>
#include <string>
#include <vector>

#include "common/core/error.hpp"

namespace tunkett {

// One procfs flag to write for every interface name that matches `pattern`.
struct setting {
  std::string directory;  // one subdirectory per interface
  std::string file_name;  // the flag file inside an interface's subdirectory
  std::regex pattern;     // matched against the whole name
  std::string value;      // written whole into the flag file

  // Writes `value` into directory/name/file_name when `name` matches; no
  // error when it does not match or the write succeeded.
  common::Error apply(const std::string& name) const;
};

// The built-in table, applied in order to every name: IPv6 off on the lab's
// link interfaces, "lnk" followed by 1 to 12 of [a-z0-9-].
std::vector<setting> DefaultSettings();

}  // namespace tunkett
