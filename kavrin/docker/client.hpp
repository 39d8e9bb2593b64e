// The boundary between the service and the Docker engine. The service makes
// every engine request through DockerClient, so that a Wrapper can put another
// implementation (a simulated engine, a test double) under it.
//
// Rules every implementation keeps:
//   - every operation but ExecCommand runs under the context it is given and
//     ends at once, with the context's error, when that is cancelled;
//   - errors are handed on as the engine gave them ("Error response from
//     daemon: ..."); the one kind callers tell apart is ErrorKind::NotFound,
//     the engine's "no such container / image / exec instance";
//   - streams and connections given back belong to the caller.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/context.hpp"
#include "common/core/error.hpp"
#include "kavrin/docker/types.hpp"

namespace kavrin {

// A two-way byte connection to a container's console or to an exec process,
// taken over from the engine's HTTP connection. Without a terminal the engine
// sends its multiplexed frames (see Demultiplex); with one, raw bytes.
// One Read and one Write may be in progress at once, on two threads (a
// console bridge reads on one and writes on the other); Close may be called
// from any thread and wakes both. The stream also ends, with the context's
// error, when the context of the request that opened it is cancelled.
class HijackedStream {
 public:
  virtual ~HijackedStream() = default;
  // Up to n bytes into buf; 0 at the end of the stream (the process ended its
  // output). After Close the error has ErrorKind::Closed; after the
  // context's cancellation it is the context's error.
  virtual common::Result<size_t> Read(char* buf, size_t n) = 0;
  // Writes all of data to the process's input.
  virtual common::Error Write(std::string_view data) = 0;
  // As Write, for bytes that come from the peer of socket `hangUpFd` (a
  // line's client): a write that waits for room (the process does not read
  // its input) ends once that peer has hung up, with HungUpError() and the
  // rest of data dropped.
  virtual common::Error WriteFor(std::string_view data, int hangUpFd) = 0;
  // Ends the process's input; reading goes on until the process ends.
  virtual common::Error CloseWrite() = 0;
  // Ends the connection. Idempotent.
  virtual void Close() = 0;
};

// The error of WriteFor whose peer hung up (ErrorKind::Closed).
common::Error HungUpError();
bool IsHungUp(const common::Error& err);

// The stream of a multiplexed frame.
enum class StdStream : uint8_t { Stdin = 0, Stdout = 1, Stderr = 2, SystemErr = 3 };

// Reads the engine's multiplexed frames (8 bytes: the stream, three zero
// bytes, a big-endian 32-bit length; then the payload) from `in` until its end
// and hands each payload to `out`. A SystemErr frame ends it with the frame's
// text as the error; a frame cut short is an error.
common::Error Demultiplex(HijackedStream& in,
                          const std::function<void(StdStream, std::string_view)>& out);

// A program run that has not been started. The caller attaches its own
// output buffers and runs it to completion; nothing here runs it.
struct Command {
  std::string Path;
  std::vector<std::string> Args;  // after the program's own name
  // The environment; none: the caller's own.
  std::optional<std::vector<std::string>> Env;
  // The working directory; empty: the caller's own.
  std::string Dir;
};

// Called once per JSON text of a streaming answer, in stream order, on the
// thread that made the request.
using EventHandler = std::function<void(const EventMessage&)>;
using ProgressHandler = std::function<void(const JSONMessage&)>;

// Lines of a pull or load answer longer than this fail the reading.
inline constexpr size_t kMaxProgressLine = 65535;

class DockerClient {
 public:
  virtual ~DockerClient() = default;

  // Streams the engine's events from now on (or from options.Since) and calls
  // on_event for each, on this thread, until the stream ends. Returns the
  // error that ended it: the context's error after cancellation, otherwise
  // the engine's or the connection's; an engine that closes the stream gives
  // ErrorKind::Closed ("EOF"). Never none: the stream has no normal end. The
  // call blocks for the stream's whole life, so a caller that reports
  // readiness marks itself connected just before it.
  virtual common::Error Events(const common::ContextPtr& ctx, const EventsOptions& options,
                               const EventHandler& on_event) = 0;

