/*
 * Checks the MAC derivation against fixed ids, including multi-byte, truncated, invalid and
 * overlong UTF-8 input. The tests also show that the registry hands out and keeps copies, that a
 * second assignment replaces the first, that removing an unknown id is harmless, and the exact
 * JSON and NotFound error of a one-node lookup.
 */
#include "zephrin/mac/mac_manager.hpp"

#include <gtest/gtest.h>

#include "common/json/writer.hpp"

namespace zephrin::mac {
namespace {

TEST(GenerateClientMACAddress, KnownNodeIDs) {
  const struct {
    const char* id;
    const char* mac;
  } cases[] = {
      {"lab1-node1", "AA:73:a6:00:00:00"},
      {"a", "AA:00:61:00:00:00"},
      {"", "AA:00:00:00:00:00"},
      {"3f2b8c4e-1d2a-4b7e-9c1f-5a6b7c8d9e0f", "AA:96:4c:00:00:00"},
      // Code points, not bytes: "é" is U+00E9 (0x00e9), one step of the hash.
      {"\xc3\xa9", "AA:00:e9:00:00:00"},
      // A byte that starts no valid sequence counts as U+FFFD.
      {"\xff", "AA:ff:fd:00:00:00"},
      {"\xc3", "AA:ff:fd:00:00:00"},
  };
  // "\xc3" is a lead byte with no continuation byte after it, so it decodes as one U+FFFD, the
  // same as "\xff".
  for (const auto& c : cases) EXPECT_EQ(generateClientMACAddress(c.id), c.mac) << c.id;
  // Two invalid bytes hash as two U+FFFD.
  uint16_t h = 0xFFFD;
  // The first step gives 0*31+0xFFFD = 0xFFFD; the second step wraps modulo 65536 through the
  // uint16_t cast, just as the hash does.
  h = static_cast<uint16_t>(h * 31u + 0xFFFDu);
  EXPECT_EQ(generateClientMACAddress("\xff\xfe"), fmt::format("AA:{:02x}:{:02x}:00:00:00", h >> 8, h & 0xFF));
  // An overlong encoding of "/" is two invalid bytes, not one "/".
  EXPECT_EQ(generateClientMACAddress("\xc0\xaf"), generateClientMACAddress("\xff\xfe"));
}

TEST(MACManager, AssignReplaceRemoveAndCopies) {
  MACManager m;
  EXPECT_TRUE(m.getAllMACAddresses().empty());
  std::vector<std::string> list = {"AA:00:61:00:00:00"};
  m.assignMACAddresses("a", list);
  // The registry stored its own copy, so this change must not show up under "a".
  list.push_back("changed after the call");
  m.assignMACAddresses("b", {"AA:00:62:00:00:00"});

  auto all = m.getAllMACAddresses();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all["a"], std::vector<std::string>{"AA:00:61:00:00:00"});
  // Changing the returned map must leave the registry's list at one entry.
  all["a"].push_back("not in the registry");
  EXPECT_EQ(m.getMACAddressesByNode("a")->size(), 1u);

  // A second assignment replaces the list instead of appending to it.
  m.assignMACAddresses("a", {"AA:11:11:00:00:00"});
  EXPECT_EQ(*m.getMACAddressesByNode("a"), std::vector<std::string>{"AA:11:11:00:00:00"});

  m.removeMACAddresses("a");
  m.removeMACAddresses("never-there");
  EXPECT_FALSE(m.getMACAddressesByNode("a").has_value());
  EXPECT_EQ(m.getAllMACAddresses().size(), 1u);
}

TEST(MACManager, NodeDataAndItsJSON) {
  MACManager m;
  m.assignMACAddresses("n1", {"AA:00:6e:00:00:00"});
  auto d = m.getMACAddressesByNodeData("n1");
  ASSERT_TRUE(d.ok());
  common::json::Writer w;
  d->WriteJSON(w);
  // The keys appear in name order, and count matches the list's size.
  EXPECT_EQ(w.str(), R"({"count":1,"mac_addresses":["AA:00:6e:00:00:00"],"node_id":"n1"})");

  auto missing = m.getMACAddressesByNodeData("ghost<1>");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "MAC addresses for node 'ghost<1>' not found");
  EXPECT_TRUE(missing.error().Is(common::ErrorKind::NotFound));
}

}  // namespace
}  // namespace zephrin::mac
