/*
 * Tells whether a node image is named by its tag rather than by a digest.
 */
#include "kavrin/images/loader_table.hpp"

namespace kavrin::images {

bool byTag(const std::string& sha256) { return sha256.empty() || sha256 == std::string(64, '0'); }

}  // namespace kavrin::images
