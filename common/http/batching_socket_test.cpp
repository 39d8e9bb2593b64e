// The gathered writes of a WebSocket run on an io_context, against a plain
// Beast client on the other end of a loopback TCP connection.
#include "common/http/batching_socket.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace common::http {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A server side on `ioc` (over BatchingSocket) and a client side (plain,
// synchronous), connected and past the handshake.
struct Pair {
  asio::io_context ioc;
  asio::io_context clientIoc;
  std::unique_ptr<websocket::stream<BatchingSocket>> server;
  std::unique_ptr<websocket::stream<tcp::socket>> client;

  // Small buffers, when given, so that a client that reads nothing holds
  // writes back soon.
  explicit Pair(int clientReceiveBuffer = 0) {
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket c(clientIoc);
    if (clientReceiveBuffer > 0) {
      c.open(tcp::v4());
      c.set_option(asio::socket_base::receive_buffer_size(clientReceiveBuffer));
    }
    c.connect(acceptor.local_endpoint());
    tcp::socket s(ioc);
    acceptor.accept(s);
    if (clientReceiveBuffer > 0) s.set_option(asio::socket_base::send_buffer_size(clientReceiveBuffer));
    server = std::make_unique<websocket::stream<BatchingSocket>>(std::move(s));
    client = std::make_unique<websocket::stream<tcp::socket>>(std::move(c));
    auto handshake = std::async(std::launch::async, [this] { client->handshake("localhost", "/"); });
    server->accept();
    handshake.get();
  }
};

// Writes `texts` one after the other on the loop, each once the one before
// has completed; `completed` counts them.
void writeAll(websocket::stream<BatchingSocket>& ws, const std::vector<std::string>& texts, size_t i,
              std::atomic<size_t>& completed) {
  if (i == texts.size()) return;
  ws.async_write(asio::buffer(texts[i]), [&ws, &texts, i, &completed](const boost::system::error_code& ec, size_t) {
    if (ec) return;
    ++completed;
    writeAll(ws, texts, i + 1, completed);
  });
}

