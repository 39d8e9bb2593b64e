// Internal to the service: the answer of work that this build does not do.
#pragma once

#include <string_view>

#include "common/core/error.hpp"

namespace kavrin {

inline common::Error notAvailable(std::string_view what) {
  return common::Errorf("{} is not available in this build", what);
}

}  // namespace kavrin
