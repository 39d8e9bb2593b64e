// Test support for node links on the real kernel: a private network
// namespace for the test process, node namespaces made with
// `unshare -n sleep 600`, commands run inside them, and two DHCP servers on
// a host end: busybox udhcpd and a small one of the tests' own whose OFFER
// differs from its ACK.
//
// Every test process first moves into a network namespace of its own
// (EnterPrivateNetns, from main, before any thread), so the links it makes
// never meet the machine's or another test's, and nothing leaves the
// machine. Addresses are from the TEST-NET ranges.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "common/json/reader.hpp"
#include "common/log/handlers.hpp"
#include "common/proc/spawn.hpp"
#include "common/testing/file_testing.hpp"
#include "common/testing/proc_testing.hpp"
#include "common/testing/temp_dir_testing.hpp"
#include "kavrin/dhcp/lease.hpp"
#include "kavrin/dhcp/message.hpp"
#include "kavrin/dhcp/packet.hpp"

namespace kavrin::links::testing {

using namespace std::chrono_literals;

struct Command {
  int code = -1;
  std::string out, err;
};

// Runs a program to completion (found in PATH).
inline Command Sh(std::vector<std::string> args, const std::string& input = "") {
  common::proc::RunOptions o;
  o.spawn.path = args.at(0);
  o.spawn.args = std::move(args);
  o.stdin_data = input;
  o.capture_stderr = true;
  auto bg = common::Context::Background();
  auto r = common::proc::Run(*bg, o);
  Command c;
  if (!r) {
    c.err = r.error().Message();
    return c;
  }
  c.code = r->exit_code;
  c.out = r->stdout_data;
  c.err = r->stderr_data;
  return c;
}

// Moves the process into a new network namespace and sets its loopback up.
// Call from main before any thread starts (setns and unshare switch only
// the calling thread). Gives the failure text, empty on success.
inline std::string EnterPrivateNetns() {
  if (::unshare(CLONE_NEWNET) < 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  auto lo = Sh({"ip", "link", "set", "lo", "up"});
  if (lo.code != 0) return "ip link set lo up: " + lo.err;
  return "";
}

// Polls `pred` every 20 ms until it holds or `limit` passed.
inline bool Within(std::chrono::milliseconds limit, const std::function<bool()>& pred) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

inline std::pair<dev_t, ino_t> nsIdentity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) < 0) return {0, 0};
  return {st.st_dev, st.st_ino};
}

// A command inside the network namespace of process `pid`.
inline Command InNetns(pid_t pid, std::vector<std::string> args) {
  std::vector<std::string> all{"nsenter", "-t", std::to_string(pid), "-n"};
  all.insert(all.end(), args.begin(), args.end());
  return Sh(all);
}

// A process in a network namespace of its own, like a container's main
// process: `unshare -n sleep 600`, killed when the object goes.
class NodeNamespace {
 public:
  NodeNamespace() {
    common::proc::SpawnOptions o;
    o.path = "unshare";
    o.args = {"unshare", "-n", "sleep", "600"};
    auto pid = common::proc::Spawn(o);
    if (!pid) throw std::runtime_error(pid.error().Message());
    pid_ = *pid;
    const auto own = nsIdentity("/proc/self/ns/net");
    const std::string path = "/proc/" + std::to_string(pid_) + "/ns/net";
    // Ready once unshare has switched and exec'd sleep.
    if (!Within(10s, [&] {
          auto id = nsIdentity(path);
          return id.second != 0 && id != own;
        })) {
      throw std::runtime_error("node namespace did not appear");
    }
  }
  ~NodeNamespace() { Kill(); }
  NodeNamespace(const NodeNamespace&) = delete;
  NodeNamespace& operator=(const NodeNamespace&) = delete;

  pid_t pid() const { return pid_; }
  // The namespace ends with its last process, and its links with it.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  // A command inside the namespace.
  Command Run(std::vector<std::string> args) const { return InNetns(pid_, std::move(args)); }

 private:
  pid_t pid_ = -1;
};

// The JSON of an `ip -j` command; null when it fails.
inline boost::json::value IpJson(const Command& c) {
  if (c.code != 0) return boost::json::value();
  auto v = common::json::Parse(c.out);
  return v ? *v : boost::json::value();
}

// One link as `ip -j -d addr show` describes it, in the test's namespace
// (`pid` 0) or that of process `pid`.
struct LinkView {
  bool exists = false;
  std::string kind;          // linkinfo.info_kind
  std::string mac;           // address
  std::vector<std::string> flags;
  std::string operstate;
  std::vector<std::string> addresses;  // "192.0.2.10/24", IPv6 link-local ones left out
  bool hasFlag(const std::string& f) const { return std::find(flags.begin(), flags.end(), f) != flags.end(); }
};

