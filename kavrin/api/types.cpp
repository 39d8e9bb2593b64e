/*
 * Implements the JSON encoders and decoders declared for the node API records. Writing walks a
 * record's fields through VisitFields, skips an "if set" field whose value isEmpty reports as
 * empty, and picks a writeValue overload by the member's type, ending in WriteJSON for nested
 * records and address types. Reading builds a default record, looks up each field's key in the
 * object and fills the member through a readValue overload, with a dotted path for errors. The
 * first failure stops the read, and the caller's record is replaced only when every field
 * succeeds.
 */
#include "kavrin/api/types.hpp"

#include <fmt/format.h>

namespace kavrin {

namespace {

namespace bj = boost::json;
using common::json::Writer;

// ---- writing --------------------------------------------------------------

bool isEmpty(bool v) { return !v; }
// A non-template overload beats the catch-all template for an exact type match, so a false bool or
// an empty text counts as empty. A false "running" in Stats is left out.
bool isEmpty(const std::string& v) { return v.empty(); }
template <typename T>
bool isEmpty(const std::vector<T>& v) {
  return v.empty();
}
template <typename K, typename V>
bool isEmpty(const std::map<K, V>& v) {
  return v.empty();
}
template <typename T>
bool isEmpty(const std::optional<T>& v) {
  return !v.has_value();
}
// Fields that are always written never ask.
template <typename T>
bool isEmpty(const T&) {
  return false;
}

void writeValue(Writer& w, bool v) { w.Bool(v); }
void writeValue(Writer& w, const std::string& v) { w.String(v); }
void writeValue(Writer& w, int32_t v) { w.Int(v); }
void writeValue(Writer& w, int64_t v) { w.Int(v); }
void writeValue(Writer& w, uint64_t v) { w.Uint(v); }
void writeValue(Writer& w, double v) { w.Double(v); }
void writeValue(Writer& w, float v) { w.Float(v); }
void writeValue(Writer& w, const std::map<std::string, std::string>& v) {
  common::json::WriteStringMap(w, v);
}
// Catch-all for UUID, the address types and nested records: it hands them to their WriteJSON.
template <typename T>
void writeValue(Writer& w, const T& v) {
  WriteJSON(w, v);
}
template <typename T>
void writeValue(Writer& w, const std::vector<T>& v) {
  w.BeginArray();
  for (const auto& e : v) writeValue(w, e);
  w.EndArray();
}
// An absent optional is written as null only when its field's rule lets an empty value through.
template <typename T>
void writeValue(Writer& w, const std::optional<T>& v) {
  if (v) {
    writeValue(w, *v);
  } else {
    w.Null();
  }
}

template <typename Rec>
void writeRecord(Writer& w, const Rec& r) {
  w.BeginObject();
  // Keys come out in VisitFields order, which is field order, not sorted.
  VisitFields(r, [&w](const FieldInfo& f, const auto& member) {
    if (f.Rule == Omit::IfEmpty && isEmpty(member)) return;
    w.Key(f.Key);
    writeValue(w, member);
  });
  w.EndObject();
}

// ---- reading --------------------------------------------------------------

// Type names as errors show them.
template <typename T>
struct TypeName;
template <>
struct TypeName<UUID> {
  static constexpr std::string_view v = "api.UUID";
};
template <>
struct TypeName<IP> {
  static constexpr std::string_view v = "net.IP";
};
template <>
struct TypeName<IPNet> {
  static constexpr std::string_view v = "api.IPNet";
};
template <>
struct TypeName<MACAddress> {
  static constexpr std::string_view v = "api.MACAddress";
};
template <>
struct TypeName<Docker> {
  static constexpr std::string_view v = "api.Docker";
};
template <>
struct TypeName<Device> {
  static constexpr std::string_view v = "api.Device";
};
template <>
struct TypeName<StaticRoute> {
  static constexpr std::string_view v = "api.StaticRoute";
};
template <>
struct TypeName<VNC> {
  static constexpr std::string_view v = "api.VNC";
};
template <>
struct TypeName<Container> {
  static constexpr std::string_view v = "api.Container";
};
template <>
struct TypeName<Error> {
  static constexpr std::string_view v = "api.Error";
};
template <>
struct TypeName<Stats> {
  static constexpr std::string_view v = "api.Stats";
};
template <>
struct TypeName<StatsWithId> {
  static constexpr std::string_view v = "api.StatsWithId";
};

// Moves the value into out only on success, so out keeps its old value when the getter fails.
template <typename T>
common::Error assign(common::Result<T> r, T& out) {
  if (!r) return r.error();
  out = std::move(r).value();
  return {};
}

common::Error readValue(const bj::value& v, bool& out, std::string_view path) {
  return assign(common::json::GetBool(v, path), out);
}
common::Error readValue(const bj::value& v, std::string& out, std::string_view path) {
  return assign(common::json::GetString(v, path), out);
}
common::Error readValue(const bj::value& v, int32_t& out, std::string_view path) {
  return assign(common::json::GetInt32(v, path), out);
}
common::Error readValue(const bj::value& v, int64_t& out, std::string_view path) {
  return assign(common::json::GetInt64(v, path), out);
}
common::Error readValue(const bj::value& v, uint64_t& out, std::string_view path) {
  return assign(common::json::GetUint64(v, path), out);
}
common::Error readValue(const bj::value& v, double& out, std::string_view path) {
  return assign(common::json::GetDouble(v, path), out);
}
common::Error readValue(const bj::value& v, float& out, std::string_view path) {
  return assign(common::json::GetFloat(v, path), out);
}
// String lists and string maps have their own getters; the non-template overload is chosen before
// the vector and map templates below.
common::Error readValue(const bj::value& v, std::vector<std::string>& out, std::string_view path) {
  return assign(common::json::GetStringList(v, path), out);
}
common::Error readValue(const bj::value& v, std::map<std::string, std::string>& out, std::string_view path) {
  return assign(common::json::GetStringMap(v, path), out);
}
template <typename T>
common::Error readValue(const bj::value& v, T& out, std::string_view path) {
  return ReadJSON(v, out, path);
}
template <typename T>
common::Error readValue(const bj::value& v, std::vector<T>& out, std::string_view path) {
  // The expected type in the error is the element's TypeName with a "[]" prefix, such as
  // "[]api.Device".
  if (!v.is_array()) {
    return common::json::TypeError(v, path, fmt::format("[]{}", TypeName<T>::v));
  }
  std::vector<T> items;
  items.reserve(v.get_array().size());
  for (const auto& e : v.get_array()) {
    T item{};
    // A null element is the zero value.
    if (!e.is_null()) {
      // Elements share the list's path with no index. A bad prefix in the second device is
      // reported at "devices.ip_prefixes", not at a numbered element.
      if (auto err = readValue(e, item, path)) return err;
    }
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}
template <typename T>
common::Error readValue(const bj::value& v, std::optional<T>& out, std::string_view path) {
  T item{};
  if (auto err = readValue(v, item, path)) return err;
  out = std::move(item);
  return {};
}

// Non-nullable members are left alone. Because readRecord works on a fresh record, a null key
// leaves every kind of member at its default.
template <typename T>
void resetIfNullable(T&) {}
template <typename T>
void resetIfNullable(std::optional<T>& v) {
  v.reset();
}
template <typename T>
void resetIfNullable(std::vector<T>& v) {
  v.clear();
}
template <typename K, typename V>
void resetIfNullable(std::map<K, V>& v) {
  v.clear();
}

std::string join(std::string_view path, std::string_view key) {
  // The top level has an empty path. "" with "docker" gives "docker", and "docker" with "memory"
  // gives "docker.memory".
  if (path.empty()) return std::string(key);
  return fmt::format("{}.{}", path, key);
}

template <typename Rec>
common::Error readRecord(const bj::value& v, Rec& out, std::string_view path) {
  if (!v.is_object()) return common::json::TypeError(v, path, TypeName<Rec>::v);
  const bj::object& obj = v.get_object();
  // Filling a fresh record means keys missing from the JSON take default values instead of keeping
  // out's old ones. It also means out is untouched when a later field fails.
  Rec rec{};
  common::Error err;
  VisitFields(rec, [&](const FieldInfo& f, auto& member) {
    // VisitFields cannot be stopped early, so after the first error the remaining fields are
    // skipped here and that error is returned unchanged.
    if (err) return;
    // Only the record's own keys are looked up, so extra keys in the object are never read.
    const bj::value* fv = common::json::FindKey(obj, f.Key);
    if (fv == nullptr) return;
    if (fv->is_null()) {
      // null reads as absent: lists, maps and optional values become empty.
      resetIfNullable(member);
      return;
    }
    err = readValue(*fv, member, join(path, f.Key));
  });
  if (err) return err;
  out = std::move(rec);
  return {};
}

// The text of a JSON value that must be a text.
common::Result<std::string_view> textOf(const bj::value& v, std::string_view path, std::string_view type) {
  if (!v.is_string()) return common::json::TypeError(v, path, type);
  // The view points into v's string and is valid only while v lives.
  return std::string_view(v.get_string());
}

}  // namespace

void WriteJSON(Writer& w, const UUID& v) { w.String(v.String()); }
// MarshalText writes the empty address as the empty text instead of "<nil>", and UnmarshalText
// reads that text back as the empty address.
void WriteJSON(Writer& w, const IP& v) { w.String(v.MarshalText()); }
void WriteJSON(Writer& w, const IPNet& v) { w.String(v.String()); }
void WriteJSON(Writer& w, const MACAddress& v) { w.String(v.String()); }
void WriteJSON(Writer& w, const Docker& v) { writeRecord(w, v); }
void WriteJSON(Writer& w, const Device& v) { writeRecord(w, v); }
void WriteJSON(Writer& w, const StaticRoute& v) { writeRecord(w, v); }
void WriteJSON(Writer& w, const VNC& v) { writeRecord(w, v); }
void WriteJSON(Writer& w, const Container& v) { writeRecord(w, v); }
void WriteJSON(Writer& w, const Error& v) { writeRecord(w, v); }
void WriteJSON(Writer& w, const Stats& v) { writeRecord(w, v); }
void WriteJSON(Writer& w, const StatsWithId& v) { writeRecord(w, v); }

common::Error ReadJSON(const bj::value& v, UUID& out, std::string_view path) {
  auto s = textOf(v, path, TypeName<UUID>::v);
  if (!s) return s.error();
  return out.UnmarshalText(*s);
}

common::Error ReadJSON(const bj::value& v, IP& out, std::string_view path) {
  auto s = textOf(v, path, TypeName<IP>::v);
  if (!s) return s.error();
  return out.UnmarshalText(*s);
}

common::Error ReadJSON(const bj::value& v, IPNet& out, std::string_view path) {
  auto s = textOf(v, path, TypeName<IPNet>::v);
  if (!s) return s.error();
  // Unlike IP, IPNet and MACAddress are parsed into a temporary and assigned to out only after
  // Parse succeeds.
  auto r = IPNet::Parse(*s);
  if (!r) return r.error();
  out = std::move(*r);
  return {};
}

common::Error ReadJSON(const bj::value& v, MACAddress& out, std::string_view path) {
  auto s = textOf(v, path, TypeName<MACAddress>::v);
  if (!s) return s.error();
  auto r = MACAddress::Parse(*s);
  if (!r) return r.error();
  out = std::move(*r);
  return {};
}

common::Error ReadJSON(const bj::value& v, Docker& out, std::string_view path) {
  return readRecord(v, out, path);
}
common::Error ReadJSON(const bj::value& v, Device& out, std::string_view path) {
  return readRecord(v, out, path);
}
common::Error ReadJSON(const bj::value& v, StaticRoute& out, std::string_view path) {
  return readRecord(v, out, path);
}
common::Error ReadJSON(const bj::value& v, VNC& out, std::string_view path) {
  return readRecord(v, out, path);
}
common::Error ReadJSON(const bj::value& v, Container& out, std::string_view path) {
  return readRecord(v, out, path);
}
common::Error ReadJSON(const bj::value& v, Error& out, std::string_view path) {
  return readRecord(v, out, path);
}
common::Error ReadJSON(const bj::value& v, Stats& out, std::string_view path) {
  return readRecord(v, out, path);
}
common::Error ReadJSON(const bj::value& v, StatsWithId& out, std::string_view path) {
  return readRecord(v, out, path);
}

}  // namespace kavrin
