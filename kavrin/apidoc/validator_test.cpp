/*
 * Tests the request validator through tables of cases. One validator is built per suite from the
 * embedded document, with its server set to "/api/v0". Each case becomes a ValidationInput and
 * must either pass or be refused with exactly its status and text. The fixture's tables cover
 * route lookup, the forms the "slot" path parameter accepts, body presence and content type, and
 * the body's schema. Two standalone tests build their own validators, one from a small inline
 * document and one from a changed server list, to show internal errors and where the route prefix
 * comes from.
 */
#include "kavrin/apidoc/validator.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kavrin {
namespace {

// Serves as the container id in paths and as both "id" and "labid" in body(); route lookup does
// not check its form, as the "id is not checked here" case shows.
constexpr const char* kId = "ffb72cb1-7600-43dc-90c3-fe6f93c81660";
// The content type the create operation declares; the charset and letter-case cases show variants
// of it that also pass.
constexpr const char* kJSON = "application/json";

// A create body that passes, with `inner` spliced in after the required
// keys (`inner` starts with a comma when given).
std::string body(const std::string& inner = "", const std::string& docker_inner = "") {
  // docker_inner lands before the docker object's closing brace and inner before the outer one, so
  // body("", R"(,"sha256":"")") puts sha256 inside "docker" while body(R"(,"vnc":{})") adds a
  // top-level key.
  return std::string(R"({"id":")") + kId + R"(","labid":")" + kId +
         R"(","busybox":false,"docker":{"image":"nginx:latest","memory":2048,"cpus":1.5)" + docker_inner + "}" +
         inner + "}";
}

// `s` with the first `from` replaced by `to`.
std::string swap(std::string s, const std::string& from, const std::string& to) {
  // `from` must occur in `s`: find returns npos otherwise, and replace with a position past the
  // end throws std::out_of_range.
  s.replace(s.find(from), from.size(), to);
  return s;
}

// One row of a table: status 0 means the request must pass; any other status also requires the
// refusal text to match exactly.
struct Case {
  std::string name;
  std::string method;
  // The "!" form lets a case reach paths outside the prefix, such as "!/api/v0/" or
  // "!/containers", which must all miss the route table.
  std::string path;  // below "/api/v0" unless it starts with "!"
  std::optional<std::string> content_type;
  std::string body;
  int status;        // 0: passes
  std::string text;
};

// Shares one validator across every TEST_F of the suite; the standalone TEST cases below build
// their own.
class Validator : public ::testing::Test {
 protected:
  // Runs once before the suite's tests; the validator it builds is deleted again in
  // TearDownTestSuite.
  static void SetUpTestSuite() {
    auto s = GetSwagger();
    ASSERT_TRUE(s) << s.error().Message();
    (*s)->SetServers({"/api/v0"});
    auto v = RequestValidator::New(*s);
    ASSERT_TRUE(v) << v.error().Message();
    // The shared_ptr sits on the heap behind a static pointer so that it lives from suite set-up
    // until suite tear-down.
    validator_ = new std::shared_ptr<const RequestValidator>(*v);
  }
  static void TearDownTestSuite() {
    delete validator_;
    validator_ = nullptr;
  }