inline LinkView ViewLink(const std::string& name, pid_t pid = 0) {
  std::vector<std::string> cmd{"ip", "-j", "-d", "addr", "show", "dev", name};
  auto v = IpJson(pid ? InNetns(pid, cmd) : Sh(cmd));
  LinkView l;
  if (!v.is_array() || v.as_array().empty()) return l;
  const auto& o = v.as_array()[0].as_object();
  l.exists = true;
  if (auto* li = o.if_contains("linkinfo"); li && li->is_object()) {
    if (auto* k = li->as_object().if_contains("info_kind")) l.kind = k->as_string().c_str();
  }
  if (auto* a = o.if_contains("address")) l.mac = a->as_string().c_str();
  if (auto* s = o.if_contains("operstate")) l.operstate = s->as_string().c_str();
  if (auto* f = o.if_contains("flags")) {
    for (const auto& x : f->as_array()) l.flags.push_back(x.as_string().c_str());
  }
  if (auto* ai = o.if_contains("addr_info")) {
    for (const auto& a : ai->as_array()) {
      const auto& ao = a.as_object();
      if (ao.at("scope").as_string() == "link") continue;
      l.addresses.push_back(std::string(ao.at("local").as_string().c_str()) + "/" +
                            std::to_string(ao.at("prefixlen").as_int64()));
    }
  }
  return l;
}

// The routes of `dev` as "dst via gw" texts ("default via 192.0.2.1",
// "198.51.100.0/24 via 192.0.2.254"); kernel routes of the prefixes as
// "192.0.2.0/24".
inline std::vector<std::string> Routes(pid_t pid, const std::string& dev, bool v6 = false) {
  std::vector<std::string> cmd{"ip", "-j"};
  if (v6) cmd.push_back("-6");
  for (const char* s : {"route", "show", "dev"}) cmd.push_back(s);
  cmd.push_back(dev);
  auto v = IpJson(InNetns(pid, cmd));
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& r : v.as_array()) {
    const auto& o = r.as_object();
    std::string s = o.at("dst").as_string().c_str();
    if (auto* gw = o.if_contains("gateway")) s += " via " + std::string(gw->as_string().c_str());
    out.push_back(s);
  }
  return out;
}

// The value ("on", "off", "off [fixed]") of `feature` in `ethtool -k` of link
// `dev` inside the namespace of process `pid`.
inline std::string Feature(pid_t pid, const std::string& dev, const std::string& feature) {
  auto c = InNetns(pid, {"ethtool", "-k", dev});
  std::istringstream in(c.out);
  for (std::string line; std::getline(in, line);) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    key.erase(0, key.find_first_not_of(" \t"));
    if (key == feature) {
      auto value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      return value;
    }
  }
  return "";
}

// A debug logger whose JSON lines stay in memory.
class CapturedLog {
 public:
  CapturedLog() : sink_(std::make_shared<common::log::StringSink>()) {
    common::log::HandlerOptions o;
    o.level = common::log::LevelDebug;
    log_ = common::log::Logger(common::log::NewJSONHandler(sink_, o));
  }
  const common::log::Logger& logger() const { return log_; }
  std::vector<std::string> Lines() const { return sink_->Lines(); }
  std::string Text() const { return sink_->Contents(); }
  // Lines whose "msg" is `msg`.
  std::vector<boost::json::object> Records(const std::string& msg) const {
    std::vector<boost::json::object> out;
    for (const auto& line : Lines()) {
      auto v = common::json::Parse(line);
      if (!v || !v->is_object()) continue;
      auto* m = v->as_object().if_contains("msg");
      if (m && m->is_string() && m->as_string() == msg) out.push_back(v->as_object());
    }
    return out;
  }
  size_t Count(const std::string& msg) const { return Records(msg).size(); }
  size_t CountLevel(const std::string& level) const {
    size_t n = 0;
    for (const auto& line : Lines()) n += line.find("\"level\":\"" + level + "\"") != std::string::npos;
    return n;
  }

 private:
  std::shared_ptr<common::log::StringSink> sink_;
  common::log::Logger log_;
};

// A private temporary directory, removed with what is in it, and the
// files the tests write into it and read back.
using common::testing::ReadFile;
using common::testing::TempDir;
using common::testing::WriteFile;

