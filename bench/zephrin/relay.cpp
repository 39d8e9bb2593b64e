// zephrin-bench-relay: the least a wireless medium can do, as the yardstick
// for the simulator's frame path. It dials every radio-side socket in the
// lab directories of -dir, answers every call of a radio side, and for each
// "sendFrame" queues the very parameter text (base64 as received, nothing
// decoded or rewritten) for every other radio of the same lab; one task per
// receiver calls "injectFrame" with it, one call at a time, like the
// simulator's forwarding tasks. Queues hold 100 frames and drop when full.
// SIGINT or SIGTERM ends it.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/cli/flags.hpp"
#include "common/core/channel.hpp"
#include "common/core/context.hpp"
#include "common/proc/signals.hpp"
#include "zephrin/rpc/jsonrpc_conn.hpp"

namespace {

using namespace std::chrono_literals;

struct Radio {
  std::string lab;
  std::string path;
  std::shared_ptr<zephrin::rpc::Conn> conn;
  common::Channel<std::shared_ptr<const std::string>> queue{100};
  std::thread forwarder;
};

int dial(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    ::closedir(d);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  common::proc::BlockSignals();
  common::cli::FlagSet fs("zephrin-bench-relay");
  std::string* dir = fs.String("dir", "", "discovery directory: <dir>/<lab>/<node>.sock");
  fs.ParseOrExit(argc, argv);
  if (dir->empty()) {
    std::fprintf(stderr, "-dir is required\n");
    return 2;
  }

  auto ctx = common::Context::WithCancel(common::Context::Background());
  std::vector<std::unique_ptr<Radio>> radios;
  for (const auto& lab : entries(*dir))
    for (const auto& name : entries(*dir + "/" + lab)) {
      if (name.size() < 5 || name.compare(name.size() - 5, 5, ".sock") != 0) continue;
      auto r = std::make_unique<Radio>();
      r->lab = lab;
      r->path = *dir + "/" + lab + "/" + name;
      radios.push_back(std::move(r));
    }

  // Receivers per lab are fixed once every radio is dialled.
  std::map<std::string, std::vector<Radio*>> labs;
  for (auto& r : radios) labs[r->lab].push_back(r.get());

  std::atomic<uint64_t> dropped{0};
  for (auto& rp : radios) {
    Radio* self = rp.get();
    const int fd = dial(self->path);
    if (fd < 0) {
      std::fprintf(stderr, "cannot dial %s: %s\n", self->path.c_str(), std::strerror(errno));
      return 1;
    }
    const std::vector<Radio*>* peers = &labs[self->lab];
    self->conn = zephrin::rpc::Conn::Open(fd, [self, peers, &dropped](const zephrin::rpc::Request& req) {
      if (req.method == "sendFrame" && req.params && req.params->is_string()) {
        auto text = std::make_shared<const std::string>("\"" + std::string(req.params->get_string()) + "\"");
        for (Radio* p : *peers)
          if (p != self && !p->queue.TrySend(text)) dropped.fetch_add(1, std::memory_order_relaxed);
        return zephrin::rpc::Reply::Result(R"({"status":"received"})");
      }
      if (req.method == "macRequest") return zephrin::rpc::Reply::Result(R"({"macs":["AA:00:00:00:00:00"],"status":"success"})");
      return zephrin::rpc::Reply::Result(R"({"status":"ok"})");
    });
  }
  for (auto& rp : radios) {
    Radio* self = rp.get();
    self->forwarder = std::thread([self, ctx] {
      while (auto m = self->queue.Receive(*ctx)) (void)self->conn->Call(ctx, "injectFrame", **m, 5s);
    });
  }
  std::printf("relaying between %zu radios\n", radios.size());
  std::fflush(stdout);

  common::Channel<int> stop(1);
  std::vector<common::proc::Subscription> subs;
  for (int s : {SIGINT, SIGTERM})
    subs.push_back(common::proc::SignalHub::Instance().Subscribe(
        s, [&stop](const common::proc::SignalInfo& i) { stop.TrySend(i.signo); }));
  (void)stop.Receive(*common::Context::Background());

  ctx->Cancel();
  for (auto& r : radios) {
    r->queue.Close();
    r->conn->Close();
  }
  for (auto& r : radios) r->forwarder.join();
  std::fprintf(stderr, "dropped %llu\n", static_cast<unsigned long long>(dropped.load()));
  return 0;
}
