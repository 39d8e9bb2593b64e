// The engine client against the real Docker engine. Containers are made with
// the docker program, named uniquely and removed again in tear-down; images
// are only tagged, loaded and untagged beside the shared test image.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/testing/temp_dir_testing.hpp"
#include "kavrin/docker/real_client.hpp"

namespace kavrin {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

constexpr const char* kImage = "orrery-test/busybox:latest";
constexpr const char* kLabel = "orrery-test=kavrin-docker";

// Runs a shell command; its standard output less one trailing newline.
std::string Sh(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) throw std::runtime_error("popen " + cmd);
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int rc = ::pclose(p);
  if (status != nullptr) {
    *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  } else if (rc != 0) {
    throw std::runtime_error("command failed: " + cmd);
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string SourceDir() {
  if (const char* d = std::getenv("ORRERY_SOURCE_DIR")) return d;
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().string();
}

std::string ReadToEnd(HijackedStream& s) {
  std::string out;
  char b[512];
  for (;;) {
    auto r = s.Read(b, sizeof b);
    if (!r) throw std::runtime_error("read: " + r.error().Message());
    if (*r == 0) return out;
    out.append(b, *r);
  }
}

class EngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The engine here speaks API 1.41, and nothing negotiates.
    ::setenv("DOCKER_API_VERSION", "1.41", 0);
    int status = 0;
    Sh("/usr/bin/docker version >/dev/null 2>&1", &status);
    engine_up_ = status == 0;
    if (engine_up_) Sh(SourceDir() + "/scripts/test-image.sh " + kImage);
  }

  void SetUp() override {
    if (!engine_up_) GTEST_SKIP() << "no Docker engine answers on the default socket";
    auto c = NewRealDockerClientFromEnv();
    ASSERT_TRUE(c.ok()) << c.error().Message();
    client_ = c.value();
  }

  void TearDown() override {
    for (const auto& n : containers_) Sh("/usr/bin/docker rm -f " + n + " >/dev/null 2>&1", &ignored_);
    for (const auto& t : tags_) Sh("/usr/bin/docker rmi " + t + " >/dev/null 2>&1", &ignored_);
    dir_.reset();
  }

  // A unique container name, removed in tear-down.
  std::string Name() {
    std::string n = "kdt-" + std::to_string(::getpid()) + "-" + std::to_string(containers_.size()) +
                    "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    containers_.push_back(n);
    return n;
  }

  // docker create/run with the test label; gives the container id.
  std::string Docker(const std::string& verb, const std::string& name, const std::string& args) {
    return Sh("/usr/bin/docker " + verb + " --name " + name + " --label " + kLabel + " " + args);
  }

  // A private directory of the test, made when first asked for.
  std::string Dir() {
    if (!dir_) dir_ = std::make_unique<common::testing::TempDir>("kde-");
    return dir_->path();
  }

  static inline bool engine_up_ = false;
  std::shared_ptr<RealDockerClient> client_;
  common::ContextPtr ctx_ = common::Context::Background();
  std::vector<std::string> containers_, tags_;
  std::unique_ptr<common::testing::TempDir> dir_;
  int ignored_ = 0;
};