// busybox udhcpd in the foreground on link `dev` of the test's namespace,
// serving .100 to .150 of the /24 `net` ("192.0.2." by default) with the
// given extra "option" lines; killed when the object goes.
class Udhcpd {
 public:
  Udhcpd(const std::string& dev, const std::vector<std::string>& options, const std::string& net = "192.0.2.") {
    std::string conf = "start " + net + "100\nend " + net + "150\ninterface " + dev + "\nlease_file " + dir_.path() +
                       "/leases\npidfile " + dir_.path() + "/pid\n";
    for (const auto& o : options) conf += "option " + o + "\n";
    const std::string path = dir_ / "udhcpd.conf";
    WriteFile(path, conf);
    WriteFile(dir_ / "leases", "");
    log_ = ::open((dir_.path() + "/log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    common::proc::SpawnOptions o;
    o.path = "/bin/busybox";
    o.args = {"busybox", "udhcpd", "-f", "-a", "300", path};
    o.stdout_fd = log_;
    o.stderr_fd = log_;
    auto pid = common::proc::Spawn(o);
    if (!pid) throw std::runtime_error(pid.error().Message());
    pid_ = *pid;
    // Ready once its socket is bound to port 67: it logs "started" before
    // it opens the socket, and a DISCOVER sent in between is lost.
    Within(5s, [&] { return BoundToServerPort(); });
  }
  ~Udhcpd() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    if (log_ >= 0) ::close(log_);
  }
  std::string Log() const { return ReadFile(dir_ / "log"); }

 private:
  // Whether the server holds a UDP socket with local port 67 (0043 in
  // /proc/PID/net/udp, "address:port" in hex). The socket is matched by
  // inode with the server's descriptors: a second server in the same
  // namespace sees the first one's socket there too.
  bool BoundToServerPort() const {
    const std::vector<std::string> inodes = common::testing::SocketInodes(pid_);
    for (const auto& row : common::testing::SocketTable("/proc/" + std::to_string(pid_) + "/net/udp")) {
      if (row.local.size() > 5 && row.local.compare(row.local.size() - 5, 5, ":0043") == 0 &&
          std::find(inodes.begin(), inodes.end(), row.inode) != inodes.end()) {
        return true;
      }
    }
    return false;
  }

  TempDir dir_{"kavrin-links-"};
  int log_ = -1;
  pid_t pid_ = -1;
};

// A DHCP server of the tests' own on link `dev` (address 192.0.2.1): it
// offers `offer` and acknowledges `ack`, two different leases, so that a
// client's result tells which one it used; it records every DISCOVER and
// REQUEST it reads. An empty `ack` answers the REQUEST with a NAK.
class TestDhcpServer {
 public:
  struct Lease {
    dhcp::Ip4 address{};
    dhcp::Options options;  // server identifier added
  };

  TestDhcpServer(const std::string& dev, Lease offer, std::optional<Lease> ack)
      : offer_(std::move(offer)), ack_(std::move(ack)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    if (::setsockopt(fd_, SOL_SOCKET, SO_BINDTODEVICE, dev.c_str(), dev.size()) < 0) {
      throw std::runtime_error("SO_BINDTODEVICE " + dev + ": " + std::strerror(errno));
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(dhcp::kServerPort);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
      throw std::runtime_error(std::string("bind 67: ") + std::strerror(errno));
    }
    thread_ = std::thread([this] { loop(); });
  }
  ~TestDhcpServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::vector<dhcp::Message> Requests() const {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }
  size_t Count(dhcp::MessageType t) const {
    size_t n = 0;
    for (const auto& m : Requests()) n += m.Type() == t;
    return n;
  }

 private:
  void loop() {
    std::vector<uint8_t> buf(2048);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n <= 0) continue;
      auto m = dhcp::Decode(dhcp::ByteView(buf).first(static_cast<size_t>(n)));
      if (!m || m->op != dhcp::kOpRequest) continue;
      {
        std::lock_guard<std::mutex> g(mu_);
        requests_.push_back(*m);
      }
      if (m->Type() == dhcp::MessageType::Discover) {
        send(reply(*m, dhcp::MessageType::Offer, offer_));
      } else if (m->Type() == dhcp::MessageType::Request) {
        if (ack_) {
          send(reply(*m, dhcp::MessageType::Ack, *ack_));
        } else {
          send(reply(*m, dhcp::MessageType::Nak, Lease{}));
        }
      }
    }
  }
  static dhcp::Message reply(const dhcp::Message& req, dhcp::MessageType type, const Lease& lease) {
    dhcp::Message m;
    m.op = dhcp::kOpReply;
    m.xid = req.xid;
    m.flags = req.flags;
    m.chaddr = req.chaddr;
    m.yiaddr = lease.address;
    m.options = lease.options;
    m.options[dhcp::kOptionMessageType] = {static_cast<uint8_t>(type)};
    m.options[dhcp::kOptionServerIdentifier] = {192, 0, 2, 1};
    return m;
  }
  void send(const dhcp::Message& m) {
    auto wire = dhcp::Encode(m);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(dhcp::kClientPort);
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    ::sendto(fd_, wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

  Lease offer_;
  std::optional<Lease> ack_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<dhcp::Message> requests_;
  std::thread thread_;
};

}  // namespace kavrin::links::testing
