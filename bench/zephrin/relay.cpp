// zephrin-bench-relay: the yardsticks of the simulator's frame path, written
// on plain sockets and threads, sharing no code with the simulator.
//
// It dials every radio-side socket <dir>/<lab>/<node>.sock there is when it
// starts, answers every call of a radio side at once, and passes each
// "sendFrame" parameter (the base64 text as received, nothing decoded or
// rewritten) as "injectFrame" to every other radio of the same lab:
//
//   -mode forward  as the simulator forwards: one queue of 100 frames per
//                  receiver (full: the frame is dropped for that receiver)
//                  and one thread per receiver that calls "injectFrame" one
//                  frame at a time, in queue order, waiting for each reply
//                  (5 s at most);
//   -mode bare     every "injectFrame" is written at once, from the
//                  sender's reader, without waiting for any reply (which the
//                  simulator may not do: it shows what the waiting costs).
//
// SIGINT or SIGTERM ends it; it prints the frames its queues dropped.
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/zephrin/wire.hpp"

namespace {

using namespace std::chrono_literals;

constexpr size_t kQueueCapacity = 100;
constexpr auto kInjectLimit = 5s;

std::atomic<bool> stopping{false};
std::atomic<uint64_t> dropped{0};

struct Radio {
  std::string lab;
  std::string path;
  int fd = -1;
  std::vector<Radio*> peers;  // the other radios of the lab
  std::mutex write_mu;        // one message on the wire at a time
  std::atomic<uint64_t> next_id{0};

  // forward mode: the queue and the one injection waiting for its reply.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<const std::string>> queue;  // guarded by mu
  uint64_t waiting_id = UINT64_MAX;                      // guarded by mu
  bool replied = false;                                  // guarded by mu

  std::thread reader, forwarder;

  bool write(std::string_view framed) {
    std::lock_guard<std::mutex> g(write_mu);
    return bench::WriteAll(fd, framed);
  }
};

std::string injectRequest(uint64_t id, std::string_view b64) {
  std::string json;
  json.reserve(b64.size() + 64);
  json += "{\"id\":";
  json += std::to_string(id);
  json += ",\"jsonrpc\":\"2.0\",\"method\":\"injectFrame\",\"params\":\"";
  json += b64;
  json += "\"}";
  std::string framed;
  framed.reserve(json.size() + 4);
  bench::AppendFrame(framed, json);
  return framed;
}

std::string response(std::string_view id, std::string_view result) {
  std::string json = "{\"id\":";
  json += id;
  json += ",\"result\":";
  json += result;
  json += ",\"jsonrpc\":\"2.0\"}";
  std::string framed;
  bench::AppendFrame(framed, json);
  return framed;
}

void readLoop(Radio* self, bool bare) {
  bench::FrameReader in(self->fd);
  while (in.ReadSome([&](std::string_view m) {
    const auto method = bench::TextMember(m.substr(0, 96), "method");
    if (!method) {
      // A reply to one of our "injectFrame" calls.
      if (bare) return;
      const auto id = bench::LeadingId(m);
      std::lock_guard<std::mutex> g(self->mu);
      if (id && *id == self->waiting_id) {
        self->replied = true;
        self->cv.notify_one();
      }
      return;
    }
    const std::string_view id = bench::IdText(m);
    if (*method == "sendFrame") {
      const auto params = bench::TextMember(m, "params");
      if (!id.empty()) self->write(response(id, R"({"status":"received"})"));
      if (!params) return;
      if (bare) {
        for (Radio* p : self->peers) p->write(injectRequest(p->next_id.fetch_add(1), *params));
        return;
      }
      auto text = std::make_shared<const std::string>(*params);
      for (Radio* p : self->peers) {
        std::lock_guard<std::mutex> g(p->mu);
        if (p->queue.size() >= kQueueCapacity) {
          dropped.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        p->queue.push_back(text);
        p->cv.notify_one();
      }
      return;
    }
    if (id.empty()) return;
    if (*method == "macRequest") {
      self->write(response(id, R"({"macs":["42:00:00:00:00:00"],"status":"success"})"));
    } else {
      self->write(response(id, R"({"status":"ok"})"));
    }
  })) {
  }
}

void forwardLoop(Radio* self) {
  std::unique_lock<std::mutex> lock(self->mu);
  for (;;) {
    self->cv.wait(lock, [&] { return stopping || !self->queue.empty(); });
    if (stopping) return;
    auto text = std::move(self->queue.front());
    self->queue.pop_front();
    const uint64_t id = self->next_id.fetch_add(1);
    self->waiting_id = id;
    self->replied = false;
    lock.unlock();
    const bool written = self->write(injectRequest(id, *text));
    lock.lock();
    if (written)
      self->cv.wait_for(lock, kInjectLimit, [&] { return stopping || self->replied; });
    self->waiting_id = UINT64_MAX;
  }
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
  std::string dir, mode = "forward";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "-dir") dir = argv[i + 1];
    else if (k == "-mode") mode = argv[i + 1];
  }
  if (dir.empty() || (mode != "forward" && mode != "bare")) {
    std::fprintf(stderr, "usage: zephrin-bench-relay -dir <discovery dir> [-mode forward|bare]\n");
    return 2;
  }
  const bool bare = mode == "bare";
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::vector<std::unique_ptr<Radio>> radios;
  for (const auto& lab : entries(dir))
    for (const auto& name : entries(dir + "/" + lab)) {
      if (name.size() < 5 || name.compare(name.size() - 5, 5, ".sock") != 0) continue;
      auto r = std::make_unique<Radio>();
      r->lab = lab;
      r->path = dir + "/" + lab + "/" + name;
      radios.push_back(std::move(r));
    }
  std::map<std::string, std::vector<Radio*>> labs;
  for (auto& r : radios) labs[r->lab].push_back(r.get());
  for (auto& r : radios)
    for (Radio* p : labs[r->lab])
      if (p != r.get()) r->peers.push_back(p);

  for (auto& r : radios) {
    r->fd = bench::DialUnix(r->path);
    if (r->fd < 0) {
      std::fprintf(stderr, "cannot dial %s: %s\n", r->path.c_str(), std::strerror(errno));
      return 1;
    }
  }
  for (auto& r : radios) {
    r->reader = std::thread(readLoop, r.get(), bare);
    if (!bare) r->forwarder = std::thread(forwardLoop, r.get());
  }
  std::printf("relaying (%s) between %zu radios\n", mode.c_str(), radios.size());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&set, &sig);
  stopping = true;
  for (auto& r : radios) {
    ::shutdown(r->fd, SHUT_RDWR);
    std::lock_guard<std::mutex> g(r->mu);
    r->cv.notify_all();
  }
  for (auto& r : radios) {
    r->reader.join();
    if (r->forwarder.joinable()) r->forwarder.join();
    ::close(r->fd);
  }
  std::fprintf(stderr, "dropped %llu\n", static_cast<unsigned long long>(dropped.load()));
  return 0;
}