TEST_F(EngineTest, InspectListStartStopWaitRemove) {
  std::string name = Name();
  std::string id = Docker("create", name, std::string("-e FOO=bar ") + kImage);

  auto c = client_->ContainerInspect(ctx_, id);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->ID, id);
  EXPECT_EQ(c->Name, "/" + name);
  EXPECT_EQ(c->State.Status, "created");
  EXPECT_FALSE(c->State.Running);
  EXPECT_THAT(c->Config.Env, Contains("FOO=bar"));
  EXPECT_FALSE(c->SizeRw.has_value());
  if (c->GraphDriver.Name == "overlay2") {
    ASSERT_TRUE(c->GraphDriver.Data.count("UpperDir"));
    EXPECT_TRUE(std::filesystem::is_directory(c->GraphDriver.Data.at("UpperDir")));
  }
  ContainerInspectOptions sized;
  sized.Size = true;
  auto s = client_->ContainerInspect(ctx_, name, sized);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(s->ID, id);
  ASSERT_TRUE(s->SizeRootFs.has_value());
  EXPECT_GT(*s->SizeRootFs, 0);

  ContainerListOptions all;
  all.All = true;
  all.Size = true;
  auto list = client_->ContainerList(ctx_, all);
  ASSERT_TRUE(list.ok()) << list.error().Message();
  auto it = std::find_if(list->begin(), list->end(), [&](const auto& e) { return e.ID == id; });
  ASSERT_NE(it, list->end());
  EXPECT_GT(it->SizeRootFs, 0);
  EXPECT_THAT(it->Names, Contains("/" + name));
  ContainerListOptions running;
  running.Filters["name"] = {name};
  EXPECT_TRUE(client_->ContainerList(ctx_, running)->empty());
  running.All = true;
  ASSERT_EQ(client_->ContainerList(ctx_, running)->size(), 1u);

  ASSERT_FALSE(client_->ContainerStart(ctx_, id, {}));
  c = client_->ContainerInspect(ctx_, id);
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(c->State.Running);
  EXPECT_EQ(c->State.Status, "running");
  EXPECT_GT(c->State.Pid, 0);
  // Starting a running container is not an error.
  EXPECT_FALSE(client_->ContainerStart(ctx_, id, {}));
  common::Error busy = client_->ContainerRemove(ctx_, id, {});
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy.Kind(), common::ErrorKind::Generic);

  // The image's sleep is the container's process 1 and ignores SIGTERM: the
  // engine kills it after the 1 s limit.
  ContainerStopOptions stop;
  stop.Timeout = 1;
  ASSERT_FALSE(client_->ContainerStop(ctx_, id, stop));
  auto w = client_->ContainerWait(ctx_, id, ContainerWaitCondition::NotRunning);
  ASSERT_TRUE(w.ok()) << w.error().Message();
  EXPECT_EQ(w->StatusCode, 137);
  EXPECT_FALSE(w->Error.has_value());
  c = client_->ContainerInspect(ctx_, id);
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE(c->State.Running);
  EXPECT_EQ(c->State.Status, "exited");
  EXPECT_EQ(c->State.ExitCode, 137);

  ContainerRemoveOptions rm;
  rm.RemoveVolumes = true;
  ASSERT_FALSE(client_->ContainerRemove(ctx_, id, rm));
  EXPECT_EQ(client_->ContainerInspect(ctx_, id).error().Kind(), common::ErrorKind::NotFound);
  EXPECT_EQ(client_->ContainerRemove(ctx_, id, rm).Kind(), common::ErrorKind::NotFound);
}

TEST_F(EngineTest, MissingContainerAndImageAreNotFound) {
  std::string missing = "kdt-missing-" + std::to_string(::getpid());
  ExecConfig exec;
  exec.Cmd = {"true"};
  std::vector<common::Error> errs = {
      client_->ContainerInspect(ctx_, missing).error(),
      client_->ContainerStart(ctx_, missing, {}),
      client_->ContainerStop(ctx_, missing, {}),
      client_->ContainerWait(ctx_, missing, ContainerWaitCondition::NotRunning).error(),
      client_->ContainerStatsOneShot(ctx_, missing).error(),
      client_->ContainerExecCreate(ctx_, missing, exec).error(),
      client_->ContainerExecInspect(ctx_, missing).error(),
      client_->ImageInspect(ctx_, "orrery-test/" + missing + ":none").error(),
      client_->ImageRemove(ctx_, "orrery-test/" + missing + ":none", {}).error(),
  };
  for (const auto& e : errs) {
    EXPECT_EQ(e.Kind(), common::ErrorKind::NotFound) << e.Message();
    EXPECT_THAT(e.Message(), HasSubstr("Error response from daemon: "));
  }
  EXPECT_THAT(errs[0].Message(), HasSubstr("No such container: " + missing));
}

