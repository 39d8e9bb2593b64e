// `setting::apply` against a directory of our own, where the file can be
// missing or hold something else first (procfs offers neither case).
#include "tunkett/setting.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "common/testing/temp_dir_testing.hpp"

namespace tunkett {
namespace {

namespace fs = std::filesystem;

// Points the real table's first flag at a temporary directory, so every path `apply` opens lies
// under it, and fixes the umask for the duration of each test.
class SettingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    root_ = tmp_.path();
    flag_ = DefaultSettings().at(0);
    flag_.directory = root_.string();
    // The 0644 that `apply` passes to open is masked by the umask; under 077 the file would come
    // out 0600 and the mode check would fail. TearDown restores the old mask.
    old_umask_ = ::umask(022);
  }
  void TearDown() override { ::umask(old_umask_); }

  std::string contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  common::testing::TempDir tmp_{"tks-"};
  fs::path root_;
  setting flag_;
  mode_t old_umask_ = 0;
};

TEST_F(SettingTest, TableHoldsTheLinkInterfaceFlag) {
  auto table = DefaultSettings();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].directory, "/proc/sys/net/ipv6/conf");
  EXPECT_EQ(table[0].file_name, "disable_ipv6");
  EXPECT_EQ(table[0].value, std::string("1\n", 2));
}

TEST_F(SettingTest, PatternAcceptsOnlyLinkInterfaceNames) {
  struct Case {
    std::string name;
    bool matches;
  };
  // `regex_match` needs the whole name to match, so trailing whitespace, a carriage return, a dot,
  // a slash or a byte after an embedded NUL rejects an otherwise valid name.
  const Case cases[] = {
      {"lnk0", true},
      {"lnka", true},
      {"lnk-", true},
      {"lnkab-12", true},
      {"lnkabcdefghij12", true},  // 12 after the prefix: 15 in all
      {"lnkabcdefghij123", false},  // 13 after the prefix
      {"lnk", false},
      {"", false},
      {"LNK1", false},
      {"lnkA", false},
      {"xlnk1", false},
      {"lnk_1", false},
      {"lnk1 ", false},
      {" lnk1", false},
      {"lnk1\r", false},
      {"lnk1\n", false},
      {"lnk.1", false},
      {"lnk/../x", false},
      {std::string("lnk1\0x", 6), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::regex_match(c.name, flag_.pattern), c.matches) << '"' << c.name << '"';
  }
}

TEST_F(SettingTest, CreatesMissingFileWithMode0644) {
  fs::create_directory(root_ / "lnk0");
  ASSERT_FALSE(flag_.apply("lnk0"));
  const fs::path file = root_ / "lnk0" / "disable_ipv6";
  EXPECT_EQ(contents(file), "1\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// Without O_TRUNC, writing "1\n" over these 18 bytes would change only the first two and leave
// "1\nand a long tail\n".
TEST_F(SettingTest, TruncatesWhatTheFileHeld) {
  fs::create_directory(root_ / "lnk0");
  std::ofstream(root_ / "lnk0" / "disable_ipv6") << "0 and a long tail\n";
  ASSERT_FALSE(flag_.apply("lnk0"));
  EXPECT_EQ(contents(root_ / "lnk0" / "disable_ipv6"), "1\n");
}

TEST_F(SettingTest, NonMatchingNameTouchesNothing) {
  fs::create_directory(root_ / "eth0");
  EXPECT_FALSE(flag_.apply("eth0"));
  // "lnk" lacks the one to twelve characters after the prefix, so it is skipped before any open.
  EXPECT_FALSE(flag_.apply("lnk"));
  EXPECT_FALSE(fs::exists(root_ / "eth0" / "disable_ipv6"));
  EXPECT_FALSE(fs::exists(root_ / "lnk"));
}

// O_CREAT makes only the flag file, never the interface's directory, so open fails with ENOENT and
// the error names the full path.
TEST_F(SettingTest, MissingInterfaceDirectoryIsAnError) {
  auto err = flag_.apply("lnkgone");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "open " + (root_ / "lnkgone" / "disable_ipv6").string() + ": no such file or directory");
  EXPECT_FALSE(fs::exists(root_ / "lnkgone"));
}

}  // namespace
}  // namespace tunkett
