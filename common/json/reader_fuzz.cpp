// Fuzz target: the JSON reading every decoder of outside input starts with
// (Parse, and ParseFirst value after value as the streaming readers use it,
// with the depth limit the programs run with), the typed field readers over
// what it gives, and the writer's two ways of writing what was read. Checked
// beyond "no fault": a parsed value written with WriteValue reads back as
// the same value, and Raw takes every text Parse takes and writes it so that
// it reads back the same.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include <boost/json.hpp>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/testing/fuzz_testing.hpp"

namespace {

namespace bj = boost::json;

// Equal as JSON: numbers by value, whatever kind the parser gave them (the
// writer's shortest form of 1e20 reads back as an integer).
bool same(const bj::value& a, const bj::value& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_double() || b.is_double()) return a.to_number<double>() == b.to_number<double>();
    return a == b;
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto& x = a.get_array();
    const auto& y = b.get_array();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
      if (!same(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    const auto& x = a.get_object();
    const auto& y = b.get_object();
    if (x.size() != y.size()) return false;
    for (const auto& kv : x) {
      auto it = y.find(kv.key());
      if (it == y.end() || !same(kv.value(), it->value())) return false;
    }
    return true;
  }
  return a == b;
}

using common::testing::FuzzCheck;

// The readers the record decoders call, over each member of an object.
void readMembers(const bj::object& o) {
  for (const auto& kv : o) {
    std::string_view key(kv.key().data(), kv.key().size());
    bool b = false;
    int32_t i32 = 0;
    int64_t i64 = 0;
    uint64_t u64 = 0;
    double d = 0;
    float f = 0;
    std::string s;
    std::optional<int64_t> oi;
    std::vector<std::string> list;
    std::map<std::string, std::string> map;
    (void)common::json::ReadField(o, key, b);
    (void)common::json::ReadField(o, key, i32);
    (void)common::json::ReadField(o, key, i64);
    (void)common::json::ReadField(o, key, u64);
    (void)common::json::ReadField(o, key, d);
    (void)common::json::ReadField(o, key, f);
    (void)common::json::ReadField(o, key, s);
    (void)common::json::ReadField(o, key, oi);
    (void)common::json::ReadField(o, key, list);
    (void)common::json::ReadField(o, key, map);
    // The letter-case lookup finds some member for every key.
    std::string upper(key);
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    FuzzCheck(common::json::FindKey(o, upper) != nullptr);
  }
}

void roundTrip(std::string_view text, const bj::value& v) {
  common::json::Writer w;
  common::json::WriteValue(w, v);
  // 1e400 reads as an infinity, which has no JSON form.
  if (!w.Err()) {
    auto back = common::json::Parse(w.Take());
    FuzzCheck(back.ok() && same(*back, v));
  }
  common::json::Writer raw;
  raw.Raw(text);
  FuzzCheck(!raw.Err());
  auto again = common::json::Parse(raw.Take());
  FuzzCheck(again.ok() && same(*again, v));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = common::testing::FuzzText(data, size);
  if (auto v = common::json::Parse(text)) {
    if (v->is_object()) readMembers(v->get_object());
    (void)common::json::GetStringList(*v);
    (void)common::json::GetStringMap(*v);
    (void)common::json::GetInt64(*v);
    (void)common::json::GetUint64(*v);
    (void)common::json::GetFloat(*v);
    roundTrip(text, *v);
  }
  // A stream of values, as the line and frame readers take them.
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t used = 0;
    auto v = common::json::ParseFirst(rest, &used);
    if (!v) break;
    FuzzCheck(used > 0 && used <= rest.size());
    rest.remove_prefix(used);
  }
  return 0;
}
