// The day-0 privilege setting: "keep" adds nothing, "netadmin" (the default)
// gives the container NET_ADMIN, "privileged" runs the day-0 command
// privileged.
#pragma once

#include <string>
#include <string_view>

#include "common/cli/flags.hpp"

namespace kavrin {

class Day0privs : public common::cli::Value {
 public:
  static constexpr const char* kKeep = "keep";
  static constexpr const char* kNetadmin = "netadmin";
  static constexpr const char* kPrivileged = "privileged";

  // The list text of the accepted values: 'keep', 'netadmin', 'privileged'.
  static std::string Opts() {
    return std::string("'") + kKeep + "', '" + kNetadmin + "', '" + kPrivileged + "'";
  }

  // Accepts exactly one of the three words; anything else leaves the value
  // as it was.
  common::Error Set(std::string_view text) override {
    if (text == kKeep || text == kNetadmin || text == kPrivileged) {
      value_ = std::string(text);
      return {};
    }
    return common::Error::New("invalid value, must be one of " + Opts());
  }
  std::string String() const override { return value_; }
  std::string TypeName() const override { return "value"; }

 private:
  std::string value_ = kNetadmin;
};

}  // namespace kavrin
