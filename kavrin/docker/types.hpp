// Records of the Docker engine's answers and the options of its requests, as
// far as the service needs them. The engine's JSON carries much more; what is
// not here is not read. Decoders follow the engine's own key spelling and
// accept any letter case (common/json's FindKey), as the engine's Go client
// does; JSON null counts as absent.
//
// Each record that goes through JSON has one field table, VisitFields (at
// the end), which the decoders and the request encoders consult: its keys
// in the order they are read and written. A decode error names the field by
// its path, the keys from the top joined by "." ("State.Pid"); the CPU and
// block I/O records of the statistics name all their fields by the record's
// own path ("cpu_stats"), and a map's entries start their paths at the map's
// key ("Networks.IPAddress").
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "common/core/error.hpp"
#include "common/json/writer.hpp"

namespace kavrin {

// Filters of a listing or an event stream: name -> accepted values
// ({"type": ["container"]}); sent as the engine's JSON filter form.
using Filters = std::map<std::string, std::vector<std::string>>;

// ---- container inspection (GET /containers/{id}/json)

struct ContainerState {
  std::string Status;  // "created", "running", "paused", "restarting", "removing", "exited", "dead"
  bool Running = false;
  bool Paused = false;
  bool Restarting = false;
  bool OOMKilled = false;
  bool Dead = false;
  int64_t Pid = 0;  // main process on the host; 0 when not running
  int64_t ExitCode = 0;
  std::string Error;
  std::string StartedAt;   // RFC 3339
  std::string FinishedAt;  // RFC 3339
};

// An RFC 3339 time of the engine ("2024-05-01T10:00:00.123456789Z", or with
// a "+02:00" offset) as Unix nanoseconds; 0 for the engine's "never"
// ("0001-01-01T00:00:00Z"), an empty text or one that is not such a time.
int64_t UnixNanosOf(std::string_view rfc3339);

struct ContainerConfig {
  std::string Hostname;
  std::string Domainname;
  std::string User;
  std::vector<std::string> Env;  // "NAME=value" entries, as given at creation
  std::vector<std::string> Cmd;
  std::vector<std::string> Entrypoint;
  std::string Image;
  std::string WorkingDir;
  std::map<std::string, std::string> Labels;
  bool Tty = false;
  bool OpenStdin = false;
  std::string StopSignal;
};

// The storage driver's view of the container: for overlay2 the Data table
// holds "LowerDir", "MergedDir", "UpperDir" (the writable layer) and "WorkDir".
struct GraphDriverData {
  std::string Name;
  std::map<std::string, std::string> Data;
};

struct MountPoint {
  std::string Type;  // "bind", "volume", "tmpfs", ...
  std::string Name;
  std::string Source;
  std::string Destination;
  std::string Driver;
  std::string Mode;
  bool RW = false;
  std::string Propagation;
};

struct EndpointSettings {
  std::string NetworkID;
  std::string EndpointID;
  std::string Gateway;
  std::string IPAddress;
  int64_t IPPrefixLen = 0;
  std::string MacAddress;
};

struct NetworkSettings {
  std::string SandboxID;
  std::string SandboxKey;  // the network namespace path
  std::string IPAddress;
  std::string Gateway;
  std::string MacAddress;
  std::map<std::string, EndpointSettings> Networks;
};

struct ContainerJSON {
  std::string ID;
  std::string Created;
  std::string Path;
  std::vector<std::string> Args;
  std::string Name;  // with the engine's leading "/"
  std::string Image;  // image id
  int64_t RestartCount = 0;
  std::string Driver;
  std::string Platform;
  ContainerState State;
  ContainerConfig Config;
  GraphDriverData GraphDriver;
  std::vector<MountPoint> Mounts;
  kavrin::NetworkSettings NetworkSettings;
  // Only when the inspection asked for sizes.
  std::optional<int64_t> SizeRw;
  std::optional<int64_t> SizeRootFs;
};

struct ContainerInspectOptions {
  bool Size = false;  // also measure the writable layer and the root file system
};

// ---- container listing (GET /containers/json)

struct ContainerSummary {
  std::string ID;
  std::vector<std::string> Names;
  std::string Image;
  std::string ImageID;
  std::string Command;
  int64_t Created = 0;  // Unix seconds
  std::string State;
  std::string Status;
  int64_t SizeRw = 0;      // bytes of the writable layer; only with Size
  int64_t SizeRootFs = 0;  // bytes of the whole root file system; only with Size
  std::map<std::string, std::string> Labels;
};

struct ContainerListOptions {
  bool All = false;   // also containers that do not run
  bool Size = false;  // measure SizeRw and SizeRootFs (slow on large layers)
  int64_t Limit = 0;  // 0: no limit
  kavrin::Filters Filters;
};

// ---- container operations

struct ContainerAttachOptions {
  bool Stream = false;
  bool Stdin = false;
  bool Stdout = false;
  bool Stderr = false;
  bool Logs = false;          // replay the output written so far
  std::string DetachKeys;     // empty: the engine's default
};

struct ContainerStartOptions {
  std::string CheckpointID;
  std::string CheckpointDir;
};

struct ContainerStopOptions {
  std::string Signal;             // empty: the container's own stop signal
  std::optional<int64_t> Timeout;  // seconds before the engine kills it; none: the container's own
};

struct ContainerRemoveOptions {
  bool RemoveVolumes = false;  // its anonymous volumes
  bool RemoveLinks = false;
  bool Force = false;  // kill it first when it runs
};

enum class ContainerWaitCondition {
  NotRunning,  // "not-running": returns at once for a container that does not run
  NextExit,    // "next-exit"
  Removed,     // "removed"
};

struct WaitResponse {
  int64_t StatusCode = 0;
  // The engine's message when waiting itself failed; none otherwise.
  std::optional<std::string> Error;
};

// The small subset of a container configuration that ContainerCreate sends.
struct ContainerCreateConfig {
  std::string Image;
  std::vector<std::string> Cmd;
  std::vector<std::string> Env;
  std::map<std::string, std::string> Labels;
  std::string Hostname;
  std::string User;
  bool Tty = false;
  bool OpenStdin = false;
  std::string NetworkMode;  // host configuration; empty: the engine's default
};

struct ContainerCreateResponse {
  std::string ID;
  std::vector<std::string> Warnings;
};

struct CopyToContainerOptions {
  bool AllowOverwriteDirWithFile = false;
  bool CopyUIDGID = false;
};

// ---- exec instances

struct ExecConfig {
  std::string User;  // "0", a user id in decimal, a name; empty: the container's default
  bool Privileged = false;
  bool Tty = false;
  bool AttachStdin = false;
  bool AttachStdout = false;
  bool AttachStderr = false;
  std::string DetachKeys;
  std::vector<std::string> Env;
  std::string WorkingDir;
  std::vector<std::string> Cmd;  // program and arguments
};

struct ExecStartOptions {
  bool Detach = false;
  bool Tty = false;
};

struct ExecInspectJSON {
  std::string ExecID;
  std::string ContainerID;
  bool Running = false;
  int64_t ExitCode = 0;  // valid once Running is false
  int64_t Pid = 0;       // on the host
};

// ---- statistics (GET /containers/{id}/stats, one shot)

struct CPUUsage {
  uint64_t TotalUsage = 0;  // ns of CPU time of the container
  uint64_t UsageInKernelmode = 0;
  uint64_t UsageInUsermode = 0;
  std::vector<uint64_t> PercpuUsage;
};

struct CPUStats {
  kavrin::CPUUsage CPUUsage;
  uint64_t SystemUsage = 0;  // "system_cpu_usage": ns of CPU time of the host
  uint32_t OnlineCPUs = 0;
};

struct MemoryStats {
  uint64_t Usage = 0;
  uint64_t MaxUsage = 0;
  uint64_t Limit = 0;
  std::map<std::string, uint64_t> Stats;
};

struct BlkioStatEntry {
  uint64_t Major = 0;
  uint64_t Minor = 0;
  std::string Op;  // "read", "write", ... as the engine spells it
  uint64_t Value = 0;
};

struct BlkioStats {
  std::vector<BlkioStatEntry> IoServiceBytesRecursive;
};

struct PidsStats {
  uint64_t Current = 0;
};

struct StatsJSON {
  std::string Name;
  std::string ID;
  std::string Read;     // RFC 3339 time of the sample
  std::string PreRead;
  kavrin::PidsStats PidsStats;
  kavrin::CPUStats CPUStats;
  kavrin::CPUStats PreCPUStats;
  kavrin::MemoryStats MemoryStats;
  kavrin::BlkioStats BlkioStats;
};

// ---- events (GET /events)

struct EventActor {
  std::string ID;  // for container events the container id
  std::map<std::string, std::string> Attributes;
};

struct EventMessage {
  std::string Type;    // "container", "image", "network", ...
  std::string Action;  // "start", "die", "exec_start: sh -c ...", ...
  EventActor Actor;
  std::string Scope;
  int64_t Time = 0;      // Unix seconds
  int64_t TimeNano = 0;  // Unix nanoseconds
};

struct EventsOptions {
  std::string Since;  // Unix seconds (or any form the engine takes); empty: from now on
  std::string Until;  // empty: no end
  kavrin::Filters Filters;
};

// ---- images

struct ImageInspectJSON {
  std::string ID;  // "sha256:<hex>"
  std::vector<std::string> RepoTags;
  std::vector<std::string> RepoDigests;
  std::string Parent;
  std::string Created;
  std::string Architecture;
  std::string Os;
  int64_t Size = 0;
};

struct ImageDeleteResponseItem {
  std::string Untagged;  // either may be empty
  std::string Deleted;
};

struct ImageRemoveOptions {
  bool Force = false;
  bool PruneChildren = false;  // false keeps untagged parent images
};

struct ImagePullOptions {
  bool All = false;          // every tag of the repository (not used by the service)
  std::string RegistryAuth;  // the engine's X-Registry-Auth value; empty: none
  std::string Platform;      // "linux/amd64"; empty: the engine's
};

struct ImageLoadOptions {
  bool Quiet = false;
};

struct ProgressDetail {
  int64_t Current = 0;
  int64_t Total = 0;
};

struct JSONError {
  int64_t Code = 0;
  std::string Message;
};

// One line of the engine's progress stream of a pull or a load. Raw is the
// line as it came (without its line end); Valid is false when the line was not
// a JSON object of this form, and then only Raw is set.
struct JSONMessage {
  std::string Raw;
  bool Valid = false;
  std::string Status;
  std::string ID;      // layer id
  std::string Stream;  // "Loaded image: ...\n"
  std::string Progress;
  kavrin::ProgressDetail ProgressDetail;
  std::string Error;  // the engine's error text inside the stream
  std::optional<JSONError> ErrorDetail;
};

// ---- field tables

// One field of an engine record: its key as the engine spells it, and
// whether a request leaves it out when it is empty ("", an empty list).
struct EngineField {
  std::string_view Key;
  bool OmitEmpty = false;
};

template <typename Rec, typename Fn>
requires std::same_as<std::remove_const_t<Rec>, ContainerState>
void VisitFields(Rec& s, Fn&& fn) {
  fn(EngineField{"Status"}, s.Status);
  fn(EngineField{"Running"}, s.Running);
  fn(EngineField{"Paused"}, s.Paused);
  fn(EngineField{"Restarting"}, s.Restarting);
  fn(EngineField{"OOMKilled"}, s.OOMKilled);
  fn(EngineField{"Dead"}, s.Dead);
  fn(EngineField{"Pid"}, s.Pid);
  fn(EngineField{"ExitCode"}, s.ExitCode);
  fn(EngineField{"Error"}, s.Error);
  fn(EngineField{"StartedAt"}, s.StartedAt);
  fn(EngineField{"FinishedAt"}, s.FinishedAt);
}

template <typename Rec, typename Fn>
requires std::same_as<std::remove_const_t<Rec>, ContainerConfig>
void VisitFields(Rec& c, Fn&& fn) {
  fn(EngineField{"Hostname"}, c.Hostname);
  fn(EngineField{"Domainname"}, c.Domainname);
  fn(EngineField{"User"}, c.User);
  fn(EngineField{"Env"}, c.Env);
  fn(EngineField{"Cmd"}, c.Cmd);
  fn(EngineField{"Entrypoint"}, c.Entrypoint);
  fn(EngineField{"Image"}, c.Image);
  fn(EngineField{"WorkingDir"}, c.WorkingDir);
  fn(EngineField{"Labels"}, c.Labels);
  fn(EngineField{"Tty"}, c.Tty);
  fn(EngineField{"OpenStdin"}, c.OpenStdin);
  fn(EngineField{"StopSignal"}, c.StopSignal);
}

template <typename Rec, typename Fn>
requires std::same_as<std::remove_const_t<Rec>, GraphDriverData>
void VisitFields(Rec& g, Fn&& fn) {
  fn(EngineField{"Name"}, g.Name);
  fn(EngineField{"Data"}, g.Data);
}

template <typename Rec, typename Fn>
requires std::same_as<std::remove_const_t<Rec>, MountPoint>
void VisitFields(Rec& m, Fn&& fn) {
  fn(EngineField{"Type"}, m.Type);
  fn(EngineField{"Name"}, m.Name);
  fn(EngineField{"Source"}, m.Source);
  fn(EngineField{"Destination"}, m.Destination);
  fn(EngineField{"Driver"}, m.Driver);
  fn(EngineField{"Mode"}, m.Mode);
  fn(EngineField{"RW"}, m.RW);
  fn(EngineField{"Propagation"}, m.Propagation);
}

template <typename Rec, typename Fn>
requires std::same_as<std::remove_const_t<Rec>, EndpointSettings>
void VisitFields(Rec& n, Fn&& fn) {
  fn(EngineField{"NetworkID"}, n.NetworkID);
  fn(EngineField{"EndpointID"}, n.EndpointID);
  fn(EngineField{"Gateway"}, n.Gateway);
  fn(EngineField{"IPAddress"}, n.IPAddress);
  fn(EngineField{"IPPrefixLen"}, n.IPPrefixLen);
  fn(EngineField{"MacAddress"}, n.MacAddress);
}

template <typename Rec, typename Fn>
requires std::same_as<std::remove_const_t<Rec>, NetworkSettings>
void VisitFields(Rec& n, Fn&& fn) {
  fn(EngineField{"SandboxID"}, n.SandboxID);
  fn(EngineField{"SandboxKey"}, n.SandboxKey);
  fn(EngineField{"IPAddress"}, n.IPAddress);
  fn(EngineField{"Gateway"}, n.Gateway);
  fn(EngineField{"MacAddress"}, n.MacAddress);
  fn(EngineField{"Networks"}, n.Networks);
}

template <typename Rec, typename Fn>
requires std::same_as<std::remove_const_t<Rec>, ContainerJSON>
void VisitFields(Rec& c, Fn&& fn) {
  fn(EngineField{"Id"}, c.ID);
  fn(EngineField{"Created"}, c.Created);
  fn(EngineField{"Path"}, c.Path);
  fn(EngineField{"Args"}, c.Args);
  fn(EngineField{"Name"}, c.Name);
  fn(EngineField{"Image"}, c.Image);
  fn(EngineField{"RestartCount"}, c.RestartCount);
  fn(EngineField{"Driver"}, c.Driver);
  fn(EngineField{"Platform"}, c.Platform);
  fn(EngineField{"State"}, c.State);
  fn(EngineField{"Config"}, c.Config);
  fn(EngineField{"GraphDriver"}, c.GraphDriver);
  fn(EngineField{"Mounts"}, c.Mounts);
  fn(EngineField{"NetworkSettings"}, c.NetworkSettings);
  fn(EngineField{"SizeRw"}, c.SizeRw);
  fn(EngineField{"SizeRootFs"}, c.SizeRootFs);
}

template <typename Rec, typename Fn>
requires std::same_as<std::remove_const_t<Rec>, ContainerSummary>
void VisitFields(Rec& s, Fn&& fn) {
  fn(EngineField{"Id"}, s.ID);
  fn(EngineField{"Names"}, s.Names);
  fn(EngineField{"Image"}, s.Image);
  fn(EngineField{"ImageID"}, s.ImageID);
  fn(EngineField{"Command"}, s.Command);
  fn(EngineField{"Created"}, s.Created);
  fn(EngineField{"State"}, s.State);
  fn(EngineField{"Status"}, s.Status);
  fn(EngineField{"SizeRw"}, s.SizeRw);
  fn(EngineField{"SizeRootFs"}, s.SizeRootFs);
  fn(EngineField{"Labels"}, s.Labels);
}

// The engine's error object of a wait ({"Message": ...}) is read apart:
// only its message is kept, as WaitResponse::Error.
template <typename Rec, typename Fn>
requires std::same_as<std::remove_const_t<Rec>, WaitResponse>
void VisitFields(Rec& w, Fn&& fn) {
  fn(EngineField{"StatusCode"}, w.StatusCode);
}

template <typename Rec, typename Fn>
requires std::same_as<std::remove_const_t<Rec>, ContainerCreateResponse>
void VisitFields(Rec& r, Fn&& fn) {
  fn(EngineField{"Id"}, r.ID);
  fn(EngineField{"Warnings"}, r.Warnings);
}

// The body of an exec creation.
template <typename Rec, typename Fn>
requires std::same_as<std::remove_const_t<Rec>, ExecConfig>
void VisitFields(Rec& x, Fn&& fn) {
  fn(EngineField{"User"}, x.User);
  fn(EngineField{"Privileged"}, x.Privileged);
  fn(EngineField{"Tty"}, x.Tty);
  fn(EngineField{"AttachStdin"}, x.AttachStdin);
  fn(EngineField{"AttachStdout"}, x.AttachStdout);
  fn(EngineField{"AttachStderr"}, x.AttachStderr);
  fn(EngineField{"DetachKeys", true}, x.DetachKeys);
  fn(EngineField{"Env", true}, x.Env);
  fn(EngineField{"WorkingDir", true}, x.WorkingDir);
  fn(EngineField{"Cmd"}, x.Cmd);
}

// The body of an exec start.
template <typename Rec, typename Fn>
requires std::same_as<std::remove_const_t<Rec>, ExecStartOptions>
void VisitFields(Rec& o, Fn&& fn) {
  fn(EngineField{"Detach"}, o.Detach);
  fn(EngineField{"Tty"}, o.Tty);
}

template <typename Rec, typename Fn>
requires std::same_as<std::remove_const_t<Rec>, ExecInspectJSON>
void VisitFields(Rec& x, Fn&& fn) {
  fn(EngineField{"ID"}, x.ExecID);
  fn(EngineField{"ContainerID"}, x.ContainerID);
  fn(EngineField{"Running"}, x.Running);
  fn(EngineField{"ExitCode"}, x.ExitCode);
  fn(EngineField{"Pid"}, x.Pid);
}

template <typename Rec, typename Fn>
requires std::same_as<std::remove_const_t<Rec>, CPUUsage>
void VisitFields(Rec& u, Fn&& fn) {
  fn(EngineField{"total_usage"}, u.TotalUsage);
  fn(EngineField{"usage_in_kernelmode"}, u.UsageInKernelmode);
  fn(EngineField{"usage_in_usermode"}, u.UsageInUsermode);
  fn(EngineField{"percpu_usage"}, u.PercpuUsage);
}

template <typename Rec, typename Fn>
requires std::same_as<std::remove_const_t<Rec>, CPUStats>
void VisitFields(Rec& c, Fn&& fn) {
  fn(EngineField{"cpu_usage"}, c.CPUUsage);
  fn(EngineField{"system_cpu_usage"}, c.SystemUsage);
  fn(EngineField{"online_cpus"}, c.OnlineCPUs);
}

template <typename Rec, typename Fn>
requires std::same_as<std::remove_const_t<Rec>, MemoryStats>
void VisitFields(Rec& m, Fn&& fn) {
  fn(EngineField{"usage"}, m.Usage);
  fn(EngineField{"max_usage"}, m.MaxUsage);
  fn(EngineField{"limit"}, m.Limit);
  fn(EngineField{"stats"}, m.Stats);
}

template <typename Rec, typename Fn>
requires std::same_as<std::remove_const_t<Rec>, BlkioStatEntry>
void VisitFields(Rec& e, Fn&& fn) {
  fn(EngineField{"major"}, e.Major);
  fn(EngineField{"minor"}, e.Minor);
  fn(EngineField{"op"}, e.Op);
  fn(EngineField{"value"}, e.Value);
}

template <typename Rec, typename Fn>
requires std::same_as<std::remove_const_t<Rec>, BlkioStats>
void VisitFields(Rec& b, Fn&& fn) {
  fn(EngineField{"io_service_bytes_recursive"}, b.IoServiceBytesRecursive);
}

template <typename Rec, typename Fn>
requires std::same_as<std::remove_const_t<Rec>, PidsStats>
void VisitFields(Rec& p, Fn&& fn) {
  fn(EngineField{"current"}, p.Current);
}

template <typename Rec, typename Fn>
requires std::same_as<std::remove_const_t<Rec>, StatsJSON>
void VisitFields(Rec& s, Fn&& fn) {
  fn(EngineField{"name"}, s.Name);
  fn(EngineField{"id"}, s.ID);
  fn(EngineField{"read"}, s.Read);
  fn(EngineField{"preread"}, s.PreRead);
  fn(EngineField{"pids_stats"}, s.PidsStats);
  fn(EngineField{"cpu_stats"}, s.CPUStats);
  fn(EngineField{"precpu_stats"}, s.PreCPUStats);
  fn(EngineField{"memory_stats"}, s.MemoryStats);
  fn(EngineField{"blkio_stats"}, s.BlkioStats);
}

template <typename Rec, typename Fn>
requires std::same_as<std::remove_const_t<Rec>, EventActor>
void VisitFields(Rec& a, Fn&& fn) {
  fn(EngineField{"ID"}, a.ID);
  fn(EngineField{"Attributes"}, a.Attributes);
}

// Engines before API 1.22 sent only "status" and "id", which the decoder
// reads in place of "Action" and the actor's "ID" when those are empty.
template <typename Rec, typename Fn>
requires std::same_as<std::remove_const_t<Rec>, EventMessage>
void VisitFields(Rec& m, Fn&& fn) {
  fn(EngineField{"Type"}, m.Type);
  fn(EngineField{"Action"}, m.Action);
  fn(EngineField{"Actor"}, m.Actor);
  fn(EngineField{"scope"}, m.Scope);
  fn(EngineField{"time"}, m.Time);
  fn(EngineField{"timeNano"}, m.TimeNano);
}

template <typename Rec, typename Fn>
requires std::same_as<std::remove_const_t<Rec>, ImageInspectJSON>
void VisitFields(Rec& i, Fn&& fn) {
  fn(EngineField{"Id"}, i.ID);
  fn(EngineField{"RepoTags"}, i.RepoTags);
  fn(EngineField{"RepoDigests"}, i.RepoDigests);
  fn(EngineField{"Parent"}, i.Parent);
  fn(EngineField{"Created"}, i.Created);
  fn(EngineField{"Architecture"}, i.Architecture);
  fn(EngineField{"Os"}, i.Os);
  fn(EngineField{"Size"}, i.Size);
}

template <typename Rec, typename Fn>
requires std::same_as<std::remove_const_t<Rec>, ImageDeleteResponseItem>
void VisitFields(Rec& d, Fn&& fn) {
  fn(EngineField{"Untagged"}, d.Untagged);
  fn(EngineField{"Deleted"}, d.Deleted);
}

template <typename Rec, typename Fn>
requires std::same_as<std::remove_const_t<Rec>, ProgressDetail>
void VisitFields(Rec& p, Fn&& fn) {
  fn(EngineField{"current"}, p.Current);
  fn(EngineField{"total"}, p.Total);
}

template <typename Rec, typename Fn>
requires std::same_as<std::remove_const_t<Rec>, JSONError>
void VisitFields(Rec& e, Fn&& fn) {
  fn(EngineField{"code"}, e.Code);
  fn(EngineField{"message"}, e.Message);
}

// ---- decoders (each fills `out` only on success)

common::Error DecodeContainerJSON(const boost::json::value& v, ContainerJSON& out);
common::Error DecodeContainerSummaries(const boost::json::value& v, std::vector<ContainerSummary>& out);
common::Error DecodeWaitResponse(const boost::json::value& v, WaitResponse& out);
common::Error DecodeExecInspect(const boost::json::value& v, ExecInspectJSON& out);
common::Error DecodeStatsJSON(const boost::json::value& v, StatsJSON& out);
common::Error DecodeEventMessage(const boost::json::value& v, EventMessage& out);
common::Error DecodeImageInspect(const boost::json::value& v, ImageInspectJSON& out);
common::Error DecodeImageDeleteItems(const boost::json::value& v,
                                     std::vector<ImageDeleteResponseItem>& out);
common::Error DecodeCreateResponse(const boost::json::value& v, ContainerCreateResponse& out);
// Never fails: a line that does not decode gives Valid false.
JSONMessage DecodeJSONMessage(std::string_view line);

// ---- request bodies, one JSON object each, written into w

void WriteJSON(common::json::Writer& w, const ExecConfig& config);
void WriteJSON(common::json::Writer& w, const ExecStartOptions& options);

}  // namespace kavrin
