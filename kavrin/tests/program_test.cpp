// The kavrin program as its users meet it: command line, start-up failures,
// the REST answers that need no engine work, the event socket, and the stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "common/testing/http_client_testing.hpp"
#include "kavrin/testing/engine_proxy_testing.hpp"
#include "kavrin/testing/kavrin_process_testing.hpp"
#include "kavrin/testing/node_testing.hpp"

using namespace std::chrono_literals;
using kavrin::testing::Http;
using kavrin::testing::RunKavrin;
using kavrin::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

const std::string kNode = "ffb72cb1-7600-43dc-90c3-fe6f93c81660";  // never created


TEST(KavrinProgram, UsageTextAndExitStatuses) {
  auto help = RunKavrin({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.err, StartsWith(">>> orrery2 kavrin\n    Version:\t0.3.5\n    Build time:\t"));
  EXPECT_THAT(help.err, HasSubstr("\n\nknown flags:\n"));
  EXPECT_THAT(help.err, HasSubstr("day0 script privileges 'keep', 'netadmin', 'privileged'"));
  EXPECT_THAT(help.err, HasSubstr("/tmp/basedir"));
  EXPECT_EQ(RunKavrin({"-help"}).status, 0);

  auto unknown = RunKavrin({"-nosuchflag"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_THAT(unknown.err, HasSubstr("nosuchflag"));
  EXPECT_THAT(unknown.err, HasSubstr(">>> orrery2 kavrin"));

  auto privs = RunKavrin({"-day0privs", "root"});
  EXPECT_EQ(privs.status, 2);
  EXPECT_THAT(privs.err, HasSubstr("invalid value, must be one of 'keep', 'netadmin', 'privileged'"));

  EXPECT_EQ(RunKavrin({"-port", "80x"}).status, 2);
}

struct StartupFailure {
  const char* name;
  std::vector<std::string> args;  // "@" stands for a private directory
  const char* line;
};

TEST(KavrinProgram, StartupFailuresLogOneErrorAndExitOne) {
  const std::vector<StartupFailure> cases = {
      {"relative base", {"-base", "relative/dir"}, "must be absolute path"},
      {"missing base", {"-base", "@/missing"}, "can't chdir"},
      {"bad mount pattern", {"-base", "@", "-socket", "@/ev.sock", "-mountregex", "(unbalanced"},
       "can't compile mount regexp"},
      {"socket directory missing", {"-base", "@", "-socket", "@/no/such/dir/ev.sock"}, "creating Kavrin"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::vector<std::string> args;
    for (auto a : c.args) {
      if (!a.empty() && a[0] == '@') a = dir.path() + a.substr(1);
      args.push_back(a);
    }
    args.insert(args.end(), {"-port", std::to_string(kavrin::testing::FreePort())});
    auto r = RunKavrin(args);
    EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.line)) << c.name;
  }
}

TEST(KavrinProgram, RestAnswersWithoutEngineWork) {
  kavrin::testing::KavrinProcess k;

  auto list = k.Get("/api/v0/containers");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.headers["content-type"], "application/json");
  EXPECT_EQ(list.body, "[]\n");

  auto missing = k.Get("/api/v0/containers/" + kNode);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "{\"code\":10,\"message\":\"container not found\"}\n");
  // Other spellings of the same id name the same (missing) node.
  EXPECT_EQ(k.Get("/api/v0/containers/FFB72CB1760043DC90C3FE6F93C81660").status, 404);

  auto bad = k.Get("/api/v0/containers/not-a-uuid");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(bad.headers["x-content-type-options"], "nosniff");
  EXPECT_EQ(bad.body,
            "Invalid format for parameter id: error unmarshaling 'not-a-uuid' text as *api.UUID: "
            "invalid UUID length: 10\n");

  auto ready = k.Get("/api/v0/ready");
  EXPECT_EQ(ready.status, 200);
  EXPECT_TRUE(ready.body == "true\n" || ready.body == "false\n") << ready.body;

  kavrin::testing::TestNode withDockerId;
  withDockerId.id = kNode;
  withDockerId.dockerExtra = R"(,"id":"abc")";
  auto readOnly = k.Do("POST", "/api/v0/containers", withDockerId.Body());
  EXPECT_EQ(readOnly.status, 400);
  EXPECT_EQ(readOnly.body, "{\"code\":50,\"message\":\"can't provide read only attribute\"}\n");
  EXPECT_EQ(k.Get("/api/v0/containers/" + kNode).status, 404) << "a refused create registers nothing";

  auto stats = k.Get("/api/v0/containers/stats");
  EXPECT_EQ(stats.status, 200);
  EXPECT_EQ(stats.body, "[]\n");

  EXPECT_EQ(k.Get("/nowhere").status, 404);
  auto redirect = k.Get("/api/v0/ui");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.headers["location"], "/api/v0/ui/");
  EXPECT_EQ(k.Get("/debug/vars").status, 404) << "profiling routes exist only with -debug";
}

