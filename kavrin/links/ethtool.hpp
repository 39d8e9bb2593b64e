// The ethtool feature change of node links.
#pragma once

#include <string>
#include <vector>

#include "common/core/error.hpp"

namespace kavrin::links {

// Switches transmit checksum offload off on link `name`: the features
// "tx-checksum-ip-generic" and "tx-checksum-sctp", in one change, through an
// ethtool handle (an ioctl socket) made in the namespace of the calling
// thread. A veth end otherwise hands its peer packets whose checksum is
// still to be filled in, which programs reading raw packets in a node (a
// DHCP client, a capture) take for corrupt.
common::Error disableTxChecksum(const std::string& name);

// Sets the named features of link `name` on or off in one change. Fails
// when a name is unknown to the link or the kernel did not make the change.
common::Error SetFeatures(const std::string& name, const std::vector<std::string>& features, bool on);

}  // namespace kavrin::links