TEST_F(EngineTest, ARedirectionIsTheEnginesRefusal) {
  // The engine's router answers 301 with an empty body for a path it would
  // clean; no image is touched and the answer is no decoding failure.
  auto r = client_->ImageRemove(ctx_, "../x", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "unexpected status 301");
  EXPECT_EQ(r.error().Kind(), common::ErrorKind::Generic);
  EXPECT_EQ(client_->ImageInspect(ctx_, "../x").error().Message(), "unexpected status 301");
  EXPECT_EQ(client_->ContainerRemove(ctx_, "../containers/x", {}).Message(), "unexpected status 301");
}

TEST_F(EngineTest, ExecWithAttachedStreams) {
  std::string name = Name();
  std::string id = Docker("run -d", name, kImage);

  ExecConfig piped;
  piped.AttachStdin = piped.AttachStdout = piped.AttachStderr = true;
  piped.Cmd = {"sh", "-c", "cat; echo err >&2; exit 7"};
  auto exec = client_->ContainerExecCreate(ctx_, id, piped);
  ASSERT_TRUE(exec.ok()) << exec.error().Message();
  auto s = client_->ContainerExecAttach(ctx_, *exec, {});
  ASSERT_TRUE(s.ok()) << s.error().Message();
  ASSERT_FALSE((*s)->Write("hello\n"));
  ASSERT_FALSE((*s)->CloseWrite());
  std::string out, err;
  ASSERT_FALSE(Demultiplex(**s, [&](StdStream st, std::string_view d) {
    (st == StdStream::Stdout ? out : err).append(d);
  }));
  EXPECT_EQ(out, "hello\n");
  EXPECT_EQ(err, "err\n");
  common::Result<ExecInspectJSON> x = client_->ContainerExecInspect(ctx_, *exec);
  // The stream ends with the process; the engine records the exit a moment later.
  for (int i = 0; i < 500 && x.ok() && x->Running; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    x = client_->ContainerExecInspect(ctx_, *exec);
  }
  ASSERT_TRUE(x.ok()) << x.error().Message();
  EXPECT_FALSE(x->Running);
  EXPECT_EQ(x->ExitCode, 7);
  EXPECT_EQ(x->ContainerID, id);
  EXPECT_EQ(x->ExecID, *exec);

  ExecConfig tty;
  tty.AttachStdin = tty.AttachStdout = tty.AttachStderr = tty.Tty = true;
  tty.Cmd = {"sh", "-c", "echo tty-ok"};
  exec = client_->ContainerExecCreate(ctx_, id, tty);
  ASSERT_TRUE(exec.ok()) << exec.error().Message();
  ExecStartOptions with_tty;
  with_tty.Tty = true;
  s = client_->ContainerExecAttach(ctx_, *exec, with_tty);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(ReadToEnd(**s), "tty-ok\r\n");

  // Without streams, not detached: the call returns once the command ended.
  ExecConfig quiet;
  quiet.User = "0";
  quiet.Cmd = {"sh", "-c", "id -u > /tmp/marker"};
  exec = client_->ContainerExecCreate(ctx_, id, quiet);
  ASSERT_TRUE(exec.ok()) << exec.error().Message();
  ASSERT_FALSE(client_->ContainerExecStart(ctx_, *exec, {}));
  EXPECT_EQ(Sh("/usr/bin/docker exec " + name + " cat /tmp/marker"), "0");
}

TEST_F(EngineTest, AttachToTheConsole) {
  std::string name = Name();
  Docker("create -it", name, std::string(kImage) + " sh -c 'read l; echo got:$l; exit 3'");
  ASSERT_FALSE(client_->ContainerStart(ctx_, name, {}));
  ContainerAttachOptions all;
  all.Stream = all.Stdin = all.Stdout = all.Stderr = true;
  auto s = client_->ContainerAttach(ctx_, name, all);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  ASSERT_FALSE((*s)->Write("abc\n"));
  // The console ends when the container's process does.
  EXPECT_THAT(ReadToEnd(**s), HasSubstr("got:abc"));
  auto w = client_->ContainerWait(ctx_, name, ContainerWaitCondition::NotRunning);
  ASSERT_TRUE(w.ok()) << w.error().Message();
  EXPECT_EQ(w->StatusCode, 3);
}

