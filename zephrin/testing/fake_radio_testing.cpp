#include "zephrin/testing/fake_radio_testing.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/json/writer.hpp"
#include "common/text/base64.hpp"
#include "zephrin/rpc/leb128.hpp"
#include "zephrin/types/hwsim.hpp"

namespace zephrin::testing {

namespace {

// Larger than the simulator's own limit: the fake must never be the side
// that refuses a message.
constexpr uint64_t kFakeMaxMessage = 64u << 20;

common::Error sysError(const char* what) { return common::Errorf("{}: {}", what, std::strerror(errno)); }

std::string quoteB64(const std::vector<uint8_t>& b) { return "\"" + common::text::Base64Encode(b) + "\""; }

}  // namespace

struct FakeRadio::Conn {
  int fd = -1;
  int index = 0;
  std::atomic<bool> open{true};
  std::mutex write_mu;  // one whole frame at a time; a test peer may block here
  std::thread reader;

  common::Error Write(const std::string& bytes) {
    std::lock_guard<std::mutex> g(write_mu);
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return sysError("send");
      sent += static_cast<size_t>(n);
    }
    return {};
  }
  common::Error WriteFrame(const std::string& json) {
    std::string f;
    rpc::AppendUvarint(f, json.size());
    f += json;
    return Write(f);
  }
};

common::Result<std::unique_ptr<FakeRadio>> FakeRadio::Listen(std::string path, Options options) {
  auto fd = ListenRadioSocket(path);
  if (!fd) return fd.error();
  return std::unique_ptr<FakeRadio>(new FakeRadio(std::move(path), *fd, std::move(options)));
}

common::Result<int> ListenRadioSocket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path)
    return common::Errorf("socket path too long ({} bytes, at most {}): {}", path.size(),
                          sizeof addr.sun_path - 1, path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return sysError("socket");
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    auto e = sysError("bind/listen");
    ::close(fd);
    return e;
  }
  return fd;
}

FakeRadio::FakeRadio(std::string path, int listen_fd, Options o)
    : path_(std::move(path)), listen_fd_(listen_fd), wake_fd_(::eventfd(0, EFD_CLOEXEC)), opts_(std::move(o)) {
  struct stat st;
  if (::stat(path_.c_str(), &st) == 0) inode_ = st.st_ino;
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeRadio::~FakeRadio() {
  closing_ = true;
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard<std::mutex> g(mu_);
    conns = conns_;
  }
  for (auto& c : conns) ::shutdown(c->fd, SHUT_RDWR);
  for (auto& c : conns) {
    if (c->reader.joinable()) c->reader.join();
    ::close(c->fd);
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
  ::close(wake_fd_);
  // Only our own file: the test may have put another radio at the same path.
  struct stat st;
  if (inode_ != 0 && ::stat(path_.c_str(), &st) == 0 && st.st_ino == inode_) ::unlink(path_.c_str());
}

void FakeRadio::SetOptions(const Options& o) {
  std::lock_guard<std::mutex> g(mu_);
  opts_ = o;
}

void FakeRadio::acceptLoop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (p[1].revents || closing_) return;
    if (!(p[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    {
      std::lock_guard<std::mutex> g(mu_);
      c->index = static_cast<int>(conns_.size()) + 1;
      conns_.push_back(c);
      cv_.notify_all();
    }
    c->reader = std::thread([this, c] { readLoop(c); });
  }
}

void FakeRadio::readLoop(std::shared_ptr<Conn> c) {
  std::string buf;
  char chunk[64 * 1024];
  for (;;) {
    // Whole frames out of what has arrived.
    for (;;) {
      rpc::UvarintDecoder d;
      size_t i = 0;
      bool have_len = false;
      while (i < buf.size()) {
        auto st = d.Feed(static_cast<uint8_t>(buf[i++]));
        if (st == rpc::UvarintDecoder::State::Done) {
          have_len = true;
          break;
        }
        if (st == rpc::UvarintDecoder::State::Invalid) goto done;
      }
      if (!have_len || d.Value() > kFakeMaxMessage) {
        if (have_len) goto done;
        break;
      }
      if (buf.size() - i < d.Value()) break;
      std::string text = buf.substr(i, d.Value());
      buf.erase(0, i + d.Value());
      handle(c, std::move(text));
    }
    ssize_t n = ::recv(c->fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
  }
done:
  c->open = false;
  ::shutdown(c->fd, SHUT_RDWR);
  std::lock_guard<std::mutex> g(mu_);
  cv_.notify_all();
}

void FakeRadio::handle(const std::shared_ptr<Conn>& c, std::string text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return;
  auto& o = v.as_object();
  const auto* id = o.if_contains("id");

  if (const auto* m = o.if_contains("method"); m && m->is_string()) {
    Received r;
    r.connection = c->index;
    r.raw = text;
    r.method = std::string(m->as_string());
    if (const auto* p = o.if_contains("params")) {
      r.params = *p;
      r.has_params = true;
    }
    r.at = std::chrono::steady_clock::now();
    Options opts;
    std::function<void(const Received&)> on_inject;
    {
      std::lock_guard<std::mutex> g(mu_);
      opts = opts_;
      if (r.method != "injectFrame" || opts.record_injects) received_.push_back(r);
      on_inject = on_inject_;
      cv_.notify_all();
    }
    if (!id) return;
    const std::string id_text = boost::json::serialize(*id);
    if (r.method == "getWirelessInfo") {
      if (opts.answer_wireless_info)
        (void)c->WriteFrame(fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{}}})", id_text, opts.wireless_info));
      return;
    }
    if (r.method == "injectFrame") {
      if (on_inject) on_inject(r);
      switch (opts.inject) {
        case Inject::Ok:
          if (opts.inject_delay.count() > 0) std::this_thread::sleep_for(opts.inject_delay);
          (void)c->WriteFrame(fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{{"status":"injected"}}}})", id_text));
          return;
        case Inject::Error:
          (void)c->WriteFrame(fmt::format(R"({{"jsonrpc":"2.0","id":{},"error":{{"code":-32000,"message":{}}}}})",
                                          id_text, common::json::Quote(opts.inject_error)));
          return;
        case Inject::Ignore:
          return;
        case Inject::Close:
          ::shutdown(c->fd, SHUT_RDWR);
          return;
      }
    }
    (void)c->WriteFrame(fmt::format(R"({{"jsonrpc":"2.0","id":{},"error":{{"code":-32601,"message":"method not found"}}}})", id_text));
    return;
  }
  // A response to one of our calls.
  std::lock_guard<std::mutex> g(mu_);
  responses_.push_back(text);
  if (!id) return;
  auto it = pending_.find(boost::json::serialize(*id));
  if (it != pending_.end()) {
    it->second = std::move(text);
    cv_.notify_all();
  }
}

