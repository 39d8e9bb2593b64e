#include "common/json/writer.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value.hpp>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "common/text/base64.hpp"
#include "common/text/hex.hpp"
#include "common/text/number_text.hpp"

namespace common::json {

namespace text = common::text;

namespace {

void appendU(std::string& out, unsigned cp) {
  out += "\\u";
  text::AppendHexByte(out, static_cast<uint8_t>(cp >> 8));
  text::AppendHexByte(out, static_cast<uint8_t>(cp & 0xff));
}

// Length of the valid UTF-8 sequence that starts at s[i], or 0 when the byte
// there does not begin one. Overlong forms, surrogates and code points above
// U+10FFFF are invalid (RFC 3629), so each of their bytes is replaced on its
// own, as a decoder that resynchronises after every bad byte would.
std::size_t utf8Len(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xbf) return 0;
  }
  return n;
}

// An ASCII byte that is written as it is.
bool plainASCII(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// The body of a string (without quotes) with the writer's escapes.
void appendEscaped(std::string& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of bytes written as they are go in at once (a base64 text is one).
    std::size_t plain = i;
    while (plain < s.size() && plainASCII(static_cast<unsigned char>(s[plain]))) ++plain;
    if (plain > i) {
      out.append(s.data() + i, plain - i);
      i = plain;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        // Escaped so that the text can be embedded in HTML <script> blocks.
        case '<':
        case '>':
        case '&':
        // And the other control characters (the plain bytes went in above).
        default: appendU(out, c);
      }
      ++i;
      continue;
    }
    std::size_t n = utf8Len(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript source: E2 80 A8 / E2 80 A9.
    if (n == 3 && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xfe) == 0xa8) {
      appendU(out, static_cast<unsigned char>(s[i + 2]) == 0xa8 ? 0x2028 : 0x2029);
    } else {
      out.append(s.data() + i, n);
    }
    i += n;
  }
}

// Shortest round-trip text of v: the fewest significant digits that read
// back to the same value, laid out in plain notation with zeros as needed
// (2^64 is 18446744073709552000, not its exact 18446744073709551616), or in
// exponent notation below `small` and from `large` up. The exponent has no
// padding zero ("1e-7", "1e+21").
//
// This is not the %g rule of common::text::FormatG (exponent form outside
// [1e-4, 1e+06), "1e-07"), and on purpose: a JSON number is laid out the way
// JavaScript and the peers' JSON encoders write it, which is the form the
// services' peers have always seen and some compare byte for byte. The
// digits are the same; only the layout rule differs.
template <typename F>
std::string formatFloating(F v, F small, F large) {
  text::Decimal d = text::ShortestDecimal(v);
  F a = std::fabs(v);
  if (a != 0 && (a < small || a >= large)) return text::ExponentText(d, 1);
  return text::FixedText(d);
}