TEST_F(EngineTest, OneShotStatistics) {
  std::string name = Name();
  std::string id = Docker("run -d", name, kImage);
  auto st = client_->ContainerStatsOneShot(ctx_, id);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(st->ID, id);
  EXPECT_FALSE(st->Read.empty());
  EXPECT_GT(st->CPUStats.SystemUsage, 0u);
  EXPECT_GE(st->CPUStats.OnlineCPUs, 1u);
  EXPECT_GT(st->MemoryStats.Limit, 0u);
}

TEST_F(EngineTest, ImageInspectByReferenceAndId) {
  auto byref = client_->ImageInspect(ctx_, kImage);
  ASSERT_TRUE(byref.ok()) << byref.error().Message();
  ASSERT_TRUE(byref->ID.starts_with("sha256:")) << byref->ID;
  EXPECT_THAT(byref->RepoTags, Contains(kImage));
  // The service asks by the bare digest, without "sha256:".
  auto byid = client_->ImageInspect(ctx_, byref->ID.substr(7));
  ASSERT_TRUE(byid.ok()) << byid.error().Message();
  EXPECT_EQ(byid->ID, byref->ID);
}

TEST_F(EngineTest, LoadASavedImageAndRemoveIt) {
  std::string ref = "orrery-test/load-" + std::to_string(::getpid()) + ":v1";
  tags_.push_back(ref);
  std::string file = Dir() + "/image.tar";
  Sh("/usr/bin/docker tag " + std::string(kImage) + " " + ref);
  Sh("/usr/bin/docker save -o " + file + " " + ref);
  Sh("/usr/bin/docker rmi " + ref + " >/dev/null");
  ASSERT_EQ(client_->ImageInspect(ctx_, ref).error().Kind(), common::ErrorKind::NotFound);

  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::vector<JSONMessage> lines;
  common::Error e = client_->ImageLoad(ctx_, fd, {}, [&](const JSONMessage& m) { lines.push_back(m); });
  ::close(fd);
  ASSERT_FALSE(e) << e.Message();
  bool loaded = std::any_of(lines.begin(), lines.end(), [&](const JSONMessage& m) {
    return m.Valid && m.Stream.find("Loaded image: " + ref) != std::string::npos;
  });
  EXPECT_TRUE(loaded);
  ASSERT_TRUE(client_->ImageInspect(ctx_, ref).ok());

  auto removed = client_->ImageRemove(ctx_, ref, {});
  ASSERT_TRUE(removed.ok()) << removed.error().Message();
  EXPECT_TRUE(std::any_of(removed->begin(), removed->end(),
                          [&](const ImageDeleteResponseItem& i) { return i.Untagged == ref; }));
  EXPECT_EQ(client_->ImageInspect(ctx_, ref).error().Kind(), common::ErrorKind::NotFound);
  // The shared image behind the tag is still there.
  EXPECT_TRUE(client_->ImageInspect(ctx_, kImage).ok());
}

