/*
 * Builds a debug router reporting on the running process from Linux /proc files and glibc's
 * mallinfo2: the command line, each thread's state, allocator statistics and a JSON summary. Every
 * route sits on one Router under NoCache, so no answer is cached. "/" and "/pprof" redirect to
 * "/pprof/", where Index lists the pages or dispatches the wildcard names "threads" and "heap".
 * Profiles and traces answer 501. Paths are relative to wherever the returned handler is mounted,
 * and redirects are built from the request's raw path.
 */
#include "common/http/profiler.hpp"

#include <dirent.h>
#include <malloc.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/http/middleware.hpp"
#include "common/http/router.hpp"
#include "common/json/writer.hpp"

namespace common::http {

namespace {

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened yields an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> CommandLine() {
  std::string raw = ReadFile("/proc/self/cmdline");
  std::vector<std::string> args;
  size_t start = 0;
  // Arguments in /proc/self/cmdline end with NULs: "a\0b\0" gives {"a", "b"}. The final NUL adds
  // no empty element because start then equals the size.
  while (start < raw.size()) {
    size_t nul = raw.find('\0', start);
    if (nul == std::string::npos) nul = raw.size();
    args.push_back(raw.substr(start, nul - start));
    start = nul + 1;
  }
  return args;
}

// A "Key:   123 kB" line of /proc/self/status, in bytes (or the bare count).
uint64_t StatusValue(const std::string& status, std::string_view key) {
  std::istringstream in(status);
  std::string line;
  while (std::getline(in, line)) {
    // The key must be followed by ':', so "Vm" does not match "VmRSS". "VmRSS:   1234 kB" gives
    // 1234 * 1024 = 1263616, and "Threads:  7" gives 7. A missing key gives 0.
    if (line.compare(0, key.size(), key) == 0 && line.size() > key.size() && line[key.size()] == ':') {
      std::istringstream v(line.substr(key.size() + 1));
      uint64_t n = 0;
      std::string unit;
      v >> n >> unit;
      return unit == "kB" ? n * 1024 : n;
    }
  }
  return 0;
}

void Cmdline(ResponseWriter& w, Request&) {
  std::string out;
  for (const auto& a : CommandLine()) {
    // The arguments are joined again with NULs between them but without the trailing one.
    if (!out.empty()) out.push_back('\0');
    out += a;
  }
  w.Header().set("Content-Type", "text/plain; charset=utf-8");
  w.Header().set("X-Content-Type-Options", "nosniff");
  (void)w.Write(out);
}

void Threads(ResponseWriter& w, Request&) {
  std::string out;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      // Skips the "." and ".." entries.
      if (e->d_name[0] == '.') continue;
      std::string base = std::string("/proc/self/task/") + e->d_name;
      std::string comm = ReadFile(base + "/comm");
      if (!comm.empty() && comm.back() == '\n') comm.pop_back();
      std::string stat = ReadFile(base + "/stat");
      // The state follows the parenthesised name, which may itself hold spaces.
      size_t close = stat.rfind(')');
      // A stat line such as "123 (my thread) S ..." is cut after the last ')'. The +2 steps over
      // ") " to "S". A short or unreadable file gives "?".
      std::string state = close != std::string::npos && close + 2 < stat.size() ? stat.substr(close + 2, 1) : "?";
      std::string wchan = ReadFile(base + "/wchan");
      out += fmt::format("thread {} [{}] state {} wchan {}\n", e->d_name, comm, state, wchan.empty() ? "-" : wchan);
    }
    ::closedir(d);
  }
  // The last newline is dropped because PlainText adds one.
  PlainText(w, 200, out.empty() ? "no threads readable" : out.substr(0, out.size() - 1));
}

