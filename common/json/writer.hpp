// The one JSON writer of the project: a streaming, compact writer into a
// std::string. Both services promise the same text form to their peers
// (web server, controller, the API browser), so every JSON text is written
// here and never by Boost.JSON's serializer:
//   - keys and values are written exactly as given, in call order (records
//     write their keys in field order; tables use WriteMap, whose std::map
//     iteration is ascending byte order);
//   - strings escape <, > and & as \u003c, \u003e, \u0026, U+2028/U+2029 as
//     \u2028/\u2029, control bytes as \n \r \t or \u00XX, and each byte of
//     invalid UTF-8 as \ufffd;
//   - numbers are the shortest decimal that reads back to the same value
//     (64-bit for Double, 32-bit for Float), in fixed notation unless the
//     magnitude is below 1e-6 or at least 1e21 (then 1e-7, 1.5e+300).
//
// The writer puts commas and colons itself. A failure (NaN or infinity, a
// misplaced key, an unbalanced End, invalid Raw text) is recorded once and the
// first one is kept; callers encode the whole value, check Err(), and only
// then commit to an HTTP status.
#pragma once

#include "common/core/error.hpp"

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace common::json {

class Writer {
 public:
  Writer() = default;

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();

  // The key of the next member; only inside an object, and each key must be
  // followed by exactly one value.
  void Key(std::string_view key);

  void String(std::string_view s);
  // The standard base64 text of `data` (with padding) as a string, encoded
  // straight into the output: its alphabet needs no escape.
  void Base64(std::span<const uint8_t> data);
  void Bool(bool b);
  void Null();
  void Int(int64_t v);
  void Uint(uint64_t v);
  // NaN and infinities have no JSON form: they record
  // "json: unsupported value: NaN" (or "+Inf", "-Inf") and write null so the
  // text stays well formed.
  void Double(double v);
  void Float(float v);
  // A value that is already JSON text (a stored document, a peer's payload).
  // It is checked and compacted, and its strings get the same <, >, &,
  // U+2028 and U+2029 escapes as everything else, so the output keeps the
  // writer's promises whatever the input looked like.
  void Raw(std::string_view already_encoded_json);

  const std::string& str() const { return out_; }
  // Moves the text out and resets the writer for the next value. A recorded
  // failure stays: check Err() before or after, it answers the same.
  std::string Take();
  // The first failure, or none.
  common::Error Err() const { return err_; }

  // Shorthands for the common "key then value" pairs of record writers.
  void Member(std::string_view key, std::string_view s) { Key(key); String(s); }
  void Member(std::string_view key, const char* s) { Key(key); String(s); }
  void Member(std::string_view key, const std::string& s) { Key(key); String(s); }
  void Member(std::string_view key, bool b) { Key(key); Bool(b); }
  void Member(std::string_view key, int v) { Key(key); Int(v); }
  void Member(std::string_view key, unsigned v) { Key(key); Uint(v); }
  void Member(std::string_view key, int64_t v) { Key(key); Int(v); }
  void Member(std::string_view key, uint64_t v) { Key(key); Uint(v); }
  void Member(std::string_view key, double v) { Key(key); Double(v); }
  void Member(std::string_view key, float v) { Key(key); Float(v); }

 private:
  bool beforeValue();  // writes the separator; false when no value may go here
  void afterValue();
  void fail(common::Error e);

  std::string out_;
  // One entry per open container: true for an object.
  std::vector<bool> stack_;
  bool need_comma_ = false;  // a value or member was written at this level
  bool after_key_ = false;   // a key waits for its value
  bool done_ = false;        // the top-level value is complete
  common::Error err_;
};

// The JSON text of one string, quotes included, with the writer's escapes.
std::string Quote(std::string_view s);
// Appends the same text to out.
void AppendQuoted(std::string& out, std::string_view s);

// The number texts that Double and Float write; empty for NaN and infinities.
std::string FormatDouble(double v);
std::string FormatFloat(float v);

// Writes a parsed value back (a peer's payload passed on, a stored document)
// with the writer's rules; object members keep their parsed order.
void WriteValue(Writer& w, const boost::json::value& v);

// Writes an array with one element per item of range, fn(w, item) writing
// each element. An empty range gives [].
template <typename Range, typename Fn>
void WriteArray(Writer& w, const Range& range, Fn&& fn) {
  w.BeginArray();
  for (const auto& item : range) fn(w, item);
  w.EndArray();
}

// ["a","b"]; [] when empty.
inline void WriteStrings(Writer& w, const std::vector<std::string>& items) {
  w.BeginArray();
  for (const auto& s : items) w.String(s);
  w.EndArray();
}

// Writes a table as an object. std::map<std::string, T> iterates in ascending
// byte order (std::string compares as unsigned char), which is the order that
// tables are written in. fn(w, value) writes each member's value.
template <typename T, typename Fn>
void WriteMap(Writer& w, const std::map<std::string, T>& m, Fn&& fn) {
  w.BeginObject();
  for (const auto& [k, v] : m) {
    w.Key(k);
    fn(w, v);
  }
  w.EndObject();
}

inline void WriteStringMap(Writer& w, const std::map<std::string, std::string>& m) {
  WriteMap(w, m, [](Writer& ww, const std::string& v) { ww.String(v); });
}

}  // namespace common::json
