#include "zephrin/testing/capture_peers_testing.hpp"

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

namespace zephrin::testing {

common::Result<std::unique_ptr<CapturePeer>> CapturePeer::start(const std::string& dir, std::vector<std::string> args) {
  std::unique_ptr<CapturePeer> p(new CapturePeer());
  static int counter = 0;
  const std::string name = dir + "/peer-" + std::to_string(++counter);
  p->record_ = name + ".record";
  p->err_ = name + ".err";
  args.insert(args.end(), {"--record", p->record_});
  auto pid = StartPythonPeer(ZEPHRIN_CAPTURE_PEERS_SCRIPT, args, name, "peer");
  if (!pid) return pid.error();
  p->pid_ = *pid;
  return p;
}

common::Result<std::unique_ptr<CapturePeer>> CapturePeer::Feed(const std::string& dir, const std::string& url,
                                                               const std::string& plan) {
  return start(dir, {"feed", "--url", url, "--plan", plan});
}

common::Result<std::unique_ptr<CapturePeer>> CapturePeer::Controller(const std::string& dir, int port,
                                                                     const std::string& cert, const std::string& key,
                                                                     const std::string& plan) {
  return start(dir, {"controller", "--port", std::to_string(port), "--cert", cert, "--key", key, "--plan", plan});
}

CapturePeer::~CapturePeer() { StopPythonPeer(pid_); }

void CapturePeer::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 500; ++i) {
    int st;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string CapturePeer::Stderr() const { return common::testing::ReadFile(err_); }

std::vector<boost::json::object> CapturePeer::Records() const {
  std::vector<boost::json::object> out;
  std::istringstream in(common::testing::ReadFile(record_));
  for (std::string line; std::getline(in, line);) {
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    if (ec || !v.is_object()) continue;  // a line still being written
    out.push_back(std::move(v.get_object()));
  }
  return out;
}

std::vector<boost::json::object> CapturePeer::Records(const std::string& kind) const {
  std::vector<boost::json::object> out;
  for (auto& r : Records())
    if (r.at("kind").as_string() == kind) out.push_back(std::move(r));
  return out;
}

bool CapturePeer::WaitFor(const std::function<bool(const std::vector<boost::json::object>&)>& pred,
                          std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred(Records())) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool CapturePeer::WaitRecords(const std::string& kind, size_t n, std::chrono::milliseconds limit) const {
  return WaitFor(
      [&](const std::vector<boost::json::object>& rs) {
        size_t k = 0;
        for (const auto& r : rs) k += r.at("kind").as_string() == kind;
        return k >= n;
      },
      limit);
}

}  // namespace zephrin::testing
