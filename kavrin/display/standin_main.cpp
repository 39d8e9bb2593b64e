// A stand-in for Xvfb and x11vnc in tests that must see what the real
// programs cannot be made to do on demand (a server that is never ready, one
// that exits at once, one that is not the test's child). It plays Xvfb when
// its first argument is ":<n>" and x11vnc otherwise, and is steered by the
// environment its service passes on:
//   ORRERY_STANDIN_DIR   records "<dir>/<role>.<pid>": the arguments one a
//                        line, then "sigign <hex>", "pgid <n>", "cwd <path>"
//   ORRERY_STANDIN_XVFB  "ready" (default): listen on the display's socket,
//                        then send SIGUSR1 to the parent if it ignores it, as
//                        Xvfb does; "silent": listen, never signal; "exit":
//                        exit at once with 1
// It ends on SIGINT or SIGTERM and removes the socket it made; as x11vnc
// also when the display it has seen goes away.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string env(const char* name, const char* dflt) {
  const char* v = std::getenv(name);
  return v && *v ? v : dflt;
}

std::string sigIgn() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("SigIgn:", 0) == 0) return line.substr(line.find_first_not_of(" \t", 7));
  }
  return "";
}

void record(const std::string& role, int argc, char** argv) {
  std::string dir = env("ORRERY_STANDIN_DIR", "");
  if (dir.empty()) return;
  std::ostringstream out;
  for (int i = 0; i < argc; ++i) out << argv[i] << "\n";
  char cwd[4096] = "";
  if (!::getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
  out << "sigign " << sigIgn() << "\npgid " << ::getpgrp() << "\ncwd " << cwd << "\n";
  std::string path = dir + "/" + role + "." + std::to_string(::getpid());
  std::ofstream(path + ".tmp") << out.str();
  std::rename((path + ".tmp").c_str(), path.c_str());
}

int listenAt(const std::string& path) {
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) return -1;
  return fd;
}

bool accepts(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const bool xvfb = argc > 1 && argv[1][0] == ':';
  record(xvfb ? "xvfb" : "x11vnc", argc, argv);

  // A shell that started it in the background may have left SIGINT
  // ignored, which would discard it before sigwait sees it.
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  sigset_t ends;
  sigemptyset(&ends);
  sigaddset(&ends, SIGINT);
  sigaddset(&ends, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &ends, nullptr);

  std::string socketPath;
  if (xvfb) {
    const std::string mode = env("ORRERY_STANDIN_XVFB", "ready");
    if (mode == "exit") return 1;
    ::mkdir("/tmp/.X11-unix", 01777);
    socketPath = std::string("/tmp/.X11-unix/X") + (argv[1] + 1);
    if (listenAt(socketPath) < 0) return 2;
    struct sigaction old {};
    ::sigaction(SIGUSR1, nullptr, &old);
    const bool tellParent = old.sa_handler == SIG_IGN;
    if (tellParent && mode != "silent") ::kill(::getppid(), SIGUSR1);
  }
  // As x11vnc, it ends once the display it has seen goes away.
  std::string display;
  for (int i = 1; !xvfb && i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "-display") display = std::string("/tmp/.X11-unix/X") + (argv[i + 1] + 1);
  }
  bool seen = false;
  const timespec tick{0, 100 * 1000 * 1000};
  for (;;) {
    if (::sigtimedwait(&ends, nullptr, &tick) > 0) break;
    if (display.empty()) continue;
    bool up = accepts(display);
    if (seen && !up) return 1;
    seen = seen || up;
  }
  if (!socketPath.empty()) ::unlink(socketPath.c_str());
  return 0;
}