// A body of exactly the limit is read and decoded (the costliest kind: many
// small items under a key no record has), also sixteen at once; one byte more
// is refused before it is read.
TEST(KavrinProgram, BodiesAtAndPastTheOneMebibyteLimit) {
  kavrin::testing::KavrinProcess k;
  constexpr size_t kLimit = 1 << 20;
  kavrin::testing::TestNode n;
  n.id = "abc";  // passes the validator (a text), refused by the decoder
  std::string head = n.Body();
  head.pop_back();  // the closing brace
  head += R"(,"x":[0)";
  std::string body = head;
  while (body.size() + 2 + 2 <= kLimit) body += ",0";
  body += "]}";
  body.insert(head.size() - 1, kLimit - body.size(), ' ');
  ASSERT_EQ(body.size(), kLimit);

  const std::string refused = "can't decode JSON body: invalid UUID length: 3\n";
  auto one = k.Do("POST", "/api/v0/containers", body);
  EXPECT_EQ(one.status, 400);
  EXPECT_EQ(one.body, refused);

  std::vector<kavrin::testing::HttpAnswer> answers(16);
  std::vector<std::thread> clients;
  for (auto& a : answers) clients.emplace_back([&] { a = k.Do("POST", "/api/v0/containers", body); });
  for (auto& t : clients) t.join();
  for (const auto& a : answers) {
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, refused);
  }

  auto past = k.Do("POST", "/api/v0/containers", body + " ");
  EXPECT_EQ(past.status, 413);
  EXPECT_EQ(past.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(past.body, "413 Request Entity Too Large");
  EXPECT_EQ(k.Get("/api/v0/containers").body, "[]\n");
}

TEST(KavrinProgram, ImageRemovalTheEngineRedirectsIsItsRefusal) {
  kavrin::testing::KavrinProcess k;
  // The engine answers 301 for the path it would clean ("/images/../x").
  auto r = k.Do("DELETE", "/api/v0/images/..%2Fx");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"code\":90,\"message\":\"unexpected status 301\"}\n");
}

TEST(KavrinProgram, DebugOptionAddsProfilingRoutes) {
  kavrin::testing::KavrinProcess k({"-debug"});
  EXPECT_EQ(k.Get("/debug/vars").status, 200);
}

TEST(KavrinProgram, SecondCreateOfOneIdIsRefused) {
  kavrin::testing::KavrinProcess k;
  kavrin::testing::TestNode n;
  kavrin::testing::Cleanup cleanup;
  cleanup.Add(n);
  const std::string& node = n.id;
  auto first = k.Do("POST", "/api/v0/containers", n.Body());
  auto second = k.Do("POST", "/api/v0/containers", n.Body());
  EXPECT_EQ(second.status, 400);
  EXPECT_EQ(second.body, "{\"code\":10,\"message\":\"container already exists\"}\n");
  // The registered node is unchanged by the refused create.
  auto got = k.Get("/api/v0/containers/" + node);
  EXPECT_EQ(got.status, 200) << first.body;
  EXPECT_THAT(got.body, HasSubstr("\"id\":\"" + node + "\""));
  EXPECT_THAT(got.body, ::testing::Not(HasSubstr("\"running\"")));
}

TEST(KavrinProgram, StopBySigtermWhileAClientHoldsAConnection) {
  kavrin::testing::KavrinProcess k;
  // An idle keep-alive connection must not hold the stop up.
  int idle = common::testing::ConnectLoopback(k.port());
  ASSERT_GE(idle, 0);
  std::string req = "GET /api/v0/containers HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(idle, req.data(), req.size(), MSG_NOSIGNAL);
  char buf[512];
  ASSERT_GT(::recv(idle, buf, sizeof buf, 0), 0);

  EXPECT_EQ(k.Stop(SIGTERM), 0);
  ::close(idle);
  auto log = k.Stderr();
  const char* order[] = {"main done", "main stop", "main waiting for tasks to stop",
                         "shim waiting for things to shut down", "WaitGroup completed normally", "shim done",
                         "main shutdown webserver", "webserver stopped", "main shutdown done"};
  size_t pos = 0;
  for (const char* line : order) {
    auto at = log.find(line, pos);
    ASSERT_NE(at, std::string::npos) << line << " missing or out of order in:\n" << log;
    pos = at;
  }
}

