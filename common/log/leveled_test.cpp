/*
 * Tests the leveled logger through a logger named "prog" whose standard error is a nonblocking
 * pipe and whose log directory is a fresh temporary one. The tests cover verbosity and vmodule
 * filtering, the line form, per-severity files and links, option parsing and listing, the fallback
 * to standard error, and backtraces. The last two tests cover the plain logger's date prefix and
 * its exit status. Fixture tests drain the pipe with stderrText and keep only the message texts
 * through messages.
 */
#include "common/log/leveled.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "common/cli/flags.hpp"
#include "common/log/plain.hpp"
#include "common/testing/temp_dir_testing.hpp"

namespace common::log::leveled {
namespace {

namespace fs = std::filesystem;

// A private log directory and a pipe standing in for standard error.
class LeveledTest : public ::testing::Test {
 protected:
  // The pipe must exist before its write end is handed to SetStderrFd, and the log directory is
  // set so that files land only in this test's own directory.
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
    // O_NONBLOCK is needed because the write end stays open for the whole test: on an empty pipe
    // read returns -1 instead of waiting forever, which ends stderrText's loop.
    ASSERT_EQ(::pipe2(err_.data(), O_NONBLOCK), 0);
    logger_.SetStderrFd(err_[1]);
    logger_.SetLogDir(dir_);
  }
  void TearDown() override {
    ::close(err_[0]);
    ::close(err_[1]);
  }
  // What reached "standard error" so far.
  std::string stderrText() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(err_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  static std::vector<std::string> messages(const std::string& text) {
    // The text after "] " of each log line.
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line)) {
      auto p = line.find("] ");
      // Keeps only lines that begin with I, W or E and contain "] ", so other text, such as the
      // "log: cannot create log file" notice, is dropped.
      if (p != std::string::npos && line.size() > 0 && std::strchr("IWE", line[0])) out.push_back(line.substr(p + 2));
    }
    return out;
  }
  static std::string readFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  common::testing::TempDir tmp_{"lvl"};
  std::string dir_;
  std::array<int, 2> err_{};
  LeveledLogger logger_{"prog"};
};

TEST_F(LeveledTest, VerbosityFiltering) {
  logger_.SetLogToStderr(true);
  struct Case {
    int v;
    std::string vmodule;
    std::vector<bool> on;  // V(1) .. V(5)
  };
  const std::vector<Case> cases = {
      {0, "", {false, false, false, false, false}},
      {2, "", {true, true, false, false, false}},
      {5, "", {true, true, true, true, true}},
      {0, "leveled_test=3", {true, true, true, false, false}},
      {1, "other=5", {true, false, false, false, false}},
      {0, "lev*=4", {true, true, true, true, false}},
      {0, "*/log/leveled_test=2", {true, true, false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vmodule + " v=" + std::to_string(c.v));
    logger_.SetVerbosity(c.v);
    // An empty list returns no error and leaves v alone to decide, as in the first three cases.
    ASSERT_EQ(logger_.SetVModule(c.vmodule), "");
    for (int level = 1; level <= 5; ++level) {
      EXPECT_EQ(static_cast<bool>(logger_.V(level)), c.on[static_cast<size_t>(level - 1)]) << level;
      // Infof on a disabled Verbose returns before formatting, so the lines read back must be
      // exactly the enabled levels; for example, v=2 gives "v1" and "v2".
      logger_.V(level).Infof("v{}", level);
    }
    std::vector<std::string> want;
    for (int level = 1; level <= 5; ++level) {
      if (c.on[static_cast<size_t>(level - 1)]) want.push_back("v" + std::to_string(level));
    }
    // Draining the pipe in each case keeps one case's lines out of the next case's expectation.
    EXPECT_EQ(messages(stderrText()), want);
  }
  // One value lacks "=" and the other has a negative level; both give error text.
  EXPECT_NE(logger_.SetVModule("nonsense"), "");
  EXPECT_NE(logger_.SetVModule("a=-1"), "");
}

// The per-file levels found for one vmodule setting are found again after
// it changes, also while other threads check.
TEST_F(LeveledTest, VModuleChangesReachEveryCheck) {
  // A second thread keeps calling V(3) while the main thread changes settings, so the lock-free
  // per-file table is read while generations change.
  std::atomic<bool> stop{false};
  std::thread checker([&] {
    while (!stop) (void)static_cast<bool>(logger_.V(3));
  });
  // v stays 0 in this test. Odd i sets leveled_test to 3, so V(3) is on. Even i sets it to 1,
  // because "other" never matches, so V(3) is off but V(1) is on.
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(logger_.SetVModule(i % 2 ? "leveled_test=3" : "other=5,leveled_test=1"), "");
    EXPECT_EQ(static_cast<bool>(logger_.V(3)), i % 2 == 1);
    EXPECT_TRUE(static_cast<bool>(logger_.V(1)));
  }
  stop = true;
  checker.join();
  ASSERT_EQ(logger_.SetVModule(""), "");
  // After clearing, V(1) is off, so a level cached for the last setting is not reused.
  EXPECT_FALSE(static_cast<bool>(logger_.V(1)));
}

