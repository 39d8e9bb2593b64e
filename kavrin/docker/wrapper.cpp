#include "kavrin/docker/wrapper.hpp"

namespace kavrin {

common::Result<std::vector<ContainerSummary>> Wrapper::ContainerList(
    const common::ContextPtr& ctx, const ContainerListOptions& options) {
  return client_->ContainerList(ctx, options);
}

common::Error Wrapper::Events(const common::ContextPtr& ctx, const EventsOptions& options,
                              const EventHandler& on_event) {
  return client_->Events(ctx, options, on_event);
}

common::Result<ContainerJSON> Wrapper::ContainerInspect(const common::ContextPtr& ctx,
                                                        const std::string& id,
                                                        const ContainerInspectOptions& options) {
  return client_->ContainerInspect(ctx, id, options);
}

common::Result<ContainerCreateResponse> Wrapper::ContainerCreate(
    const common::ContextPtr& ctx, const ContainerCreateConfig& config, const std::string& name) {
  return client_->ContainerCreate(ctx, config, name);
}

common::Result<std::shared_ptr<HijackedStream>> Wrapper::ContainerAttach(
    const common::ContextPtr& ctx, const std::string& id, const ContainerAttachOptions& options) {
  return client_->ContainerAttach(ctx, id, options);
}

common::Error Wrapper::ContainerStart(const common::ContextPtr& ctx, const std::string& id,
                                      const ContainerStartOptions& options) {
  return client_->ContainerStart(ctx, id, options);
}

common::Error Wrapper::ContainerStop(const common::ContextPtr& ctx, const std::string& id,
                                     const ContainerStopOptions& options) {
  return client_->ContainerStop(ctx, id, options);
}

common::Error Wrapper::ContainerRemove(const common::ContextPtr& ctx, const std::string& id,
                                       const ContainerRemoveOptions& options) {
  return client_->ContainerRemove(ctx, id, options);
}

common::Result<WaitResponse> Wrapper::ContainerWait(const common::ContextPtr& ctx,
                                                    const std::string& id,
                                                    ContainerWaitCondition condition) {
  return client_->ContainerWait(ctx, id, condition);
}

common::Error Wrapper::CopyToContainer(const common::ContextPtr& ctx, const std::string& id,
                                       const std::string& path, std::string_view tar,
                                       const CopyToContainerOptions& options) {
  return client_->CopyToContainer(ctx, id, path, tar, options);
}

common::Result<std::string> Wrapper::ContainerExecCreate(const common::ContextPtr& ctx,
                                                         const std::string& id,
                                                         const ExecConfig& config) {
  return client_->ContainerExecCreate(ctx, id, config);
}

common::Result<std::shared_ptr<HijackedStream>> Wrapper::ContainerExecAttach(
    const common::ContextPtr& ctx, const std::string& exec_id, const ExecStartOptions& options) {
  return client_->ContainerExecAttach(ctx, exec_id, options);
}

common::Error Wrapper::ContainerExecStart(const common::ContextPtr& ctx,
                                          const std::string& exec_id,
                                          const ExecStartOptions& options) {
  return client_->ContainerExecStart(ctx, exec_id, options);
}

common::Result<ExecInspectJSON> Wrapper::ContainerExecInspect(const common::ContextPtr& ctx,
                                                              const std::string& exec_id) {
  return client_->ContainerExecInspect(ctx, exec_id);
}

common::Result<StatsJSON> Wrapper::ContainerStatsOneShot(const common::ContextPtr& ctx,
                                                         const std::string& id) {
  return client_->ContainerStatsOneShot(ctx, id);
}

common::Result<ImageInspectJSON> Wrapper::ImageInspect(const common::ContextPtr& ctx,
                                                       const std::string& ref) {
  return client_->ImageInspect(ctx, ref);
}

common::Error Wrapper::ImageLoad(const common::ContextPtr& ctx, int fd,
                                 const ImageLoadOptions& options,
                                 const ProgressHandler& on_progress) {
  return client_->ImageLoad(ctx, fd, options, on_progress);
}

common::Error Wrapper::ImagePull(const common::ContextPtr& ctx, const std::string& ref,
                                 const ImagePullOptions& options,
                                 const ProgressHandler& on_progress) {
  return client_->ImagePull(ctx, ref, options, on_progress);
}

common::Result<std::vector<ImageDeleteResponseItem>> Wrapper::ImageRemove(
    const common::ContextPtr& ctx, const std::string& ref, const ImageRemoveOptions& options) {
  return client_->ImageRemove(ctx, ref, options);
}

Command Wrapper::ExecCommand(const std::string& path, const std::vector<std::string>& args) {
  return client_->ExecCommand(path, args);
}

}  // namespace kavrin
