// The records that the node REST API exchanges and that the node record file
// stores, with their JSON encoders and decoders.
//
// Writing: keys in field order; a field marked "if set" is left out when it is
// empty (false, "", an empty list or map, an absent optional). Reading: keys
// the record does not know are ignored, a key that differs only in letter case
// fills a field that has no exact match, a missing key or null leaves the zero
// value, and the first failure ends the whole read with its text unchanged.
//
// Every record also names its fields (`Busybox`, `Devices`, `DeviceName`...)
// through VisitFields, in field order: the "env" text templates of node
// creation reach the node's fields by those names.
#pragma once

#include <boost/json/value.hpp>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "kavrin/api/netaddr.hpp"
#include "kavrin/api/uuid.hpp"

namespace kavrin {

// How a field is written.
enum class Omit {
  Never,    // always written
  IfEmpty,  // left out when empty: false, "", empty list or map, absent optional
};

// One field of a record: its field name (templates), its JSON key and its rule.
struct FieldInfo {
  std::string_view Name;
  std::string_view Key;
  Omit Rule;
};

// Docker-specific parameters of a node. The argument lists go into the
// docker create command in the order run_args, name_args, caps, misc_args,
// mounts, env, extra_args.
struct Docker {
  std::vector<std::string> Caps;  // capabilities kept; others dropped when not empty
  float Cpus = 0;                 // CPU limit, may be a fraction
  std::vector<std::string> Env;   // NAME=VALUE text templates
  std::vector<std::string> ExtraArgs;
  std::string Id;      // Docker container id; read-only, set after creation
  std::string Image;   // image reference, "nginx:latest"
  int64_t Memory = 0;  // memory limit in MB
  std::vector<std::string> MiscArgs;
  std::vector<std::string> Mounts;  // a source "cfg" is the node's configuration directory
  std::vector<std::string> NameArgs;
  std::vector<std::string> RunArgs;  // "--rm"...
  std::string Sha256;                // image digest; empty or 64 zeros: pull by tag

  friend bool operator==(const Docker&, const Docker&) = default;
};

// One network interface of a node.
struct Device {
  std::string DeviceName;         // name inside the node (looked up in device_name_map)
  bool EnableDhcp = false;        // run the DHCPv4 client on it
  bool Enabled = false;           // set it up when the container starts
  std::vector<IPNet> IpPrefixes;  // "192.168.1.10/24", "2400::/64"
  MACAddress MacAddress;          // of the node end
  std::string TargetName;         // name of the host end

  friend bool operator==(const Device&, const Device&) = default;
};

struct StaticRoute {
  std::optional<IP> Gateway;    // next hop; an empty text reads as an empty address
  std::optional<IPNet> Prefix;  // destination, "0.0.0.0/0"

  friend bool operator==(const StaticRoute&, const StaticRoute&) = default;
};

// Display geometry of a VNC node. The API document bounds the values; the
// record holds any.
struct VNC {
  int64_t Depth = 0;   // colour depth in bits
  int64_t Height = 0;  // pixels
  int64_t Width = 0;   // pixels

  friend bool operator==(const VNC&, const VNC&) = default;
};

// The definition of one lab node.
struct Container {
  bool Busybox = false;                              // install busybox into the container
  std::vector<std::string> Day0cmd;                  // day-0 configuration command and arguments
  std::map<std::string, std::string> DeviceNameMap;  // simulation name -> Linux name
  std::vector<Device> Devices;                       // slot N is element N
  kavrin::Docker Docker;
  UUID Id;               // node id
  UUID Labid;            // lab id
  bool Running = false;  // read-only: the container runs
  std::string Shell;     // shell of the auxiliary line
  std::vector<StaticRoute> StaticRoutes;
  std::optional<int64_t> UserId;  // runs shells; written also when 0
  std::optional<VNC> Vnc;         // present exactly for VNC nodes

  friend bool operator==(const Container&, const Container&) = default;
};

// The body of every typed failure answer.
struct Error {
  int32_t Code = 0;  // chosen by the operation
  std::string Message;

  friend bool operator==(const Error&, const Error&) = default;
};

// Run-time statistics of one node.
struct Stats {
  double Cpu = 0;            // percent
  uint64_t DiskRead = 0;     // block I/O bytes read
  uint64_t DiskUsage = 0;    // KiB
  uint64_t DiskWritten = 0;  // block I/O bytes written
  uint64_t Mem = 0;          // bytes
  uint64_t MemLimit = 0;     // bytes
  bool Running = false;

  friend bool operator==(const Stats&, const Stats&) = default;
};

// Stats with the node id, which sits between disk_written and mem.
struct StatsWithId {
  double Cpu = 0;
  uint64_t DiskRead = 0;
  uint64_t DiskUsage = 0;
  uint64_t DiskWritten = 0;
  UUID Id;
  uint64_t Mem = 0;
  uint64_t MemLimit = 0;
  bool Running = false;