TEST_F(LeveledTest, LineForm) {
  logger_.SetLogToStderr(true);
  // The source location is captured by FormatAt at the call, so the expected file:line must name
  // the next line.
  const int line = __LINE__ + 1;
  logger_.Warningf("hello {} {}", "world", 42);
  std::string out = stderrText();
  std::regex re("W\\d{4} \\d\\d:\\d\\d:\\d\\d\\.\\d{6} +\\d+ leveled_test\\.cpp:" + std::to_string(line) +
                "\\] hello world 42\n");
  EXPECT_TRUE(std::regex_match(out, re)) << out;
  // With -logtostderr, no file is ever created.
  EXPECT_TRUE(logger_.FilePaths().empty());
  EXPECT_TRUE(fs::is_empty(dir_));
}

// Without -logtostderr, each severity gets its own file. INFO holds all three lines, WARNING holds
// the last two and ERROR holds only the last.
TEST_F(LeveledTest, FilesPerSeverityAndStderrThreshold) {
  logger_.Infof("one");
  logger_.Warningf("two");
  logger_.Errorf("three");
  auto paths = logger_.FilePaths();
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_THAT(paths[0], ::testing::HasSubstr("/prog."));
  EXPECT_THAT(paths[0], ::testing::HasSubstr(".log.INFO."));
  EXPECT_THAT(paths[1], ::testing::HasSubstr(".log.WARNING."));
  EXPECT_THAT(paths[2], ::testing::HasSubstr(".log.ERROR."));
  EXPECT_THAT(messages(readFile(paths[0])), ::testing::ElementsAre("one", "two", "three"));
  EXPECT_THAT(messages(readFile(paths[1])), ::testing::ElementsAre("two", "three"));
  EXPECT_THAT(messages(readFile(paths[2])), ::testing::ElementsAre("three"));
  // Only ERROR reaches standard error by default.
  EXPECT_THAT(messages(stderrText()), ::testing::ElementsAre("three"));
  // The links name the newest files.
  EXPECT_EQ(fs::read_symlink(dir_ + "/prog.INFO"), fs::path(paths[0]).filename());
  // read_symlink gives the bare file name, so the links are relative to their directory.
  EXPECT_EQ(fs::read_symlink(dir_ + "/prog.ERROR"), fs::path(paths[2]).filename());
}

// "verbose" appears once on the pipe: -alsologtostderr sends it there, while the lowercase
// threshold "warning" does not apply to an INFO line. The INFO file created by that line also gets
// a link in the -log_link directory.
TEST_F(LeveledTest, OptionsThroughTheParser) {
  cli::FlagSet fs("prog");
  logger_.RegisterFlags(fs);
  std::string link = dir_ + "/links";
  fs::create_directory(link);
  auto r = fs.Parse({"-v=2", "--alsologtostderr", "-stderrthreshold", "warning", "-log_link", link, "-logbuflevel=-1",
                     "-log_backtrace_at="});
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(logger_.Verbosity(), 2);
  logger_.V(2).Infof("verbose");
  logger_.V(3).Infof("too verbose");
  EXPECT_THAT(messages(stderrText()), ::testing::ElementsAre("verbose"));
  EXPECT_TRUE(fs::is_symlink(link + "/prog.INFO"));

  const std::vector<std::pair<std::vector<std::string>, std::string>> bad = {
      {{"-v=x"}, "invalid value \"x\" for flag -v: parse error"},
      {{"-stderrthreshold=LOUD"}, "invalid value \"LOUD\" for flag -stderrthreshold: must be one of INFO, WARNING, ERROR, FATAL"},
      {{"-vmodule=x"}, "invalid value \"x\" for flag -vmodule: syntax error: expect comma-separated list of filename=N"},
      {{"-log_backtrace_at=nope"}, "invalid value \"nope\" for flag -log_backtrace_at: syntax error: expect file.cpp:234"},
      {{"-logtostderr=maybe"}, "invalid boolean value \"maybe\" for -logtostderr: parse error"},
  };
  // Each bad value must give exactly this error text from Parse.
  for (const auto& [args, error] : bad) EXPECT_EQ(fs.Parse(args).error, error);
}

