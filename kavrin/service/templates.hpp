// The text templates of a node's "env" entries: the template language of
// kavrin/template/ (parse.hpp describes what it accepts) over the node
// record. The record a template sees is the node's definition (its
// Container, whose fields are promoted) and the two fields of its own that
// the record file stores, `Display` and `BusyboxInstalled`; run-time state
// is not reachable.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/core/error.hpp"
#include "kavrin/template/parse.hpp"

namespace kavrin {

struct Orrerycontainer;

class TextTemplate {
 public:
  // Errors read "template: tmpl:<line>: <what>".
  static common::Result<TextTemplate> Parse(std::string_view text);

  // The text with every action replaced by its value. Errors read
  // "template: tmpl:<line>:<col>: executing "tmpl" at <action>: <what>".
  common::Result<std::string> Execute(const Orrerycontainer& node) const;

 private:
  std::shared_ptr<const tmpl::Tree> tree_;
};

}  // namespace kavrin
