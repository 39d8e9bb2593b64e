// A GoogleMock DockerClient for tests of the code above the engine boundary
// (the Wrapper seam): include it from tests only.
#pragma once

#include <gmock/gmock.h>

#include "kavrin/docker/client.hpp"

namespace kavrin {

// Each MOCK_METHOD overrides the DockerClient member of the same signature. A call returns what
// the test set with EXPECT_CALL or ON_CALL, and otherwise gmock's default for the return type.
// Whether a call nobody expected only warns or fails the test depends on whether the test wraps
// the mock in NiceMock or StrictMock.
class MockDockerClient : public DockerClient {
 public:
  // The mock never calls the EventHandler by itself. A test that wants events delivered must call
  // the handler from its own action, for example an Invoke lambda, before returning the Error.
  MOCK_METHOD(common::Error, Events,
              (const common::ContextPtr&, const EventsOptions&, const EventHandler&), (override));
  // The stream comes back as a shared_ptr, so a test can keep its own reference to the
  // HijackedStream it returns and inspect it after the code under test has finished with it.
  MOCK_METHOD(common::Result<std::shared_ptr<HijackedStream>>, ContainerAttach,
              (const common::ContextPtr&, const std::string&, const ContainerAttachOptions&),
              (override));
  MOCK_METHOD(common::Result<std::vector<ContainerSummary>>, ContainerList,
              (const common::ContextPtr&, const ContainerListOptions&), (override));
  MOCK_METHOD(common::Result<ContainerJSON>, ContainerInspect,
              (const common::ContextPtr&, const std::string&, const ContainerInspectOptions&),
              (override));
  MOCK_METHOD(common::Result<ContainerCreateResponse>, ContainerCreate,
              (const common::ContextPtr&, const ContainerCreateConfig&, const std::string&),
              (override));
  MOCK_METHOD(common::Error, ContainerStart,
              (const common::ContextPtr&, const std::string&, const ContainerStartOptions&),
              (override));
  MOCK_METHOD(common::Error, ContainerStop,
              (const common::ContextPtr&, const std::string&, const ContainerStopOptions&),
              (override));
  MOCK_METHOD(common::Error, ContainerRemove,
              (const common::ContextPtr&, const std::string&, const ContainerRemoveOptions&),
              (override));
  // The wait condition is passed by value, so a test matches it directly with an equality matcher.
  MOCK_METHOD(common::Result<WaitResponse>, ContainerWait,
              (const common::ContextPtr&, const std::string&, ContainerWaitCondition), (override));
  MOCK_METHOD(common::Error, CopyToContainer,
              (const common::ContextPtr&, const std::string&, const std::string&, std::string_view,
               const CopyToContainerOptions&),
              (override));
  MOCK_METHOD(common::Result<std::string>, ContainerExecCreate,
              (const common::ContextPtr&, const std::string&, const ExecConfig&), (override));
  MOCK_METHOD(common::Result<std::shared_ptr<HijackedStream>>, ContainerExecAttach,
              (const common::ContextPtr&, const std::string&, const ExecStartOptions&), (override));
  MOCK_METHOD(common::Error, ContainerExecStart,
              (const common::ContextPtr&, const std::string&, const ExecStartOptions&), (override));
  MOCK_METHOD(common::Result<ExecInspectJSON>, ContainerExecInspect,
              (const common::ContextPtr&, const std::string&), (override));
  MOCK_METHOD(common::Result<StatsJSON>, ContainerStatsOneShot,
              (const common::ContextPtr&, const std::string&), (override));
  MOCK_METHOD(common::Result<ImageInspectJSON>, ImageInspect,
              (const common::ContextPtr&, const std::string&), (override));
  // As with Events, the ProgressHandler runs only if the test's action calls it; the mock reports
  // no progress on its own.
  MOCK_METHOD(common::Error, ImageLoad,
              (const common::ContextPtr&, int, const ImageLoadOptions&, const ProgressHandler&),
              (override));
  MOCK_METHOD(common::Error, ImagePull,
              (const common::ContextPtr&, const std::string&, const ImagePullOptions&,
               const ProgressHandler&),
              (override));
  MOCK_METHOD(common::Result<std::vector<ImageDeleteResponseItem>>, ImageRemove,
              (const common::ContextPtr&, const std::string&, const ImageRemoveOptions&),
              (override));
  // Unlike every other member here, ExecCommand takes no context and returns a Command rather than
  // an Error or Result, so the test's Return action must supply the whole Command.
  MOCK_METHOD(Command, ExecCommand, (const std::string&, const std::vector<std::string>&),
              (override));
};

}  // namespace kavrin
