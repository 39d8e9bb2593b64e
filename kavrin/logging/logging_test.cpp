/*
 * Checks the level parser, the application logger, GroupHandler and the request logger by writing
 * through them into a StringSink and comparing the lines it collects. Most loggers are built with
 * notime, so "time" is the empty text and lines compare exactly; TimeToTheSecond is the exception
 * and matches the time with a pattern. The colour test forks the COLOUR_PROBE program with its
 * standard output on a pseudo-terminal, a pipe and /dev/null, and checks what reached its standard
 * error. The request-logger tests share one entry whose headers hold credentials and whose body is
 * 600 bytes, so both the masking and the 512-byte cut show up in the output.
 */
#include "kavrin/logging/logging.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <regex>

namespace kavrin {
namespace {

namespace log = common::log;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Worked values: "info+2" is 0+2 = 2 and "error-1" is 8-1 = 7. A "+" with no digits, a leading
// space, an unknown word such as "warning" and the empty text all fall back to WARN, 4.
TEST(GetLogLevel, Texts) {
  const std::vector<std::pair<std::string, Level>> cases = {
      {"DEBUG", -4}, {"debug", -4}, {"Info", 0},   {"Warn", 4},    {"warn", 4},    {"error", 8},
      {"ERROR", 8},  {"info+2", 2}, {"error-1", 7}, {"DEBUG+1", -3}, {"", 4},       {"verbose", 4},
      {"warning", 4}, {"info+", 4}, {"trace", 4},  {" info", 4},
  };
  for (const auto& [text, level] : cases) EXPECT_EQ(GetLogLevel(text), level) << "'" << text << "'";
}

// Each builder writes into the same sink with colours off and notime on. The default level is
// DEBUG, so nothing is filtered unless a test passes a level.
struct Out {
  std::shared_ptr<log::StringSink> sink = std::make_shared<log::StringSink>();
  log::Logger Text(Level level = log::LevelDebug, bool src = false) {
    return AppLogger(sink, level, false, true, src, false);
  }
  log::Logger JSON(Level level = log::LevelDebug) { return AppLogger(sink, level, true, true, false, false); }
  std::vector<std::string> Lines() const { return sink->Lines(); }
};

// At INFO the Debug record is dropped. Text lines read "LEVEL message key: value", and an error
// value is quoted.
TEST(AppLogger, TextLinesWithoutTime) {
  Out o;
  auto log = o.Text(log::LevelInfo);
  log.Debug("hidden");
  log.Info("basedir", {{"dir", "/tmp/basedir"}});
  log.Error("can't chdir", {{"basedir", "/nope"}, {"err", common::Error::New("chdir /nope: no such file or directory")}});
  EXPECT_THAT(o.Lines(), ElementsAre("INFO basedir dir: /tmp/basedir",
                                     "ERROR can't chdir basedir: /nope err: \"chdir /nope: no such file or directory\""));
}

// Even with notime the JSON record keeps a "time" key; it holds the empty text.
TEST(AppLogger, JSONLinesWithoutTime) {
  Out o;
  auto log = o.JSON(log::LevelWarn);
  log.Info("hidden");
  log.Warn("it's going loose");
  EXPECT_THAT(o.Lines(), ElementsAre("{\"time\":\"\",\"level\":\"WARN\",\"msg\":\"it's going loose\"}"));
}

// The time changes from run to run, so it is matched by a pattern: a date, then T, then the time
// to the second with no fraction, then Z or a signed offset.
TEST(AppLogger, TimeToTheSecond) {
  Out text, json;
  AppLogger(text.sink, log::LevelInfo, false, false, false, false).Info("t");
  AppLogger(json.sink, log::LevelInfo, true, false, false, false).Info("t");
  const std::string rfc3339 = "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(Z|[+-]\\d\\d:\\d\\d)";
  EXPECT_TRUE(std::regex_match(text.sink->Contents(), std::regex(rfc3339 + " INFO t\n"))) << text.sink->Contents();
  EXPECT_TRUE(std::regex_match(json.sink->Contents(),
                               std::regex("\\{\"time\":\"" + rfc3339 + "\",\"level\":\"INFO\",\"msg\":\"t\"\\}\n")))
      << json.sink->Contents();
}

TEST(AppLogger, SourcePosition) {
  Out text, json;
  // __LINE__ + 1 is the line of the logging call below, which is the line the record should name.
  const int line = __LINE__ + 1;
  AppLogger(text.sink, log::LevelInfo, false, true, true, false).Info("here");
  const int json_line = __LINE__ + 1;
  AppLogger(json.sink, log::LevelInfo, true, true, true, false).Info("here");
  // In text the source position sits between the level and the message, as a path and line.
  EXPECT_EQ(text.sink->Contents(), "INFO logging/logging_test.cpp:" + std::to_string(line) + " here\n");
  EXPECT_THAT(json.sink->Contents(), HasSubstr(",\"source\":{\"function\":\""));
  EXPECT_THAT(json.sink->Contents(), HasSubstr("logging_test.cpp\",\"line\":" + std::to_string(json_line) + "}}"));
}

// Group names appear as one trailing "group" attribute. Attributes added with With stay
// unqualified. An empty group name adds nothing. Nested names are joined outermost first ("b" then
// "a" gives b.a). Attributes added before a group still come before "group".
TEST(AppLogger, SubLoggerGroupsInText) {
  Out o;
  auto root = o.Text();
  auto reap = root.WithGroup("reap");
  root.Info("root line", {{"k", 1}});
  reap.Info("reaped", {{"pid", 42}});
  reap.With({{"id", "n1"}}).Warn("with attrs", {{"k", 2}});  // never qualified by the group
  reap.WithGroup("").Info("empty group name");
  root.WithGroup("b").WithGroup("a").Info("nested");
  root.With({{"x", 1}}).WithGroup("sync").Info("before group");
  EXPECT_THAT(o.Lines(), ElementsAre("INFO root line k: 1",
                                     "INFO reaped pid: 42 group: reap",
                                     "WARN with attrs id: n1 k: 2 group: reap",
                                     "INFO empty group name group: reap",
                                     "INFO nested group: b.a",
                                     "INFO before group x: 1 group: sync"));
}

// JSON nests a sub-logger's attributes in an object named after the group. A record with no
// attributes, like "bare", gets no such object at all.
TEST(AppLogger, SubLoggerGroupsInJSON) {
  Out o;
  auto root = o.JSON();
  auto reap = root.WithGroup("reap");
  root.Info("root line");
  reap.Info("reaped", {{"pid", 42}});
  reap.With({{"id", "n1"}}).Info("with attrs");
  reap.Info("bare");
  EXPECT_THAT(o.Lines(),
              ElementsAre("{\"time\":\"\",\"level\":\"INFO\",\"msg\":\"root line\"}",
                          "{\"time\":\"\",\"level\":\"INFO\",\"msg\":\"reaped\",\"reap\":{\"pid\":42}}",
                          "{\"time\":\"\",\"level\":\"INFO\",\"msg\":\"with attrs\",\"reap\":{\"id\":\"n1\"}}",
                          "{\"time\":\"\",\"level\":\"INFO\",\"msg\":\"bare\"}"));
}

// WithGroup("") gives back the very same handler. Every other WithGroup builds a new handler
// holding the parent's names plus one, so "a" is left unchanged after "b" and "c" are derived from
// it. Built with default options, the wrapped text handler enables INFO but not DEBUG.
TEST(GroupHandler, IsNeverChanged) {
  auto sink = std::make_shared<log::StringSink>();
  auto root = std::make_shared<GroupHandler>(log::NewTextHandler(sink, {}));
  EXPECT_EQ(root->WithGroup("").get(), root.get());
  auto a = std::dynamic_pointer_cast<GroupHandler>(root->WithGroup("a"));
  auto ab = std::dynamic_pointer_cast<GroupHandler>(a->WithGroup("b"));
  auto ac = std::dynamic_pointer_cast<GroupHandler>(a->WithGroup("c"));
  ASSERT_TRUE(a && ab && ac);
  EXPECT_TRUE(root->groups().empty());
  EXPECT_THAT(a->groups(), ElementsAre("a"));
  EXPECT_THAT(ab->groups(), ElementsAre("a", "b"));
  EXPECT_THAT(ac->groups(), ElementsAre("a", "c"));
  EXPECT_FALSE(root->Enabled(log::LevelDebug));  // the wrapped handler's answer
  EXPECT_TRUE(root->Enabled(log::LevelInfo));
}

// ---- colours: decided by standard output, whatever the log's descriptor ----

// Runs the probe program with standard output on `out_fd` and standard error
// on a pipe; gives what reached standard error.
std::string runChild(int out_fd) {
  // Standard error of the child goes into this pipe, and the parent reads the other end.
  std::array<int, 2> err{};
  EXPECT_EQ(::pipe(err.data()), 0);
  pid_t pid = ::fork();
  // In the child the exit status is 127 only if execl fails; after a successful exec the probe's
  // own status counts.
  if (pid == 0) {
    ::dup2(out_fd, 1);
    ::dup2(err[1], 2);
    ::execl(COLOUR_PROBE, COLOUR_PROBE, nullptr);
    ::_exit(127);
  }
  ::close(err[1]);
  // The parent closed its write end, so read returns 0 once the child exits and the loop ends.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(err[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(err[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  // The probe must exit normally with status 0, or its output is not to be trusted.
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  return out;
}

TEST(AppLogger, ColoursOnlyWhenStdoutIsATerminal) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  // Keep the terminal drained so the child never blocks on it.
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  // With standard output on the pseudo-terminal, the WARN level is wrapped in colour escape
  // sequences.
  std::string on_tty = runChild(slave);
  ::close(slave);
  ::close(master);
  EXPECT_THAT(on_tty, HasSubstr("\x1b[33mWARN\x1b[0m coloured?"));