  static void Run(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      // rfind with position 0 is a starts-with test: "!/api/v0/" becomes "/api/v0/", while
      // "/ready" becomes "/api/v0/ready".
      std::string path = c.path.rfind("!", 0) == 0 ? c.path.substr(1) : "/api/v0" + c.path;
      // The input holds only views into `path` and the case, both of which stay alive until
      // Validate returns.
      ValidationInput in;
      in.method = c.method;
      in.escaped_path = path;
      // A case without a type leaves the optional empty; the "no header" refusal then quotes the
      // value as "".
      if (c.content_type) in.content_type = *c.content_type;
      in.body = c.body;
      auto got = (*validator_)->Validate(in);
      if (c.status == 0) {
        // The message is streamed only when the expectation fails, that is, when got holds a
        // refusal, so reading got there finds a value.
        EXPECT_FALSE(got) << c.name << ": " << c.method << " " << path << " refused with " << got->status << " "
                          << got->text;
      } else {
        // ASSERT ends Run at the first case that wrongly passes, because the lines below
        // dereference got.
        ASSERT_TRUE(got) << c.name << ": " << c.method << " " << path << " passed";
        EXPECT_EQ(got->status, c.status) << c.name;
        EXPECT_EQ(got->text, c.text) << c.name;
      }
    }
  }
  static std::shared_ptr<const RequestValidator>* validator_;
};
// The static member's definition; it stays null outside the suite's set-up and tear-down.
std::shared_ptr<const RequestValidator>* Validator::validator_ = nullptr;

TEST_F(Validator, RouteLookup) {
  const std::string id = kId;
  // The rows follow the header's lookup order. "/containers/sync" has no parameter, so it is tried
  // before the path with an id, and its lack of GET gives 405 even though the id path would take
  // GET. Methods compare exactly, so "get" and HEAD are refused. "/containers/stop" reaches the id
  // path because the id's form is not checked during lookup.
  Run({
      {"list", "GET", "/containers", {}, "", 0, ""},
      {"trailing slash", "GET", "/containers/", {}, "", 404, "no matching operation was found"},
      {"bare prefix", "GET", "!/api/v0", {}, "", 404, "no matching operation was found"},
      {"prefix with slash", "GET", "!/api/v0/", {}, "", 404, "no matching operation was found"},
      {"without prefix", "GET", "!/containers", {}, "", 404, "no matching operation was found"},
      {"unknown path", "GET", "/nodes", {}, "", 404, "no matching operation was found"},
      {"empty id segment", "GET", "/containers//interfaces/state", {}, "", 404, "no matching operation was found"},
      {"doubled slash", "GET", "!/api/v0//containers", {}, "", 404, "no matching operation was found"},
      {"stats with DELETE", "DELETE", "/containers/stats", {}, "", 405, "method not allowed"},
      // A later path with a parameter would take GET, but the first match decides.
      {"sync with GET", "GET", "/containers/sync", {}, "", 405, "method not allowed"},
      {"HEAD of ready", "HEAD", "/ready", {}, "", 405, "method not allowed"},
      {"lower-case method", "get", "/ready", {}, "", 405, "method not allowed"},
      {"start with GET", "GET", "/containers/" + id + "/start", {}, "", 405, "method not allowed"},
      {"POST on an id", "POST", "/containers/" + id, {}, "", 405, "method not allowed"},
      {"stop as an id", "GET", "/containers/stop", {}, "", 0, ""},
      {"id is not checked here", "GET", "/containers/not-a-uuid", {}, "", 0, ""},
      {"escaped image id", "DELETE", "/images/library%2Fnginx:latest", {}, "", 0, ""},
      {"interface states", "GET", "/containers/" + id + "/interfaces/state", {}, "", 0, ""},
      {"set up", "PUT", "/containers/" + id + "/interfaces/state/1/up", {}, "", 0, ""},
      {"set down", "PUT", "/containers/" + id + "/interfaces/state/1/down", {}, "", 0, ""},
      {"up with GET", "GET", "/containers/" + id + "/interfaces/state/1/up", {}, "", 405, "method not allowed"},
      {"ready", "GET", "/ready", {}, "", 0, ""},
      {"sync", "PUT", "/containers/sync", {}, "", 0, ""},
      {"ignores a body it does not declare", "GET", "/ready", {"text/plain"}, "junk", 0, ""},
  });
}

