// Fuzz target: what a radio side writes on its session: the JSON-RPC
// framing (LEB128 length prefixes and JSON texts, arriving split at the byte
// boundaries the input chooses), the classification of each message
// (request, notification, response to one of our calls, neither), its id and
// params, and the end of the stream at any point. The connection is the
// real one over a socketpair, with its reader and worker; two of our calls
// are waiting when the input starts (ids 0 and 1), so that responses find
// calls to complete. The radio side's methods are answered by a stand-in:
// what they do with their params has targets of its own (hwsim messages,
// wireless dumps).
//
// Input: a byte giving the piece size (0: everything at once, else 1 to
// 255 bytes, each piece read by the connection before the next is sent; at
// most 64 pieces, larger ones when the stream is long), then the bytes of
// the stream.
#include <linux/sockios.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "common/testing/fuzz_log_testing.hpp"
#include "common/testing/fuzz_testing.hpp"
#include "zephrin/rpc/jsonrpc_conn.hpp"

namespace {

using zephrin::rpc::Conn;
using zephrin::rpc::Reply;
using zephrin::rpc::Request;

Reply standIn(const Request& req) {
  if (req.method == "ping") return Reply::Result("\"pong\"");
  if (req.params != nullptr && req.params->is_string()) return Reply::Result("{\"status\":\"received\"}");
  return Reply::Error("unknown method");
}

// Reads what the connection answered, without waiting.
void drain(int fd) {
  char buf[65536];
  while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

constexpr size_t kMaxPieces = 64;

// Waits until the connection has read everything sent so far, or ended.
void waitTaken(int fd, Conn& conn) {
  for (int round = 0;; ++round) {
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued == 0 || conn.Ended()) return;
    drain(fd);
    if (round < 100) {
      sched_yield();
    } else {
      pollfd p{fd, POLLIN, 0};
      (void)::poll(&p, 1, 1);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (common::testing::DropDefaultLogs(), true);
  (void)quiet;
  common::testing::FuzzInput in(data, size);
  std::string_view stream;
  size_t piece = in.Byte();
  stream = in.Rest();
  // At most kMaxPieces pieces: each waits for the connection to read it.
  if (piece != 0) piece = std::max(piece, (stream.size() + kMaxPieces - 1) / kMaxPieces);

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  auto conn = Conn::Open(fds[0], standIn);
  auto bg = common::Context::Background();
  for (int i = 0; i < 2; ++i) {
    common::Error err;
    (void)conn->Start(
        *bg, "getWirelessInfo", 0, [](std::string&) {}, common::Clock::now() + std::chrono::hours(1), true,
        [](common::Result<boost::json::value>) {}, &err);
  }
  const int fd = fds[1];
  while (!stream.empty() && !conn->Ended()) {
    std::string_view p = piece == 0 ? stream : stream.substr(0, piece);
    stream.remove_prefix(p.size());
    while (!p.empty()) {
      ssize_t n = ::send(fd, p.data(), p.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        p.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;  // the connection has ended
      pollfd pf{fd, POLLIN | POLLOUT, 0};
      (void)::poll(&pf, 1, 10);
      drain(fd);
    }
    if (piece != 0) waitTaken(fd, *conn);
  }
  ::shutdown(fd, SHUT_WR);
  // The connection shuts its socket down once both its threads are done.
  char buf[65536];
  for (;;) {
    pollfd pf{fd, POLLIN, 0};
    (void)::poll(&pf, 1, -1);
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
  }
  conn->Wait(*bg);
  (void)conn->EndReason();
  conn->Close();
  conn.reset();
  ::close(fd);
  return 0;
}
