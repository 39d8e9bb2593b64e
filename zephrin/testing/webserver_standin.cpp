#include "zephrin/testing/webserver_standin.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <fstream>
#include <sstream>
#include <thread>

#include "common/testing/file_testing.hpp"
#include "zephrin/testing/python_peer_testing.hpp"

extern char** environ;

namespace zephrin::testing {

common::Result<std::unique_ptr<WebserverStandin>> WebserverStandin::Start(const std::string& dir, Options o) {
  std::unique_ptr<WebserverStandin> s(new WebserverStandin());
  static int counter = 0;
  const std::string name = dir + "/standin-" + std::to_string(++counter);
  s->record_ = name + ".record";
  s->port_ = o.port;
  std::vector<std::string> args = {"--port", std::to_string(o.port), "--record", s->record_, "--plan", o.plan,
                                   "--late", std::to_string(o.late_seconds)};
  // TLS arguments are passed only when a certificate is given; the key file goes along as it
  // stands.
  if (!o.cert_file.empty()) {
    args.insert(args.end(), {"--cert", o.cert_file, "--key", o.key_file});
  }
  auto pid = StartPythonPeer(ZEPHRIN_STANDIN_SCRIPT, args, name, "web server stand-in");
  if (!pid) return pid.error();
  s->pid_ = *pid;
  return s;
}

WebserverStandin::~WebserverStandin() { StopPythonPeer(pid_); }

std::vector<StandinRecord> WebserverStandin::Records() const {
  std::vector<StandinRecord> out;
  std::istringstream in(common::testing::ReadFile(record_));
  for (std::string line; std::getline(in, line);) {
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    if (ec || !v.is_object()) continue;  // a line still being written
    const auto& o = v.get_object();
    StandinRecord r;
    // A complete line that lacks conn, t or kind makes at() throw.
    r.conn = static_cast<int>(o.at("conn").to_number<int64_t>());
    r.t = o.at("t").to_number<double>();
    r.kind = std::string(o.at("kind").as_string());
    if (auto* d = o.if_contains("data")) r.data = std::string(d->as_string());
    if (auto* p = o.if_contains("path")) r.path = std::string(p->as_string());
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> WebserverStandin::Messages(int conn) const {
  std::vector<std::string> out;
  for (const auto& r : Records())
    if (r.kind == "msg" && (conn == 0 || r.conn == conn)) out.push_back(r.data);
  return out;
}

bool WebserverStandin::WaitFor(const std::function<bool(const std::vector<StandinRecord>&)>& pred,
                               std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The predicate is checked before the deadline, so even a zero limit tests the records once.
    if (pred(Records())) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool WebserverStandin::WaitMessages(size_t n, std::chrono::milliseconds limit) const {
  return WaitFor(
      [n](const std::vector<StandinRecord>& rs) {
        size_t k = 0;
        for (const auto& r : rs) k += r.kind == "msg";
        return k >= n;
      },
      limit);
}

int WebserverStandin::Connections() const {
  int n = 0;
  // This counts "open" records, so connections that have already closed still count.
  for (const auto& r : Records()) n += r.kind == "open";
  return n;
}

}  // namespace zephrin::testing
