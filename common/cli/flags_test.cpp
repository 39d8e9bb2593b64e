/*
 * Tests FlagSet through a table of command lines checked against the parsed variables, the outcome
 * and the leftover words. Separate tests cover refusal leaving values intact, a registered "h",
 * the listing text, ParseOrExit exit statuses and the default usage header. Every table case
 * builds a fresh Options, so defaults and set marks start over. ParseOrExit runs in a forked child
 * because it ends the process; its output is read back through a pipe.
 */
#include "common/cli/flags.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace common::cli {
namespace {

// A value that accepts one of three words, as Kavrin's day-0 privileges do.
class Choice : public Value {
 public:
  // The text is checked before it is assigned, which keeps the rule that a refused value stays
  // unchanged, as RefusedValueLeavesOldValue expects.
  common::Error Set(std::string_view text) override {
    if (text != "keep" && text != "netadmin" && text != "privileged") {
      return common::Error::New("invalid value, must be one of keep, netadmin, privileged");
    }
    v_ = std::string(text);
    return {};
  }
  std::string String() const override { return v_; }
  std::string TypeName() const override { return "privs"; }

 private:
  // This initial text becomes the flag's def_value when Options registers it through Var.
  std::string v_ = "netadmin";
};

// The option set of the tests: every kind of value.
struct Options {
  FlagSet fs{"prog"};
  std::string* base = fs.String("base", "/tmp/basedir", "basedir");
  int64_t* port = fs.Int64("port", 8090, "Port for test HTTP server");
  bool* json = fs.Bool("json", false, "json log output");
  bool* sync = fs.Bool("sync", false, "run initial sync with Docker");
  Choice privs;
  Options() { fs.Var(&privs, "day0privs", "day0 script privileges keep, netadmin, privileged"); }
};

// Fields default to the values Options registers, so a case lists only the fields up to the last
// one it changes, in declaration order.
struct Case {
  std::vector<std::string> args;
  ParseOutcome outcome;
  std::string error;  // for Failed
  std::string base = "/tmp/basedir";
  int64_t port = 8090;
  bool json = false;
  bool sync = false;
  std::string privs = "netadmin";
  std::vector<std::string> rest = {};
};

TEST(FlagSet, ParseTable) {
  const ParseOutcome ok = ParseOutcome::Ok, help = ParseOutcome::Help, failed = ParseOutcome::Failed;
  const std::vector<Case> cases = {
      {{}, ok, ""},
      {{"-base", "/srv"}, ok, "", "/srv"},
      {{"-base=/srv"}, ok, "", "/srv"},
      {{"--base", "/srv"}, ok, "", "/srv"},
      {{"--base=/srv"}, ok, "", "/srv"},
      {{"-base="}, ok, "", ""},
      {{"-base", "-port"}, ok, "", "-port"},  // the next word is the value, dash or not
      {{"-base=a=b"}, ok, "", "a=b"},
      {{"-port", "9000"}, ok, "", "/tmp/basedir", 9000},
      {{"-port=-1"}, ok, "", "/tmp/basedir", -1},
      {{"-port=0x1f"}, ok, "", "/tmp/basedir", 31},
      {{"-port=010"}, ok, "", "/tmp/basedir", 8},
      {{"-port=1_000"}, ok, "", "/tmp/basedir", 1000},
      {{"-json"}, ok, "", "/tmp/basedir", 8090, true},
      {{"-json=false"}, ok, "", "/tmp/basedir", 8090, false},
      {{"-json=1", "-sync=T"}, ok, "", "/tmp/basedir", 8090, true, true},
      // A boolean takes no separate word: "false" ends the options.
      {{"-json", "false", "-sync"}, ok, "", "/tmp/basedir", 8090, true, false, "netadmin", {"false", "-sync"}},
      {{"-day0privs", "keep"}, ok, "", "/tmp/basedir", 8090, false, false, "keep"},
      {{"-port", "1", "rest", "-json"}, ok, "", "/tmp/basedir", 1, false, false, "netadmin", {"rest", "-json"}},
      {{"--", "-json"}, ok, "", "/tmp/basedir", 8090, false, false, "netadmin", {"-json"}},
      {{"-", "-json"}, ok, "", "/tmp/basedir", 8090, false, false, "netadmin", {"-", "-json"}},
      {{"-port", "1", "-port", "2"}, ok, "", "/tmp/basedir", 2},
      {{"-h"}, help, ""},
      {{"-help"}, help, ""},
      {{"--help"}, help, ""},
      {{"-json", "-h"}, help, ""},
      {{"-x"}, failed, "flag provided but not defined: -x"},
      {{"--nope=1"}, failed, "flag provided but not defined: -nope"},
      {{"-port"}, failed, "flag needs an argument: -port"},
      {{"-port", "abc"}, failed, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port=99999999999999999999"}, failed,
       "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"-port=1__0"}, failed, "invalid value \"1__0\" for flag -port: parse error"},
      {{"-port="}, failed, "invalid value \"\" for flag -port: parse error"},
      {{"-json=yes"}, failed, "invalid boolean value \"yes\" for -json: parse error"},
      {{"-day0privs", "7"}, failed,
       "invalid value \"7\" for flag -day0privs: invalid value, must be one of keep, netadmin, privileged"},
      {{"---json"}, failed, "bad flag syntax: ---json"},
      {{"-=x"}, failed, "bad flag syntax: -=x"},
  };
  // The label joins the words as "[-port][9000]", so a failing expectation names its command line.
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    Options o;
    ParseResult r = o.fs.Parse(c.args);
    // ASSERT stops the case when the outcome differs, instead of comparing values the parse never
    // produced.
    ASSERT_EQ(r.outcome, c.outcome) << r.error;
    if (c.outcome == failed) {
      EXPECT_EQ(r.error, c.error);
      continue;
    }
    if (c.outcome == help) continue;
    EXPECT_EQ(*o.base, c.base);
    EXPECT_EQ(*o.port, c.port);
    EXPECT_EQ(*o.json, c.json);
    EXPECT_EQ(*o.sync, c.sync);
    EXPECT_EQ(o.privs.String(), c.privs);
    EXPECT_EQ(o.fs.Args(), c.rest);
  }
}