std::shared_ptr<FakeRadio::Conn> FakeRadio::current() const {
  std::lock_guard<std::mutex> g(mu_);
  return conns_.empty() ? nullptr : conns_.back();
}

int FakeRadio::Connections() const {
  std::lock_guard<std::mutex> g(mu_);
  return static_cast<int>(conns_.size());
}

bool FakeRadio::Connected() const {
  auto c = current();
  return c && c->open;
}

bool FakeRadio::WaitConnections(int n, Millis limit) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return static_cast<int>(conns_.size()) >= n; });
}

bool FakeRadio::WaitDisconnected(Millis limit) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return !conns_.empty() && !conns_.back()->open; });
}

common::Result<std::string> FakeRadio::CallRaw(const std::string& method, std::optional<std::string> params_json,
                                               Millis limit, std::optional<std::string> id_json) {
  auto c = current();
  if (!c || !c->open) return common::Error::New("not connected");
  std::string key;
  {
    std::lock_guard<std::mutex> g(mu_);
    key = id_json ? boost::json::serialize(boost::json::parse(*id_json)) : std::to_string(next_id_++);
    pending_[key] = std::nullopt;
  }
  std::string msg = fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":{})", key, common::json::Quote(method));
  if (params_json) msg += ",\"params\":" + *params_json;
  msg += "}";
  if (auto e = c->WriteFrame(msg)) {
    std::lock_guard<std::mutex> g(mu_);
    pending_.erase(key);
    return e;
  }
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, limit, [&] { return pending_[key].has_value() || !c->open; });
  auto got = std::move(pending_[key]);
  pending_.erase(key);
  if (!got) return common::Error::New(c->open ? "no response in time" : "connection closed");
  return std::move(*got);
}

common::Result<boost::json::value> FakeRadio::Call(const std::string& method, std::optional<std::string> params_json,
                                                   Millis limit) {
  auto raw = CallRaw(method, std::move(params_json), limit);
  if (!raw) return raw.error();
  boost::json::value v = boost::json::parse(*raw);
  auto& o = v.as_object();
  if (const auto* e = o.if_contains("error"); e && !e->is_null())
    return common::Error::New(std::string(e->at("message").as_string()));
  return o["result"];
}