TEST_F(EngineTest, EventsOfAContainerStartedAndStopped) {
  std::string name = Name();
  std::string id = Docker("create", name, kImage);
  EventsOptions opts;
  // From a second ago, so that nothing is missed while the stream opens.
  opts.Since = std::to_string(std::time(nullptr) - 1);
  opts.Filters["container"] = {id};

  std::mutex mu;
  std::condition_variable cv;
  std::vector<EventMessage> seen;
  auto ctx = common::Context::WithCancel(ctx_);
  common::Error ended;
  std::thread listener([&] {
    ended = client_->Events(ctx, opts, [&](const EventMessage& m) {
      std::lock_guard<std::mutex> g(mu);
      seen.push_back(m);
      cv.notify_all();
    });
  });
  ASSERT_FALSE(client_->ContainerStart(ctx_, id, {}));
  ContainerStopOptions stop;
  stop.Timeout = 1;
  ASSERT_FALSE(client_->ContainerStop(ctx_, id, stop));
  auto has = [&](const std::string& action) {
    return std::any_of(seen.begin(), seen.end(), [&](const auto& m) { return m.Action == action; });
  };
  {
    std::unique_lock<std::mutex> l(mu);
    // A bound against a hang, not a speed requirement.
    cv.wait_for(l, std::chrono::seconds(60), [&] { return has("start") && has("die"); });
  }
  ctx->Cancel();
  listener.join();
  EXPECT_EQ(ended.Kind(), common::ErrorKind::Cancelled);
  std::lock_guard<std::mutex> g(mu);
  EXPECT_TRUE(has("start"));
  EXPECT_TRUE(has("die"));
  for (const auto& m : seen) {
    EXPECT_EQ(m.Type, "container");
    EXPECT_EQ(m.Actor.ID, id);
    EXPECT_GT(m.TimeNano, 0);
  }
}

TEST_F(EngineTest, CancellationEndsBlockedRequests) {
  std::string name = Name();
  std::string id = Docker("run -d", name, kImage);
  for (bool events : {true, false}) {
    auto ctx = common::Context::WithCancel(ctx_);
    common::Error got;
    std::thread waiter([&] {
      if (events) {
        EventsOptions opts;
        opts.Filters["container"] = {"kdt-never-" + std::to_string(::getpid())};
        got = client_->Events(ctx, opts, [](const EventMessage&) {});
      } else {
        got = client_->ContainerWait(ctx, id, ContainerWaitCondition::NotRunning).error();
      }
    });
    // Let the request reach the engine and block; the test is that it ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ctx->Cancel();
    waiter.join();
    EXPECT_EQ(got.Kind(), common::ErrorKind::Cancelled) << got.Message();
  }
  // The container is untouched by the cancelled wait.
  EXPECT_TRUE(client_->ContainerInspect(ctx_, id)->State.Running);
}

TEST_F(EngineTest, ContainerCreateAndCopyToContainer) {
  std::string name = Name();
  ContainerCreateConfig cfg;
  cfg.Image = kImage;
  cfg.Labels = {{"orrery-test", "kavrin-docker"}};
  cfg.Env = {"A=1"};
  auto created = client_->ContainerCreate(ctx_, cfg, name);
  ASSERT_TRUE(created.ok()) << created.error().Message();
  std::string d = Dir();
  Sh("echo copied > " + d + "/f.txt && tar -C " + d + " -cf " + d + "/f.tar f.txt");
  std::ifstream in(d + "/f.tar", std::ios::binary);
  std::string tar((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(client_->CopyToContainer(ctx_, created->ID, "/tmp", tar, {}));
  ASSERT_FALSE(client_->ContainerStart(ctx_, created->ID, {}));
  EXPECT_EQ(Sh("/usr/bin/docker exec " + name + " cat /tmp/f.txt"), "copied");
  EXPECT_THAT(client_->ContainerInspect(ctx_, name)->Config.Env, Contains("A=1"));
}

TEST_F(EngineTest, DefaultHostAndUnnegotiatedVersion) {
  auto only_version = [](const char* n) -> std::optional<std::string> {
    if (std::string(n) == "DOCKER_API_VERSION") return "1.41";
    return std::nullopt;
  };
  auto c = NewRealDockerClientFromEnv(only_version);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)->sdk()->config().socket_path, "/var/run/docker.sock");
  EXPECT_TRUE((*c)->ContainerList(ctx_, {}).ok());

  std::string api = Sh("/usr/bin/docker version --format '{{.Server.APIVersion}}'");
  if (std::stod(api) >= 1.51) GTEST_SKIP() << "the engine speaks API " << api;
  auto nothing = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  auto newest = NewRealDockerClientFromEnv(nothing);
  ASSERT_TRUE(newest.ok());
  auto r = (*newest)->ContainerList(ctx_, {});
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Message(), HasSubstr("1.51"));
}

}  // namespace
}  // namespace kavrin