TEST(FlagSet, RefusedValueLeavesOldValue) {
  Options o;
  // "-port 7" is read before "-day0privs bogus" fails, so the port changes while privs keeps
  // "netadmin".
  ASSERT_FALSE(o.fs.Parse({"-port", "7", "-day0privs", "bogus"}).ok());
  EXPECT_EQ(o.privs.String(), "netadmin");
  EXPECT_EQ(*o.port, 7);  // earlier options keep what they read
  EXPECT_TRUE(o.fs.IsSet("port"));
  EXPECT_FALSE(o.fs.IsSet("day0privs"));
}

TEST(FlagSet, RegisteredHIsAnOrdinaryOption) {
  // Zephrin's own -h prints its own usage; -help still asks for the listing.
  FlagSet fs("zephrin");
  bool* h = fs.Bool("h", false, "Show help message");
  // With "h" registered, "-h" sets the boolean instead of returning Help, and "--h" is read the
  // same way.
  ASSERT_TRUE(fs.Parse({"-h"}).ok());
  EXPECT_TRUE(*h);
  ASSERT_TRUE(fs.Parse({"--h"}).ok());
  EXPECT_EQ(fs.Parse({"-help"}).outcome, ParseOutcome::Help);
  EXPECT_EQ(fs.Parse({"--help"}).outcome, ParseOutcome::Help);
  // Being a boolean, "h" goes through ParseBool, so "maybe" gives the boolean-value error line.
  ParseResult bad = fs.Parse({"-h=maybe"});
  ASSERT_EQ(bad.outcome, ParseOutcome::Failed);
  EXPECT_EQ(bad.error, "invalid boolean value \"maybe\" for -h: parse error");
}

TEST(FlagSet, Listing) {
  Options o;
  o.fs.String("empty", "", "no default shown");
  // A back-quoted "count" replaces the type word "int". The default 0 equals the zero text, so no
  // default is shown.
  o.fs.Int64("zero", 0, "a `count` of things");
  o.fs.Bool("yes", true, "on by default");
  o.fs.Bool("q", false, "quiet");
  // The one-letter name still goes to a new line because the type word "string" follows it. Each
  // newline in the usage continues on an indented line.
  o.fs.String("s", "x", "one letter with a type\nsecond line");
  EXPECT_EQ(o.fs.Defaults(),
            "  -base string\n"
            "    \tbasedir (default \"/tmp/basedir\")\n"
            "  -day0privs privs\n"
            "    \tday0 script privileges keep, netadmin, privileged (default netadmin)\n"
            "  -empty string\n"
            "    \tno default shown\n"
            "  -json\n"
            "    \tjson log output\n"
            "  -port int\n"
            "    \tPort for test HTTP server (default 8090)\n"
            "  -q\tquiet\n"
            "  -s string\n"
            "    \tone letter with a type\n"
            "    \tsecond line (default \"x\")\n"
            "  -sync\n"
            "    \trun initial sync with Docker\n"
            "  -yes\n"
            "    \ton by default (default true)\n"
            "  -zero count\n"
            "    \ta count of things\n");
}

// ParseOrExit as a program meets it: the exit status and what reaches the output.
struct Exit {
  int status;
  std::string output;
};

Exit runParseOrExit(std::vector<std::string> args) {
  // The child writes the usage and errors into the pipe. Exit code 42 shows that ParseOrExit
  // returned to the program rather than exiting.
  std::array<int, 2> p{};
  EXPECT_EQ(::pipe(p.data()), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    FILE* out = ::fdopen(p[1], "w");
    FlagSet fs("prog");
    fs.SetOutput(out);
    fs.Int64("port", 8090, "Port");
    fs.SetUsage([&] { fmt::print(out, "USAGE\n"); });
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("prog"));
    for (auto& a : args) argv.push_back(a.data());
    fs.ParseOrExit(static_cast<int>(argv.size()), argv.data());
    // _exit skips stdio flushing, so the stream is flushed by hand before it.
    std::fflush(out);
    ::_exit(42);
  }
  ::close(p[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  // A child that did not exit normally, for example one killed by a signal, reports status -1.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

TEST(FlagSet, ParseOrExitStatuses) {
  Exit help = runParseOrExit({"-help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.output, "USAGE\n");

  Exit bad = runParseOrExit({"-x"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.output, "flag provided but not defined: -x\nUSAGE\n");

  Exit fine = runParseOrExit({"-port", "1"});
  EXPECT_EQ(fine.status, 42);  // returned to the program
  EXPECT_EQ(fine.output, "");
}

TEST(FlagSet, DefaultUsageNamesTheProgram) {
  char* buf = nullptr;
  size_t len = 0;
  // open_memstream collects the output in memory. fclose finalizes buf and len before they are
  // compared.
  FILE* mem = ::open_memstream(&buf, &len);
  FlagSet fs("zephrin");
  fs.SetOutput(mem);
  fs.String("listen", "[::1]:8009", "Address:port for the HTTP API");
  fs.Usage();
  std::fclose(mem);
  EXPECT_EQ(std::string(buf, len),
            "Usage of zephrin:\n  -listen string\n    \tAddress:port for the HTTP API (default \"[::1]:8009\")\n");
  std::free(buf);
}

}  // namespace
}  // namespace common::cli
