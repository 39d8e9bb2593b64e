// Attribute and command numbers of the Linux mac80211_hwsim generic-netlink
// interface (include/uapi/linux/mac80211_hwsim.h is not shipped in a userspace
// header package, so the values are kept here). The radio side hands us the
// very messages its kernel driver exchanges with a user-space medium, so these
// numbers must match the kernel's exactly.
#pragma once

#include <cstdint>

namespace zephrin::types {

// Commands (genlmsghdr.cmd). The frame path never looks at the command.
enum HwsimCmd : uint8_t {
  HWSIM_CMD_UNSPEC = 0,
  HWSIM_CMD_REGISTER = 1,         // a medium registers with the driver
  HWSIM_CMD_FRAME = 2,            // a transmitted or injected frame
  HWSIM_CMD_TX_INFO_FRAME = 3,    // transmission status back to the sender
  HWSIM_CMD_NEW_RADIO = 4,
  HWSIM_CMD_DEL_RADIO = 5,
  HWSIM_CMD_GET_RADIO = 6,
  HWSIM_CMD_ADD_MAC_ADDR = 7,
  HWSIM_CMD_DEL_MAC_ADDR = 8,
  HWSIM_CMD_START_PMSR = 9,
  HWSIM_CMD_ABORT_PMSR = 10,
  HWSIM_CMD_REPORT_PMSR = 11,
  HWSIM_CMD_MAX = 11,
};

// Attributes. Only FRAME, RX_RATE, SIGNAL and FREQ are read; the rest pass
// through untouched.
enum HwsimAttr : uint16_t {
  HWSIM_ATTR_UNSPEC = 0,
  HWSIM_ATTR_ADDR_RECEIVER = 1,
  HWSIM_ATTR_ADDR_TRANSMITTER = 2,
  HWSIM_ATTR_FRAME = 3,            // the IEEE 802.11 frame
  HWSIM_ATTR_FLAGS = 4,
  HWSIM_ATTR_RX_RATE = 5,          // u32 rate index
  HWSIM_ATTR_SIGNAL = 6,           // s32 dBm
  HWSIM_ATTR_TX_INFO = 7,
  HWSIM_ATTR_COOKIE = 8,
  HWSIM_ATTR_CHANNELS = 9,
  HWSIM_ATTR_RADIO_ID = 10,
  HWSIM_ATTR_REG_HINT_ALPHA2 = 11,
  HWSIM_ATTR_REG_CUSTOM_REG = 12,
  HWSIM_ATTR_REG_STRICT_REG = 13,
  HWSIM_ATTR_SUPPORT_P2P_DEVICE = 14,
  HWSIM_ATTR_USE_CHANCTX = 15,
  HWSIM_ATTR_DESTROY_RADIO_ON_CLOSE = 16,
  HWSIM_ATTR_RADIO_NAME = 17,
  HWSIM_ATTR_NO_VIF = 18,
  HWSIM_ATTR_FREQ = 19,            // u32 MHz
  HWSIM_ATTR_PAD = 20,
  HWSIM_ATTR_TX_INFO_FLAGS = 21,
  HWSIM_ATTR_PERM_ADDR = 22,
  HWSIM_ATTR_IFTYPE_SUPPORT = 23,
  HWSIM_ATTR_CIPHER_SUPPORT = 24,
  HWSIM_ATTR_MLO_SUPPORT = 25,
  HWSIM_ATTR_PMSR_SUPPORT = 26,
  HWSIM_ATTR_PMSR_REQUEST = 27,
  HWSIM_ATTR_PMSR_RESULT = 28,
  HWSIM_ATTR_MAX = 28,
};

// Sizes of the fixed headers in front of the attributes.
inline constexpr size_t NLMSG_HDRLEN = 16;  // struct nlmsghdr
inline constexpr size_t GENL_HDRLEN = 4;    // struct genlmsghdr
inline constexpr size_t NL_ATTR_OFFSET = NLMSG_HDRLEN + GENL_HDRLEN;
inline constexpr size_t NLA_HDRLEN = 4;     // struct nlattr

}  // namespace zephrin::types
