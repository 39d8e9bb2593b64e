// Fuzz target: the engine's answers as Kavrin's engine client reads them,
// from the bytes on the connection up: the status line, header and body
// framing (length, chunks, to the end of the connection), the error
// answers, the JSON answers of inspect, list, statistics, image inspect,
// wait, exec and removal, the event stream, the pull and load progress
// streams (the pull's folded into percentages as the image loaders do),
// and the taken-over connection of an attach with its multiplexed frames.
//
// The engine is a stand-in on a UNIX socket that answers every request with
// the input's bytes after its first one and then closes; the first byte
// chooses the client operation.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "common/testing/fuzz_log_testing.hpp"
#include "common/testing/fuzz_testing.hpp"
#include "kavrin/docker/real_client.hpp"
#include "kavrin/images/progress.hpp"

namespace {

// Answers each connection with the current answer: reads the request's
// header, writes the answer, ends its side and waits for the client to
// close.
class StandIn {
 public:
  StandIn() {
    path_ = "/tmp/kavrin-engine-fuzz-" + std::to_string(::getpid()) + ".sock";
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path_.copy(a.sun_path, sizeof a.sun_path - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
      std::abort();
    }
    std::thread([this] { serve(); }).detach();
    static std::string* removed = new std::string(path_);
    std::atexit([] { ::unlink(removed->c_str()); });
  }

  const std::string& path() const { return path_; }

  void SetAnswer(std::string_view answer) {
    std::lock_guard<std::mutex> g(mu_);
    answer_ = std::string(answer);
  }

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      std::string answer;
      {
        std::lock_guard<std::mutex> g(mu_);
        answer = answer_;
      }
      std::string_view rest = answer;
      while (!rest.empty()) {
        ssize_t n = ::send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
      }
      ::shutdown(c, SHUT_WR);
      while (::read(c, buf, sizeof buf) > 0) {
      }
      ::close(c);
    }
  }

  std::string path_;
  int fd_ = -1;
  std::mutex mu_;
  std::string answer_;  // mu_
};

struct Fixture {
  StandIn engine;
  std::shared_ptr<kavrin::RealDockerClient> client;

  Fixture() {
    common::testing::DropDefaultLogs();
    kavrin::EngineConfig c;
    c.host_text = "unix://" + engine.path();
    c.socket_path = engine.path();
    c.api_version = "1.41";
    auto sdk = kavrin::EngineClient::New(c);
    if (!sdk) std::abort();
    client = std::make_shared<kavrin::RealDockerClient>(*sdk);
  }
};

// Kept for the whole run: the stand-in's thread refers to it.
Fixture& fixture() {
  static Fixture* f = new Fixture;
  return *f;
}

// Reads a taken-over connection to its end.
void drain(const common::Result<std::shared_ptr<kavrin::HijackedStream>>& s, bool multiplexed) {
  if (!s) return;
  if (multiplexed) {
    (void)kavrin::Demultiplex(**s, [](kavrin::StdStream, std::string_view) {});
  } else {
    char buf[4096];
    while (true) {
      auto n = (*s)->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
    }
  }
  (*s)->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& f = fixture();
  const auto [op, answer] = common::testing::SplitLeadByte(data, size);
  f.engine.SetAnswer(answer);
  auto ctx = common::Context::Background();
  auto& cli = *f.client;
  const std::string id = "0123456789ab";
  switch (op % 15) {
    case 0: (void)cli.ContainerInspect(ctx, id, {true}); break;
    case 1: {
      kavrin::ContainerListOptions o;
      o.All = true;
      o.Filters["label"] = {"a=b"};
      (void)cli.ContainerList(ctx, o);
      break;
    }
    case 2: (void)cli.ContainerStatsOneShot(ctx, id); break;
    case 3: (void)cli.ImageInspect(ctx, "nginx:latest"); break;
    case 4: (void)cli.ContainerWait(ctx, id, kavrin::ContainerWaitCondition::NextExit); break;
    case 5: (void)cli.ContainerExecInspect(ctx, id); break;
    case 6: (void)cli.ImageRemove(ctx, "nginx:latest", {}); break;
    case 7: {
      kavrin::ExecConfig e;
      e.Cmd = {"true"};
      (void)cli.ContainerExecCreate(ctx, id, e);
      break;
    }
    case 8: (void)cli.ContainerStop(ctx, id, {}); break;
    case 9: (void)cli.ContainerStart(ctx, id, {}); break;
    case 10: (void)cli.Events(ctx, {}, [](const kavrin::EventMessage&) {}); break;
    case 11: {
      kavrin::images::PullProgress progress("nginx:latest", common::testing::DroppingLogger(),
                                            [](int64_t, int64_t, int64_t) {});
      (void)cli.ImagePull(ctx, "nginx:latest", {}, [&](const kavrin::JSONMessage& m) { progress(m); });
      (void)progress.Failure();
      break;
    }
    case 12: {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      (void)cli.ImageLoad(ctx, fd, {}, [](const kavrin::JSONMessage&) {});
      ::close(fd);
      break;
    }
    case 13: {
      kavrin::ContainerAttachOptions o;
      o.Stream = o.Stdin = o.Stdout = o.Stderr = true;
      drain(cli.ContainerAttach(ctx, id, o), true);
      break;
    }
    case 14: drain(cli.ContainerExecAttach(ctx, id, {false, true}), false); break;
  }
  return 0;
}
