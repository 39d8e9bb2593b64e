#include "common/text/errno_text.hpp"

#include <fmt/format.h>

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

common::Error SysError(std::string_view op, std::string_view path, int err) {
  return common::Error::New(fmt::format("{} {}: {}", op, path, ErrnoText(err)));
}

common::Error SysError(std::string_view op, int err) {
  return common::Error::New(fmt::format("{}: {}", op, ErrnoText(err)));
}

}  // namespace common::text
