#include "kavrin/docker/types.hpp"

#include <limits>

#include "common/json/reader.hpp"

namespace kavrin {

namespace json = boost::json;
using common::Error;
using common::json::ReadField;

namespace {

// The object under key; nullptr when absent or null. A value of another kind
// is an error naming `field`.
Error SubObject(const json::object& o, std::string_view key, std::string_view field,
                const json::object*& out) {
  out = nullptr;
  const json::value* v = common::json::FindKey(o, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) return common::json::TypeError(*v, field, "object");
  out = &v->as_object();
  return {};
}

// Same for an array.
Error SubArray(const json::object& o, std::string_view key, std::string_view field,
               const json::array*& out) {
  out = nullptr;
  const json::value* v = common::json::FindKey(o, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return common::json::TypeError(*v, field, "array");
  out = &v->as_array();
  return {};
}

Error AsObject(const json::value& v, std::string_view what, const json::object*& out) {
  if (!v.is_object()) return common::json::TypeError(v, {}, what);
  out = &v.as_object();
  return {};
}

Error ReadU32(const json::object& o, std::string_view key, uint32_t& out, std::string_view field) {
  uint64_t v = out;
  if (auto e = ReadField(o, key, v, field)) return e;
  if (v > std::numeric_limits<uint32_t>::max()) {
    return Error::New(fmt::format("json: cannot unmarshal number {} into field {} of type uint32",
                                  v, field));
  }
  out = static_cast<uint32_t>(v);
  return {};
}

Error ReadU64List(const json::object& o, std::string_view key, std::vector<uint64_t>& out,
                  std::string_view field) {
  const json::array* a = nullptr;
  if (auto e = SubArray(o, key, field, a)) return e;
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

Error ReadU64Map(const json::object& o, std::string_view key, std::map<std::string, uint64_t>& out,
                 std::string_view field) {
  const json::object* m = nullptr;
  if (auto e = SubObject(o, key, field, m)) return e;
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

Error DecodeState(const json::object& o, ContainerState& s) {
  if (auto e = ReadField(o, "Status", s.Status, "State.Status")) return e;
  if (auto e = ReadField(o, "Running", s.Running, "State.Running")) return e;
  if (auto e = ReadField(o, "Paused", s.Paused, "State.Paused")) return e;
  if (auto e = ReadField(o, "Restarting", s.Restarting, "State.Restarting")) return e;
  if (auto e = ReadField(o, "OOMKilled", s.OOMKilled, "State.OOMKilled")) return e;
  if (auto e = ReadField(o, "Dead", s.Dead, "State.Dead")) return e;
  if (auto e = ReadField(o, "Pid", s.Pid, "State.Pid")) return e;
  if (auto e = ReadField(o, "ExitCode", s.ExitCode, "State.ExitCode")) return e;
  if (auto e = ReadField(o, "Error", s.Error, "State.Error")) return e;
  if (auto e = ReadField(o, "StartedAt", s.StartedAt, "State.StartedAt")) return e;
  return ReadField(o, "FinishedAt", s.FinishedAt, "State.FinishedAt");
}

Error DecodeConfig(const json::object& o, ContainerConfig& c) {
  if (auto e = ReadField(o, "Hostname", c.Hostname, "Config.Hostname")) return e;
  if (auto e = ReadField(o, "Domainname", c.Domainname, "Config.Domainname")) return e;
  if (auto e = ReadField(o, "User", c.User, "Config.User")) return e;
  if (auto e = ReadField(o, "Env", c.Env, "Config.Env")) return e;
  if (auto e = ReadField(o, "Cmd", c.Cmd, "Config.Cmd")) return e;
  if (auto e = ReadField(o, "Entrypoint", c.Entrypoint, "Config.Entrypoint")) return e;
  if (auto e = ReadField(o, "Image", c.Image, "Config.Image")) return e;
  if (auto e = ReadField(o, "WorkingDir", c.WorkingDir, "Config.WorkingDir")) return e;
  if (auto e = ReadField(o, "Labels", c.Labels, "Config.Labels")) return e;
  if (auto e = ReadField(o, "Tty", c.Tty, "Config.Tty")) return e;
  if (auto e = ReadField(o, "OpenStdin", c.OpenStdin, "Config.OpenStdin")) return e;
  return ReadField(o, "StopSignal", c.StopSignal, "Config.StopSignal");
}

Error DecodeMount(const json::value& v, MountPoint& m) {
  const json::object* o = nullptr;
  if (auto e = AsObject(v, "MountPoint", o)) return e;
  if (auto e = ReadField(*o, "Type", m.Type, "Mounts.Type")) return e;
  if (auto e = ReadField(*o, "Name", m.Name, "Mounts.Name")) return e;
  if (auto e = ReadField(*o, "Source", m.Source, "Mounts.Source")) return e;
  if (auto e = ReadField(*o, "Destination", m.Destination, "Mounts.Destination")) return e;
  if (auto e = ReadField(*o, "Driver", m.Driver, "Mounts.Driver")) return e;
  if (auto e = ReadField(*o, "Mode", m.Mode, "Mounts.Mode")) return e;
  if (auto e = ReadField(*o, "RW", m.RW, "Mounts.RW")) return e;
  return ReadField(*o, "Propagation", m.Propagation, "Mounts.Propagation");
}

Error DecodeEndpoint(const json::value& v, EndpointSettings& n) {
  if (v.is_null()) return {};
  const json::object* o = nullptr;
  if (auto e = AsObject(v, "EndpointSettings", o)) return e;
  if (auto e = ReadField(*o, "NetworkID", n.NetworkID, "Networks.NetworkID")) return e;
  if (auto e = ReadField(*o, "EndpointID", n.EndpointID, "Networks.EndpointID")) return e;
  if (auto e = ReadField(*o, "Gateway", n.Gateway, "Networks.Gateway")) return e;
  if (auto e = ReadField(*o, "IPAddress", n.IPAddress, "Networks.IPAddress")) return e;
  if (auto e = ReadField(*o, "IPPrefixLen", n.IPPrefixLen, "Networks.IPPrefixLen")) return e;
  return ReadField(*o, "MacAddress", n.MacAddress, "Networks.MacAddress");
}

Error DecodeNetworkSettings(const json::object& o, NetworkSettings& n) {
  if (auto e = ReadField(o, "SandboxID", n.SandboxID, "NetworkSettings.SandboxID")) return e;
  if (auto e = ReadField(o, "SandboxKey", n.SandboxKey, "NetworkSettings.SandboxKey")) return e;
  if (auto e = ReadField(o, "IPAddress", n.IPAddress, "NetworkSettings.IPAddress")) return e;
  if (auto e = ReadField(o, "Gateway", n.Gateway, "NetworkSettings.Gateway")) return e;
  if (auto e = ReadField(o, "MacAddress", n.MacAddress, "NetworkSettings.MacAddress")) return e;
  const json::object* nets = nullptr;
  if (auto e = SubObject(o, "Networks", "NetworkSettings.Networks", nets)) return e;
  if (nets != nullptr) {
    for (const auto& kv : *nets) {
      EndpointSettings ep;
      if (auto e = DecodeEndpoint(kv.value(), ep)) return e;
      n.Networks[std::string(kv.key())] = std::move(ep);
    }
  }
  return {};
}

Error DecodeCPUStats(const json::object& o, CPUStats& c, std::string_view field) {
  const json::object* usage = nullptr;
  if (auto e = SubObject(o, "cpu_usage", field, usage)) return e;
  if (usage != nullptr) {
    if (auto e = ReadField(*usage, "total_usage", c.CPUUsage.TotalUsage, field)) return e;
    if (auto e = ReadField(*usage, "usage_in_kernelmode", c.CPUUsage.UsageInKernelmode, field)) {
      return e;
    }
    if (auto e = ReadField(*usage, "usage_in_usermode", c.CPUUsage.UsageInUsermode, field)) {
      return e;
    }
    if (auto e = ReadU64List(*usage, "percpu_usage", c.CPUUsage.PercpuUsage, field)) return e;
  }
  if (auto e = ReadField(o, "system_cpu_usage", c.SystemUsage, field)) return e;
  return ReadU32(o, "online_cpus", c.OnlineCPUs, field);
}

}  // namespace

Error DecodeContainerJSON(const json::value& v, ContainerJSON& out) {
  const json::object* o = nullptr;
  if (auto e = AsObject(v, "ContainerJSON", o)) return e;
  ContainerJSON c;
  if (auto e = ReadField(*o, "Id", c.ID, "Id")) return e;
  if (auto e = ReadField(*o, "Created", c.Created, "Created")) return e;
  if (auto e = ReadField(*o, "Path", c.Path, "Path")) return e;
  if (auto e = ReadField(*o, "Args", c.Args, "Args")) return e;
  if (auto e = ReadField(*o, "Name", c.Name, "Name")) return e;
  if (auto e = ReadField(*o, "Image", c.Image, "Image")) return e;
  if (auto e = ReadField(*o, "RestartCount", c.RestartCount, "RestartCount")) return e;
  if (auto e = ReadField(*o, "Driver", c.Driver, "Driver")) return e;
  if (auto e = ReadField(*o, "Platform", c.Platform, "Platform")) return e;
  const json::object* sub = nullptr;
  if (auto e = SubObject(*o, "State", "State", sub)) return e;
  if (sub != nullptr) {
    if (auto e = DecodeState(*sub, c.State)) return e;
  }
  if (auto e = SubObject(*o, "Config", "Config", sub)) return e;
  if (sub != nullptr) {
    if (auto e = DecodeConfig(*sub, c.Config)) return e;
  }
  if (auto e = SubObject(*o, "GraphDriver", "GraphDriver", sub)) return e;
  if (sub != nullptr) {
    if (auto e = ReadField(*sub, "Name", c.GraphDriver.Name, "GraphDriver.Name")) return e;
    if (auto e = ReadField(*sub, "Data", c.GraphDriver.Data, "GraphDriver.Data")) return e;
  }
  const json::array* mounts = nullptr;
  if (auto e = SubArray(*o, "Mounts", "Mounts", mounts)) return e;
  if (mounts != nullptr) {
    for (const auto& m : *mounts) {
      MountPoint mp;
      if (auto e = DecodeMount(m, mp)) return e;
      c.Mounts.push_back(std::move(mp));
    }
  }
  if (auto e = SubObject(*o, "NetworkSettings", "NetworkSettings", sub)) return e;
  if (sub != nullptr) {
    if (auto e = DecodeNetworkSettings(*sub, c.NetworkSettings)) return e;
  }
  if (auto e = ReadField(*o, "SizeRw", c.SizeRw, "SizeRw")) return e;
  if (auto e = ReadField(*o, "SizeRootFs", c.SizeRootFs, "SizeRootFs")) return e;
  out = std::move(c);
  return {};
}

Error DecodeContainerSummaries(const json::value& v, std::vector<ContainerSummary>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return common::json::TypeError(v, {}, "[]ContainerSummary");
  std::vector<ContainerSummary> list;
  for (const auto& item : v.as_array()) {
    const json::object* o = nullptr;
    if (auto e = AsObject(item, "ContainerSummary", o)) return e;
    ContainerSummary s;
    if (auto e = ReadField(*o, "Id", s.ID, "Id")) return e;
    if (auto e = ReadField(*o, "Names", s.Names, "Names")) return e;
    if (auto e = ReadField(*o, "Image", s.Image, "Image")) return e;
    if (auto e = ReadField(*o, "ImageID", s.ImageID, "ImageID")) return e;
    if (auto e = ReadField(*o, "Command", s.Command, "Command")) return e;
    if (auto e = ReadField(*o, "Created", s.Created, "Created")) return e;
    if (auto e = ReadField(*o, "State", s.State, "State")) return e;
    if (auto e = ReadField(*o, "Status", s.Status, "Status")) return e;
    if (auto e = ReadField(*o, "SizeRw", s.SizeRw, "SizeRw")) return e;
    if (auto e = ReadField(*o, "SizeRootFs", s.SizeRootFs, "SizeRootFs")) return e;
    if (auto e = ReadField(*o, "Labels", s.Labels, "Labels")) return e;
    list.push_back(std::move(s));
  }
  out = std::move(list);
  return {};
}

Error DecodeWaitResponse(const json::value& v, WaitResponse& out) {
  const json::object* o = nullptr;
  if (auto e = AsObject(v, "WaitResponse", o)) return e;
  WaitResponse w;
  if (auto e = ReadField(*o, "StatusCode", w.StatusCode, "StatusCode")) return e;
  const json::object* err = nullptr;
  if (auto e = SubObject(*o, "Error", "Error", err)) return e;
  if (err != nullptr) {
    std::string msg;
    if (auto e = ReadField(*err, "Message", msg, "Error.Message")) return e;
    w.Error = std::move(msg);
  }
  out = std::move(w);
  return {};
}

Error DecodeExecInspect(const json::value& v, ExecInspectJSON& out) {
  const json::object* o = nullptr;
  if (auto e = AsObject(v, "ContainerExecInspect", o)) return e;
  ExecInspectJSON x;
  if (auto e = ReadField(*o, "ID", x.ExecID, "ID")) return e;
  if (auto e = ReadField(*o, "ContainerID", x.ContainerID, "ContainerID")) return e;
  if (auto e = ReadField(*o, "Running", x.Running, "Running")) return e;
  if (auto e = ReadField(*o, "ExitCode", x.ExitCode, "ExitCode")) return e;
  if (auto e = ReadField(*o, "Pid", x.Pid, "Pid")) return e;
  out = std::move(x);
  return {};
}

Error DecodeStatsJSON(const json::value& v, StatsJSON& out) {
  const json::object* o = nullptr;
  if (auto e = AsObject(v, "StatsJSON", o)) return e;
  StatsJSON s;
  if (auto e = ReadField(*o, "name", s.Name, "name")) return e;
  if (auto e = ReadField(*o, "id", s.ID, "id")) return e;
  if (auto e = ReadField(*o, "read", s.Read, "read")) return e;
  if (auto e = ReadField(*o, "preread", s.PreRead, "preread")) return e;
  const json::object* sub = nullptr;
  if (auto e = SubObject(*o, "pids_stats", "pids_stats", sub)) return e;
  if (sub != nullptr) {
    if (auto e = ReadField(*sub, "current", s.PidsCurrent, "pids_stats.current")) return e;
  }
  if (auto e = SubObject(*o, "cpu_stats", "cpu_stats", sub)) return e;
  if (sub != nullptr) {
    if (auto e = DecodeCPUStats(*sub, s.CPUStats, "cpu_stats")) return e;
  }
  if (auto e = SubObject(*o, "precpu_stats", "precpu_stats", sub)) return e;
  if (sub != nullptr) {
    if (auto e = DecodeCPUStats(*sub, s.PreCPUStats, "precpu_stats")) return e;
  }
  if (auto e = SubObject(*o, "memory_stats", "memory_stats", sub)) return e;
  if (sub != nullptr) {
    if (auto e = ReadField(*sub, "usage", s.MemoryStats.Usage, "memory_stats.usage")) return e;
    if (auto e = ReadField(*sub, "max_usage", s.MemoryStats.MaxUsage, "memory_stats.max_usage")) {
      return e;
    }
    if (auto e = ReadField(*sub, "limit", s.MemoryStats.Limit, "memory_stats.limit")) return e;
    if (auto e = ReadU64Map(*sub, "stats", s.MemoryStats.Stats, "memory_stats.stats")) return e;
  }
  if (auto e = SubObject(*o, "blkio_stats", "blkio_stats", sub)) return e;
  if (sub != nullptr) {
    const json::array* entries = nullptr;
    constexpr std::string_view kField = "blkio_stats.io_service_bytes_recursive";
    if (auto e = SubArray(*sub, "io_service_bytes_recursive", kField, entries)) return e;
    if (entries != nullptr) {
      for (const auto& item : *entries) {
        const json::object* eo = nullptr;
        if (auto e = AsObject(item, "BlkioStatEntry", eo)) return e;
        BlkioStatEntry be;
        if (auto e = ReadField(*eo, "major", be.Major, kField)) return e;
        if (auto e = ReadField(*eo, "minor", be.Minor, kField)) return e;
        if (auto e = ReadField(*eo, "op", be.Op, kField)) return e;
        if (auto e = ReadField(*eo, "value", be.Value, kField)) return e;
        s.BlkioStats.IoServiceBytesRecursive.push_back(std::move(be));
      }
    }
  }
  out = std::move(s);
  return {};
}

Error DecodeEventMessage(const json::value& v, EventMessage& out) {
  const json::object* o = nullptr;
  if (auto e = AsObject(v, "events.Message", o)) return e;
  EventMessage m;
  if (auto e = ReadField(*o, "Type", m.Type, "Type")) return e;
  if (auto e = ReadField(*o, "Action", m.Action, "Action")) return e;
  const json::object* actor = nullptr;
  if (auto e = SubObject(*o, "Actor", "Actor", actor)) return e;
  if (actor != nullptr) {
    if (auto e = ReadField(*actor, "ID", m.Actor.ID, "Actor.ID")) return e;
    if (auto e = ReadField(*actor, "Attributes", m.Actor.Attributes, "Actor.Attributes")) return e;
  }
  if (auto e = ReadField(*o, "scope", m.Scope, "scope")) return e;
  if (auto e = ReadField(*o, "time", m.Time, "time")) return e;
  if (auto e = ReadField(*o, "timeNano", m.TimeNano, "timeNano")) return e;
  // Engines before API 1.22 sent only "status" and "id".
  if (m.Action.empty()) {
    if (auto e = ReadField(*o, "status", m.Action, "status")) return e;
  }
  if (m.Actor.ID.empty()) {
    if (auto e = ReadField(*o, "id", m.Actor.ID, "id")) return e;
  }
  out = std::move(m);
  return {};
}

Error DecodeImageInspect(const json::value& v, ImageInspectJSON& out) {
  const json::object* o = nullptr;
  if (auto e = AsObject(v, "ImageInspect", o)) return e;
  ImageInspectJSON i;
  if (auto e = ReadField(*o, "Id", i.ID, "Id")) return e;
  if (auto e = ReadField(*o, "RepoTags", i.RepoTags, "RepoTags")) return e;
  if (auto e = ReadField(*o, "RepoDigests", i.RepoDigests, "RepoDigests")) return e;
  if (auto e = ReadField(*o, "Parent", i.Parent, "Parent")) return e;
  if (auto e = ReadField(*o, "Created", i.Created, "Created")) return e;
  if (auto e = ReadField(*o, "Architecture", i.Architecture, "Architecture")) return e;
  if (auto e = ReadField(*o, "Os", i.Os, "Os")) return e;
  if (auto e = ReadField(*o, "Size", i.Size, "Size")) return e;
  out = std::move(i);
  return {};
}

Error DecodeImageDeleteItems(const json::value& v, std::vector<ImageDeleteResponseItem>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return common::json::TypeError(v, {}, "[]ImageDeleteResponseItem");
  std::vector<ImageDeleteResponseItem> items;
  for (const auto& item : v.as_array()) {
    const json::object* o = nullptr;
    if (auto e = AsObject(item, "ImageDeleteResponseItem", o)) return e;
    ImageDeleteResponseItem d;
    if (auto e = ReadField(*o, "Untagged", d.Untagged, "Untagged")) return e;
    if (auto e = ReadField(*o, "Deleted", d.Deleted, "Deleted")) return e;
    items.push_back(std::move(d));
  }
  out = std::move(items);
  return {};
}

Error DecodeCreateResponse(const json::value& v, ContainerCreateResponse& out) {
  const json::object* o = nullptr;
  if (auto e = AsObject(v, "ContainerCreateResponse", o)) return e;
  ContainerCreateResponse r;
  if (auto e = ReadField(*o, "Id", r.ID, "Id")) return e;
  if (auto e = ReadField(*o, "Warnings", r.Warnings, "Warnings")) return e;
  out = std::move(r);
  return {};
}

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
  const json::object* sub = nullptr;
  if (SubObject(o, "progressDetail", "progressDetail", sub)) return m;
  if (sub != nullptr) {
    if (ReadField(*sub, "current", d.ProgressDetail.Current) ||
        ReadField(*sub, "total", d.ProgressDetail.Total)) {
      return m;
    }
  }
  (void)ReadField(o, "progress", d.Progress);
  (void)ReadField(o, "error", d.Error);
  if (!SubObject(o, "errorDetail", "errorDetail", sub) && sub != nullptr) {
    JSONError je;
    if (!ReadField(*sub, "code", je.Code) && !ReadField(*sub, "message", je.Message)) {
      d.ErrorDetail = std::move(je);
    }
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
