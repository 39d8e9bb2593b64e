// The env template language: literal text with actions in double braces.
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
// refused when the text is parsed, with an error that names it.
//
// Parse gives the syntax tree; execute.hpp runs it over a value.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.hpp"

namespace kavrin::tmpl {

struct Pipeline;

// One argument of a command. `pos` and `text` locate it in the source for
// the errors of execution.
struct Operand {
  enum class Kind { Dot, Func, String, Int, Bool, Paren };
  Kind kind = Kind::Dot;
  std::string name;  // Func: "index" or "dev"
  std::string s;     // String
  int64_t i = 0;     // Int
  bool b = false;    // Bool
  std::shared_ptr<Pipeline> paren;
  std::vector<std::string> fields;  // field path applied to the term (Dot, Paren)
  size_t pos = 0;
  std::string text;
};

// A function with its arguments, or one operand alone.
struct Command {
  std::vector<Operand> args;
  size_t pos = 0;
  std::string text;
};

// Commands joined by "|": each one's value is the last argument of the next.
struct Pipeline {
  std::vector<Command> cmds;
};

// Literal text (pipe empty) or one action.
struct Segment {
  std::string text;
  std::shared_ptr<Pipeline> pipe;
};

struct Tree {
  std::string src;  // the text parsed, for the line and column of errors
  std::vector<Segment> segments;

  bool HasActions() const;
};

// Errors read "template: tmpl:<line>: <what>".
common::Result<Tree> Parse(std::string_view text);

}  // namespace kavrin::tmpl
