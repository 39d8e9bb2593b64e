// DockerClient over the Docker Engine HTTP API (the engine client `sdk`).
#pragma once

#include <memory>

#include "kavrin/docker/client.hpp"
#include "kavrin/docker/engine.hpp"

namespace kavrin {

// Implements DockerClient through one EngineClient. sdk_ is its only state, so every operation
// builds its request afresh from its arguments.
class RealDockerClient : public DockerClient {
 public:
  // Takes a share of the engine client; the same client may also be used through sdk().
  explicit RealDockerClient(std::shared_ptr<EngineClient> sdk) : sdk_(std::move(sdk)) {}

  // Returns only when the event stream ends. The result is always an Error, of kind Closed with
  // the text "EOF" when the engine ended the stream.
  common::Error Events(const common::ContextPtr& ctx, const EventsOptions& options,
                       const EventHandler& on_event) override;
  // The result is the taken-over connection, which the caller reads and closes; the request
  // carries no body.
  common::Result<std::shared_ptr<HijackedStream>> ContainerAttach(
      const common::ContextPtr& ctx, const std::string& id,
      const ContainerAttachOptions& options) override;
  common::Result<std::vector<ContainerSummary>> ContainerList(
      const common::ContextPtr& ctx, const ContainerListOptions& options) override;
  // With the default options no size is asked for.
  common::Result<ContainerJSON> ContainerInspect(
      const common::ContextPtr& ctx, const std::string& id,
      const ContainerInspectOptions& options = {}) override;
  common::Result<ContainerCreateResponse> ContainerCreate(const common::ContextPtr& ctx,
                                                          const ContainerCreateConfig& config,
                                                          const std::string& name) override;
  common::Error ContainerStart(const common::ContextPtr& ctx, const std::string& id,
                               const ContainerStartOptions& options) override;
  common::Error ContainerStop(const common::ContextPtr& ctx, const std::string& id,
                              const ContainerStopOptions& options) override;
  common::Error ContainerRemove(const common::ContextPtr& ctx, const std::string& id,
                                const ContainerRemoveOptions& options) override;
  common::Result<WaitResponse> ContainerWait(const common::ContextPtr& ctx, const std::string& id,
                                             ContainerWaitCondition condition) override;
  common::Error CopyToContainer(const common::ContextPtr& ctx, const std::string& id,
                                const std::string& path, std::string_view tar,
                                const CopyToContainerOptions& options) override;
  common::Result<std::string> ContainerExecCreate(const common::ContextPtr& ctx,
                                                  const std::string& id,
                                                  const ExecConfig& config) override;
  common::Result<std::shared_ptr<HijackedStream>> ContainerExecAttach(
      const common::ContextPtr& ctx, const std::string& exec_id,
      const ExecStartOptions& options) override;
  // Blocks until the engine closes the command's stream, which for a command that is not detached
  // is when the command ends.
  common::Error ContainerExecStart(const common::ContextPtr& ctx, const std::string& exec_id,
                                   const ExecStartOptions& options) override;
  common::Result<ExecInspectJSON> ContainerExecInspect(const common::ContextPtr& ctx,
                                                       const std::string& exec_id) override;
  common::Result<StatsJSON> ContainerStatsOneShot(const common::ContextPtr& ctx,
                                                  const std::string& id) override;
  common::Result<ImageInspectJSON> ImageInspect(const common::ContextPtr& ctx,
                                                const std::string& ref) override;
  // fd must be open, since a negative one fails at once. It is set as the request body; this
  // method does not close it.
  common::Error ImageLoad(const common::ContextPtr& ctx, int fd, const ImageLoadOptions& options,
                          const ProgressHandler& on_progress) override;
  common::Error ImagePull(const common::ContextPtr& ctx, const std::string& ref,
                          const ImagePullOptions& options,
                          const ProgressHandler& on_progress) override;
  common::Result<std::vector<ImageDeleteResponseItem>> ImageRemove(
      const common::ContextPtr& ctx, const std::string& ref,
      const ImageRemoveOptions& options) override;
  // Makes no engine call; it only packs path and args into a Command.
  Command ExecCommand(const std::string& path, const std::vector<std::string>& args) override;

  // Gives other code the same engine client, so it can make requests with the same connection
  // settings.
  const std::shared_ptr<EngineClient>& sdk() const { return sdk_; }

 private:
  // Every operation dereferences it, so it must not be null.
  std::shared_ptr<EngineClient> sdk_;
};

// The engine client built from the environment (EngineConfigFromEnv), put
// into a RealDockerClient. Fails when the environment names an address or
// certificate files that cannot be used.
common::Result<std::shared_ptr<RealDockerClient>> NewRealDockerClientFromEnv(
    const GetEnvFn& getenv = SystemGetEnv);

}  // namespace kavrin
