/*
 * Implements the benchmark's two consumers. FeedClient opens a plain WebSocket to a loopback port
 * and reads one message inside Connect. It then hands the stream to a reader thread that counts
 * and discards messages until a read fails, and keeps the reason under mu_. Controller listens on
 * IPv4 and IPv6 loopback and runs one acceptor thread that polls both listeners and an eventfd.
 * Each accepted socket gets a serve thread that counts messages by size. Teardown order matters:
 * stop the acceptor, shut the sockets so blocked reads fail, then join and close.
 */
#include "bench/zephrin/consumers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstring>
#include <stdexcept>

namespace bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

// The stream is built from ioc, so ioc must be declared first; members are initialised in
// declaration order.
struct FeedClient::Impl {
  asio::io_context ioc;
  websocket::stream<asio::ip::tcp::socket> ws{ioc};
};

std::unique_ptr<FeedClient> FeedClient::Connect(int port, std::string* err, int rcvbuf) {
  std::unique_ptr<FeedClient> c(new FeedClient());
  c->impl_ = std::make_unique<Impl>();
  beast::error_code ec;
  // The port is narrowed to unsigned short, so values above 65535 wrap.
  const asio::ip::tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  auto& ws = c->impl_->ws;
  ws.next_layer().open(at.protocol(), ec);
  // A receive buffer that takes bursts while this reader is not scheduled,
  // so that the simulator does not take a busy machine for a client that
  // stopped reading.
  if (!ec && rcvbuf > 0 &&
      ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0)
    ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  // Each step runs only while ec is clear, so the first failure skips the rest and is reported
  // once below.
  if (!ec) ws.next_layer().connect(at, ec);
  if (!ec) ws.handshake("127.0.0.1:" + std::to_string(port), "/api/v0/wireless/rpcap", ec);
  beast::flat_buffer first;
  if (!ec) ws.read(first, ec);
  if (ec) {
    *err = ec.message();
    return nullptr;
  }
  // Applied after the first read: 64 << 20 is 67,108,864 bytes per message.
  ws.read_message_max(64 << 20);
  // The raw pointer stays valid because the destructor joins this thread before impl_ and the
  // counters are destroyed.
  c->reader_ = std::thread([p = c.get()] { p->readLoop(); });
  return c;
}

void FeedClient::readLoop() {
  auto& ws = impl_->ws;
  beast::flat_buffer buf;
  for (;;) {
    beast::error_code ec;
    ws.read(buf, ec);
    if (ec) {
      std::lock_guard<std::mutex> g(mu_);
      // A normal close gives its code and text, e.g. "1000 bye"; any other failure gives the
      // error's message.
      end_reason_ = ec == websocket::error::closed ? std::to_string(ws.reason().code) + " " + std::string(ws.reason().reason.data(), ws.reason().reason.size())
                                                    : ec.message();
      ended_ = true;
      return;
    }
    // Dropping everything read keeps the buffer from growing across messages.
    buf.consume(buf.size());
    records_.fetch_add(1, std::memory_order_relaxed);
  }
}

std::string FeedClient::EndReason() const {
  std::lock_guard<std::mutex> g(mu_);
  return end_reason_;
}

FeedClient::~FeedClient() {
  // Wakes the reader; the socket is closed once it has gone.
  ::shutdown(impl_->ws.next_layer().native_handle(), SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
}

namespace {

int listenOn(int family, int port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

Controller::Controller(const std::string& cert, const std::string& key, int port) : cert_(cert), key_(key) {
  for (int family : {AF_INET, AF_INET6}) {
    const int fd = listenOn(family, port);
    if (fd < 0) {
      // A throwing constructor runs no destructor, so listeners opened so far are closed here.
      for (int l : listeners_) ::close(l);
      throw std::runtime_error("the controller cannot listen on port " + std::to_string(port) + ": " +
                               std::strerror(errno));
    }
    listeners_.push_back(fd);
  }
  // The destructor writes to this counter to wake the acceptor's poll.
  stop_ = ::eventfd(0, EFD_CLOEXEC);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

Controller::~Controller() {
  const uint64_t one = 1;
  (void)!::write(stop_, &one, sizeof one);
  // The acceptor is joined first, so no thread can be added to servers_ after the swap below.
  acceptor_.join();
  std::vector<std::thread> servers;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    servers.swap(servers_);
  }
  for (auto& t : servers) t.join();
  // No lock is taken here because every thread that could touch conns_ has been joined.
  for (int fd : conns_) ::close(fd);
  for (int l : listeners_) ::close(l);
  ::close(stop_);
}

Controller::Counts Controller::counts() const {
  return {connections_.load(), starts_.load(), packets_.load(), ends_.load()};
}

void Controller::acceptLoop() {
  for (;;) {
    std::vector<pollfd> p;
    for (int l : listeners_) p.push_back({l, POLLIN, 0});
    p.push_back({stop_, POLLIN, 0});
    // A failed poll, such as one interrupted by a signal, is simply retried.
    if (::poll(p.data(), p.size(), -1) < 0) continue;
    if (p.back().revents) return;
    // p[i] matches listeners_[i]; the last entry is the stop eventfd and is skipped.
    for (size_t i = 0; i + 1 < p.size(); ++i) {
      if (!p[i].revents) continue;
      const int fd = ::accept4(listeners_[i], nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> g(mu_);
      conns_.push_back(fd);
      servers_.emplace_back([this, fd] { serve(fd); });
    }
  }
}

// One connection of the multiplexer: TLS, the WebSocket handshake, then
// every message counted by its kind (key alone: end; key and a pcap file
// header: start; anything else: a packet) and dropped.
void Controller::serve(int fd) {
  asio::io_context ioc;
  asio::ssl::context tls(asio::ssl::context::tls_server);
  beast::error_code ec;
  tls.use_certificate_chain_file(cert_, ec);
  if (!ec) tls.use_private_key_file(key_, asio::ssl::context::pem, ec);
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  asio::ip::tcp::socket sock(ioc);
  // The descriptor stays listed in conns_ for the shutdown at the end, so the
  // socket object must not close it while another thread may still use it.
  const int own = ::dup(fd);
  // The family read back from the descriptor picks the matching protocol for assign.
  sock.assign(sa.ss_family == AF_INET ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), own);
  websocket::stream<asio::ssl::stream<asio::ip::tcp::socket>> ws(std::move(sock), tls);
  if (!ec) ws.next_layer().handshake(asio::ssl::stream_base::server, ec);
  if (!ec) ws.accept(ec);
  // A failed TLS or WebSocket handshake ends the thread without counting a connection.
  if (ec) return;
  ws.read_message_max(64 << 20);
  connections_.fetch_add(1);
  beast::flat_buffer buf;
  for (;;) {
    ws.read(buf, ec);
    if (ec) return;
    const size_t n = buf.size();
    const auto* b = static_cast<const uint8_t*>(buf.data().data());
    uint32_t magic = 0;
    // The magic is the four bytes after the 16-byte key, copied in host order, so both byte orders
    // are accepted.
    if (n >= 20) std::memcpy(&magic, b + 16, 4);
    // For example, 16 bytes counts as an end, and 40 bytes with either magic counts as a start. A
    // 40-byte message with other bytes counts as a packet.
    if (n == 16)
      ends_.fetch_add(1, std::memory_order_relaxed);
    else if (n == 16 + 24 && (magic == 0xa1b2c3d4 || magic == 0xd4c3b2a1))
      starts_.fetch_add(1, std::memory_order_relaxed);
    else
      packets_.fetch_add(1, std::memory_order_relaxed);
    buf.consume(n);
  }
}

}  // namespace bench
