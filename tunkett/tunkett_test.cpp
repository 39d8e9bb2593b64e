// Tunkett as its callers meet it: the built program, run with `ip netns exec`
// in a network namespace of the test's own whose veth links are named like
// the lab's link interfaces (and unlike them), its flags read back from that
// namespace's procfs.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/testing/program_testing.hpp"
#include "tunkett/build_info.hpp"

namespace {

constexpr const char* kProgram = TUNKETT_PROGRAM;

using common::testing::Input;

struct Outcome {
  int status = -1;  // the exit status, or -1 when the child did not exit
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] looked up in PATH unless it holds a "/") with the
// given standard input and collects its exit status and output. With
// `argv0` false the child gets an empty argument list.
Outcome spawn(const std::vector<std::string>& argv, const std::string& input = {}, Input kind = Input::Text,
              bool argv0 = true) {
  common::testing::ProgramOptions o;
  o.path = argv.at(0);
  o.args.assign(argv.begin() + 1, argv.end());
  o.no_args = !argv0;
  o.input = kind;
  o.input_text = input;
  auto run = common::testing::RunProgram(std::move(o), std::chrono::minutes(5));
  Outcome out;
  if (!run.error.empty()) {
    ADD_FAILURE() << "cannot run " << argv[0] << ": " << run.error;
    return out;
  }
  out.status = run.status.code;
  out.out = std::move(run.out);
  out.err = std::move(run.err);
  return out;
}

// What stands before the log lines on standard error, as a pattern with the
// program name, release, build time and commit as its groups.
const std::regex kHeader(
    "\n>>> Orrery2 Sysctl writer\n"
    "control same procfs flag for all items read from stdin\n"
    "\n"
    "(\\S*) 1\\.1\\.0-build-(\\S+)\n"
    "Build info:\n"
    "  Built:      (\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ)\n"
    "  Git commit: (\\S+)\n"
    "  Compiler:   g\\+\\+ \\S+\n"
    "  Platform:   linux/amd64"
    "\n\n"
    "([\\s\\S]*)");

// The log lines after the header; a failure when the header is not there.
std::vector<std::string> logLines(const std::string& err) {
  std::smatch m;
  if (!std::regex_match(err, m, kHeader)) {
    ADD_FAILURE() << "standard error does not start with the banner and build block:\n" << err;
    return {};
  }
  std::vector<std::string> lines;
  std::istringstream rest(m[5].str());
  for (std::string line; std::getline(rest, line);) lines.push_back(line);
  return lines;
}

// "<date> <time> ERROR <rest>" as the default logger writes it.
std::string errorLine(const std::string& rest) {
  return "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d ERROR " + rest;
}

TEST(TunkettOutput, BannerAndBuildBlockOnEmptyInput) {
  Outcome run = spawn({kProgram});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(run.err, m, kHeader)) << run.err;
  EXPECT_EQ(m[1], "tunkett");
  // The values are the ones the build fixed.
  EXPECT_EQ(m[2], tunkett::build::kRelease);
  EXPECT_EQ(m[3], tunkett::build::kTime);
  EXPECT_EQ(m[4], tunkett::build::kCommit);
  EXPECT_EQ(m[5], "") << "nothing but the header on empty input";
}

TEST(TunkettOutput, NoArgumentZeroGivesAnEmptyName) {
  Outcome run = spawn({kProgram}, "", Input::Text, /*argv0=*/false);
  EXPECT_EQ(run.status, 0);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(run.err, m, kHeader)) << run.err;
  EXPECT_EQ(m[1], "");
}

TEST(TunkettOutput, UnreadableStdinEndsWithStatusOne) {
  struct Case {
    Input kind;
    const char* reason;
  };
  for (const Case& c : {Case{Input::Directory, "is a directory"}, Case{Input::Closed, "bad file descriptor"}}) {
    SCOPED_TRACE(c.reason);
    Outcome run = spawn({kProgram}, "", c.kind);
    EXPECT_EQ(run.status, 1);
    auto lines = logLines(run.err);
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex(errorLine(fmt::format("failed to read stdin err=\"read /dev/stdin: {}\"", c.reason)))))
        << lines[0];
  }
}

