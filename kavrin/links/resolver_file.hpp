// The node's resolver file "resolv.conf", bind-mounted on the container's
// "/etc/resolv.conf". It is changed in place, never replaced: a new file
// under the same name would not be the one the container sees.
#pragma once

#include <mutex>
#include <string>

#include "common/core/error.hpp"
#include "common/log/log.hpp"

namespace kavrin::links {

// Empties the file at the start of a node whose devices run DHCP, so that
// each start's name servers come first instead of after those of every
// earlier start (resolvers read only the first three). Does not create it.
common::Error TruncateResolverFile(const std::string& path, std::mutex& mu);

// Appends one DHCP block in a single write under `mu`, the node's resolver
// lock, so that the blocks of two devices never interleave. Logs INFO
// "resolv.conf" with "name" first; a failure to open the file (it is not
// created) is logged ERROR "resolv.conf" with "err" and returned, a failed
// write ERROR "write 2" with "err"; then INFO "resolv.conf written".
common::Error AppendResolverBlock(const std::string& path, std::mutex& mu, const std::string& block,
                                  const common::log::Logger& log);

}  // namespace kavrin::links
