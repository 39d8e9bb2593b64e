/*
 * ParseIntBase0 hands the text to the shared base-prefixed integer parser and turns a failure into
 * `parsing "<quoted s>": <reason>`. PointerToken escapes a key character by character.
 */
#include "kavrin/apidoc/text_forms.hpp"

#include "common/core/quote.hpp"
#include "common/text/int_text.hpp"

namespace kavrin::apidoc_detail {

common::Result<int64_t> ParseIntBase0(std::string_view s) {
  auto r = common::text::ParseBasePrefixedInt64(s);
  if (r.ok()) return r.value;
  return common::Errorf("parsing {}: {}", common::Quote(s), common::text::IntFailureText(r.failure));
}

std::string PointerToken(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  // Each character is escaped on its own, so "a/b~c" becomes "a~1b~0c".
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace kavrin::apidoc_detail