TEST_F(Validator, SlotForms) {
  // Every row below shares this prefix and appends only the slot, or the slot followed by "/up" or
  // "/down".
  const std::string base = std::string("/containers/") + kId + "/interfaces/state/";
  auto slot_error = [](const std::string& reason) {
    return R"(parameter "slot" in path has an error: )" + reason;
  };
  auto invalid = [&](const std::string& raw, const std::string& why = "invalid syntax") {
    // For example, invalid("x") gives: parameter "slot" in path has an error: value x: an invalid
    // integer: parsing "x": invalid syntax.
    return slot_error("value " + raw + ": an invalid integer: parsing \"" + raw + "\": " + why);
  };
  // Slots are read with their base prefix and then held to 0..64. "077" is octal 63 and passes;
  // "0100" is 64; "0101" is 65 and is refused. "0x41" is 65 too. "08" fails because a leading 0
  // selects octal. "%31" is compared unescaped. A value past 64 bits fails its parse before any
  // range check.
  Run({
      {"zero", "GET", base + "0", {}, "", 0, ""},
      {"highest", "GET", base + "64", {}, "", 0, ""},
      {"above range", "GET", base + "65", {}, "", 400, slot_error("number must be at most 64")},
      {"below range", "GET", base + "-1", {}, "", 400, slot_error("number must be at least 0")},
      {"plus sign", "GET", base + "+3", {}, "", 0, ""},
      {"octal 077 is 63", "GET", base + "077", {}, "", 0, ""},
      {"octal 0100 is 64", "GET", base + "0100", {}, "", 0, ""},
      {"octal 0101 is 65", "GET", base + "0101", {}, "", 400, slot_error("number must be at most 64")},
      {"hex", "GET", base + "0x10", {}, "", 0, ""},
      {"hex above range", "GET", base + "0x41", {}, "", 400, slot_error("number must be at most 64")},
      {"binary", "GET", base + "0b1", {}, "", 0, ""},
      {"0o octal", "GET", base + "0o77", {}, "", 0, ""},
      {"digit separator", "GET", base + "1_0", {}, "", 0, ""},
      {"up, out of range", "PUT", base + "100/up", {}, "", 400, slot_error("number must be at most 64")},
      {"down, not a number", "PUT", base + "x/down", {}, "", 400, invalid("x")},
      {"letters", "GET", base + "abc", {}, "", 400, invalid("abc")},
      {"fraction", "GET", base + "1.5", {}, "", 400, invalid("1.5")},
      {"bad octal digit", "GET", base + "08", {}, "", 400, invalid("08")},
      {"misplaced separator", "GET", base + "1__0", {}, "", 400, invalid("1__0")},
      {"escaped digit stays raw", "GET", base + "%31", {}, "", 400, invalid("%31")},
      {"beyond 64 bits", "GET", base + "99999999999999999999", {}, "", 400,
       invalid("99999999999999999999", "value out of range")},
  });
}

TEST_F(Validator, BodyPresenceAndContentType) {
  // Only the first JSON value is decoded, so text after it passes unread, and a body of only white
  // space decodes to EOF.
  Run({
      {"valid", "POST", "/containers", {kJSON}, body(), 0, ""},
      {"charset parameter", "POST", "/containers", {"application/json; charset=utf-8"}, body(), 0, ""},
      {"letter case of the media type", "POST", "/containers", {"Application/JSON"}, body(), 0, ""},
      {"no body", "POST", "/containers", {kJSON}, "", 400, "request body has an error: value is required but missing"},
      // The empty body is refused before the content type is looked at.
      {"no body, no type", "POST", "/containers", {}, "", 400,
       "request body has an error: value is required but missing"},
      {"text/plain", "POST", "/containers", {"text/plain"}, body(), 400,
       R"(request body has an error: header Content-Type has unexpected value "text/plain")"},
      {"no header", "POST", "/containers", {}, body(), 400,
       R"(request body has an error: header Content-Type has unexpected value "")"},
      {"quoted header", "POST", "/containers", {"text/\"x\""}, body(), 400,
       R"(request body has an error: header Content-Type has unexpected value "text/\"x\"")"},
      {"only white space", "POST", "/containers", {kJSON}, "  \n", 400,
       "request body has an error: failed to decode request body: EOF"},
      {"content after the value is not read", "POST", "/containers", {kJSON}, body() + " trailing", 0, ""},
  });
  // A body cut short fails to decode; the decoder's own words follow the prefix.
  ValidationInput in{"POST", "/api/v0/containers", std::string_view(kJSON), R"({"id":)"};
  auto got = (*validator_)->Validate(in);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 400);
  // Only the prefix is compared, because the text after it comes from the JSON decoder rather than
  // from the validator.
  EXPECT_EQ(got->text.rfind("request body has an error: failed to decode request body: ", 0), 0u) << got->text;
}

