#include "kavrin/service/templates.hpp"

#include "kavrin/service/kavrin.hpp"
#include "kavrin/template/execute.hpp"
#include "kavrin/template/value.hpp"

namespace kavrin {

namespace {

// The node record as templates see it.
tmpl::Value rootValue(const Orrerycontainer& node) {
  tmpl::Value v = tmpl::RecordValue("*Orrerycontainer");
  v.AddField("Container", tmpl::ValueOf(static_cast<const Container&>(node)), true);
  v.AddField("Display", tmpl::IntValue(node.Display));
  v.AddField("BusyboxInstalled", tmpl::BoolValue(node.BusyboxInstalled.load()));
  return v;
}

}  // namespace

common::Result<TextTemplate> TextTemplate::Parse(std::string_view text) {
  auto tree = tmpl::Parse(text);
  if (!tree) return tree.error();
  TextTemplate t;
  t.tree_ = std::make_shared<const tmpl::Tree>(std::move(*tree));
  return t;
}

common::Result<std::string> TextTemplate::Execute(const Orrerycontainer& node) const {
  if (!tree_) return std::string();
  // Most entries are plain text; the record is copied only for actions.
  tmpl::Value root = tree_->HasActions() ? rootValue(node) : tmpl::Value{};
  return tmpl::Execute(*tree_, root, node.DeviceNameMap);
}

}  // namespace kavrin