  std::array<int, 2> pipe_out{};
  ASSERT_EQ(::pipe(pipe_out.data()), 0);
  std::string on_pipe = runChild(pipe_out[1]);
  ::close(pipe_out[0]);
  ::close(pipe_out[1]);
  // With standard output on a pipe, the same record is plain text, attribute included, and
  // contains no escape at all.
  EXPECT_THAT(on_pipe, HasSubstr("WARN coloured? k: v\n"));
  EXPECT_THAT(on_pipe, Not(HasSubstr("\x1b[")));

  // /dev/null is not a terminal either, so again no colour is expected.
  int file = ::open("/dev/null", O_WRONLY);
  std::string on_null = runChild(file);
  ::close(file);
  EXPECT_THAT(on_null, Not(HasSubstr("\x1b[")));
}

// ---- the request logger ----

RequestLogEntry entry(int status) {
  // The entry is built to probe masking and truncation. "cookie" is lower case, to show that
  // header names are matched regardless of case. 1500 µs comes out as 1.5 ms, and the 600-byte
  // body is longer than the 512-byte cut.
  RequestLogEntry e;
  e.method = "PUT";
  e.path = "/api/v0/containers/x/start";
  e.proto = "HTTP/1.1";
  e.remote_addr = "[::1]:5555";
  e.request_id = "host/abc-000001";
  e.headers = {{"Authorization", "Bearer secret"},
               {"cookie", "session=secret"},
               {"Set-Cookie", "a=secret"},
               {"User-Agent", "curl/8"}};
  e.status = status;
  e.bytes = 12;
  e.elapsed = std::chrono::microseconds(1500);
  e.body = std::string(600, 'x');
  return e;
}

// The cases sit on each boundary: 299/301, 399/400 and 499/500. 100 is below 300, so it counts as
// "OK".
TEST(ChiLogger, StatusClassText) {
  const std::vector<std::pair<int, std::string>> cases = {
      {100, "OK"}, {200, "OK"}, {299, "OK"}, {301, "Redirect"}, {399, "Redirect"},
      {400, "Client Error"}, {404, "Client Error"}, {499, "Client Error"}, {500, "Server Error"}, {503, "Server Error"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(StatusClassText(status), text) << status;
}

// At 200 no body is logged. The headers keep their order inside "header", and remoteIP is the
// address exactly as given, port included.
TEST(ChiLogger, JSONRecordMasksCredentials) {
  auto sink = std::make_shared<log::StringSink>();
  ChiLogger(sink, log::LevelInfo, true, true, false).LogRequest(entry(200));
  EXPECT_EQ(sink->Contents(),
            "{\"time\":\"\",\"level\":\"INFO\",\"msg\":\"Response: 200 OK\",\"service\":\"orrery\","
            "\"httpRequest\":{\"method\":\"PUT\",\"path\":\"/api/v0/containers/x/start\",\"proto\":\"HTTP/1.1\","
            "\"remoteIP\":\"[::1]:5555\",\"requestID\":\"host/abc-000001\",\"header\":{\"Authorization\":\"***\","
            "\"cookie\":\"***\",\"Set-Cookie\":\"***\",\"User-Agent\":\"curl/8\"}},"
            "\"httpResponse\":{\"status\":200,\"bytes\":12,\"elapsed\":1.5}}\n");
  EXPECT_THAT(sink->Contents(), Not(HasSubstr("secret")));
}

// 404 is logged at INFO with its body cut to 512 bytes; 503 is logged at ERROR.
TEST(ChiLogger, LevelsAndBody) {
  auto sink = std::make_shared<log::StringSink>();
  RequestLogger info = ChiLogger(sink, log::LevelInfo, false, true, false);
  info(entry(404));
  info(entry(503));
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("INFO Response: 404 Client Error service: orrery httpRequest.method: PUT"));
  EXPECT_THAT(lines[0], HasSubstr("httpRequest.header.Authorization: *** "));
  EXPECT_THAT(lines[0], HasSubstr(" httpResponse.status: 404 "));
  // Only the first 512 bytes of the body.
  EXPECT_THAT(lines[0], HasSubstr(" httpResponse.body: " + std::string(512, 'x')));
  EXPECT_THAT(lines[0], Not(HasSubstr(std::string(513, 'x'))));
  EXPECT_THAT(lines[1], ::testing::StartsWith("ERROR Response: 503 Server Error service: orrery"));
  EXPECT_THAT(lines[1], Not(HasSubstr("secret")));

  // Below 400 the body is not logged; at the default WARN only 5xx appear.
  sink->Clear();
  // GetLogLevel("") is WARN, so the INFO records for 200 and 404 are dropped and only the ERROR
  // for 500 remains. The 201 comes from a separate INFO logger and shows that no body is logged
  // below 400.
  RequestLogger warn = ChiLogger(sink, GetLogLevel(""), false, true, false);
  warn(entry(200));
  warn(entry(404));
  warn(entry(500));
  ChiLogger(sink, log::LevelInfo, false, true, false)(entry(201));
  lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("ERROR Response: 500 Server Error service: orrery"));
  EXPECT_THAT(lines[1], ::testing::StartsWith("INFO Response: 201 OK service: orrery"));
  EXPECT_THAT(lines[1], Not(HasSubstr("body")));
}

}  // namespace
}  // namespace kavrin
