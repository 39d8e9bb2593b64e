#include "common/text/errno_text.hpp"

#include <cstring>

namespace common::text {

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string ErrnoText(int err) {
  char buf[256];
  // The GNU strerror_r: it returns the text, which need not be in buf.
  const char* s = ::strerror_r(err, buf, sizeof buf);
  return LowerFirst(s ? s : "unknown error");
}

}  // namespace common::text
