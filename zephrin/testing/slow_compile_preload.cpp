// A library the tests load into the real program with LD_PRELOAD: every
// pcap_compile of a filter that holds $ZEPHRIN_SLOW_COMPILE_MATCH (every
// filter when it is unset) first takes $ZEPHRIN_SLOW_COMPILE_MS
// milliseconds, the way libpcap's optimiser can for a large filter, and as
// little can be interrupted; it writes "slow pcap_compile: started" on
// standard error as it begins. Then libpcap compiles it as usual.
#include <dlfcn.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

using CompileFn = int (*)(pcap_t*, struct bpf_program*, const char*, int, bpf_u_int32);

// Sleeps `ms` in full, whatever interrupts it.
void sleepFully(long ms) {
  timespec until{};
  ::clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += ms / 1000;
  until.tv_nsec += (ms % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

}  // namespace

extern "C" int pcap_compile(pcap_t* p, struct bpf_program* fp, const char* str, int optimize, bpf_u_int32 netmask) {
  static const CompileFn real = reinterpret_cast<CompileFn>(::dlsym(RTLD_NEXT, "pcap_compile"));
  const char* ms = std::getenv("ZEPHRIN_SLOW_COMPILE_MS");
  const char* match = std::getenv("ZEPHRIN_SLOW_COMPILE_MATCH");
  if (ms && str && (!match || std::strstr(str, match))) {
    static const char kStarted[] = "slow pcap_compile: started\n";
    [[maybe_unused]] ssize_t n = ::write(2, kStarted, sizeof kStarted - 1);
    sleepFully(std::atol(ms));
  }
  return real(p, fp, str, optimize, netmask);
}
