/*
 * Runs a real server on loopback with the request-log middleware wired in, sends two raw requests,
 * shuts the server down, and then checks the two JSON lines the request logger wrote.
 */
#include "kavrin/logging/request_log.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "common/http/router.hpp"
#include "common/http/server.hpp"

namespace kavrin {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// One request over a real connection; gives the raw answer.
std::string roundTrip(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Each request carries "Connection: close", so the server closes the socket and the recv loop
  // below ends at end of stream.
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

TEST(RequestLogSink, LogsFinishedRequestsOfARealServer) {
  auto sink = std::make_shared<common::log::StringSink>();
  common::http::Router router;
  // The request logger writes JSON without time into the sink, so the lines can be matched
  // exactly.
  router.Use(common::http::RequestLog(RequestLogSink(ChiLogger(sink, common::log::LevelInfo, true, true, false))));
  router.Get("/ok", [](common::http::ResponseWriter& w, common::http::Request&) { (void)w.Write("fine"); });
  router.Get("/down", [](common::http::ResponseWriter& w, common::http::Request&) {
    common::http::PlainText(w, 503, "service down");
  });
  common::http::Server srv(router.AsHandler());
  // Port 0 lets the system pick a free port, which Port() reports afterwards.
  ASSERT_FALSE(srv.Listen("127.0.0.1:0"));
  std::thread serving([&] { (void)srv.Serve(); });

  std::string ok = roundTrip(srv.Port(),
                             "GET /ok?x=1 HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer topsecret\r\n"
                             "Cookie: s=topsecret\r\nX-Request-Id: req-7\r\nConnection: close\r\n\r\n");
  std::string down = roundTrip(srv.Port(), "GET /down HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(ok, HasSubstr("200 OK"));
  EXPECT_THAT(down, HasSubstr("503"));
  // The sink is read only after shutdown and join, so both records are already written.
  ASSERT_FALSE(srv.Shutdown(std::chrono::seconds(4)));
  serving.join();

  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u) << sink->Contents();
  EXPECT_THAT(lines[0], HasSubstr("\"level\":\"INFO\",\"msg\":\"Response: 200 OK\",\"service\":\"orrery\""));
  EXPECT_THAT(lines[0], HasSubstr("\"method\":\"GET\",\"path\":\"/ok?x=1\",\"proto\":\"HTTP/1.1\",\"remoteIP\":\"127.0.0.1:"));
  EXPECT_THAT(lines[0], HasSubstr("\"Authorization\":\"***\""));
  EXPECT_THAT(lines[0], HasSubstr("\"Cookie\":\"***\""));
  // bytes is 4, the length of "fine". The 200 line has no body because bodies are logged only from
  // 400.
  EXPECT_THAT(lines[0], HasSubstr("\"status\":200,\"bytes\":4,"));
  EXPECT_THAT(lines[0], Not(HasSubstr("topsecret")));
  EXPECT_THAT(lines[0], Not(HasSubstr("\"body\"")));
  EXPECT_THAT(lines[1], HasSubstr("\"level\":\"ERROR\",\"msg\":\"Response: 503 Server Error\""));
  // The body carries a trailing newline, because PlainText wrote one after "service down".
  EXPECT_THAT(lines[1], HasSubstr("\"body\":\"service down\\n\""));
}

}  // namespace
}  // namespace kavrin
