// zephrin-bench-handover: what one call in flight per connection costs the
// side that makes the calls, served by a thread per connection or by a few
// epoll loops that each serve many. Plain sockets and threads only; nothing
// of the simulator is used.
//
// N peers, a thread each on its end of a UNIX stream pair, read a 2,000-byte
// call, spend a little work on it and write a 16-byte answer, as a radio side
// answers "injectFrame". The caller keeps one call in flight per peer and
// writes the next as soon as the answer is read:
//
//   threads    a thread per connection: write, then a blocking read;
//   loop       L epoll loops, the peers dealt out among them; a pass reads
//              every ready answer, then writes the next calls;
//   loopnow    as loop, but each call is written as soon as its answer is
//              read.
//
//   zephrin-bench-handover [-n 10,50] [-loops 1,4,16] [-seconds 3]
//
// Each line gives the calls answered per second and the caller's CPU per
// call (its threads' user and system time), which is what a thread per
// connection and a loop each cost for the same work.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kCallBytes = 2000;
constexpr size_t kAnswerBytes = 16;

double threadCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::vector<int> listOf(const char* text) {
  std::vector<int> out;
  for (const char* p = text; *p != '\0';) {
    out.push_back(std::atoi(p));
    const char* comma = std::strchr(p, ',');
    if (comma == nullptr) break;
    p = comma + 1;
  }
  return out;
}

struct Totals {
  std::mutex mu;
  long calls = 0;
  double cpu = 0;
  void Add(long c, double s) {
    std::lock_guard<std::mutex> g(mu);
    calls += c;
    cpu += s;
  }
};

void runPeer(int fd) {
  char buf[8192];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    unsigned work = 0;
    for (unsigned k = 0; k < 2000; ++k) {
      work += k;
      asm volatile("" : "+r"(work));  // kept: the peer's own work on the call
    }
    if (::send(fd, buf, kAnswerBytes, MSG_NOSIGNAL) < 0) return;
  }
}

void threadPerConnection(int fd, const std::atomic<bool>& stop, Totals& totals) {
  static const std::string call(kCallBytes, 'x');
  char buf[8192];
  long calls = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    if (::send(fd, call.data(), call.size(), MSG_NOSIGNAL) < 0) break;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
    ++calls;
  }
  totals.Add(calls, threadCpuSeconds());
}

void loop(std::vector<int> fds, bool writeAtOnce, const std::atomic<bool>& stop, Totals& totals) {
  static const std::string call(kCallBytes, 'x');
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  for (int fd : fds) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = fd;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
    ::send(fd, call.data(), call.size(), MSG_NOSIGNAL);
  }
  char buf[8192];
  epoll_event events[64];
  std::vector<int> answered;
  long calls = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    const int n = ::epoll_wait(ep, events, 64, 100);
    answered.clear();
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (::recv(fd, buf, sizeof buf, 0) <= 0) continue;
      ++calls;
      if (writeAtOnce) {
        ::send(fd, call.data(), call.size(), MSG_NOSIGNAL);
      } else {
        answered.push_back(fd);
      }
    }
    for (int fd : answered) ::send(fd, call.data(), call.size(), MSG_NOSIGNAL);
  }
  ::close(ep);
  totals.Add(calls, threadCpuSeconds());
}

void run(const char* mode, int n, int loops, double seconds) {
  std::vector<int> callers(n), peers(n);
  for (int i = 0; i < n; ++i) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      std::perror("socketpair");
      std::exit(1);
    }
    callers[i] = sv[0];
    peers[i] = sv[1];
  }
  std::vector<std::thread> peerThreads;
  for (int fd : peers) peerThreads.emplace_back(runPeer, fd);

  std::atomic<bool> stop{false};
  Totals totals;
  std::vector<std::thread> callerThreads;
  const auto began = std::chrono::steady_clock::now();
  if (std::strcmp(mode, "threads") == 0) {
    for (int fd : callers) callerThreads.emplace_back(threadPerConnection, fd, std::cref(stop), std::ref(totals));
  } else {
    for (int l = 0; l < loops; ++l) {
      std::vector<int> mine;
      for (int i = l; i < n; i += loops) mine.push_back(callers[i]);
      callerThreads.emplace_back(loop, std::move(mine), std::strcmp(mode, "loopnow") == 0, std::cref(stop),
                                 std::ref(totals));
    }
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : callerThreads) t.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  for (int fd : callers) ::shutdown(fd, SHUT_RDWR);
  for (auto& t : peerThreads) t.join();
  for (int i = 0; i < n; ++i) {
    ::close(callers[i]);
    ::close(peers[i]);
  }
  std::printf("| %d | %s | %s | %.0f | %.2f |\n", n, mode, std::strcmp(mode, "threads") == 0 ? "-" : std::to_string(loops).c_str(),
              static_cast<double>(totals.calls) / elapsed,
              totals.calls > 0 ? totals.cpu * 1e6 / static_cast<double>(totals.calls) : 0.0);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> ns{10, 50};
  std::vector<int> loops{1, 4, 16};
  double seconds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "-n") == 0) {
      ns = listOf(argv[i + 1]);
    } else if (std::strcmp(argv[i], "-loops") == 0) {
      loops = listOf(argv[i + 1]);
    } else if (std::strcmp(argv[i], "-seconds") == 0) {
      seconds = std::atof(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: %s [-n 10,50] [-loops 1,4,16] [-seconds 3]\n", argv[0]);
      return 2;
    }
  }
  std::printf("%u cores, load average ", std::thread::hardware_concurrency());
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    char line[128] = {};
    if (std::fgets(line, sizeof line, f) != nullptr) std::printf("%.14s", line);
    std::fclose(f);
  }
  std::printf("\n\n| peers | caller | loops | calls/s | caller CPU µs/call |\n|---|---|---|---|---|\n");
  for (int n : ns) {
    run("threads", n, 0, seconds);
    for (int l : loops) {
      if (l > n) continue;
      run("loop", n, l, seconds);
      run("loopnow", n, l, seconds);
    }
  }
  return 0;
}