  static StatsWithId From(const Stats& s, const UUID& id) {
    return StatsWithId{s.Cpu, s.DiskRead, s.DiskUsage, s.DiskWritten, id, s.Mem, s.MemLimit, s.Running};
  }
  friend bool operator==(const StatsWithId&, const StatsWithId&) = default;
};

// "up" or "down".
using InterfaceState = std::string;
inline const InterfaceState InterfaceStateUp = "up";
inline const InterfaceState InterfaceStateDown = "down";

// The fields of each record in field order: fn(FieldInfo, member). Rec may be
// const or not.
template <typename Rec, typename Fn>
requires std::same_as<std::remove_const_t<Rec>, Docker>
void VisitFields(Rec& d, Fn&& fn) {
  fn(FieldInfo{"Caps", "caps", Omit::IfEmpty}, d.Caps);
  fn(FieldInfo{"Cpus", "cpus", Omit::Never}, d.Cpus);
  fn(FieldInfo{"Env", "env", Omit::IfEmpty}, d.Env);
  fn(FieldInfo{"ExtraArgs", "extra_args", Omit::IfEmpty}, d.ExtraArgs);
  fn(FieldInfo{"Id", "id", Omit::IfEmpty}, d.Id);
  fn(FieldInfo{"Image", "image", Omit::Never}, d.Image);
  fn(FieldInfo{"Memory", "memory", Omit::Never}, d.Memory);
  fn(FieldInfo{"MiscArgs", "misc_args", Omit::IfEmpty}, d.MiscArgs);
  fn(FieldInfo{"Mounts", "mounts", Omit::IfEmpty}, d.Mounts);
  fn(FieldInfo{"NameArgs", "name_args", Omit::IfEmpty}, d.NameArgs);
  fn(FieldInfo{"RunArgs", "run_args", Omit::IfEmpty}, d.RunArgs);
  fn(FieldInfo{"Sha256", "sha256", Omit::IfEmpty}, d.Sha256);
}

template <typename Rec, typename Fn>
requires std::same_as<std::remove_const_t<Rec>, Device>
void VisitFields(Rec& d, Fn&& fn) {
  fn(FieldInfo{"DeviceName", "device_name", Omit::Never}, d.DeviceName);
  fn(FieldInfo{"EnableDhcp", "enable_dhcp", Omit::Never}, d.EnableDhcp);
  fn(FieldInfo{"Enabled", "enabled", Omit::Never}, d.Enabled);
  fn(FieldInfo{"IpPrefixes", "ip_prefixes", Omit::IfEmpty}, d.IpPrefixes);
  fn(FieldInfo{"MacAddress", "mac_address", Omit::Never}, d.MacAddress);
  fn(FieldInfo{"TargetName", "target_name", Omit::Never}, d.TargetName);
}

template <typename Rec, typename Fn>
requires std::same_as<std::remove_const_t<Rec>, StaticRoute>
void VisitFields(Rec& r, Fn&& fn) {
  fn(FieldInfo{"Gateway", "gateway", Omit::IfEmpty}, r.Gateway);
  fn(FieldInfo{"Prefix", "prefix", Omit::IfEmpty}, r.Prefix);
}

template <typename Rec, typename Fn>
requires std::same_as<std::remove_const_t<Rec>, VNC>
void VisitFields(Rec& v, Fn&& fn) {
  fn(FieldInfo{"Depth", "depth", Omit::Never}, v.Depth);
  fn(FieldInfo{"Height", "height", Omit::Never}, v.Height);
  fn(FieldInfo{"Width", "width", Omit::Never}, v.Width);
}

template <typename Rec, typename Fn>
requires std::same_as<std::remove_const_t<Rec>, Container>
void VisitFields(Rec& c, Fn&& fn) {
  fn(FieldInfo{"Busybox", "busybox", Omit::Never}, c.Busybox);
  fn(FieldInfo{"Day0cmd", "day0cmd", Omit::IfEmpty}, c.Day0cmd);
  fn(FieldInfo{"DeviceNameMap", "device_name_map", Omit::IfEmpty}, c.DeviceNameMap);
  fn(FieldInfo{"Devices", "devices", Omit::IfEmpty}, c.Devices);
  fn(FieldInfo{"Docker", "docker", Omit::Never}, c.Docker);
  fn(FieldInfo{"Id", "id", Omit::Never}, c.Id);
  fn(FieldInfo{"Labid", "labid", Omit::Never}, c.Labid);
  fn(FieldInfo{"Running", "running", Omit::IfEmpty}, c.Running);
  fn(FieldInfo{"Shell", "shell", Omit::IfEmpty}, c.Shell);
  fn(FieldInfo{"StaticRoutes", "static_routes", Omit::IfEmpty}, c.StaticRoutes);
  fn(FieldInfo{"UserId", "user_id", Omit::IfEmpty}, c.UserId);
  fn(FieldInfo{"Vnc", "vnc", Omit::IfEmpty}, c.Vnc);
}

template <typename Rec, typename Fn>
requires std::same_as<std::remove_const_t<Rec>, Error>
void VisitFields(Rec& e, Fn&& fn) {
  fn(FieldInfo{"Code", "code", Omit::Never}, e.Code);
  fn(FieldInfo{"Message", "message", Omit::Never}, e.Message);
}

template <typename Rec, typename Fn>
requires std::same_as<std::remove_const_t<Rec>, Stats>
void VisitFields(Rec& s, Fn&& fn) {
  fn(FieldInfo{"Cpu", "cpu", Omit::Never}, s.Cpu);
  fn(FieldInfo{"DiskRead", "disk_read", Omit::Never}, s.DiskRead);
  fn(FieldInfo{"DiskUsage", "disk_usage", Omit::Never}, s.DiskUsage);
  fn(FieldInfo{"DiskWritten", "disk_written", Omit::Never}, s.DiskWritten);
  fn(FieldInfo{"Mem", "mem", Omit::Never}, s.Mem);
  fn(FieldInfo{"MemLimit", "mem_limit", Omit::Never}, s.MemLimit);
  fn(FieldInfo{"Running", "running", Omit::IfEmpty}, s.Running);
}

template <typename Rec, typename Fn>
requires std::same_as<std::remove_const_t<Rec>, StatsWithId>
void VisitFields(Rec& s, Fn&& fn) {
  fn(FieldInfo{"Cpu", "cpu", Omit::Never}, s.Cpu);
  fn(FieldInfo{"DiskRead", "disk_read", Omit::Never}, s.DiskRead);
  fn(FieldInfo{"DiskUsage", "disk_usage", Omit::Never}, s.DiskUsage);
  fn(FieldInfo{"DiskWritten", "disk_written", Omit::Never}, s.DiskWritten);
  fn(FieldInfo{"Id", "id", Omit::Never}, s.Id);
  fn(FieldInfo{"Mem", "mem", Omit::Never}, s.Mem);
  fn(FieldInfo{"MemLimit", "mem_limit", Omit::Never}, s.MemLimit);
  fn(FieldInfo{"Running", "running", Omit::IfEmpty}, s.Running);
}

// Encoders: one JSON value each, written into w. A value that cannot be
// encoded (a NaN "cpu") is recorded in w.Err().
void WriteJSON(common::json::Writer& w, const UUID& v);
void WriteJSON(common::json::Writer& w, const IP& v);
void WriteJSON(common::json::Writer& w, const IPNet& v);
void WriteJSON(common::json::Writer& w, const MACAddress& v);
void WriteJSON(common::json::Writer& w, const Docker& v);
void WriteJSON(common::json::Writer& w, const Device& v);
void WriteJSON(common::json::Writer& w, const StaticRoute& v);
void WriteJSON(common::json::Writer& w, const VNC& v);
void WriteJSON(common::json::Writer& w, const Container& v);
void WriteJSON(common::json::Writer& w, const Error& v);
void WriteJSON(common::json::Writer& w, const Stats& v);
void WriteJSON(common::json::Writer& w, const StatsWithId& v);

// Decoders: `out` changes only on success. `path` names the value in type
// errors ("docker.memory"); empty at the top.
common::Error ReadJSON(const boost::json::value& v, UUID& out, std::string_view path = {});
common::Error ReadJSON(const boost::json::value& v, IP& out, std::string_view path = {});
common::Error ReadJSON(const boost::json::value& v, IPNet& out, std::string_view path = {});
common::Error ReadJSON(const boost::json::value& v, MACAddress& out, std::string_view path = {});
common::Error ReadJSON(const boost::json::value& v, Docker& out, std::string_view path = {});
common::Error ReadJSON(const boost::json::value& v, Device& out, std::string_view path = {});
common::Error ReadJSON(const boost::json::value& v, StaticRoute& out, std::string_view path = {});
common::Error ReadJSON(const boost::json::value& v, VNC& out, std::string_view path = {});
common::Error ReadJSON(const boost::json::value& v, Container& out, std::string_view path = {});
common::Error ReadJSON(const boost::json::value& v, Error& out, std::string_view path = {});
common::Error ReadJSON(const boost::json::value& v, Stats& out, std::string_view path = {});
common::Error ReadJSON(const boost::json::value& v, StatsWithId& out, std::string_view path = {});

// The compact JSON text of one record.
template <typename T>
common::Result<std::string> ToJSON(const T& v) {
  common::json::Writer w;
  WriteJSON(w, v);
  if (auto e = w.Err()) return e;
  return w.Take();
}

// Reads the whole text as one JSON value into out.
template <typename T>
common::Error FromJSON(std::string_view text, T& out) {
  auto v = common::json::Parse(text);
  if (!v) return v.error();
  return ReadJSON(*v, out);
}

}  // namespace kavrin