  // Attaches to the container's console.
  virtual common::Result<std::shared_ptr<HijackedStream>> ContainerAttach(
      const common::ContextPtr& ctx, const std::string& id,
      const ContainerAttachOptions& options) = 0;

  virtual common::Result<std::vector<ContainerSummary>> ContainerList(
      const common::ContextPtr& ctx, const ContainerListOptions& options) = 0;

  virtual common::Result<ContainerJSON> ContainerInspect(
      const common::ContextPtr& ctx, const std::string& id,
      const ContainerInspectOptions& options = {}) = 0;

  // Not used by the service (containers are made by the docker program).
  virtual common::Result<ContainerCreateResponse> ContainerCreate(
      const common::ContextPtr& ctx, const ContainerCreateConfig& config,
      const std::string& name) = 0;

  // A container that already runs counts as started.
  virtual common::Error ContainerStart(const common::ContextPtr& ctx, const std::string& id,
                                       const ContainerStartOptions& options) = 0;

  // Returns once the engine has stopped (or, after the timeout, killed) it.
  virtual common::Error ContainerStop(const common::ContextPtr& ctx, const std::string& id,
                                      const ContainerStopOptions& options) = 0;

  virtual common::Error ContainerRemove(const common::ContextPtr& ctx, const std::string& id,
                                        const ContainerRemoveOptions& options) = 0;

  // Blocks until the condition holds, then gives the container's exit status.
  virtual common::Result<WaitResponse> ContainerWait(const common::ContextPtr& ctx,
                                                     const std::string& id,
                                                     ContainerWaitCondition condition) = 0;

  // Not used by the service. `tar` is a tar archive unpacked at `path`.
  virtual common::Error CopyToContainer(const common::ContextPtr& ctx, const std::string& id,
                                        const std::string& path, std::string_view tar,
                                        const CopyToContainerOptions& options) = 0;

  // Gives the exec instance's id.
  virtual common::Result<std::string> ContainerExecCreate(const common::ContextPtr& ctx,
                                                          const std::string& id,
                                                          const ExecConfig& config) = 0;

  // Starts the exec instance and gives its streams.
  virtual common::Result<std::shared_ptr<HijackedStream>> ContainerExecAttach(
      const common::ContextPtr& ctx, const std::string& exec_id,
      const ExecStartOptions& options) = 0;

  // Starts the exec instance without streams. Not detached, it returns when
  // the command has ended.
  virtual common::Error ContainerExecStart(const common::ContextPtr& ctx,
                                           const std::string& exec_id,
                                           const ExecStartOptions& options) = 0;

  virtual common::Result<ExecInspectJSON> ContainerExecInspect(const common::ContextPtr& ctx,
                                                               const std::string& exec_id) = 0;

  // One statistics sample.
  virtual common::Result<StatsJSON> ContainerStatsOneShot(const common::ContextPtr& ctx,
                                                          const std::string& id) = 0;

  // `ref`: an image id (with or without "sha256:") or a reference.
  virtual common::Result<ImageInspectJSON> ImageInspect(const common::ContextPtr& ctx,
                                                        const std::string& ref) = 0;

  // Streams the archive read from `fd` (an open image file, read to its end
  // and not closed here) to the engine and calls on_progress for each line
  // of its answer. None once the whole answer has been read; an error line
  // inside the answer does not fail it (the caller judges by inspecting).
  virtual common::Error ImageLoad(const common::ContextPtr& ctx, int fd,
                                  const ImageLoadOptions& options,
                                  const ProgressHandler& on_progress) = 0;

  // Pulls one tag of `ref` (no tag: "latest") and calls on_progress for each
  // line of the engine's answer. As for ImageLoad, error lines inside the
  // answer do not fail it.
  virtual common::Error ImagePull(const common::ContextPtr& ctx, const std::string& ref,
                                  const ImagePullOptions& options,
                                  const ProgressHandler& on_progress) = 0;

  virtual common::Result<std::vector<ImageDeleteResponseItem>> ImageRemove(
      const common::ContextPtr& ctx, const std::string& ref,
      const ImageRemoveOptions& options) = 0;

  // Describes a run of `path` with `args`; makes no engine request.
  virtual Command ExecCommand(const std::string& path, const std::vector<std::string>& args) = 0;
};

}  // namespace kavrin
