// Configuring the build tree again with nothing changed leaves nothing to
// rebuild (scripts/run.sh and scripts/build.sh configure at every start):
// the generated headers, the version headers among them, keep their files.
// The test configures this build's own tree again, as run.sh would, and
// asks ninja what it would do.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/testing/file_testing.hpp"
#include "common/testing/program_testing.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// What ninja would do in the build tree, with its reasons.
common::testing::ProgramRun dryRun(const std::string& build) {
  common::testing::ProgramOptions o;
  o.path = "ninja";
  o.args = {"-C", build, "-n", "-d", "explain"};
  return common::testing::RunProgram(o, 120s);
}

// The sources' revision as the version headers record it.
std::string revision(const std::string& source) {
  common::testing::ProgramOptions o;
  o.path = "git";
  o.args = {"-C", source, "describe", "--always", "--dirty"};
  auto run = common::testing::RunProgram(o, 60s);
  std::string out = run.status.code == 0 ? run.out : "unknown";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(ConfigureTest, ConfiguringAgainLeavesNothingToRebuild) {
  const std::string source = env("ORRERY_SOURCE_DIR"), build = env("ORRERY_BUILD_DIR");
  ASSERT_FALSE(source.empty() || build.empty()) << "ORRERY_SOURCE_DIR and ORRERY_BUILD_DIR are not set";
  auto before = dryRun(build);
  ASSERT_TRUE(before.error.empty()) << before.error;
  if (before.out.find("ninja: no work to do.") == std::string::npos)
    GTEST_SKIP() << "the build tree has work to do already; build all of it first";
  // A commit, or a first change to a tracked file, since the last configure
  // is something new: the version headers say it, so configuring again
  // rightly rebuilds what includes them.
  const std::string key = common::testing::ReadFile(build + "/kavrin/generated/kavrin/build_info.hpp.key");
  if (key.find("sources: " + revision(source) + "\n") == std::string::npos)
    GTEST_SKIP() << "the sources' revision changed since the tree was configured; configure and build it again first";

  common::testing::ProgramOptions o;
  o.path = "cmake";
  o.args = {"-S", source, "-B", build};
  auto configured = common::testing::RunProgram(o, 300s);
  ASSERT_TRUE(configured.error.empty()) << configured.error;
  ASSERT_EQ(configured.status.code, 0) << configured.out << configured.err;

  auto after = dryRun(build);
  ASSERT_TRUE(after.error.empty()) << after.error;
  EXPECT_THAT(after.out, HasSubstr("ninja: no work to do.")) << after.out << after.err;
}

}  // namespace
