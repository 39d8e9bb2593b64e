// Fuzz target: a frame as a radio side sends it, the base64 text inside a
// "sendFrame" decoded to its mac80211_hwsim message, then everything the
// frame path reads and writes of it: signal and frequency, the frame
// payload for the captures, the live feed's record (written as JSON), and
// the per-receiver copy with the signal rewritten and encoded again for
// "injectFrame". Checked beyond "no fault": the rewritten message has the
// receiver's signal and a total length that is its size, and its base64
// text decodes back to it.
//
// Input: a byte choosing the form (even: the rest is the base64 text of
// the params; odd: the rest is the message itself, as the decoding would
// give it, so that the fuzzer works on the attributes directly), then the
// rest.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/json/writer.hpp"
#include "common/testing/fuzz_log_testing.hpp"
#include "common/testing/fuzz_testing.hpp"
#include "common/text/base64.hpp"
#include "zephrin/feed/rpcap_feed.hpp"
#include "zephrin/netlink/attributes.hpp"
#include "zephrin/netlink/hwsim_message.hpp"
#include "zephrin/types/hwsim.hpp"

namespace {

using common::testing::FuzzCheck;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  common::testing::DropDefaultLogs();
  const auto [form, rest] = common::testing::SplitLeadByte(data, size);
  std::vector<uint8_t> message;
  if (form % 2 == 0) {
    auto decoded = common::text::Base64Decode(rest);
    if (!decoded) return 0;
    message = std::move(*decoded);
  } else {
    message.assign(rest.begin(), rest.end());
  }
  // "sendFrame" refuses shorter messages.
  if (message.size() < 16) return 0;

  (void)zephrin::netlink::extractSignalAndFreq(message);
  (void)zephrin::netlink::findFramePayload(message, 1);
  if (auto info = zephrin::netlink::extractHwsimFrameInfo(message)) {
    zephrin::feed::FrameData record{info->FrameData, 1700000000.5, info->Frequency, info->Signal, info->Rate};
    common::json::Writer w;
    record.WriteJSON(w);
    FuzzCheck(!w.Err());
  }
  // The forwarding task skips messages shorter than the attributes' offset.
  if (message.size() < zephrin::types::NL_ATTR_OFFSET) return 0;
  std::vector<uint8_t> own(message);
  const int32_t signal = -61;
  const std::vector<uint8_t> injected = zephrin::netlink::modifyNetlinkSignal(own, signal);
  FuzzCheck(zephrin::netlink::ReadU32(injected, 0) == injected.size());
  auto sf = zephrin::netlink::extractSignalAndFreq(injected);
  FuzzCheck(sf.found && sf.signal == signal);
  std::string params;
  common::text::Base64Append(params, injected);
  auto back = common::text::Base64Decode(params);
  FuzzCheck(back && *back == injected);
  return 0;
}
