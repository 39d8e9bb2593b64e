// Running a parsed template over a value.
#pragma once

#include <map>
#include <string>

#include "common/core/error.hpp"
#include "kavrin/template/parse.hpp"
#include "kavrin/template/value.hpp"

namespace kavrin::tmpl {

// What `dev` maps device names through: the node's "device_name_map".
using DeviceNames = std::map<std::string, std::string>;

// The text with every action replaced by the print form of its value, `dot`
// being the value that "." stands for. Errors read
// "template: tmpl:<line>:<col>: executing "tmpl" at <action>: <what>".
common::Result<std::string> Execute(const Tree& tree, const Value& dot, const DeviceNames& device_names);

}  // namespace kavrin::tmpl
