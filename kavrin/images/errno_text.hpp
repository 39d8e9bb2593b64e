// Internal to kavrin/images: system error texts in the lower-case form of
// the service's other error texts ("no such file or directory").
#pragma once

#include <cctype>
#include <cstring>
#include <string>

namespace kavrin::images {

inline std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace kavrin::images
