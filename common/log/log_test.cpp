/*
 * Tests the logging package end to end: level names and parsing, the duration, quoting and time
 * formatters, then text, JSON and classic handlers. Each handler writes into a StringSink, and the
 * sink's contents or lines are compared with exact expected output. Most handler tests build their
 * options with quiet(), which blanks the time attribute through replace_attr so that output is
 * stable. The default-logger tests swap the process-wide logger and put the saved one back. The
 * last test drives many threads through one pipe descriptor.
 */
#include "common/log/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <sstream>
#include <thread>

#include "common/log/format.hpp"
#include "common/log/handlers.hpp"

namespace common::log {
namespace {

using namespace std::chrono_literals;

// The time attribute rewritten to the empty text, so lines are deterministic.
Attr noTime(const std::vector<std::string>& groups, Attr a) {
  // Only a top-level "time" is blanked; an attribute keyed "time" inside a group keeps its value
  // because `groups` is then non-empty.
  if (groups.empty() && a.key == "time") return Attr("time", "");
  return a;
}

// The level defaults to LevelDebug so Debug records pass; a higher argument raises the threshold,
// as quiet(LevelWarn) does below.
HandlerOptions quiet(Level level = LevelDebug) {
  HandlerOptions o;
  o.level = level;
  o.replace_attr = noTime;
  return o;
}

TEST(Level, Names) {
  // Levels between named ones print as the nearest lower name plus an offset: 7 is WARN(4)+3 and
  // -5 is DEBUG(-4)-1. -9 prints as DEBUG-5, not relative to TRACE, so TRACE names only -8
  // exactly.
  const std::vector<std::pair<Level, std::string>> cases = {
      {-8, "TRACE"}, {-9, "DEBUG-5"}, {-5, "DEBUG-1"}, {-4, "DEBUG"}, {-2, "DEBUG+2"}, {-1, "DEBUG+3"},
      {0, "INFO"},   {2, "INFO+2"},   {4, "WARN"},     {7, "WARN+3"}, {8, "ERROR"},    {10, "ERROR+2"},
  };
  for (const auto& [level, name] : cases) EXPECT_EQ(LevelString(level), name) << level;
}

TEST(Level, Parse) {
  // Names match in any case and take an optional signed offset: "Warn-10" is 4-10 = -6 and
  // "error-1" is 7.
  const std::vector<std::pair<std::string, Level>> good = {
      {"debug", -4}, {"DEBUG", -4}, {"Info", 0},       {"warn", 4},     {"ERROR", 8},
      {"info+2", 2}, {"error-1", 7}, {"INFO+0", 0},    {"Warn-10", -6},
  };
  for (const auto& [text, level] : good) {
    auto r = ParseLevel(text);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_EQ(*r, level) << text;
  }
  // Rejected are the empty text, unknown names (including "trace", which LevelString prints), a
  // sign without digits, two signs, a non-digit, a space, a bare offset and an offset too large to
  // hold.
  for (std::string bad : {"", "warning", "trace", "info+", "info+-1", "info+x", "info 2", "+2", "info+99999999999"}) {
    EXPECT_FALSE(ParseLevel(bad).ok()) << bad;
  }
}

TEST(Format, Durations) {
  // 0 prints as "0s", not "0ns"; 60s keeps its zero seconds as "1m0s"; mixed units run from hours
  // down with a fractional last unit, e.g. 2h3m4.005s; a negative value takes a leading minus.
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
      {0ns, "0s"},
      {42ns, "42ns"},
      {3us, "3\xc2\xb5s"},
      {1500us, "1.5ms"},
      {12500ms, "12.5s"},
      {1s, "1s"},
      {60s, "1m0s"},
      {std::chrono::hours(2) + 3min + 4005ms, "2h3m4.005s"},
      {-1500ms, "-1.5s"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(DurationString(d), text);
}

TEST(Format, Quoting) {
  const std::vector<std::tuple<std::string, bool, std::string>> cases = {
      {"plain", false, "\"plain\""},
      {"", true, "\"\""},
      {"a b", true, "\"a b\""},
      {"k=v", true, "\"k=v\""},
      {"say \"hi\"", true, "\"say \\\"hi\\\"\""},
      {"back\\slash", false, "\"back\\\\slash\""},
      {"line\nbreak", true, "\"line\\nbreak\""},
      {"tab\t", true, "\"tab\\t\""},
      {"\x01", true, "\"\\x01\""},
      {"gr\xc3\xbc\xc3\x9f", false, "\"gr\xc3\xbc\xc3\x9f\""},
      {"bad\xff", true, "\"bad\\xff\""},
      {"nb\xc2\xa0sp", true, "\"nb\\u00a0sp\""},
  };
  for (const auto& [s, needs, quoted] : cases) {
    EXPECT_EQ(NeedsQuoting(s), needs) << s;
    EXPECT_EQ(Quote(s), quoted) << s;
  }
}

// Runs `fn` with the TZ variable set to `tz`, restoring it afterwards.
template <typename F>
void inZone(const char* tz, F fn) {
  // getenv's pointer may not survive the setenv below, so its text is copied into `saved` first;
  // `old` is kept only to know whether TZ was set at all.
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  ::setenv("TZ", tz, 1);
  ::tzset();
  // tzset runs after each setenv so that the C library's local-time conversions use the zone just
  // set.
  fn();
  // The previous value is restored, or TZ is removed if it was unset, so later tests see the zone
  // they started with.
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(Format, Times) {
  // 2024-05-01T10:20:30.120 UTC
  TimePoint t = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + 10h + 20min + 30s + 120ms;
  inZone("UTC0", [&] {
    EXPECT_EQ(FormatRFC3339(t), "2024-05-01T10:20:30Z");
    EXPECT_EQ(FormatRFC3339Milli(t), "2024-05-01T10:20:30.120Z");
    // The nano form trims trailing zeros of the fraction: 120ms gives ".12", while the milli form
    // keeps three digits.
    EXPECT_EQ(FormatRFC3339Nano(t), "2024-05-01T10:20:30.12Z");
    EXPECT_EQ(FormatDateTime(t), "2024/05/01 10:20:30");
  });
  // In a POSIX TZ string the offset sign is inverted: "XYZ-02:30" is 2h30 east of UTC, so 10:20:30
  // UTC becomes 12:50:30 +02:30.
  inZone("XYZ-02:30", [&] {
    EXPECT_EQ(FormatRFC3339(t), "2024-05-01T12:50:30+02:30");
    EXPECT_EQ(FormatDateTime(t), "2024/05/01 12:50:30");
  });
  // "ABC5" is five hours west, so 10:20:30 UTC becomes 05:20:30 -05:00.
  inZone("ABC5", [&] { EXPECT_EQ(FormatRFC3339(t), "2024-05-01T05:20:30-05:00"); });
}

TEST(TextHandler, ValuesOfEveryKind) {
  auto sink = std::make_shared<StringSink>();
  Logger log(NewTextHandler(sink, quiet()));
  // The cases cover the largest uint64, an empty string, a null Error printed as <nil>, and nested
  // groups flattened into dotted keys such as g.h.z.
  log.Info("kinds", {{"s", "text"},
                     {"q", "two words"},
                     {"e", ""},
                     {"i", -3},
                     {"u", uint64_t{18446744073709551615ull}},
                     {"d", 2.5},
                     {"b", true},
                     {"dur", 1500ms},
                     {"err", common::Error::New("open /x: no such file or directory")},
                     {"none", common::Error()},
                     Group("g", {{"k", 1}, Group("h", {{"z", "y"}})})});
  // The text handler leaves the blanked time out entirely, whereas the JSON handler below writes
  // "time":"".
  EXPECT_EQ(sink->Contents(),
            "INFO kinds s: text q: \"two words\" e: \"\" i: -3 u: 18446744073709551615 d: 2.5 b: true "
            "dur: 1.5s err: \"open /x: no such file or directory\" none: <nil> g.k: 1 g.h.z: y\n");
}

TEST(TextHandler, LevelFilterAndMessageSafety) {
  auto sink = std::make_shared<StringSink>();
  Logger log(NewTextHandler(sink, quiet(LevelWarn)));
  EXPECT_FALSE(log.Enabled(LevelInfo));
  EXPECT_TRUE(log.Enabled(LevelWarn));
  log.Debug("no");
  log.Info("no");
  log.Warn("yes");
  // A level between names prints with its offset, here WARN+1.
  log.Log(LevelWarn + 1, "between");
  // A message cannot split its record into two lines.
  log.Error("two\nlines");
  // The newline forces the message into quotes with the newline escaped as \n, keeping the record
  // on one line.
  EXPECT_THAT(sink->Lines(), ::testing::ElementsAre("WARN yes", "WARN+1 between", "ERROR \"two\\nlines\""));
}

TEST(TextHandler, TimeSourceAndColour) {
  auto sink = std::make_shared<StringSink>();
  HandlerOptions o;
  o.add_source = true;
  o.color = true;
  Logger log(NewTextHandler(sink, o));
  // __LINE__ + 1 is the line of the Warn call, which the source attribute must name.
  const int line = __LINE__ + 1;
  log.Warn("careful", {{"k", "v"}});
  std::string out = sink->Contents();
  // time (faint), level (yellow), source (faint), message, key (faint).
  std::regex re(
      "\x1b\\[2m\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}(Z|[+-]\\d\\d:\\d\\d)\x1b\\[0m "
      "\x1b\\[33mWARN\x1b\\[0m \x1b\\[2mlog/log_test\\.cpp:" +
      std::to_string(line) + "\x1b\\[0m careful \x1b\\[2mk: \x1b\\[0mv\n");
  EXPECT_TRUE(std::regex_match(out, re)) << out;
}

// replace_attr is called for the built-in time, level and msg attributes as well as user ones,
// with the open groups passed in; returning an empty Attr drops the attribute.
TEST(TextHandler, ReplaceAttrSeesGroupsAndCanDrop) {
  auto sink = std::make_shared<StringSink>();
  std::vector<std::string> seen;
  HandlerOptions o = quiet();
  o.replace_attr = [&seen](const std::vector<std::string>& groups, Attr a) {
    std::string path;
    for (const auto& g : groups) path += g + ".";
    seen.push_back(path + a.key);
    if (a.key == "time") return Attr("time", "");
    if (a.key == "secret") return Attr();
    return a;
  };
  Logger log(NewTextHandler(sink, o));
  log.WithGroup("req").Info("m", {{"secret", "pw"}, {"user", "bob"}});
  // "secret" is gone and "user" keeps its group prefix "req.".
  EXPECT_EQ(sink->Contents(), "INFO m req.user: bob\n");
  EXPECT_THAT(seen, ::testing::ElementsAre("time", "level", "msg", "req.secret", "req.user"));
}

TEST(JSONHandler, Line) {
  auto sink = std::make_shared<StringSink>();
  Logger log(NewJSONHandler(sink, quiet()));
  log.Error("can't chdir", {{"basedir", "/x<y>"},
                            {"err", common::Error::New("boom")},
                            {"n", 7},
                            {"f", 0.25},
                            {"nan", std::nan("")},
                            {"dur", 2s},
                            {"ok", false}});
  EXPECT_EQ(sink->Contents(),
            "{\"time\":\"\",\"level\":\"ERROR\",\"msg\":\"can't chdir\",\"basedir\":\"/x\\u003cy\\u003e\","
            "\"err\":\"boom\",\"n\":7,\"f\":0.25,\"nan\":\"NaN\",\"dur\":2000000000,\"ok\":false}\n");
}

TEST(JSONHandler, GroupsNestAndEmptyGroupsVanish) {
  auto sink = std::make_shared<StringSink>();
  Logger root(NewJSONHandler(sink, quiet()));
  // Attributes added before WithGroup("g") stay at the top level; those added after it nest inside
  // g, and those of the call itself go into h.
  Logger sub = root.With({{"a", 1}}).WithGroup("g").With({{"b", 2}}).WithGroup("h");
  sub.Info("m", {{"c", 3}});
  sub.Info("bare");  // h has nothing: left out, g keeps b
  // A group with no attributes at any level vanishes, key included.
  root.WithGroup("empty").Info("none");
  // A group with an empty name inlines its members; a named group with no members is dropped.
  root.Info("inline", {Group("", {{"x", 1}}), Group("z", {})});
  EXPECT_THAT(sink->Lines(),
              ::testing::ElementsAre(
                  "{\"time\":\"\",\"level\":\"INFO\",\"msg\":\"m\",\"a\":1,\"g\":{\"b\":2,\"h\":{\"c\":3}}}",
                  "{\"time\":\"\",\"level\":\"INFO\",\"msg\":\"bare\",\"a\":1,\"g\":{\"b\":2}}",
                  "{\"time\":\"\",\"level\":\"INFO\",\"msg\":\"none\"}",
                  "{\"time\":\"\",\"level\":\"INFO\",\"msg\":\"inline\",\"x\":1}"));
}

TEST(JSONHandler, Source) {
  auto sink = std::make_shared<StringSink>();
  HandlerOptions o = quiet();
  o.add_source = true;
  Logger log(NewJSONHandler(sink, o));
  const int line = __LINE__ + 1;
  log.Info("here");
  std::string out = sink->Contents();
  // The source is an object whose function comes first and whose file and line end it.
  EXPECT_THAT(out, ::testing::StartsWith("{\"time\":\"\",\"level\":\"INFO\",\"msg\":\"here\",\"source\":{\"function\":\""));
  EXPECT_THAT(out, ::testing::HasSubstr("log_test.cpp\",\"line\":" + std::to_string(line) + "}}\n"));
}

// The classic handler writes "YYYY/MM/DD hh:mm:ss LEVEL msg key=value", joins group names into
// keys with dots and quotes values containing '=' or spaces. Built without options, it drops
// Debug, so only two lines arrive.
TEST(ClassicHandler, Layout) {
  auto sink = std::make_shared<StringSink>();
  Logger log(NewClassicHandler(sink));
  log.Error("failed to apply setting",
            {{"device", "lnk0"}, {"err", common::Error::New("open /proc/x: no such file or directory")}});
  log.WithGroup("g").Info("plain", {{"k", "a=b"}});
  log.Debug("dropped");
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  const std::string stamp = "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d ";
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(stamp + "ERROR failed to apply setting device=lnk0 "
                                   "err=\"open /proc/x: no such file or directory\"")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(stamp + "INFO plain g\\.k=\"a=b\""))) << lines[1];
}

TEST(DefaultLogger, UnsetLoggersUseIt) {
  // The process-wide logger is saved and put back with SetDefault(saved) so that later tests, such
  // as IsClassicFromInfo, see the original.
  Logger saved = Default();
  auto sink = std::make_shared<StringSink>();
  SetDefault(Logger(NewTextHandler(sink, quiet(LevelInfo))));
  // A default-constructed Logger forwards to whatever the default currently is, and so do loggers
  // derived from it with With.
  Logger unset;
  unset.Info("through default", {{"k", 1}});
  unset.With({{"a", 2}}).Warn("with");
  // The package-level Trace goes through the default, whose level is Info, so nothing is written.
  Trace("never at INFO");
  SetDefault(saved);
  EXPECT_THAT(sink->Lines(), ::testing::ElementsAre("INFO through default k: 1", "WARN with a: 2"));
}

TEST(DefaultLogger, IsClassicFromInfo) {
  Logger d = Default();
  // The default's threshold is Info: Debug and Trace are off.
  EXPECT_FALSE(d.Enabled(LevelDebug));
  EXPECT_FALSE(d.Enabled(LevelTrace));
  EXPECT_TRUE(d.Enabled(LevelInfo));
}

// Many tasks logging long lines through one descriptor: every line arrives whole.
TEST(FdSink, LinesNeverInterleave) {
  // A reader thread drains the pipe while the writers run; without it, the writers would block
  // once the pipe's buffer filled.
  std::array<int, 2> p{};
  ASSERT_EQ(::pipe(p.data()), 0);
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  {
    Logger log(NewTextHandler(FdSink(p[1]), quiet()));
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
      writers.emplace_back([&log, t] {
        // At 10000 bytes, a line is longer than the pipe's atomic write, so whole lines cannot
        // come from pipe atomicity alone.
        std::string payload(10000, static_cast<char>('a' + t));  // longer than a pipe's atomic write
        for (int i = 0; i < 50; ++i) log.Info("line", {{"t", t}, {"p", payload}});
      });
    }
    for (auto& w : writers) w.join();
  }
  ::close(p[1]);
  // The write end is closed only after the logger's block has ended; the reader's read then
  // returns 0 and its loop exits.
  reader.join();
  ::close(p[0]);
  std::stringstream ss(got);
  std::string line;
  int count = 0;
  while (std::getline(ss, line)) {
    ++count;
    // Every line is the 18-character prefix "INFO line t: N p: " plus 10000 payload bytes.
    ASSERT_EQ(line.size(), std::string("INFO line t: 0 p: ").size() + 10000);
    char c = line.back();
    // All of the last 10000 bytes are the same letter, so no other writer's bytes are mixed in.
    ASSERT_EQ(line.find_first_not_of(c, line.size() - 10000), std::string::npos);
    // "INFO line t: " is 13 characters, so index 13 holds t's digit, which must match the payload
    // letter: 'c' pairs with '2'.
    ASSERT_EQ(line[13], '0' + (c - 'a'));
  }
  // 8 writers times 50 lines each gives 400 lines.
  EXPECT_EQ(count, 400);
}

}  // namespace
}  // namespace common::log