TEST(BatchingSocket, MessagesWrittenTogetherArriveWholeAndInOrderAndTheCloseComesLast) {
  Pair p;
  std::vector<std::string> texts;
  for (int i = 0; i < 2000; ++i) texts.push_back("message " + std::to_string(i) + std::string(i % 700, 'x'));
  std::atomic<size_t> completed{0};
  writeAll(*p.server, texts, 0, completed);
  std::thread loop([&] { p.ioc.run(); });
  boost::beast::flat_buffer buf;
  for (size_t i = 0; i < texts.size(); ++i) {
    buf.clear();
    p.client->read(buf);
    ASSERT_EQ(boost::beast::buffers_to_string(buf.data()), texts[i]) << i;
  }
  // The last write's handler may still be queued when its bytes have
  // been read; the loop ends once every handler has run.
  loop.join();
  EXPECT_EQ(completed.load(), texts.size());

  // The close follows what was gathered before it, and the end of the
  // connection follows the close.
  p.ioc.restart();
  const std::string last = "the last";
  bool closed = false;
  p.server->async_write(asio::buffer(last), [&](const boost::system::error_code&, size_t) {});
  p.server->async_close(websocket::close_code::normal, [&](const boost::system::error_code& ec) { closed = !ec; });
  std::thread closer([&] { p.ioc.run(); });
  buf.clear();
  p.client->read(buf);
  EXPECT_EQ(boost::beast::buffers_to_string(buf.data()), last);
  boost::system::error_code ec;
  buf.clear();
  p.client->read(buf, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  closer.join();
  EXPECT_TRUE(closed);
}

// The owner of a WebSocket may still shut it down or poll it by its
// descriptor's number after its close: the number must not have gone to
// another file by then.
TEST(BatchingSocket, AClosedWebSocketKeepsItsDescriptorAndTellsItsOwnerOfTheTeardown) {
  for (const bool peerCloses : {false, true}) {
    SCOPED_TRACE(peerCloses ? "the peer's close" : "our close");
    Pair p;
    int teardowns = 0;
    p.server->next_layer().OnTeardown([&] { ++teardowns; });
    const int fd = p.server->next_layer().lowest_layer().native_handle();
    boost::system::error_code serverEnd = asio::error::would_block;
    boost::beast::flat_buffer sbuf;
    std::future<void> client;
    if (peerCloses) {
      p.server->async_read(sbuf, [&](const boost::system::error_code& ec, size_t) { serverEnd = ec; });
      client = std::async(std::launch::async, [&] { p.client->close(websocket::close_code::normal); });
    } else {
      p.server->async_close(websocket::close_code::normal, [&](const boost::system::error_code& ec) { serverEnd = ec; });
      client = std::async(std::launch::async, [&] {
        boost::beast::flat_buffer buf;
        boost::system::error_code ec;
        p.client->read(buf, ec);  // the close, answered
      });
    }
    p.ioc.run();
    client.get();
    EXPECT_EQ(serverEnd, peerCloses ? boost::system::error_code(websocket::error::closed) : boost::system::error_code());
    EXPECT_EQ(teardowns, 1);
    EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "the descriptor was closed with the WebSocket";
  }
}

// The live feed's loop also runs a fan-out that queues itself again after
// every round. A writer whose next write starts from the last one's handler
// must not get one message per round of it: the writes that complete at
// once complete in one turn, with those they start.
TEST(BatchingSocket, WritesThatCompleteAtOnceRunTheirHandlersInOneTurnOfTheLoop) {
  Pair p;
  std::vector<std::string> texts(200, std::string(100, 'c'));  // far below the outbox's limit
  std::atomic<size_t> completed{0};
  writeAll(*p.server, texts, 0, completed);
  std::vector<size_t> seenByTurn;
  std::function<void()> other = [&] {
    seenByTurn.push_back(completed.load());
    if (seenByTurn.size() < 5) asio::post(p.ioc, other);
  };
  asio::post(p.ioc, other);
  std::thread loop([&] { p.ioc.run(); });
  boost::beast::flat_buffer buf;
  for (size_t i = 0; i < texts.size(); ++i) {
    buf.clear();
    p.client->read(buf);
  }
  loop.join();
  ASSERT_EQ(seenByTurn.size(), 5u);
  EXPECT_EQ(seenByTurn[0], texts.size()) << "one write per turn of the other handler: " << seenByTurn[1];
  EXPECT_EQ(completed.load(), texts.size());
}

TEST(BatchingSocket, WritesCompleteAheadOfTheSocketOnlyUpToTheLimit) {
  // A client that reads nothing, with a small receive buffer.
  Pair p(4096);
  std::vector<std::string> texts(2000, std::string(1000, 'a'));
  std::atomic<size_t> completed{0};
  writeAll(*p.server, texts, 0, completed);
  std::thread loop([&] { p.ioc.run(); });
  // The writes run ahead of the socket, then stop: what they hold back is
  // the outbox's limit and the socket buffers, far less than all of it.
  size_t seen = 0;
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(200ms);
    const size_t now = completed.load();
    if (now == seen && now > 0) break;
    seen = now;
  }
  EXPECT_GE(seen, BatchingSocket::kOutboxLimit / 1000);
  EXPECT_LT(seen, texts.size());
  // Once the client reads, everything arrives, in order.
  boost::beast::flat_buffer buf;
  for (size_t i = 0; i < texts.size(); ++i) {
    buf.clear();
    p.client->read(buf);
    ASSERT_EQ(buf.size(), texts[i].size()) << i;
  }
  loop.join();
  EXPECT_EQ(completed.load(), texts.size());
}

TEST(BatchingSocket, AFailedSocketFailsTheWaitingWriteAndEveryLaterOne) {
  Pair p(4096);
  std::vector<std::string> texts(2000, std::string(1000, 'b'));
  std::atomic<size_t> completed{0};
  writeAll(*p.server, texts, 0, completed);
  std::thread loop([&] { p.ioc.run(); });
  for (size_t last = SIZE_MAX; completed.load() != last;) {
    last = completed.load();
    std::this_thread::sleep_for(200ms);
  }
  // The client goes with bytes unread: the socket is reset, the write
  // waiting for room fails, and the chain of writes ends.
  boost::beast::get_lowest_layer(*p.client).set_option(asio::socket_base::linger(true, 0));
  boost::beast::get_lowest_layer(*p.client).close();
  loop.join();
  EXPECT_LT(completed.load(), texts.size());
  std::promise<boost::system::error_code> later;
  p.ioc.restart();
  p.server->async_write(asio::buffer(texts[0]),
                        [&](const boost::system::error_code& ec, size_t) { later.set_value(ec); });
  p.ioc.run();
  EXPECT_TRUE(later.get_future().get());
}

}  // namespace
}  // namespace common::http