TEST_F(Validator, BodySchema) {
  const std::string pre = "request body has an error: doesn't match schema #/components/schemas/Container: ";
  // For example, at("/id", ...) yields the schema prefix followed by: Error at "/id": plus the
  // reason.
  auto at = [&](const std::string& pointer, const std::string& reason) {
    return pre + "Error at \"" + pointer + "\": " + reason;
  };
  const std::string id = kId;
  // Sixty-four zeros meet the length limits and the lower-case hex pattern that the "sha256 of
  // zeros" case accepts.
  const std::string sha_ok(64, '0');
  const std::string vnc_ok = R"("depth":24,"height":768,"width":1024)";
  // A device that passes; "sha256" and "ip prefix not text" cut its closing brace with substr to
  // append a key.
  const std::string dev = R"({"device_name":"eth0","target_name":"veth0","mac_address":"zz","enable_dhcp":false,"enabled":true})";
  // Present keys are checked in ascending order before missing ones, so "busybox" fails before
  // "vnc". Integral values such as "2048.0" and "2e3" pass as integers, while "1e400" overflows a
  // double. A JSON Pointer escapes "/" as "~1", so the key "Gi0/0" appears as "Gi0~10". Null is
  // refused for declared keys but allowed for unknown ones.
  Run({
      {"null body", "POST", "/containers", {kJSON}, "null", 400, pre + "Value is not nullable"},
      {"array body", "POST", "/containers", {kJSON}, "[]", 400, pre + "value must be an object"},
      {"empty object", "POST", "/containers", {kJSON}, "{}", 400, at("/id", R"(property "id" is missing)")},
      {"missing docker", "POST", "/containers", {kJSON},
       R"({"id":")" + id + R"(","labid":")" + id + R"(","busybox":true})", 400,
       at("/docker", R"(property "docker" is missing)")},
      // Present keys first, depth first: the nested failure wins over the
      // missing "id" at the top.
      {"present before missing", "POST", "/containers", {kJSON}, R"({"docker":{}})", 400,
       at("/docker/image", R"(property "image" is missing)")},
      {"required in document order", "POST", "/containers", {kJSON}, R"({"docker":{"cpus":1}})", 400,
       at("/docker/image", R"(property "image" is missing)")},
      {"ascending key order", "POST", "/containers", {kJSON},
       R"({"vnc":{"width":640},"busybox":"yes"})", 400, at("/busybox", "value must be a boolean")},
      {"null required key", "POST", "/containers", {kJSON}, swap(body(), R"("busybox":false)", R"("busybox":null)"), 400, at("/busybox", "Value is not nullable")},
      {"null optional key", "POST", "/containers", {kJSON}, body(R"(,"user_id":null)"), 400,
       at("/user_id", "Value is not nullable")},
      {"null unknown key is allowed", "POST", "/containers", {kJSON}, body(R"(,"extra":null)"), 0, ""},
      {"unknown keys are allowed", "POST", "/containers", {kJSON}, body(R"(,"color":"blue")", R"(,"x":1)"), 0, ""},
      {"fractional memory", "POST", "/containers", {kJSON}, swap(body(), "2048", "1.5"), 400,
       at("/docker/memory", "value must be an integer")},
      {"integral real memory", "POST", "/containers", {kJSON}, swap(body(), "2048", "2048.0"), 0,
       ""},
      {"exponent memory", "POST", "/containers", {kJSON}, swap(body(), "2048", "2e3"), 0, ""},
      {"memory beyond a double", "POST", "/containers", {kJSON}, swap(body(), "2048", "1e400"), 400,
       at("/docker/memory", "number is out of range")},
      {"memory as text", "POST", "/containers", {kJSON}, swap(body(), "2048", "\"2048\""), 400,
       at("/docker/memory", "value must be an integer")},
      {"cpus as text", "POST", "/containers", {kJSON}, swap(body(), "1.5", "\"1\""), 400,
       at("/docker/cpus", "value must be a number")},
      {"user id fraction", "POST", "/containers", {kJSON}, body(R"(,"user_id":0.5)"), 400,
       at("/user_id", "value must be an integer")},
      {"user id zero", "POST", "/containers", {kJSON}, body(R"(,"user_id":0)"), 0, ""},
      {"empty sha256", "POST", "/containers", {kJSON}, body("", R"(,"sha256":"")"), 400,
       at("/docker/sha256", "minimum string length is 64")},
      {"long sha256", "POST", "/containers", {kJSON}, body("", R"(,"sha256":")" + sha_ok + "0\""), 400,
       at("/docker/sha256", "maximum string length is 64")},
      {"upper-case sha256", "POST", "/containers", {kJSON}, body("", R"(,"sha256":")" + std::string(64, 'A') + "\""),
       400, at("/docker/sha256", R"(string doesn't match the regular expression "^[0-9a-f]{64}$")")},
      {"sha256 of zeros", "POST", "/containers", {kJSON}, body("", R"(,"sha256":")" + sha_ok + "\""), 0, ""},
      {"sha256 as number", "POST", "/containers", {kJSON}, body("", R"(,"sha256":5)"), 400,
       at("/docker/sha256", "value must be a string")},
      {"vnc", "POST", "/containers", {kJSON}, body(R"(,"vnc":{)" + vnc_ok + "}"), 0, ""},
      {"vnc narrow", "POST", "/containers", {kJSON}, body(R"(,"vnc":{"depth":24,"height":768,"width":640})"), 400,
       at("/vnc/width", "number must be at least 800")},
      {"vnc wide", "POST", "/containers", {kJSON}, body(R"(,"vnc":{"depth":24,"height":768,"width":8001})"), 400,
       at("/vnc/width", "number must be at most 8000")},
      {"vnc low", "POST", "/containers", {kJSON}, body(R"(,"vnc":{"depth":24,"height":599,"width":800})"), 400,
       at("/vnc/height", "number must be at least 600")},
      {"vnc shallow", "POST", "/containers", {kJSON}, body(R"(,"vnc":{"depth":7,"height":600,"width":800})"), 400,
       at("/vnc/depth", "number must be at least 8")},
      {"vnc deep", "POST", "/containers", {kJSON}, body(R"(,"vnc":{"depth":33,"height":600,"width":800})"), 400,
       at("/vnc/depth", "number must be at most 32")},
      {"vnc empty", "POST", "/containers", {kJSON}, body(R"(,"vnc":{})"), 400,
       at("/vnc/depth", R"(property "depth" is missing)")},
      {"vnc null", "POST", "/containers", {kJSON}, body(R"(,"vnc":null)"), 400, at("/vnc", "Value is not nullable")},
      {"devices", "POST", "/containers", {kJSON}, body(R"(,"devices":[)" + dev + "]"), 0, ""},
      {"device missing keys", "POST", "/containers", {kJSON}, body(R"(,"devices":[{"device_name":"eth0"}])"), 400,
       at("/devices/0/target_name", R"(property "target_name" is missing)")},
      {"second device", "POST", "/containers", {kJSON},
       body(R"(,"devices":[)" + dev + R"(,{"mac_address":5}])"), 400,
       at("/devices/1/mac_address", "value must be a string")},
      {"devices not a list", "POST", "/containers", {kJSON}, body(R"(,"devices":"eth0")"), 400,
       at("/devices", "value must be an array")},
      {"ip prefix not text", "POST", "/containers", {kJSON},
       body(R"(,"devices":[)" + dev.substr(0, dev.size() - 1) + R"(,"ip_prefixes":[1]}])"), 400,
       at("/devices/0/ip_prefixes/0", "value must be a string")},
      {"device map value", "POST", "/containers", {kJSON}, body(R"(,"device_name_map":{"a":1})"), 400,
       at("/device_name_map/a", "value must be a string")},
      {"device map key with a slash", "POST", "/containers", {kJSON}, body(R"(,"device_name_map":{"Gi0/0":null})"),
       400, at("/device_name_map/Gi0~10", "Value is not nullable")},
      {"day-0 command", "POST", "/containers", {kJSON}, body(R"(,"day0cmd":["sh",1])"), 400,
       at("/day0cmd/1", "value must be a string")},
      {"static route", "POST", "/containers", {kJSON}, body(R"(,"static_routes":[{"gateway":7}])"), 400,
       at("/static_routes/0/gateway", "value must be a string")},
      {"docker not an object", "POST", "/containers", {kJSON},
       R"({"busybox":true,"docker":[],"id":")" + id + R"(","labid":")" + id + "\"}", 400,
       at("/docker", "value must be an object")},
      {"id as number", "POST", "/containers", {kJSON}, swap(body(), '"' + id + '"', "7"),
       400, at("/id", "value must be a string")},
  });
}

