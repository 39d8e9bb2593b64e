// The seam between the service and its engine client: it hands every call to
// `client` unchanged and gives back that client's results unchanged, so that
// another DockerClient (a simulated engine) can be put under the service.
#pragma once

#include <memory>

#include "kavrin/docker/client.hpp"

namespace kavrin {

class Wrapper : public DockerClient {
 public:
  explicit Wrapper(std::shared_ptr<DockerClient> client) : client_(std::move(client)) {}

  common::Result<std::vector<ContainerSummary>> ContainerList(
      const common::ContextPtr& ctx, const ContainerListOptions& options) override;
  common::Error Events(const common::ContextPtr& ctx, const EventsOptions& options,
                       const EventHandler& on_event) override;
  common::Result<ContainerJSON> ContainerInspect(
      const common::ContextPtr& ctx, const std::string& id,
      const ContainerInspectOptions& options = {}) override;
  common::Result<ContainerCreateResponse> ContainerCreate(const common::ContextPtr& ctx,
                                                          const ContainerCreateConfig& config,
                                                          const std::string& name) override;
  common::Result<std::shared_ptr<HijackedStream>> ContainerAttach(
      const common::ContextPtr& ctx, const std::string& id,
      const ContainerAttachOptions& options) override;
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
  common::Error ContainerExecStart(const common::ContextPtr& ctx, const std::string& exec_id,
                                   const ExecStartOptions& options) override;
  common::Result<ExecInspectJSON> ContainerExecInspect(const common::ContextPtr& ctx,
                                                       const std::string& exec_id) override;
  common::Result<StatsJSON> ContainerStatsOneShot(const common::ContextPtr& ctx,
                                                  const std::string& id) override;
  common::Result<ImageInspectJSON> ImageInspect(const common::ContextPtr& ctx,
                                                const std::string& ref) override;
  common::Error ImageLoad(const common::ContextPtr& ctx, int fd, const ImageLoadOptions& options,
                          const ProgressHandler& on_progress) override;
  common::Error ImagePull(const common::ContextPtr& ctx, const std::string& ref,
                          const ImagePullOptions& options,
                          const ProgressHandler& on_progress) override;
  common::Result<std::vector<ImageDeleteResponseItem>> ImageRemove(
      const common::ContextPtr& ctx, const std::string& ref,
      const ImageRemoveOptions& options) override;
  Command ExecCommand(const std::string& path, const std::vector<std::string>& args) override;

  const std::shared_ptr<DockerClient>& client() const { return client_; }

 private:
  std::shared_ptr<DockerClient> client_;
};

// NewWrapper(client): the Wrapper the program entry hands to the service.
inline std::shared_ptr<Wrapper> NewWrapper(std::shared_ptr<DockerClient> client) {
  return std::make_shared<Wrapper>(std::move(client));
}

}  // namespace kavrin