// No fixture is used, since only the option listing from Defaults is checked.
TEST(LeveledLogger, Listing) {
  LeveledLogger logger("prog");
  cli::FlagSet fs("prog");
  logger.RegisterFlags(fs);
  std::string listing = fs.Defaults();
  EXPECT_THAT(listing, ::testing::HasSubstr("  -v value\n    \tlog level for V logs\n"));
  EXPECT_THAT(listing, ::testing::HasSubstr("  -logtostderr\n    \tlog to standard error instead of files\n"));
  EXPECT_THAT(listing, ::testing::HasSubstr("  -stderrthreshold value\n    \tlogs at or above this threshold go to stderr (default ERROR)\n"));
  EXPECT_THAT(listing, ::testing::HasSubstr("  -log_dir string\n    \tIf non-empty, write log files in this directory\n"));
}

// The parent directory is missing, so creating a file fails. Three newlines mean one notice,
// written once, plus both lines, which reach standard error even though INFO is below the
// threshold.
TEST_F(LeveledTest, UnusableLogDirFallsBackToStderr) {
  logger_.SetLogDir(dir_ + "/missing/deeper");
  logger_.Infof("kept");
  logger_.Infof("kept too");
  std::string out = stderrText();
  EXPECT_THAT(out, ::testing::HasSubstr("log: cannot create log file"));
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3);  // one notice, then the lines
  EXPECT_THAT(messages(out), ::testing::ElementsAre("kept", "kept too"));
}

TEST_F(LeveledTest, BacktraceAt) {
  logger_.SetLogToStderr(true);
  // The +2 points at the "with stack" call.
  const int line = __LINE__ + 2;
  ASSERT_EQ(logger_.SetBacktraceAt("leveled_test.cpp:" + std::to_string(line)), "");
  logger_.Infof("with stack");
  logger_.Infof("without");
  std::string out = stderrText();
  // 11 is the length of "with stack\n", so first_end is where the backtrace begins.
  auto first_end = out.find("with stack\n") + 11;
  auto second = out.find("] without");
  ASSERT_NE(second, std::string::npos);
  EXPECT_GT(second - first_end, 20u) << out;  // the stack sits between the two lines
}

// The output goes back to descriptor 2 before the write end is closed, so the blocking read loop
// ends at end of file.
TEST(PlainLogger, DateTimePrefix) {
  std::array<int, 2> p{};
  ASSERT_EQ(::pipe(p.data()), 0);
  plain::SetOutputFd(p[1]);
  plain::Printf("Server failed: {}", "boom");
  plain::Print("Received shutdown signal, stopping server...\n");
  plain::SetOutputFd(2);
  ::close(p[1]);
  std::string out;
  char buf[1024];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  // Each line starts with "yyyy/mm/dd hh:mm:ss ". Print's own trailing newline is not doubled.
  const std::string stamp = "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d ";
  EXPECT_TRUE(std::regex_match(
      out, std::regex(stamp + "Server failed: boom\n" + stamp + "Received shutdown signal, stopping server\\.\\.\\.\n")))
      << out;
}

// The death test expects exit status 1, with the message on standard error.
TEST(PlainLogger, FatalExitsWithOne) {
  EXPECT_EXIT(plain::Fatalf("listen tcp {}: address already in use", "[::1]:8009"), ::testing::ExitedWithCode(1),
              "address already in use");
}

}  // namespace
}  // namespace common::log::leveled