void Heap(ResponseWriter& w, Request&) {
  struct mallinfo2 mi = ::mallinfo2();
  PlainText(w, 200,
            fmt::format("arena: {}\nordblks: {}\nhblks: {}\nhblkhd: {}\nuordblks: {}\nfordblks: {}\nkeepcost: {}",
                        mi.arena, mi.ordblks, mi.hblks, mi.hblkhd, mi.uordblks, mi.fordblks, mi.keepcost));
}

void Vars(ResponseWriter& w, Request&) {
  struct mallinfo2 mi = ::mallinfo2();
  std::string status = ReadFile("/proc/self/status");
  json::Writer jw;
  jw.BeginObject();
  jw.Key("cmdline");
  json::WriteStrings(jw, CommandLine());
  jw.Key("memstats");
  jw.BeginObject();
  // Alloc is the bytes in use in the arenas plus the bytes in mmapped blocks.
  jw.Member("Alloc", static_cast<uint64_t>(mi.uordblks + mi.hblkhd));
  jw.Member("HeapSys", static_cast<uint64_t>(mi.arena));
  jw.Member("HeapIdle", static_cast<uint64_t>(mi.fordblks));
  jw.Member("Mmapped", static_cast<uint64_t>(mi.hblkhd));
  jw.Member("RSS", StatusValue(status, "VmRSS"));
  jw.Member("PeakRSS", StatusValue(status, "VmHWM"));
  jw.Member("Sys", StatusValue(status, "VmSize"));
  jw.Member("Threads", StatusValue(status, "Threads"));
  jw.EndObject();
  jw.EndObject();
  // The error is checked before any header is set, so a failure still answers as plain text.
  if (Error e = jw.Err()) {
    PlainText(w, 500, e.Message());
    return;
  }
  w.Header().set("Content-Type", "application/json; charset=utf-8");
  (void)w.Write(jw.Take() + "\n");
}

void Index(ResponseWriter& w, Request& r) {
  // The wildcard tail after "/pprof/"; it is empty at "/pprof/" itself, which serves the index
  // page.
  std::string name = r.Param("*");
  if (name == "threads") return Threads(w, r);
  if (name == "heap") return Heap(w, r);
  if (!name.empty()) {
    PlainText(w, 404, "Unknown profile");
    return;
  }
  w.Header().set("Content-Type", "text/html; charset=utf-8");
  (void)w.Write(
      "<html><head><title>/debug/pprof/</title></head><body>\n"
      "/debug/pprof/<br>\n<br>\n"
      "<a href=\"cmdline\">cmdline</a>: the command line<br>\n"
      "<a href=\"threads\">threads</a>: every thread with its state<br>\n"
      "<a href=\"heap\">heap</a>: the allocator's statistics<br>\n"
      "<a href=\"../vars\">vars</a>: process variables as JSON<br>\n"
      "</body></html>\n");
}

}  // namespace

Handler Profiler() {
  Router r;
  r.Use(NoCache());
  r.Get("/", [](ResponseWriter& w, Request& req) { Redirect(w, req, req.raw_path + "/pprof/", 301); });
  // Adds the missing slash so the relative links on the index page resolve inside "/pprof/".
  r.HandleAll("/pprof", [](ResponseWriter& w, Request& req) { Redirect(w, req, req.raw_path + "/", 301); });
  r.HandleAll("/pprof/*", Index);
  r.HandleAll("/pprof/cmdline", Cmdline);
  r.HandleAll("/pprof/profile", [](ResponseWriter& w, Request&) {
    PlainText(w, 501, "profile: no sampling profiler in this build");
  });
  r.HandleAll("/pprof/trace", [](ResponseWriter& w, Request&) {
    PlainText(w, 501, "trace: no execution tracer in this build");
  });
  r.HandleAll("/pprof/symbol", [](ResponseWriter& w, Request&) {
    // A fixed answer reporting zero symbols.
    w.Header().set("Content-Type", "text/plain; charset=utf-8");
    (void)w.Write("num_symbols: 0\n");
  });
  r.HandleAll("/vars", Vars);
  return r.AsHandler();
}

}  // namespace common::http