common::Error FakeRadio::Notify(const std::string& method, std::optional<std::string> params_json) {
  std::string msg = fmt::format(R"({{"jsonrpc":"2.0","method":{})", common::json::Quote(method));
  if (params_json) msg += ",\"params\":" + *params_json;
  msg += "}";
  return SendJSON(msg);
}

common::Error FakeRadio::SendJSON(const std::string& json) {
  auto c = current();
  if (!c) return common::Error::New("not connected");
  return c->WriteFrame(json);
}

common::Error FakeRadio::SendRaw(const std::string& bytes) {
  auto c = current();
  if (!c) return common::Error::New("not connected");
  return c->Write(bytes);
}

common::Result<boost::json::value> FakeRadio::MacRequest(std::optional<int> count) {
  return Call("macRequest", count ? fmt::format(R"({{"count":{}}})", *count) : std::string("{}"));
}
common::Result<boost::json::value> FakeRadio::SendFrame(const std::vector<uint8_t>& m, Millis limit) {
  return Call("sendFrame", quoteB64(m), limit);
}
common::Result<boost::json::value> FakeRadio::WirelessDump(const std::vector<uint8_t>& m) {
  return Call("wirelessDump", quoteB64(m));
}
common::Result<boost::json::value> FakeRadio::HostnameRequest() { return Call("hostnameRequest", std::nullopt); }
common::Result<boost::json::value> FakeRadio::Ping() { return Call("ping", std::nullopt); }

std::vector<Received> FakeRadio::Requests() const {
  std::lock_guard<std::mutex> g(mu_);
  return received_;
}

std::vector<Received> FakeRadio::Requests(const std::string& method) const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<Received> out;
  for (const auto& r : received_)
    if (r.method == method) out.push_back(r);
  return out;
}

bool FakeRadio::WaitRequests(const std::string& method, size_t n, Millis limit) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, limit, [&] {
    size_t k = 0;
    for (const auto& r : received_) k += r.method == method;
    return k >= n;
  });
}

std::vector<std::string> FakeRadio::Responses() const {
  std::lock_guard<std::mutex> g(mu_);
  return responses_;
}

void FakeRadio::OnInject(std::function<void(const Received&)> fn) {
  std::lock_guard<std::mutex> g(mu_);
  on_inject_ = std::move(fn);
}

void FakeRadio::CloseConnection() {
  if (auto c = current()) ::shutdown(c->fd, SHUT_RDWR);
}

void FakeRadio::StopListening() {
  closing_ = true;
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  listen_fd_ = -1;
}

std::vector<uint8_t> HwsimFrameMessage(const std::vector<uint8_t>& frame, uint32_t freq_mhz,
                                       std::optional<int32_t> signal_dbm) {
  using namespace zephrin::types;
  std::vector<uint8_t> m(NL_ATTR_OFFSET, 0);
  m[4] = 0x1e;  // the generic-netlink family id the kernel gave mac80211_hwsim
  m[16] = HWSIM_CMD_FRAME;
  m[17] = 1;
  const auto attr = [&m](uint16_t type, const uint8_t* p, size_t n) {
    const uint16_t len = static_cast<uint16_t>(4 + n);
    m.push_back(static_cast<uint8_t>(len));
    m.push_back(static_cast<uint8_t>(len >> 8));
    m.push_back(static_cast<uint8_t>(type));
    m.push_back(static_cast<uint8_t>(type >> 8));
    m.insert(m.end(), p, p + n);
    while (m.size() % 4) m.push_back(0);
  };
  const auto u32 = [&attr](uint16_t type, uint32_t v) {
    uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                    static_cast<uint8_t>(v >> 24)};
    attr(type, b, 4);
  };
  const uint8_t transmitter[6] = {0x42, 0x00, 0x00, 0x00, 0x01, 0x00};
  attr(HWSIM_ATTR_ADDR_TRANSMITTER, transmitter, sizeof transmitter);
  attr(HWSIM_ATTR_FRAME, frame.data(), frame.size());
  u32(HWSIM_ATTR_FLAGS, 0);
  u32(HWSIM_ATTR_FREQ, freq_mhz);
  if (signal_dbm) u32(HWSIM_ATTR_SIGNAL, static_cast<uint32_t>(*signal_dbm));
  const uint32_t total = static_cast<uint32_t>(m.size());
  for (int i = 0; i < 4; ++i) m[i] = static_cast<uint8_t>(total >> (8 * i));
  return m;
}

}  // namespace zephrin::testing
