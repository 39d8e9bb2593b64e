// The template language over values made by hand: what each construct
// gives, where errors point, and the print forms. The node record's view is
// tested with the service (kavrin/service/templates_test.cpp).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kavrin/template/execute.hpp"
#include "kavrin/template/parse.hpp"
#include "kavrin/template/value.hpp"

namespace kavrin::tmpl {
namespace {

using ::testing::HasSubstr;

Value listOf(std::vector<Value> items, std::string type) {
  Value v;
  v.kind = Value::Kind::List;
  v.type = std::move(type);
  v.items = std::move(items);
  return v;
}

Value nilOf(std::string type) {
  Value v;
  v.kind = Value::Kind::Nil;
  v.type = std::move(type);
  return v;
}

// {Inner: {Name: "in", N: 7} promoted, Words: [a b], Opt: nil, Flag: true}
Value sample() {
  Value inner = RecordValue("Inner");
  inner.AddField("Name", StringValue("in"));
  inner.AddField("N", IntValue(7));
  Value root = RecordValue("*Root");
  root.AddField("Inner", inner, true);
  root.AddField("Words", listOf({StringValue("a"), StringValue("b")}, "[]string"));
  root.AddField("Opt", nilOf("*VNC"));
  root.AddField("Flag", BoolValue(true));
  root.AddField("Id", TextValue("0b5bd3a5-5f0c-4c54-9a51-37f0e5a06d24", "UUID"));
  return root;
}

const DeviceNames kNames = {{"eth0", "ens3"}};

common::Result<std::string> run(std::string_view text) {
  auto tree = Parse(text);
  if (!tree) return tree.error();
  return Execute(*tree, sample(), kNames);
}

TEST(TemplateLanguage, ConstructsAndTheirValues) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"{{.Name}}/{{.Inner.Name}}", "in/in"},  // promoted, and by the embedded field's name
      {"{{.N}} {{.Flag}} {{.Opt}}", "7 true <nil>"},
      {"{{.Words}} {{.Inner}}", "[a b] {in 7}"},
      {"{{index .Words 1}}", "b"},
      {"{{dev \"eth0\"}} {{dev \"eth1\"}}", "ens3 eth1"},
      {"{{\"eth0\" | dev}}", "ens3"},
      {"{{(index .Words 0) | dev}}", "a"},
      {"{{`raw\\n`}} {{\"a\\tb\\x41\"}}", "raw\\n a\tbA"},
      {"{{42}} {{-7}} {{+3}} {{true}}", "42 -7 3 true"},
      {"a  {{- .N -}}  b", "a7b"},
      {"a {{-3}}", "a -3"},  // "{{-" without a space is a number's sign
      {"{{.Id}}", "0b5bd3a5-5f0c-4c54-9a51-37f0e5a06d24"},
      {"}} {", "}} {"},
  };
  for (const auto& c : cases) {
    auto out = run(c.text);
    ASSERT_TRUE(out.ok()) << c.text << ": " << out.error().Message();
    EXPECT_EQ(*out, c.want) << c.text;
  }
}

TEST(TemplateLanguage, ParseErrorsNameTheLine) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"{{.N", "template: tmpl:1: unclosed action"},
      {"a\nb\n{{if .Flag}}x{{end}}", "template: tmpl:3: \"if\" is not supported in node templates"},
      {"{{printf 1}}", "template: tmpl:1: function \"printf\" not defined"},
      {"{{ ) }}", "template: tmpl:1: unexpected right paren"},
      {"{{.N.}}", "template: tmpl:1: bad character after field path"},
      {"{{0x10}}", "template: tmpl:1: number 0x10 is not supported in node templates (only decimal integers)"},
      {"{{\"\\q\"}}", "template: tmpl:1: unsupported escape \\q in quoted string"},
      {"{{`open}}", "template: tmpl:1: unterminated raw quoted string"},
      {"{{.N | 3}}", "template: tmpl:1: non executable command in pipeline stage 2"},
  };
  for (const auto& c : cases) {
    auto tree = Parse(c.text);
    ASSERT_FALSE(tree.ok()) << c.text;
    EXPECT_EQ(tree.error().Message(), c.want) << c.text;
  }
}

TEST(TemplateLanguage, ExecutionErrorsPointAtTheAction) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"{{.Nope}}", "template: tmpl:1:2: executing \"tmpl\" at <.Nope>: can't evaluate field Nope in type *Root"},
      {"x\n  {{index .Words 9}}",
       "template: tmpl:2:4: executing \"tmpl\" at <index .Words 9>: error calling index: index out of range: 9"},
      {"{{.Opt.Width}}", "template: tmpl:1:2: executing \"tmpl\" at <.Opt.Width>: nil pointer evaluating *VNC.Width"},
      {"{{.N 1}}", "template: tmpl:1:2: executing \"tmpl\" at <.N 1>: can't give argument to non-function .N"},
      {"{{dev .N}}",
       "template: tmpl:1:2: executing \"tmpl\" at <dev .N>: wrong type for value; expected string; got int64"},
      {"{{index .Flag 0}}",
       "template: tmpl:1:2: executing \"tmpl\" at <index .Flag 0>: error calling index: can't index item of type bool"},
  };
  for (const auto& c : cases) {
    auto out = run(c.text);
    ASSERT_FALSE(out.ok()) << c.text << " gave " << *out;
    EXPECT_EQ(out.error().Message(), c.want) << c.text;
  }
}

TEST(TemplateValues, PrintForms) {
  Value map;
  map.kind = Value::Kind::Map;
  map.keys = {"a", "b"};
  map.items = {StringValue("1"), StringValue("2")};
  Value f;
  f.kind = Value::Kind::Float;
  f.f = 1e6;
  const std::pair<Value, const char*> cases[] = {
      {Value{}, "<no value>"},
      {nilOf("*VNC"), "<nil>"},
      {map, "map[a:1 b:2]"},
      {f, "1e+06"},
      {listOf({}, "[]string"), "[]"},
      {RecordValue("R"), "{}"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(Print(v), want);
}

TEST(TemplateValues, RecordsByTheirFieldNames) {
  Container c;
  c.Docker.Image = "nginx:latest";
  c.Docker.Cpus = 0.1f;
  c.DeviceNameMap = {{"eth0", "ens3"}};
  Value v = ValueOf(c);
  EXPECT_EQ(v.type, "Container");
  auto tree = Parse("{{.Docker.Image}} {{.Docker.Cpus}} {{.DeviceNameMap.eth0}} {{.Vnc}} {{.Devices}}");
  ASSERT_TRUE(tree.ok());
  auto out = Execute(*tree, v, {});
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(*out, "nginx:latest 0.1 ens3 <nil> []");
  EXPECT_FALSE(Parse("plain")->HasActions());
  EXPECT_TRUE(Parse("a{{.N}}")->HasActions());
}

}  // namespace
}  // namespace kavrin::tmpl