std::string_view nonFiniteName(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  appendEscaped(out, s);
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

std::string FormatDouble(double v) {
  if (!std::isfinite(v)) return {};
  return formatFloating<double>(v, 1e-6, 1e21);
}

std::string FormatFloat(float v) {
  if (!std::isfinite(v)) return {};
  return formatFloating<float>(v, 1e-6f, 1e21f);
}

void Writer::fail(common::Error e) {
  if (!err_) err_ = std::move(e);
}

bool Writer::beforeValue() {
  if (done_) {
    fail(common::Error::New("json: more than one top-level value"));
    return false;
  }
  if (!stack_.empty() && stack_.back() && !after_key_) {
    fail(common::Error::New("json: object member without a key"));
    return false;
  }
  if (after_key_) {
    after_key_ = false;
  } else if (need_comma_) {
    out_ += ',';
  }
  return true;
}

void Writer::afterValue() {
  if (stack_.empty()) {
    done_ = true;
  } else {
    need_comma_ = true;
  }
}

void Writer::BeginObject() {
  if (!beforeValue()) return;
  out_ += '{';
  stack_.push_back(true);
  need_comma_ = false;
}

void Writer::EndObject() {
  if (stack_.empty() || !stack_.back() || after_key_) {
    fail(common::Error::New("json: unbalanced end of object"));
    return;
  }
  out_ += '}';
  stack_.pop_back();
  afterValue();
}

void Writer::BeginArray() {
  if (!beforeValue()) return;
  out_ += '[';
  stack_.push_back(false);
  need_comma_ = false;
}

void Writer::EndArray() {
  if (stack_.empty() || stack_.back() || after_key_) {
    fail(common::Error::New("json: unbalanced end of array"));
    return;
  }
  out_ += ']';
  stack_.pop_back();
  afterValue();
}

void Writer::Key(std::string_view key) {
  if (stack_.empty() || !stack_.back() || after_key_) {
    fail(common::Error::New("json: key outside an object or without a value"));
    return;
  }
  if (need_comma_) out_ += ',';
  AppendQuoted(out_, key);
  out_ += ':';
  after_key_ = true;
}

void Writer::String(std::string_view s) {
  if (!beforeValue()) return;
  AppendQuoted(out_, s);
  afterValue();
}

void Writer::Base64(std::span<const uint8_t> data) {
  if (!beforeValue()) return;
  out_ += '"';
  common::text::Base64Append(out_, data);
  out_ += '"';
  afterValue();
}

void Writer::Bool(bool b) {
  if (!beforeValue()) return;
  out_ += b ? "true" : "false";
  afterValue();
}

void Writer::Null() {
  if (!beforeValue()) return;
  out_ += "null";
  afterValue();
}

void Writer::Int(int64_t v) {
  if (!beforeValue()) return;
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  afterValue();
}

void Writer::Uint(uint64_t v) {
  if (!beforeValue()) return;
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  afterValue();
}

void Writer::Double(double v) {
  if (!beforeValue()) return;
  if (!std::isfinite(v)) {
    fail(common::Errorf("json: unsupported value: {}", nonFiniteName(v)));
    out_ += "null";
  } else {
    out_ += FormatDouble(v);
  }
  afterValue();
}

void Writer::Float(float v) {
  if (!beforeValue()) return;
  if (!std::isfinite(v)) {
    fail(common::Errorf("json: unsupported value: {}", nonFiniteName(v)));
    out_ += "null";
  } else {
    out_ += FormatFloat(v);
  }
  afterValue();
}

namespace {

// A parse handler that accepts everything: Raw only needs the parser's
// verdict on whether the text is one well-formed JSON value.
struct ValidateHandler {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  using ec = boost::json::error_code;
  using sv = boost::json::string_view;
  bool on_document_begin(ec&) { return true; }
  bool on_document_end(ec&) { return true; }
  bool on_object_begin(ec&) { return true; }
  bool on_object_end(std::size_t, ec&) { return true; }
  bool on_array_begin(ec&) { return true; }
  bool on_array_end(std::size_t, ec&) { return true; }
  bool on_key_part(sv, std::size_t, ec&) { return true; }
  bool on_key(sv, std::size_t, ec&) { return true; }
  bool on_string_part(sv, std::size_t, ec&) { return true; }
  bool on_string(sv, std::size_t, ec&) { return true; }
  bool on_number_part(sv, ec&) { return true; }
  bool on_int64(std::int64_t, sv, ec&) { return true; }
  bool on_uint64(std::uint64_t, sv, ec&) { return true; }
  bool on_double(double, sv, ec&) { return true; }
  bool on_bool(bool, ec&) { return true; }
  bool on_null(ec&) { return true; }
  bool on_comment_part(sv, ec&) { return true; }
  bool on_comment(sv, ec&) { return true; }
};

// Nesting depth that Raw accepts, the same as the reader's.
constexpr std::size_t kMaxDepth = 10000;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Copies valid JSON text without the white space between tokens, and
// re-escapes the bodies of its strings where they hold <, >, &, U+2028 or
// U+2029 literally. Escapes already in the text are kept as they are.
void appendCompact(std::string& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (isSpace(c)) {
      ++i;
      continue;
    }
    if (c != '"') {
      out += c;
      ++i;
      continue;
    }
    out += '"';
    ++i;
    while (i < s.size() && s[i] != '"') {
      unsigned char u = static_cast<unsigned char>(s[i]);
      if (u == '\\') {
        out.append(s.data() + i, 2);  // the validated text has a byte after '\'
        i += 2;
      } else if (u == '<' || u == '>' || u == '&') {
        appendU(out, u);
        ++i;
      } else if (u == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(s[i + 2]) & 0xfe) == 0xa8) {
        appendU(out, static_cast<unsigned char>(s[i + 2]) == 0xa8 ? 0x2028 : 0x2029);
        i += 3;
      } else {
        out += static_cast<char>(u);
        ++i;
      }
    }
    out += '"';
    ++i;
  }
}

}  // namespace

void Writer::Raw(std::string_view text) {
  boost::json::parse_options opt;
  opt.max_depth = kMaxDepth;
  boost::json::basic_parser<ValidateHandler> p(opt);
  boost::json::error_code ec;
  std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (!ec && n != text.size()) ec = boost::json::error::extra_data;
  if (!beforeValue()) return;
  if (ec) {
    // The member still gets a value, so the text stays well formed.
    fail(common::Errorf("json: invalid raw value: {}", ec.message()));
    out_ += "null";
  } else {
    appendCompact(out_, text);
  }
  afterValue();
}

void WriteValue(Writer& w, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: w.Null(); break;
    case boost::json::kind::bool_: w.Bool(v.get_bool()); break;
    case boost::json::kind::int64: w.Int(v.get_int64()); break;
    case boost::json::kind::uint64: w.Uint(v.get_uint64()); break;
    case boost::json::kind::double_: w.Double(v.get_double()); break;
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      w.String(std::string_view(s.data(), s.size()));
      break;
    }
    case boost::json::kind::array:
      w.BeginArray();
      for (const auto& e : v.get_array()) WriteValue(w, e);
      w.EndArray();
      break;
    case boost::json::kind::object:
      w.BeginObject();
      for (const auto& kv : v.get_object()) {
        w.Key(std::string_view(kv.key().data(), kv.key().size()));
        WriteValue(w, kv.value());
      }
      w.EndObject();
      break;
  }
}

std::string Writer::Take() {
  std::string s = std::move(out_);
  out_.clear();
  stack_.clear();
  need_comma_ = after_key_ = done_ = false;
  return s;
}

}  // namespace common::json
