#include "kavrin/template/value.hpp"

#include <concepts>
#include <optional>

#include "common/text/number_text.hpp"

namespace kavrin::tmpl {

namespace {

template <typename T>
concept Visitable = requires(const T& t) { VisitFields(t, [](FieldInfo, const auto&) {}); };

std::string typeName(const int64_t*) { return "int64"; }
std::string typeName(const std::string*) { return "string"; }
std::string typeName(const IP*) { return "IP"; }
std::string typeName(const IPNet*) { return "IPNet"; }
std::string typeName(const kavrin::Docker*) { return "Docker"; }
std::string typeName(const Device*) { return "Device"; }
std::string typeName(const StaticRoute*) { return "StaticRoute"; }
std::string typeName(const VNC*) { return "VNC"; }
std::string typeName(const Container*) { return "Container"; }
template <typename T>
std::string typeName(const std::vector<T>*) {
  return "[]" + typeName(static_cast<const T*>(nullptr));
}
template <typename T>
std::string typeName(const std::optional<T>*) {
  return "*" + typeName(static_cast<const T*>(nullptr));
}

Value toValue(bool b) { return BoolValue(b); }
template <std::integral T>
  requires(!std::same_as<T, bool>)
Value toValue(T n) {
  return IntValue(static_cast<int64_t>(n), typeName(static_cast<const T*>(nullptr)));
}
Value toValue(float f) {
  Value v;
  v.kind = Value::Kind::Float;
  v.f = f;
  v.bits = 32;
  v.type = "float32";
  return v;
}
Value toValue(const std::string& s) { return StringValue(s); }
Value toValue(const UUID& u) { return TextValue(u.String(), "UUID"); }
Value toValue(const IP& ip) { return TextValue(ip.String(), "IP"); }
Value toValue(const IPNet& n) { return TextValue(n.String(), "IPNet"); }
Value toValue(const MACAddress& m) { return TextValue(m.String(), "HardwareAddr"); }
Value toValue(const std::map<std::string, std::string>& m) {
  Value v;
  v.kind = Value::Kind::Map;
  v.type = "map[string]string";
  for (const auto& [k, s] : m) {
    v.keys.push_back(k);
    v.items.push_back(StringValue(s));
  }
  return v;
}
template <Visitable T>
Value toValue(const T& rec);
template <typename T>
Value toValue(const std::vector<T>& list) {
  Value v;
  v.kind = Value::Kind::List;
  v.type = typeName(static_cast<const std::vector<T>*>(nullptr));
  for (const auto& e : list) v.items.push_back(toValue(e));
  return v;
}
template <typename T>
Value toValue(const std::optional<T>& o) {
  if (o) return toValue(*o);
  Value v;
  v.kind = Value::Kind::Nil;
  v.type = typeName(static_cast<const std::optional<T>*>(nullptr));
  return v;
}
template <Visitable T>
Value toValue(const T& rec) {
  Value v = RecordValue(typeName(static_cast<const T*>(nullptr)));
  VisitFields(rec, [&](FieldInfo info, const auto& member) { v.AddField(std::string(info.Name), toValue(member)); });
  return v;
}

// The shortest text that reads back to the same value, in the %g layout; a
// float32 value with the digits of the float.
std::string formatFloat(double f, int bits) {
  return bits == 32 ? common::text::FormatG(static_cast<float>(f)) : common::text::FormatG(f);
}

}  // namespace

void Value::AddField(std::string name, Value v, bool promoted) {
  keys.push_back(std::move(name));
  items.push_back(std::move(v));
  embedded.push_back(promoted);
}

Value StringValue(std::string s) {
  Value v;
  v.kind = Value::Kind::String;
  v.s = std::move(s);
  v.type = "string";
  return v;
}

Value TextValue(std::string s, std::string type) {
  Value v;
  v.kind = Value::Kind::Text;
  v.s = std::move(s);
  v.type = std::move(type);
  return v;
}

Value BoolValue(bool b) {
  Value v;
  v.kind = Value::Kind::Bool;
  v.b = b;
  v.type = "bool";
  return v;
}

Value IntValue(int64_t n, std::string type) {
  Value v;
  v.kind = Value::Kind::Int;
  v.i = n;
  v.type = std::move(type);
  return v;
}

Value RecordValue(std::string type) {
  Value v;
  v.kind = Value::Kind::Record;
  v.type = std::move(type);
  return v;
}

Value ValueOf(const Container& c) { return toValue(c); }

std::string Print(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Invalid: return "<no value>";
    case Value::Kind::Nil: return "<nil>";
    case Value::Kind::Bool: return v.b ? "true" : "false";
    case Value::Kind::Int: return std::to_string(v.i);
    case Value::Kind::Float: return formatFloat(v.f, v.bits);
    case Value::Kind::String:
    case Value::Kind::Text: return v.s;
    case Value::Kind::List:
    case Value::Kind::Record: {
      std::string out = v.kind == Value::Kind::List ? "[" : "{";
      for (size_t k = 0; k < v.items.size(); ++k) {
        if (k) out += ' ';
        out += Print(v.items[k]);
      }
      return out + (v.kind == Value::Kind::List ? "]" : "}");
    }
    case Value::Kind::Map: {
      std::string out = "map[";
      for (size_t k = 0; k < v.items.size(); ++k) {
        if (k) out += ' ';
        out += v.keys[k] + ":" + Print(v.items[k]);
      }
      return out + "]";
    }
  }
  return {};
}

}  // namespace kavrin::tmpl
