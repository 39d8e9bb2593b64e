/*
 * Runs the Docker client operations by turning each call into an engine Request (method, path,
 * query pairs, headers, body) and handing it to the shared EngineClient in one of three ways. Do
 * is used for one-shot answers, Stream for bodies read piece by piece, and Hijack for connections
 * taken over by attach. JSON answers go through ParseAnswer and Decoded, which put the answer's
 * name into any decoding error. Streamed answers are cut into lines by a LineSplitter, and each
 * line goes to the caller's handler. Operations on a named object refuse an empty id before any
 * request is sent.
 */
#include "kavrin/docker/real_client.hpp"

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "kavrin/docker/stream_lines.hpp"
#include "kavrin/docker/url.hpp"

namespace kavrin {

using common::Error;
using common::Result;
using Request = EngineClient::Request;

namespace {

// The engine's client refuses an empty id locally, with the engine's own
// not-found wording, instead of sending a request that names no object.
Error NoSuch(std::string_view object, const std::string& id) {
  // Every caller passes an empty id, so the text ends after "No such container: ". The NotFound
  // kind lets callers treat this the same as an engine not-found.
  return Error::New(fmt::format("Error: No such {}: {}", object, id), common::ErrorKind::NotFound);
}

// An error from the request itself passes through unchanged. Only a body that is not JSON is
// wrapped, e.g. what = "container list" gives "error decoding the engine's container list: ...".
Result<boost::json::value> ParseAnswer(const Result<EngineClient::Response>& r,
                                       std::string_view what) {
  if (!r) return r.error();
  auto v = common::json::Parse(r->body);
  if (!v) return common::Errorf("error decoding the engine's {}: {}", what, v.error().Message());
  return v;
}

// Parses the body, then runs decode into a default-constructed T; decode's non-empty Error means
// failure. Parse and decode failures share one prefix, so the message names the answer but not the
// stage. out is returned only when both steps succeed.
template <typename T, typename Decode>
Result<T> Decoded(const Result<EngineClient::Response>& r, std::string_view what, Decode decode) {
  auto v = ParseAnswer(r, what);
  if (!v) return v.error();
  T out;
  if (auto e = decode(*v, out)) {
    return common::Errorf("error decoding the engine's {}: {}", what, e.Message());
  }
  return out;
}

// Reads a progress answer line by line and hands each line on.
Error StreamProgress(const EngineClient& sdk, const common::ContextPtr& ctx, const Request& req,
                     const ProgressHandler& on_progress) {
  // A progress line longer than kMaxProgressLine ends the whole pull or load with the splitter's
  // error.
  LineSplitter lines(kMaxProgressLine);
  auto emit = [&](std::string_view line) -> Error {
    // on_progress may be empty; the lines are still read so the body is consumed to its end.
    // DecodeJSONMessage never fails: a line that is not a usable message still arrives, with Valid
    // left unset.
    if (on_progress) on_progress(DecodeJSONMessage(line));
    return {};
  };
  if (auto e = sdk.Stream(ctx, req, [&](std::string_view piece) { return lines.Feed(piece, emit); })) {
    return e;
  }
  // Runs only after Stream ended without error; it hands on a last line that had no line feed
  // after it.
  return lines.Finish(emit);
}

void AddFilters(Query& q, const Filters& f) {
  // An empty filter set adds no "filters" key at all.
  if (!f.empty()) q.emplace_back("filters", EncodeFilters(f));
}

// The id goes through EscapeSegment, but rest is appended as is, so callers pass only fixed
// suffixes such as "/json".
std::string ContainerPath(const std::string& id, std::string_view rest = {}) {
  return "/containers/" + EscapeSegment(id) + std::string(rest);
}

// ContainerExecAttach and ContainerExecStart both use this, so they send the same body for the
// same options.
std::string ExecStartBody(const ExecStartOptions& o) {
  common::json::Writer w;
  WriteJSON(w, o);
  return w.Take();
}

}  // namespace

// Every path returns an Error: a stream or decoding failure, the context's error, or "EOF" of kind
// Closed. There is no plain success.
Error RealDockerClient::Events(const common::ContextPtr& ctx, const EventsOptions& options,
                               const EventHandler& on_event) {
  Request r;
  r.path = "/events";
  if (!options.Since.empty()) r.query.emplace_back("since", options.Since);
  if (!options.Until.empty()) r.query.emplace_back("until", options.Until);
  AddFilters(r.query, options.Filters);
  LineSplitter lines(kMaxEventLine);
  // An undecodable line makes HandleEventLine fail; that error is returned from the piece callback
  // and ends the stream.
  auto emit = [&](std::string_view line) { return HandleEventLine(line, on_event); };
  if (auto e = sdk_->Stream(ctx, r, [&](std::string_view piece) { return lines.Feed(piece, emit); })) {
    return e;
  }
  if (auto e = lines.Finish(emit)) return e;
  // A stream that closed because the context was cancelled reports the context's error rather than
  // EOF.
  if (ctx->Done()) return ctx->Err();
  // The engine ended the stream (it is shutting down, say).
  return Error::New("EOF", common::ErrorKind::Closed);
}

Result<std::shared_ptr<HijackedStream>> RealDockerClient::ContainerAttach(
    const common::ContextPtr& ctx, const std::string& id, const ContainerAttachOptions& options) {
  if (id.empty()) return NoSuch("container", id);
  Request r;
  r.method = "POST";
  r.path = ContainerPath(id, "/attach");
  // Each flag is sent as "1" only when set; an unset flag is left out, not sent as "0".
  if (options.Stream) r.query.emplace_back("stream", "1");
  if (options.Stdin) r.query.emplace_back("stdin", "1");
  if (options.Stdout) r.query.emplace_back("stdout", "1");
  if (options.Stderr) r.query.emplace_back("stderr", "1");
  if (options.Logs) r.query.emplace_back("logs", "1");
  if (!options.DetachKeys.empty()) r.query.emplace_back("detachKeys", options.DetachKeys);
  return sdk_->Hijack(ctx, r);
}

Result<std::vector<ContainerSummary>> RealDockerClient::ContainerList(
    const common::ContextPtr& ctx, const ContainerListOptions& options) {
  Request r;
  r.path = "/containers/json";
  if (options.All) r.query.emplace_back("all", "1");
  if (options.Size) r.query.emplace_back("size", "1");
  // A Limit of zero or less sends no limit.
  if (options.Limit > 0) r.query.emplace_back("limit", std::to_string(options.Limit));
  AddFilters(r.query, options.Filters);
  return Decoded<std::vector<ContainerSummary>>(sdk_->Do(ctx, r), "container list",
                                                DecodeContainerSummaries);
}

Result<ContainerJSON> RealDockerClient::ContainerInspect(const common::ContextPtr& ctx,
                                                         const std::string& id,
                                                         const ContainerInspectOptions& options) {
  if (id.empty()) return NoSuch("container", id);
  Request r;
  r.path = ContainerPath(id, "/json");
  if (options.Size) r.query.emplace_back("size", "1");
  return Decoded<ContainerJSON>(sdk_->Do(ctx, r), "container inspection", DecodeContainerJSON);
}

Result<ContainerCreateResponse> RealDockerClient::ContainerCreate(
    const common::ContextPtr& ctx, const ContainerCreateConfig& config, const std::string& name) {
  common::json::Writer w;
  w.BeginObject();
  if (!config.Hostname.empty()) w.Member("Hostname", config.Hostname);
  if (!config.User.empty()) w.Member("User", config.User);
  // Tty and OpenStdin are always written, false included.
  w.Member("Tty", config.Tty);
  w.Member("OpenStdin", config.OpenStdin);
  // AttachStdin follows OpenStdin; stdout and stderr are always attached.
  w.Member("AttachStdin", config.OpenStdin);
  w.Member("AttachStdout", true);
  w.Member("AttachStderr", true);
  // Env and Labels are written even when empty. Cmd is written only when non-empty, so an empty
  // Cmd leaves the image's own command in place.
  w.Key("Env");
  common::json::WriteStrings(w, config.Env);
  if (!config.Cmd.empty()) {
    w.Key("Cmd");
    common::json::WriteStrings(w, config.Cmd);
  }
  w.Member("Image", config.Image);
  w.Key("Labels");
  common::json::WriteStringMap(w, config.Labels);
  w.Key("HostConfig");
  w.BeginObject();
  // HostConfig is always sent as an object, holding NetworkMode only when one is set.
  if (!config.NetworkMode.empty()) w.Member("NetworkMode", config.NetworkMode);
  w.EndObject();
  w.EndObject();
  // A writer failure returns before any request is made.
  if (auto e = w.Err()) return e;
  Request r;
  r.method = "POST";
  r.path = "/containers/create";
  // An empty name sends no name parameter, leaving the name to the engine.
  if (!name.empty()) r.query.emplace_back("name", name);
  r.body = w.Take();
  return Decoded<ContainerCreateResponse>(sdk_->Do(ctx, r), "creation answer",
                                          DecodeCreateResponse);
}

Error RealDockerClient::ContainerStart(const common::ContextPtr& ctx, const std::string& id,
                                       const ContainerStartOptions& options) {
  if (id.empty()) return NoSuch("container", id);
  Request r;
  r.method = "POST";
  r.path = ContainerPath(id, "/start");
  if (!options.CheckpointID.empty()) r.query.emplace_back("checkpoint", options.CheckpointID);
  if (!options.CheckpointDir.empty()) r.query.emplace_back("checkpoint-dir", options.CheckpointDir);
  // 304 (already running) counts as started, as in the engine's own client.
  return sdk_->Do(ctx, r).error();
}

Error RealDockerClient::ContainerStop(const common::ContextPtr& ctx, const std::string& id,
                                      const ContainerStopOptions& options) {
  if (id.empty()) return NoSuch("container", id);
  Request r;
  r.method = "POST";
  r.path = ContainerPath(id, "/stop");
  // A set Timeout is sent even when it is 0 ("t=0"); an unset one leaves the engine's default.
  if (options.Timeout) r.query.emplace_back("t", std::to_string(*options.Timeout));
  if (!options.Signal.empty()) r.query.emplace_back("signal", options.Signal);
  return sdk_->Do(ctx, r).error();
}

Error RealDockerClient::ContainerRemove(const common::ContextPtr& ctx, const std::string& id,
                                        const ContainerRemoveOptions& options) {
  if (id.empty()) return NoSuch("container", id);
  Request r;
  r.method = "DELETE";
  r.path = ContainerPath(id);
  if (options.RemoveVolumes) r.query.emplace_back("v", "1");
  if (options.RemoveLinks) r.query.emplace_back("link", "1");
  if (options.Force) r.query.emplace_back("force", "1");
  return sdk_->Do(ctx, r).error();
}

Result<WaitResponse> RealDockerClient::ContainerWait(const common::ContextPtr& ctx,
                                                     const std::string& id,
                                                     ContainerWaitCondition condition) {
  if (id.empty()) return NoSuch("container", id);
  Request r;
  r.method = "POST";
  r.path = ContainerPath(id, "/wait");
  // Any condition other than NextExit or Removed waits for "not-running".
  const char* cond = "not-running";
  if (condition == ContainerWaitCondition::NextExit) cond = "next-exit";
  if (condition == ContainerWaitCondition::Removed) cond = "removed";
  r.query.emplace_back("condition", cond);
  return Decoded<WaitResponse>(sdk_->Do(ctx, r), "wait answer", DecodeWaitResponse);
}

Error RealDockerClient::CopyToContainer(const common::ContextPtr& ctx, const std::string& id,
                                        const std::string& path, std::string_view tar,
                                        const CopyToContainerOptions& options) {
  if (id.empty()) return NoSuch("container", id);
  Request r;
  r.method = "PUT";
  r.path = ContainerPath(id, "/archive");
  // path is always sent, even when empty.
  r.query.emplace_back("path", path);
  // The option is inverted on the wire: AllowOverwriteDirWithFile = false sends
  // noOverwriteDirNonDir=true.
  if (!options.AllowOverwriteDirWithFile) r.query.emplace_back("noOverwriteDirNonDir", "true");
  if (options.CopyUIDGID) r.query.emplace_back("copyUIDGID", "true");
  r.content_type = "application/x-tar";
  // The tar bytes are copied into the request body.
  r.body = std::string(tar);
  return sdk_->Do(ctx, r).error();
}

Result<std::string> RealDockerClient::ContainerExecCreate(const common::ContextPtr& ctx,
                                                          const std::string& id,
                                                          const ExecConfig& config) {
  if (id.empty()) return NoSuch("container", id);
  common::json::Writer w;
  WriteJSON(w, config);
  if (auto e = w.Err()) return e;
  Request r;
  r.method = "POST";
  r.path = ContainerPath(id, "/exec");
  r.body = w.Take();
  // The exec creation answer is read with the container creation record, and only its ID is
  // returned.
  auto created = Decoded<ContainerCreateResponse>(sdk_->Do(ctx, r), "exec creation answer",
                                                  DecodeCreateResponse);
  if (!created) return created.error();
  return created->ID;
}

Result<std::shared_ptr<HijackedStream>> RealDockerClient::ContainerExecAttach(
    const common::ContextPtr& ctx, const std::string& exec_id, const ExecStartOptions& options) {
  if (exec_id.empty()) return NoSuch("exec instance", exec_id);
  Request r;
  r.method = "POST";
  // ContainerExecStart builds the same path and body; only the call differs. Hijack hands back the
  // connection, while Stream reads it to the end.
  r.path = "/exec/" + EscapeSegment(exec_id) + "/start";
  r.body = ExecStartBody(options);
  return sdk_->Hijack(ctx, r);
}

Error RealDockerClient::ContainerExecStart(const common::ContextPtr& ctx,
                                           const std::string& exec_id,
                                           const ExecStartOptions& options) {
  if (exec_id.empty()) return NoSuch("exec instance", exec_id);
  Request r;
  r.method = "POST";
  r.path = "/exec/" + EscapeSegment(exec_id) + "/start";
  r.body = ExecStartBody(options);
  // Not detached, the engine answers with the command's (unattached, so
  // empty) stream and closes it when the command ends.
  return sdk_->Stream(ctx, r, [](std::string_view) { return Error(); });
}

Result<ExecInspectJSON> RealDockerClient::ContainerExecInspect(const common::ContextPtr& ctx,
                                                               const std::string& exec_id) {
  if (exec_id.empty()) return NoSuch("exec instance", exec_id);
  Request r;
  r.path = "/exec/" + EscapeSegment(exec_id) + "/json";
  return Decoded<ExecInspectJSON>(sdk_->Do(ctx, r), "exec inspection", DecodeExecInspect);
}

Result<StatsJSON> RealDockerClient::ContainerStatsOneShot(const common::ContextPtr& ctx,
                                                          const std::string& id) {
  if (id.empty()) return NoSuch("container", id);
  Request r;
  r.path = ContainerPath(id, "/stats");
  // stream=0 together with one-shot=1 asks for a single statistics object instead of a continuing
  // stream.
  r.query.emplace_back("stream", "0");
  r.query.emplace_back("one-shot", "1");
  return Decoded<StatsJSON>(sdk_->Do(ctx, r), "statistics", DecodeStatsJSON);
}

Result<ImageInspectJSON> RealDockerClient::ImageInspect(const common::ContextPtr& ctx,
                                                        const std::string& ref) {
  if (ref.empty()) return NoSuch("image", ref);
  Request r;
  r.path = "/images/" + EscapeSegment(ref) + "/json";
  return Decoded<ImageInspectJSON>(sdk_->Do(ctx, r), "image inspection", DecodeImageInspect);
}

Error RealDockerClient::ImageLoad(const common::ContextPtr& ctx, int fd,
                                  const ImageLoadOptions& options,
                                  const ProgressHandler& on_progress) {
  // A negative fd is refused before a request is built.
  if (fd < 0) return Error::New("image load: no open image file");
  Request r;
  r.method = "POST";
  r.path = "/images/load";
  // quiet is always sent, as "1" or "0".
  r.query.emplace_back("quiet", options.Quiet ? "1" : "0");
  r.content_type = "application/x-tar";
  r.body_fd = fd;
  return StreamProgress(*sdk_, ctx, r, on_progress);
}

Error RealDockerClient::ImagePull(const common::ContextPtr& ctx, const std::string& ref,
                                  const ImagePullOptions& options,
                                  const ProgressHandler& on_progress) {
  PullTarget t = SplitPullReference(ref);
  // The reference must split into both a non-empty image and a non-empty tag; otherwise nothing is
  // sent.
  if (t.FromImage.empty() || t.Tag.empty()) {
    return common::Errorf("invalid reference format: `{}`", ref);
  }
  Request r;
  r.method = "POST";
  r.path = "/images/create";
  r.query.emplace_back("fromImage", t.FromImage);
  // Without a tag the engine would fetch every tag of the repository.
  if (!options.All) r.query.emplace_back("tag", t.Tag);
  if (!options.Platform.empty()) r.query.emplace_back("platform", options.Platform);
  // RegistryAuth is sent unchanged as a header, and only when non-empty.
  if (!options.RegistryAuth.empty()) r.headers.emplace_back("X-Registry-Auth", options.RegistryAuth);
  return StreamProgress(*sdk_, ctx, r, on_progress);
}

Result<std::vector<ImageDeleteResponseItem>> RealDockerClient::ImageRemove(
    const common::ContextPtr& ctx, const std::string& ref, const ImageRemoveOptions& options) {
  if (ref.empty()) return NoSuch("image", ref);
  Request r;
  r.method = "DELETE";
  r.path = "/images/" + EscapeSegment(ref);
  if (options.Force) r.query.emplace_back("force", "1");
  // Inverted like CopyToContainer: PruneChildren = false sends noprune=1.
  if (!options.PruneChildren) r.query.emplace_back("noprune", "1");
  return Decoded<std::vector<ImageDeleteResponseItem>>(sdk_->Do(ctx, r), "image removal answer",
                                                       DecodeImageDeleteItems);
}

// Builds only the Command value; no request goes to the engine.
Command RealDockerClient::ExecCommand(const std::string& path,
                                      const std::vector<std::string>& args) {
  Command c;
  c.Path = path;
  c.Args = args;
  return c;
}

// Errors from reading the environment or from building the engine client are returned unchanged.
Result<std::shared_ptr<RealDockerClient>> NewRealDockerClientFromEnv(const GetEnvFn& getenv) {
  auto cfg = EngineConfigFromEnv(getenv);
  if (!cfg) return cfg.error();
  auto sdk = EngineClient::New(std::move(cfg.value()));
  if (!sdk) return sdk.error();
  return std::make_shared<RealDockerClient>(std::move(sdk.value()));
}

}  // namespace kavrin