// A request whose handler is still blocked (here an image removal whose
// engine answer is held) does not hold up the stop: the web server gives it
// its 4 s, then the process leaves with status 0 without waiting for it.
TEST(KavrinProgram, StopBySigtermWhileAHandlerIsBlocked) {
  TempDir proxyDir("kvpx");
  kavrin::testing::HoldingProxy proxy(proxyDir.path() + "/engine.sock", "/var/run/docker.sock", "DELETE /v");
  proxy.Hold(true);
  kavrin::testing::KavrinProcess k({}, nullptr, {}, {"DOCKER_HOST=" + proxy.Host()});
  std::thread client([&] { (void)k.Do("DELETE", "/api/v0/images/orrery-test-no-such-image:1"); });
  ASSERT_TRUE(kavrin::testing::Eventually([&] { return proxy.Held() == 1; }, 30s)) << k.Stderr();

  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(k.Stop(SIGTERM, 30s), 0) << k.Stderr();
  // The service's 5 s and the web server's 4 s at the most, and some room.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 12s);
  proxy.Hold(false);
  client.join();
  auto log = k.Stderr();
  EXPECT_THAT(log, HasSubstr("webserver shutdown"));
  EXPECT_THAT(log, HasSubstr("context deadline exceeded"));
  EXPECT_THAT(log, HasSubstr("main shutdown done"));
}

TEST(KavrinProgram, PortInUseStopsInOrderAndFails) {
  int port = kavrin::testing::FreePort();
  int holder = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  a.sin6_addr = in6addr_loopback;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  TempDir dir;
  auto r = RunKavrin({"-base", dir.path(), "-socket", dir.path() + "/ev.sock", "-port", std::to_string(port),
                      "-level", "info"});
  ::close(holder);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("webserver runtime"));
  EXPECT_THAT(r.err, HasSubstr("main webserverch"));
  EXPECT_THAT(r.err, HasSubstr("main shutdown done"));
}

TEST(KavrinEvents, StartIsReportedToEveryConsumerInOrder) {
  kavrin::testing::KavrinProcess k;
  kavrin::testing::TestNode n;
  kavrin::testing::Cleanup cleanup;
  cleanup.Add(n);
  const std::string& node = n.id;
  int c1 = kavrin::testing::ConnectUnix(k.socketPath());
  int c2 = kavrin::testing::ConnectUnix(k.socketPath());
  ASSERT_GE(c1, 0);
  ASSERT_GE(c2, 0);
  ASSERT_TRUE(kavrin::testing::ConsumersRegistered(k, 2));
  auto created = k.Do("POST", "/api/v0/containers", n.Body());
  ASSERT_EQ(created.status, 200) << created.body;
  auto start = k.Do("PUT", "/api/v0/containers/" + node + "/start");
  ASSERT_EQ(start.status, 200) << start.body;
  // A second start fails; its event carries the failure text.
  auto again = k.Do("PUT", "/api/v0/containers/" + node + "/start");
  ASSERT_EQ(again.status, 400) << again.body;
  for (int fd : {c1, c2}) {
    std::vector<std::string> lines;
    while (lines.size() < 3) {
      auto line = kavrin::testing::ReadLine(fd, 10s);
      ASSERT_TRUE(line.has_value()) << "after " << lines.size() << " events";
      if (line->find("\"action\":\"ping\"") == std::string::npos) lines.push_back(*line);
    }
    EXPECT_EQ(lines[0], "{\"error\":null,\"id\":\"" + node + "\",\"action\":\"create\"}\n");
    EXPECT_EQ(lines[1], "{\"error\":null,\"id\":\"" + node + "\",\"action\":\"start\"}\n");
    EXPECT_THAT(lines[2], StartsWith("{\"error\":\""));
    EXPECT_THAT(lines[2], HasSubstr("\"id\":\"" + node + "\",\"action\":\"start\"}\n"));
    ::close(fd);
  }
  k.Do("PUT", "/api/v0/containers/" + node + "/stop");
}

TEST(KavrinEvents, PingEveryTwoSecondsAndDropAfterSixUnanswered) {
  kavrin::testing::KavrinProcess k;
  int fd = kavrin::testing::ConnectUnix(k.socketPath());
  ASSERT_GE(fd, 0);
  int pings = 0;
  while (auto line = kavrin::testing::ReadLine(fd, 5s)) {
    EXPECT_EQ(*line, "{\"error\":null,\"id\":\"00000000-0000-0000-0000-000000000000\",\"action\":\"ping\"}\n");
    ++pings;
  }
  EXPECT_EQ(pings, 6);
  ::close(fd);
}

}  // namespace
