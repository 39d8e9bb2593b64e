// The "env" text templates: what they reach of the node record, and what
// they refuse.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kavrin/service/kavrin.hpp"
#include "kavrin/service/templates.hpp"

namespace kavrin {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The record the cases print from: d1 has no MAC or prefixes, and Vnc is left unset so ".Vnc"
// prints "<nil>". A shared_ptr lets tests change fields such as Docker.Cpus in place.
std::shared_ptr<Orrerycontainer> sampleNode() {
  auto n = std::make_shared<Orrerycontainer>();
  n->Id = *UUID::Parse("ffb72cb1-7600-43dc-90c3-fe6f93c81660");
  n->Labid = *UUID::Parse("0b5bd3a5-5f0c-4c54-9a51-37f0e5a06d24");
  n->Docker.Image = "nginx:latest";
  n->Docker.Cpus = 1.5f;
  n->Docker.Memory = 2048;
  n->Docker.Caps = {"NET_RAW", "SYS_ADMIN"};
  n->DeviceNameMap = {{"eth0", "ens3"}, {"eth1", "ens4"}};
  Device d0;
  d0.DeviceName = "eth0";
  d0.MacAddress = *MACAddress::Parse("00:1a:2b:3c:4d:5e");
  d0.IpPrefixes = {*IPNet::Parse("192.168.1.10/24")};
  Device d1;
  d1.DeviceName = "eth9";  // not in the map
  n->Devices = {d0, d1};
  n->UserId = 0;
  n->Display = 201;
  n->BusyboxInstalled = true;
  return n;
}

struct Case {
  const char* text;
  const char* want;
};

// Each case must parse, run, and match want exactly. ".Busybox" (false) and ".BusyboxInstalled"
// (true) print differently. A missing key gives "" through index but "<no value>" through a field
// path. "{{-3}}" is a number, not a trim marker.
TEST(TextTemplate, ActionsReachTheNodeRecord) {
  auto node = sampleNode();
  const Case cases[] = {
      {"PLAIN=value", "PLAIN=value"},
      {"LAB={{.Labid}}", "LAB=0b5bd3a5-5f0c-4c54-9a51-37f0e5a06d24"},
      {"ID={{ .Id }}", "ID=ffb72cb1-7600-43dc-90c3-fe6f93c81660"},
      {"IMG={{.Docker.Image}}", "IMG=nginx:latest"},
      {"EMB={{.Container.Docker.Image}}", "EMB=nginx:latest"},
      {"CPU={{.Docker.Cpus}} MEM={{.Docker.Memory}}", "CPU=1.5 MEM=2048"},
      {"D={{.Display}} B={{.BusyboxInstalled}} BB={{.Busybox}}", "D=201 B=true BB=false"},
      {"IF={{dev (index .Devices 0).DeviceName}}", "IF=ens3"},
      {"IF={{(index .Devices 0).DeviceName | dev}}", "IF=ens3"},
      {"UNMAPPED={{dev (index .Devices 1).DeviceName}}", "UNMAPPED=eth9"},
      {"LIT={{dev \"eth1\"}}/{{dev `raw`}}", "LIT=ens4/raw"},
      {"MAP={{index .DeviceNameMap \"eth1\"}}", "MAP=ens4"},
      {"MISSING=[{{index .DeviceNameMap \"nope\"}}]", "MISSING=[]"},
      {"FIELDMAP={{.DeviceNameMap.eth0}} {{.DeviceNameMap.nope}}", "FIELDMAP=ens3 <no value>"},
      {"CAP={{index .Docker.Caps 1}}", "CAP=SYS_ADMIN"},
      {"CAPS={{.Docker.Caps}}", "CAPS=[NET_RAW SYS_ADMIN]"},
      {"MAC={{(index .Devices 0).MacAddress}}", "MAC=00:1a:2b:3c:4d:5e"},
      {"NET={{index (index .Devices 0).IpPrefixes 0}}", "NET=192.168.1.10/24"},
      {"UID={{.UserId}} VNC={{.Vnc}}", "UID=0 VNC=<nil>"},
      {"TRIM=  {{- .Display -}}  !", "TRIM=201!"},
      {"NUM={{-3}}", "NUM=-3"},
      {"BRACES=}} {", "BRACES=}} {"},
  };
  // ASSERT stops the test at the first case that fails to parse or run, naming its text.
  for (const auto& c : cases) {
    auto t = TextTemplate::Parse(c.text);
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().Message();
    auto out = t->Execute(*node);
    ASSERT_TRUE(out.ok()) << c.text << ": " << out.error().Message();
    EXPECT_EQ(*out, c.want) << c.text;
  }
}

// The expected strings switch to exponent form from 1e+06 up and from 1e-05 down, and drop
// trailing zeros such as "2" for 2.0.
TEST(TextTemplate, FloatsPrintInTheShortestForm) {
  auto node = sampleNode();
  const std::pair<float, const char*> cases[] = {
      {0.1f, "0.1"}, {2.0f, "2"}, {0.0f, "0"}, {0.25f, "0.25"}, {100000.0f, "100000"}, {1e6f, "1e+06"},
      {0.0001f, "0.0001"}, {0.00001f, "1e-05"},
  };
  // Parsed once; only the node's Cpus changes between runs.
  auto t = TextTemplate::Parse("{{.Docker.Cpus}}");
  ASSERT_TRUE(t.ok());
  for (const auto& [v, want] : cases) {
    node->Docker.Cpus = v;
    EXPECT_EQ(*t->Execute(*node), want) << v;
  }
}

// Most refusals come from Parse. ".Labid | .Id" parses, since its second stage is a field path,
// and fails only when run.
TEST(TextTemplate, RefusesWhatItDoesNotSupportWhenParsed) {
  const Case cases[] = {
      {"A={{.Labid", "unclosed action"},
      {"A={{printf \"%d\" 1}}", "function \"printf\" not defined"},
      {"A={{if .Busybox}}x{{end}}", "\"if\" is not supported"},
      {"A={{range .Devices}}x{{end}}", "\"range\" is not supported"},
      {"A={{$x := 1}}", "variables are not supported"},
      {"A={{/* note */}}", "comments are not supported"},
      {"A={{}}", "missing value for command"},
      {"A={{.Labid | .Id}}", "can't give argument"},
      {"A={{.Labid | 3}}", "non executable command in pipeline stage 2"},
      {"A={{(index .Devices 0}}", "unclosed left paren"},
      {"A={{\"open}}", "unterminated quoted string"},
      {"A={{1.5}}", "not supported"},
      {"A={{nil}}", "\"nil\" is not supported"},
  };
  auto node = sampleNode();
  for (const auto& c : cases) {
    auto t = TextTemplate::Parse(c.text);
    if (t.ok()) {
      // Some refusals only show when the action runs.
      auto out = t->Execute(*node);
      ASSERT_FALSE(out.ok()) << c.text << " gave " << *out;
      EXPECT_THAT(out.error().Message(), HasSubstr(c.want)) << c.text;
      continue;
    }
    // Every text is a single line, so a parse error always begins "tmpl:1".
    EXPECT_THAT(t.error().Message(), StartsWith("template: tmpl:1: ")) << c.text;
    EXPECT_THAT(t.error().Message(), HasSubstr(c.want)) << c.text;
  }
}

// Every text parses, and must fail when run with the failing action named in the message.
TEST(TextTemplate, ExecutionErrorsNameTheAction) {
  auto node = sampleNode();
  const Case cases[] = {
      {"A={{.Nope}}", "executing \"tmpl\" at <.Nope>: can't evaluate field Nope in type *Orrerycontainer"},
      {"A={{.Docker.Image.Tag}}", "can't evaluate field Tag in type string"},
      {"A={{index .Devices 5}}", "error calling index: index out of range: 5"},
      {"A={{index .Devices \"x\"}}", "cannot index slice/array with type string"},
      {"A={{index .DeviceNameMap 1}}", "value has type int64; should be string"},
      {"A={{index .Display 0}}", "can't index item of type int64"},
      {"A={{.Vnc.Width}}", "nil pointer evaluating *VNC.Width"},
      {"A={{dev .Display}}", "wrong type for value; expected string; got int64"},
      {"A={{dev \"a\" \"b\"}}", "wrong number of args for dev: want 1 got 2"},
      {"A={{index}}", "wrong number of args for index: want at least 1 got 0"},
      {"A={{.nodeDir}}", "can't evaluate field nodeDir"},
      {"A={{.args}}", "can't evaluate field args"},
  };
  for (const auto& c : cases) {
    auto t = TextTemplate::Parse(c.text);
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().Message();
    auto out = t->Execute(*node);
    ASSERT_FALSE(out.ok()) << c.text << " gave " << *out;
    // Only the line is checked; the column follows the action's offset, so "A={{.Nope}}" reports
    // "tmpl:1:4".
    EXPECT_THAT(out.error().Message(), StartsWith("template: tmpl:1:")) << c.text;
    EXPECT_THAT(out.error().Message(), HasSubstr(c.want)) << c.text;
  }
}

// Any text is parsed to a template or refused, and a template runs or
// fails; nothing else happens. Inputs are glued from the language's segments
// by a fixed-seed generator, so that a failure replays.
TEST(TextTemplate, ArbitraryTextParsesOrFailsCleanly) {
  auto node = sampleNode();
  const char* segments[] = {"{{", "}}", "{{- ", " -}}", ".", ".Devices", ".DeviceName", "(", ")", "|", "index", "dev",
                          " ", "\"", "`", "0", "-1", "99", "x", "=", "\\", "\n", "$", "/*", "true", ".Vnc",
                          ".DeviceNameMap", "\"eth0\"", "-", "{", "}"};
  // A fixed seed makes the generated texts, and so any failure, repeat from run to run.
  uint32_t seed = 12345;
  auto next = [&] {
    // A linear congruential step; uint32_t arithmetic wraps modulo 2^32.
    seed = seed * 1103515245u + 12345u;
    // Keeps bits 16 to 30, giving values from 0 to 32767.
    return (seed >> 16) & 0x7fff;
  };
  size_t parsed = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    // Each text is glued from 1 to 12 segments.
    int n = 1 + static_cast<int>(next() % 12);
    for (int k = 0; k < n; ++k) text += segments[next() % (sizeof segments / sizeof *segments)];
    auto t = TextTemplate::Parse(text);
    if (!t) {
      EXPECT_THAT(t.error().Message(), StartsWith("template: tmpl:")) << text;
      continue;
    }
    ++parsed;
    auto out = t->Execute(*node);
    if (!out) {
      EXPECT_THAT(out.error().Message(), StartsWith("template: tmpl:")) << text;
    }
  }
  // At least 1000 of the 20000 texts must parse, so the execution path is exercised too.
  EXPECT_GT(parsed, 1000u);
}

}  // namespace
}  // namespace kavrin
