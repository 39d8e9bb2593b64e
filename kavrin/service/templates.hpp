// The text templates of a node's "env" entries: literal text with actions in
// double braces that read the node record.
//
// The language is a small subset of the one the node definitions were first
// written for, and only that subset is accepted:
//   - dot paths over the record's field names: {{.Labid}}, {{.Docker.Image}},
//     {{.Display}}, {{.Container.Id}}; a path through a table picks its entry
//     ({{.DeviceNameMap.eth0}});
//   - the built-in `index`: {{index .Devices 0}}, {{index .DeviceNameMap "eth0"}};
//   - the function `dev`, which maps a simulation device name through the
//     node's "device_name_map" (the name itself when the map has none);
//   - parentheses, pipelines with "|", text ("..." and `...`), integer and
//     boolean literals, and the "{{-" / "-}}" white-space trimming.
// Anything else (control structures, variables, comments, other functions) is
// refused when the entry is parsed, with an error that names it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/core/error.hpp"

namespace kavrin {

struct Orrerycontainer;

class TextTemplate {
 public:
  struct Tree;

  // Errors read "template: tmpl:<line>: <what>".
  static common::Result<TextTemplate> Parse(std::string_view text);

  // The text with every action replaced by its value. Errors read
  // "template: tmpl:<line>:<col>: executing "tmpl" at <action>: <what>".
  common::Result<std::string> Execute(const Orrerycontainer& node) const;

 private:
  std::shared_ptr<const Tree> tree_;
};

}  // namespace kavrin
