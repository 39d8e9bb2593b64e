/*
 * Changes the ethtool features of a link through SIOCETHTOOL ioctls on a datagram socket in the
 * calling thread's namespace. SetFeatures asks how many features the link has, fetches their
 * names, maps each requested name to a bit, and sends one change with those bits marked valid.
 * disableTxChecksum is that call for two transmit checksum features.
 */
#include "kavrin/links/ethtool.hpp"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "common/text/errno_text.hpp"

namespace kavrin::links {

namespace {

// An ethtool command buffer: the fixed header and its trailing array.
template <typename T>
struct Buffer {
  // Zero-filled, so any field the code leaves unset reaches the kernel as 0; `extra` holds the
  // trailing array.
  explicit Buffer(size_t extra) : bytes(sizeof(T) + extra, 0) {}
  T* get() { return reinterpret_cast<T*>(bytes.data()); }
  std::vector<uint8_t> bytes;
};

class Handle {
 public:
  // The socket serves only as an ioctl handle and is closed together with the Handle.
  Handle() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~Handle() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int call(const std::string& name, void* data) {
    ifreq ifr{};
    // The name is cut to 15 bytes, and the zeroed struct keeps it NUL-terminated; SetFeatures has
    // already refused longer names.
    std::memcpy(ifr.ifr_name, name.data(), std::min(name.size(), sizeof ifr.ifr_name - 1));
    ifr.ifr_data = static_cast<char*>(data);
    return ::ioctl(fd_, SIOCETHTOOL, &ifr);
  }

 private:
  int fd_;
};

}  // namespace

common::Error SetFeatures(const std::string& name, const std::vector<std::string>& features, bool on) {
  auto fail = [&](const char* step) { return common::Errorf("ethtool {} {}: {}", name, step, common::text::ErrnoText(errno)); };
  if (name.empty() || name.size() >= IFNAMSIZ) return common::Errorf("ethtool: bad link name {}", name);
  Handle h;
  if (!h.ok()) return fail("handle");

  // How many features the link has, then their names.
  Buffer<ethtool_sset_info> info(sizeof(uint32_t));
  info.get()->cmd = ETHTOOL_GSSET_INFO;
  info.get()->sset_mask = 1ULL << ETH_SS_FEATURES;
  if (h.call(name, info.get()) < 0) return fail("feature count");
  if (!(info.get()->sset_mask & (1ULL << ETH_SS_FEATURES))) return common::Errorf("ethtool {}: no features", name);
  // One uint32 was reserved after the header for this count.
  const uint32_t count = info.get()->data[0];

  Buffer<ethtool_gstrings> strings(size_t{count} * ETH_GSTRING_LEN);
  strings.get()->cmd = ETHTOOL_GSTRINGS;
  strings.get()->string_set = ETH_SS_FEATURES;
  strings.get()->len = count;
  if (h.call(name, strings.get()) < 0) return fail("feature names");

  // Features come 32 to a block: 60 features need (60+31)/32 = 2 blocks, and feature 40 is bit 8
  // of block 1.
  const uint32_t blocks = (count + 31) / 32;
  Buffer<ethtool_sfeatures> change(size_t{blocks} * sizeof(ethtool_set_features_block));
  change.get()->cmd = ETHTOOL_SFEATURES;
  change.get()->size = blocks;
  for (const auto& feature : features) {
    uint32_t index = count;
    for (uint32_t i = 0; i < count; ++i) {
      const char* s = reinterpret_cast<const char*>(strings.get()->data) + size_t{i} * ETH_GSTRING_LEN;
      // Each name sits in a fixed 32-byte slot with no terminator when full, hence strnlen and
      // memcmp.
      if (strnlen(s, ETH_GSTRING_LEN) == feature.size() && std::memcmp(s, feature.data(), feature.size()) == 0) {
        index = i;
        break;
      }
    }
    // An unknown name fails before any change is sent.
    if (index == count) return common::Errorf("ethtool {}: no feature {}", name, feature);
    auto& block = change.get()->features[index / 32];
    const uint32_t bit = 1u << (index % 32);
    // Only bits marked valid are changed; every other feature keeps its state.
    block.valid |= bit;
    if (on) {
      block.requested |= bit;
    } else {
      block.requested &= ~bit;
    }
  }
  const int r = h.call(name, change.get());
  if (r < 0) return fail("feature change");
  // A positive answer tells that not everything asked for was done.
  if (r & ETHTOOL_F_UNSUPPORTED) return common::Errorf("ethtool {}: feature change not supported", name);
  if (r & (ETHTOOL_F_WISH | ETHTOOL_F_COMPAT)) return common::Errorf("ethtool {}: features not changed as asked", name);
  return {};
}

common::Error disableTxChecksum(const std::string& name) {
  return SetFeatures(name, {"tx-checksum-ip-generic", "tx-checksum-sctp"}, false);
}

}  // namespace kavrin::links