// Documents that the validator cannot apply answer 500, not 400.
TEST(ValidatorDocument, UnusableSchemaIsAnInternalError) {
  // The document loads and New succeeds, yet the oneOf body schema and the array path parameter
  // are only reported at validation time.
  auto s = apidoc_detail::LoadSwagger(R"({
    "servers":[{"url":"/v"}],
    "paths":{"/x":{"post":{"requestBody":{"required":true,"content":{"application/json":
      {"schema":{"oneOf":[{"type":"string"},{"type":"integer"}]}}}}}},
             "/y/{n}":{"get":{"parameters":[{"name":"n","in":"path","required":true,
                                             "schema":{"type":"array"}}]}}}})",
                                      RawDocumentTable{});
  ASSERT_TRUE(s) << s.error().Message();
  auto v = RequestValidator::New(*s);
  ASSERT_TRUE(v) << v.error().Message();
  // Validation reaches the body schema only after lookup and content type pass, so the 500 names
  // the unsupported keyword.
  auto got = (*v)->Validate({"POST", "/v/x", std::string_view("application/json"), "1"});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Refusal{500, R"(error validating route: unsupported schema keyword "oneOf")"}));
  got = (*v)->Validate({"GET", "/v/y/1", std::nullopt, ""});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 500);
  // Only the prefix is fixed here; the rest of the text for the array parameter is not compared.
  EXPECT_EQ(got->text.rfind("error validating route: ", 0), 0u);
}

TEST(ValidatorDocument, PrefixComesFromTheServerList) {
  auto s = GetSwagger();
  ASSERT_TRUE(s);
  (*s)->SetServers({"http://localhost:8090/other/"});
  auto v = RequestValidator::New(*s);
  ASSERT_TRUE(v);
  EXPECT_FALSE((*v)->Validate({"GET", "/other/ready", std::nullopt, ""}));
  // The validator built here uses only "/other", so a path under "/api/v0" finds no route.
  EXPECT_EQ((*v)->Validate({"GET", "/api/v0/ready", std::nullopt, ""}),
            (Refusal{404, "no matching operation was found"}));
}

}  // namespace
}  // namespace kavrin