// A network namespace of the test's own, with veth pairs in it.
class TunkettNetns : public ::testing::Test {
 protected:
  // Link-interface names and others, as pairs of veth ends.
  static constexpr std::pair<const char*, const char*> kLinks[] = {
      {"lnk0", "eth-lnk0"},         {"lnkab-12", "xlnk1"}, {"lnkabcdefghij12", "LNK1"},
      {"lnk_1", "lnk"},             {"lnk1", "lnkcr"},     {"lnk-", "veth-peer"},
  };

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    static std::atomic<int> counter{0};
    ns_ = fmt::format("tunkett-{}-{}", ::getpid(), counter++);
    Outcome add = spawn({"ip", "netns", "add", ns_});
    ASSERT_EQ(add.status, 0) << "ip netns add " << ns_ << ": " << add.err;
    created_ = true;
    for (auto [a, b] : kLinks) {
      Outcome link = spawn({"ip", "-n", ns_, "link", "add", a, "type", "veth", "peer", "name", b});
      ASSERT_EQ(link.status, 0) << "veth " << a << "/" << b << ": " << link.err;
    }
  }

  void TearDown() override {
    if (created_) {
      Outcome del = spawn({"ip", "netns", "del", ns_});
      EXPECT_EQ(del.status, 0) << del.err;
    }
  }

  Outcome tunkett(const std::string& input) { return spawn({"ip", "netns", "exec", ns_, kProgram}, input); }

  // The namespace's "disable_ipv6" of `name`: "0" or "1".
  std::string flag(const std::string& name) {
    Outcome cat = spawn({"ip", "netns", "exec", ns_, "cat", "/proc/sys/net/ipv6/conf/" + name + "/disable_ipv6"});
    EXPECT_EQ(cat.status, 0) << name << ": " << cat.err;
    while (!cat.out.empty() && cat.out.back() == '\n') cat.out.pop_back();
    return cat.out;
  }

  std::string ns_;
  bool created_ = false;
};

TEST_F(TunkettNetns, SwitchesOffOnlyLinkInterfaces) {
  // Each line of input, and what it must do to the interface it names.
  struct Case {
    std::string line;
    const char* interface;  // an existing interface to look at, or null
    const char* flag;       // its "disable_ipv6" afterwards
  };
  const std::vector<Case> cases = {
      {"lnk0", "lnk0", "1"},
      {"lnkab-12", "lnkab-12", "1"},
      {"lnkabcdefghij12", "lnkabcdefghij12", "1"},  // the longest name there can be
      {"lnk-", "lnk-", "1"},
      {"lnk", "lnk", "0"},
      {"LNK1", "LNK1", "0"},
      {"xlnk1", "xlnk1", "0"},
      {"lnk_1", "lnk_1", "0"},
      {"lnk1 ", "lnk1", "0"},
      {"lnkcr\r", "lnkcr", "0"},
      {"lnkabcdefghij123", nullptr, nullptr},  // 13 after the prefix; no such interface can exist
      {"  lnk0", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  std::string input;
  for (const auto& c : cases) input += c.line + "\n";

  Outcome run = tunkett(input);
  EXPECT_EQ(run.status, 0);
  // A skipped name writes nothing and logs nothing; a matching name of a
  // missing interface would have logged an error.
  EXPECT_EQ(logLines(run.err), std::vector<std::string>{}) << run.err;
  for (const auto& c : cases) {
    if (c.interface != nullptr) {
      EXPECT_EQ(flag(c.interface), c.flag) << "line \"" << c.line << "\"";
    }
  }
  // Peers that no line named keep IPv6.
  EXPECT_EQ(flag("eth-lnk0"), "0");
  EXPECT_EQ(flag("veth-peer"), "0");
}

TEST_F(TunkettNetns, LastLineWithoutLineEndIsIgnored) {
  Outcome run = tunkett("lnk0\nlnk1");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(logLines(run.err), std::vector<std::string>{});
  EXPECT_EQ(flag("lnk0"), "1");
  EXPECT_EQ(flag("lnk1"), "0");
}

TEST_F(TunkettNetns, MissingInterfaceIsLoggedAndTheRestGoesOn) {
  Outcome run = tunkett("lnkmissing\nlnk0\n");
  EXPECT_EQ(run.status, 0);
  auto lines = logLines(run.err);
  ASSERT_EQ(lines.size(), 1u) << run.err;
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(errorLine("failed to apply setting device=lnkmissing "
                                     "err=\"open /proc/sys/net/ipv6/conf/lnkmissing/disable_ipv6: "
                                     "no such file or directory\""))))
      << lines[0];
  EXPECT_EQ(flag("lnk0"), "1");
}

TEST_F(TunkettNetns, LinesLongerThanTheBufferAndAcrossItsEdge) {
  // The reads come in 4096-byte chunks: "lnk0" straddles the first edge, and
  // the long lines span several chunks without being cut into names.
  std::string input = std::string(4093, 'a') + "\n" + "lnk0\n" + std::string(9000, 'b') + "lnk1\n" +
                      std::string(8192 - 1, 'c') + "\n" + "lnkab-12\n";
  ASSERT_LT(4093 + 1, 4096);
  ASSERT_GT(4093 + 1 + 5, 4096);
  Outcome run = tunkett(input);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(logLines(run.err), std::vector<std::string>{}) << run.err;
  EXPECT_EQ(flag("lnk0"), "1");
  EXPECT_EQ(flag("lnk1"), "0");
  EXPECT_EQ(flag("lnkab-12"), "1");
}

}  // namespace
