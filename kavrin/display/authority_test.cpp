// The authority file's record, byte for byte, and how it is written.
#include "kavrin/display/authority.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "common/testing/file_testing.hpp"
#include "common/testing/temp_dir_testing.hpp"

namespace kavrin::display {
namespace {

using common::testing::TempDir;

Cookie countingCookie() {
  Cookie c;
  // i*17 gives bytes 0x00, 0x11, up to 0xFF, so Hex must print each digit pair doubled.
  for (size_t i = 0; i < c.bytes.size(); ++i) c.bytes[i] = static_cast<uint8_t>(i * 17);
  return c;
}

TEST(Authority, RecordBytes) {
  const Cookie c = countingCookie();
  std::string want;
  want += std::string("\xFF\xFF", 2);                            // any address
  want += std::string("\x00\x01", 2) + "h";                      // the host name
  want += std::string("\x00\x00", 2);                            // any display
  want += std::string("\x00\x12", 2) + "MIT-MAGIC-COOKIE-1";     // 18 bytes
  want += std::string("\x00\x10", 2);                            // 16 cookie bytes
  for (uint8_t b : c.bytes) want.push_back(static_cast<char>(b));
  EXPECT_EQ(AuthorityRecord("h", c), want);

  std::string longer = AuthorityRecord("node-7.lab", c);
  // Bytes 2 to 13 are the length 0x000a and the 10-byte name, nine more than 'h'.
  EXPECT_EQ(longer.substr(2, 12), std::string("\x00\x0a", 2) + "node-7.lab");
  EXPECT_EQ(longer.size(), want.size() + 9);
}

TEST(Authority, CookieText) {
  EXPECT_EQ(countingCookie().Hex(), "00112233445566778899aabbccddeeff");
  auto a = GenerateCookie();
  auto b = GenerateCookie();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(a->Hex(), std::regex("[0-9a-f]{32}")));
  EXPECT_NE(a->bytes, b->bytes) << "a new cookie each time";
}

TEST(Authority, PlaceholderThenRecordsInPlace) {
  TempDir d{"kvda"};
  ::umask(022);
  const std::string path = d.path() + "/xauthority";
  // The placeholder is written first, as a node's file holds it between creation and first start.
  ASSERT_FALSE(WriteXAuthorityPlaceholder(d.path()));
  EXPECT_EQ(common::testing::ReadFile(path), "empty");
  struct stat first {};
  ASSERT_EQ(::stat(path.c_str(), &first), 0);
  EXPECT_EQ(first.st_mode & 07777, 0644u);

  ASSERT_FALSE(WriteXAuthorityFile(d.path(), "h"));
  std::string one = common::testing::ReadFile(path);
  // Family 2, host 'h' 3, display 2, name 20 and cookie field 18 bytes.
  ASSERT_EQ(one.size(), 2u + 3 + 2 + 20 + 18);
  // The first 29 bytes run up to and include the cookie's own length prefix, so they match
  // whatever the cookie.
  EXPECT_EQ(one.substr(0, 29), AuthorityRecord("h", Cookie{}).substr(0, 29)) << "fields before the cookie";
  ASSERT_FALSE(WriteXAuthorityFile(d.path(), "h"));
  std::string two = common::testing::ReadFile(path);
  // Differing tails show each WriteXAuthorityFile draws a new cookie.
  EXPECT_NE(one.substr(29), two.substr(29)) << "a new cookie at every write";

  // The file that a container has bind-mounted is the one rewritten.
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // An unchanged inode shows the content was rewritten in the same file, not a new one renamed
  // over it.
  EXPECT_EQ(after.st_ino, first.st_ino);
  ASSERT_FALSE(WriteXAuthorityPlaceholder(d.path()));
  EXPECT_EQ(common::testing::ReadFile(path), "empty");
}

TEST(Authority, AnUnwritableDirectoryIsAnError) {
  // The missing directory makes opening the file fail, and the message names the full path.
  auto err = WriteXAuthorityFile("/nonexistent/node", "h");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "open /nonexistent/node/xauthority: no such file or directory");
}

}  // namespace
}  // namespace kavrin::display
