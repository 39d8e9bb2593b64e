#include "kavrin/docker/types.hpp"

#include <limits>
#include <type_traits>

#include "common/json/reader.hpp"

namespace kavrin {

namespace json = boost::json;
using common::Error;
using common::json::ReadField;

namespace {

// The object under key; nullptr when absent or null. A value of another kind
// is an error naming `field`.
Error subObject(const json::object& o, std::string_view key, std::string_view field,
                const json::object*& out) {
  out = nullptr;
  const json::value* v = common::json::FindKey(o, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) return common::json::TypeError(*v, field, "object");
  out = &v->as_object();
  return {};
}

// Same for an array.
Error subArray(const json::object& o, std::string_view key, std::string_view field,
               const json::array*& out) {
  out = nullptr;
  const json::value* v = common::json::FindKey(o, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return common::json::TypeError(*v, field, "array");
  out = &v->as_array();
  return {};
}

Error asObject(const json::value& v, std::string_view what, const json::object*& out) {
  if (!v.is_object()) return common::json::TypeError(v, {}, what);
  out = &v.as_object();
  return {};
}

Error readU32(const json::object& o, std::string_view key, uint32_t& out, std::string_view field) {
  uint64_t v = out;
  if (auto e = ReadField(o, key, v, field)) return e;
  if (v > std::numeric_limits<uint32_t>::max()) {
    return Error::New(fmt::format("json: cannot unmarshal number {} into field {} of type uint32",
                                  v, field));
  }
  out = static_cast<uint32_t>(v);
  return {};
}

Error readU64List(const json::object& o, std::string_view key, std::vector<uint64_t>& out,
                  std::string_view field) {
  const json::array* a = nullptr;
  if (auto e = subArray(o, key, field, a)) return e;
  std::vector<uint64_t> r;
  if (a != nullptr) {
    for (const auto& item : *a) {
      auto n = common::json::GetUint64(item, field);
      if (!n) return n.error();
      r.push_back(*n);
    }
  }
  out = std::move(r);
  return {};
}

Error readU64Map(const json::object& o, std::string_view key, std::map<std::string, uint64_t>& out,
                 std::string_view field) {
  const json::object* m = nullptr;
  if (auto e = subObject(o, key, field, m)) return e;
  std::map<std::string, uint64_t> r;
  if (m != nullptr) {
    for (const auto& kv : *m) {
      auto n = common::json::GetUint64(kv.value(), field);
      if (!n) return n.error();
      r[std::string(kv.key())] = *n;
    }
  }
  out = std::move(r);
  return {};
}

// How decode errors name the fields of a record read at `path` (empty at
// the top): "<path>.<key>", or `path` itself for every field of the records
// that name their fields by their own path.
struct Names {
  std::string_view path;
  bool byKey = true;

  std::string field(std::string_view key) const {
    if (!byKey) return std::string(path);
    if (path.empty()) return std::string(key);
    return fmt::format("{}.{}", path, key);
  }
};

template <typename T>
concept EngineRecord = requires(T& t) { VisitFields(t, [](const EngineField&, auto&) {}); };

// The statistics' CPU and block I/O records, as the engine's own client
// reports their fields.
template <typename Rec>
constexpr bool kNamedByPath =
    std::is_same_v<Rec, CPUStats> || std::is_same_v<Rec, CPUUsage> || std::is_same_v<Rec, BlkioStatEntry>;

template <typename Rec>
Names namesAt(std::string_view path) {
  return Names{path, !kNamedByPath<Rec>};
}

// The name of a record in the error of a value that is not an object.
template <typename Rec>
constexpr std::string_view kRecordName = "";
template <>
constexpr std::string_view kRecordName<MountPoint> = "MountPoint";
template <>
constexpr std::string_view kRecordName<EndpointSettings> = "EndpointSettings";
template <>
constexpr std::string_view kRecordName<BlkioStatEntry> = "BlkioStatEntry";

// Lists and maps whose items are records.
template <typename T>
struct ListOf {
  static constexpr bool kRecords = false;
};
template <typename T>
struct ListOf<std::vector<T>> {
  using Item = T;
  static constexpr bool kRecords = EngineRecord<T>;
};
template <typename T>
struct MapOf {
  static constexpr bool kRecords = false;
};
template <typename T>
struct MapOf<std::map<std::string, T>> {
  using Item = T;
  static constexpr bool kRecords = EngineRecord<T>;
};

template <EngineRecord Rec>
Error readFields(const json::object& o, Rec& rec, const Names& names);

// One member of a record under `key`. A nested record reads its object
// (absent or null: left as it is); a list of records its array, each item an
// object; a map of records its object, each entry an object or null (a zero
// record), named from the map's key on.
template <typename T>
Error readMember(const json::object& o, std::string_view key, T& out, const Names& names) {
  const std::string field = names.field(key);
  if constexpr (EngineRecord<T>) {
    const json::object* sub = nullptr;
    if (auto e = subObject(o, key, field, sub)) return e;
    if (sub == nullptr) return {};
    return readFields(*sub, out, namesAt<T>(field));
  } else if constexpr (ListOf<T>::kRecords) {
    using Item = typename ListOf<T>::Item;
    const json::array* a = nullptr;
    if (auto e = subArray(o, key, field, a)) return e;
    if (a == nullptr) return {};
    T list;
    for (const auto& v : *a) {
      const json::object* io = nullptr;
      if (auto e = asObject(v, kRecordName<Item>, io)) return e;
      Item item;
      if (auto e = readFields(*io, item, namesAt<Item>(field))) return e;
      list.push_back(std::move(item));
    }
    out = std::move(list);
    return {};
  } else if constexpr (MapOf<T>::kRecords) {
    using Item = typename MapOf<T>::Item;
    const json::object* m = nullptr;
    if (auto e = subObject(o, key, field, m)) return e;
    if (m == nullptr) return {};
    for (const auto& kv : *m) {
      Item item;
      if (!kv.value().is_null()) {
        const json::object* io = nullptr;
        if (auto e = asObject(kv.value(), kRecordName<Item>, io)) return e;
        if (auto e = readFields(*io, item, namesAt<Item>(key))) return e;
      }
      out[std::string(kv.key())] = std::move(item);
    }
    return {};
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    return readU32(o, key, out, field);
  } else if constexpr (std::is_same_v<T, std::vector<uint64_t>>) {
    return readU64List(o, key, out, field);
  } else if constexpr (std::is_same_v<T, std::map<std::string, uint64_t>>) {
    return readU64Map(o, key, out, field);
  } else {
    return ReadField(o, key, out, field);
  }
}

// Every field of the record's table, in order; the first failure ends it.
template <EngineRecord Rec>
Error readFields(const json::object& o, Rec& rec, const Names& names) {
  Error err;
  VisitFields(rec, [&](const EngineField& f, auto& member) {
    if (!err) err = readMember(o, f.Key, member, names);
  });
  return err;
}

// A record at the top of an answer; `what` names it when it is not an
// object.
template <EngineRecord Rec>
Error decodeRecord(const json::value& v, std::string_view what, Rec& out) {
  const json::object* o = nullptr;
  if (auto e = asObject(v, what, o)) return e;
  Rec r;
  if (auto e = readFields(*o, r, Names{})) return e;
  out = std::move(r);
  return {};
}

// An answer that is a list of records (null: none).
template <EngineRecord Rec>
Error decodeList(const json::value& v, std::string_view what, std::vector<Rec>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return common::json::TypeError(v, {}, fmt::format("[]{}", what));
  std::vector<Rec> list;
  for (const auto& item : v.as_array()) {
    Rec r;
    if (auto e = decodeRecord(item, what, r)) return e;
    list.push_back(std::move(r));
  }
  out = std::move(list);
  return {};
}

bool isEmpty(const std::string& s) { return s.empty(); }
bool isEmpty(const std::vector<std::string>& l) { return l.empty(); }
bool isEmpty(bool b) { return !b; }

void writeValue(common::json::Writer& w, const std::string& s) { w.String(s); }
void writeValue(common::json::Writer& w, bool b) { w.Bool(b); }
void writeValue(common::json::Writer& w, const std::vector<std::string>& l) { common::json::WriteStrings(w, l); }

// A request body: the record's table in order, each field left out when it
// may be and is empty.
template <EngineRecord Rec>
void writeFields(common::json::Writer& w, const Rec& rec) {
  w.BeginObject();
  VisitFields(rec, [&](const EngineField& f, const auto& member) {
    if (f.OmitEmpty && isEmpty(member)) return;
    w.Key(f.Key);
    writeValue(w, member);
  });
  w.EndObject();
}

}  // namespace

Error DecodeContainerJSON(const json::value& v, ContainerJSON& out) { return decodeRecord(v, "ContainerJSON", out); }

Error DecodeContainerSummaries(const json::value& v, std::vector<ContainerSummary>& out) {
  return decodeList(v, "ContainerSummary", out);
}

Error DecodeWaitResponse(const json::value& v, WaitResponse& out) {
  const json::object* o = nullptr;
  if (auto e = asObject(v, "WaitResponse", o)) return e;
  WaitResponse w;
  if (auto e = readFields(*o, w, Names{})) return e;
  const Names errorNames{"Error"};
  const json::object* err = nullptr;
  if (auto e = subObject(*o, errorNames.path, errorNames.path, err)) return e;
  if (err != nullptr) {
    std::string msg;
    if (auto e = ReadField(*err, "Message", msg, errorNames.field("Message"))) return e;
    w.Error = std::move(msg);
  }
  out = std::move(w);
  return {};
}

Error DecodeExecInspect(const json::value& v, ExecInspectJSON& out) {
  return decodeRecord(v, "ContainerExecInspect", out);
}

Error DecodeStatsJSON(const json::value& v, StatsJSON& out) { return decodeRecord(v, "StatsJSON", out); }

Error DecodeEventMessage(const json::value& v, EventMessage& out) {
  const json::object* o = nullptr;
  if (auto e = asObject(v, "events.Message", o)) return e;
  EventMessage m;
  if (auto e = readFields(*o, m, Names{})) return e;
  // Engines before API 1.22 sent only "status" and "id".
  if (m.Action.empty()) {
    if (auto e = ReadField(*o, "status", m.Action)) return e;
  }
  if (m.Actor.ID.empty()) {
    if (auto e = ReadField(*o, "id", m.Actor.ID)) return e;
  }
  out = std::move(m);
  return {};
}

Error DecodeImageInspect(const json::value& v, ImageInspectJSON& out) { return decodeRecord(v, "ImageInspect", out); }

Error DecodeImageDeleteItems(const json::value& v, std::vector<ImageDeleteResponseItem>& out) {
  return decodeList(v, "ImageDeleteResponseItem", out);
}

Error DecodeCreateResponse(const json::value& v, ContainerCreateResponse& out) {
  return decodeRecord(v, "ContainerCreateResponse", out);
}

void WriteJSON(common::json::Writer& w, const ExecConfig& config) { writeFields(w, config); }

void WriteJSON(common::json::Writer& w, const ExecStartOptions& options) { writeFields(w, options); }

JSONMessage DecodeJSONMessage(std::string_view line) {
  JSONMessage m;
  m.Raw = std::string(line);
  auto parsed = common::json::Parse(line);
  if (!parsed || !parsed->is_object()) return m;
  const json::object& o = parsed->as_object();
  JSONMessage d;
  d.Raw = m.Raw;
  // The progress keys decide whether the line is usable; the error keys are
  // extras, read when they have the expected form and otherwise left empty.
  if (ReadField(o, "status", d.Status) || ReadField(o, "id", d.ID) ||
      ReadField(o, "stream", d.Stream)) {
    return m;
  }
  if (readMember(o, "progressDetail", d.ProgressDetail, Names{})) return m;
  (void)ReadField(o, "progress", d.Progress);
  (void)ReadField(o, "error", d.Error);
  const json::object* sub = nullptr;
  if (!subObject(o, "errorDetail", "errorDetail", sub) && sub != nullptr) {
    JSONError je;
    if (!readFields(*sub, je, namesAt<JSONError>("errorDetail"))) d.ErrorDetail = std::move(je);
  }
  d.Valid = true;
  return d;
}

int64_t UnixNanosOf(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SS, then an optional fraction, then Z or an offset.
  auto digits = [&](size_t at, size_t n, int& out) {
    if (at + n > t.size()) return false;
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      out = out * 10 + (t[i] - '0');
    }
    return true;
  };
  int year, mon, day, hour, min, sec;
  if (!digits(0, 4, year) || t.size() < 19 || t[4] != '-' || !digits(5, 2, mon) || t[7] != '-' ||
      !digits(8, 2, day) || (t[10] != 'T' && t[10] != 't') || !digits(11, 2, hour) || t[13] != ':' ||
      !digits(14, 2, min) || t[16] != ':' || !digits(17, 2, sec)) {
    return 0;
  }
  if (year < 1970 || mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60) return 0;
  size_t at = 19;
  int64_t frac = 0;
  if (at < t.size() && t[at] == '.') {
    ++at;
    int64_t scale = 100000000;
    size_t n = 0;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') {
      if (scale > 0) frac += (t[at] - '0') * scale;
      scale /= 10;
      ++at;
      ++n;
    }
    if (n == 0) return 0;
  }
  int64_t offset = 0;  // seconds east of UTC
  if (at < t.size() && (t[at] == 'Z' || t[at] == 'z') && at + 1 == t.size()) {
  } else if (at + 6 == t.size() && (t[at] == '+' || t[at] == '-') && t[at + 3] == ':') {
    int oh, om;
    if (!digits(at + 1, 2, oh) || !digits(at + 4, 2, om)) return 0;
    offset = (t[at] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
  } else {
    return 0;
  }
  // Days since 1970-01-01 of the civil date (proleptic Gregorian).
  const int y = mon <= 2 ? year - 1 : year;
  const int era = y / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (mon + (mon > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = static_cast<int64_t>(era) * 146097 + doe - 719468;
  const int64_t secs = days * 86400 + hour * 3600 + min * 60 + sec - offset;
  return secs * 1000000000 + frac;
}

}  // namespace kavrin
