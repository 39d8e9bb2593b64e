// Fuzz target: a radio side's wireless state, in both the forms it arrives
// in: the "wirelessDump" push (a generic-netlink message of the radio side's
// own attribute family, nested interface and station entries) and the
// answer of "getWirelessInfo" (JSON, RFC 3339 times included). What is
// decoded is stored as the polling stores it and written as the queries
// write it. Checked beyond "no fault": what is written reads back as the
// same report, which is written as the same JSON value again.
//
// Input: a byte choosing the form (even: the dump's netlink bytes; odd: the
// answer's JSON text), then the rest.
#include <cstdint>
#include <cstdlib>

#include "common/json/reader.hpp"
#include "common/testing/fuzz_log_testing.hpp"
#include "common/testing/fuzz_testing.hpp"
#include "zephrin/wireless/wireless_dump.hpp"
#include "zephrin/wireless/wireless_json.hpp"
#include "zephrin/wireless/wireless_state.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void storeAndWrite(zephrin::types::WirelessInfoDump dump) {
  static zephrin::wireless::WirelessState state;
  const std::string text = zephrin::wireless::WirelessInfoDumpJSON(dump);
  (void)zephrin::wireless::WirelessInterfacesJSON(dump);
  auto parsed = common::json::Parse(text);
  check(parsed.ok());
  auto back = zephrin::wireless::DecodeWirelessInfoDump(*parsed);
  check(back.ok());
  // The same JSON value; not always the same text, since the writer escapes
  // a byte that is not UTF-8 as \ufffd and writes that character itself
  // unescaped.
  auto again = common::json::Parse(zephrin::wireless::WirelessInfoDumpJSON(*back));
  check(again.ok() && *again == *parsed);
  state.Store("0b5bd3a5-5f0c-4c54-9a51-37f0e5a06d24", "lab", std::move(dump));
  (void)state.ForLab("lab");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (common::testing::DropDefaultLogs(), true);
  (void)quiet;
  common::testing::FuzzInput in(data, size);
  const uint8_t form = in.Byte();
  std::string_view rest = in.Rest();
  if (form % 2 == 0) {
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
    zephrin::types::Timestamp now;
    now.unix_seconds = 1700000000;
    now.nanos = 123456789;
    now.offset_seconds = 3600;
    auto interfaces = zephrin::wireless::decodeWirelessDump(1, bytes, "0b5bd3a5-5f0c-4c54-9a51-37f0e5a06d24", now);
    if (!interfaces) return 0;
    zephrin::types::WirelessInfoDump dump;
    dump.InterfacesPresent = true;
    dump.Interfaces = std::move(*interfaces);
    storeAndWrite(std::move(dump));
  } else {
    auto v = common::json::Parse(rest);
    if (!v) return 0;
    auto dump = zephrin::wireless::DecodeWirelessInfoDump(*v);
    if (!dump) return 0;
    storeAndWrite(std::move(*dump));
  }
  return 0;
}
