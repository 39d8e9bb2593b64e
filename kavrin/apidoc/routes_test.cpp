// The document route, the API browser and the validator over real HTTP,
// through the shared server, as a client of the program meets them.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <tuple>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "common/json/reader.hpp"
#include "kavrin/apidoc/apidoc_testing.hpp"
#include "kavrin/apidoc/routes.hpp"
#include "kavrin/testing/operations_testing.hpp"

namespace kavrin {
namespace {

using apidoc_test::Fetch;
using apidoc_test::Response;

// A well-formed UUID used wherever an operation needs a valid container or lab id.
constexpr const char* kId = "ffb72cb1-7600-43dc-90c3-fe6f93c81660";

// All tests in the suite share one server, started once and deleted after the last test.
class OverHTTP : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new apidoc_test::TestServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Each test stops at once if the shared server failed to start, instead of reporting connection
  // errors.
  void SetUp() override { ASSERT_TRUE(server_->ok()) << "the test server did not start"; }
  static Response get(const std::string& target) { return Fetch(server_->port(), "GET", target); }
  static apidoc_test::TestServer* server_;
};
apidoc_test::TestServer* OverHTTP::server_ = nullptr;

TEST_F(OverHTTP, DocumentIsServedAsOpenAPI3WithTheFifteenOperations) {
  Response r = get("/api/v0/swagger.json");
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
  ASSERT_FALSE(r.body.empty());
  // The document handler adds no trailing newline, unlike the plain-text refusals.
  EXPECT_NE(r.body.back(), '\n');
  auto doc = common::json::Parse(r.body);
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(doc->at("openapi").as_string(), "3.0.0");
  // The servers list is "/api/v0" alone, as the program entry sets it before mounting the routes.
  EXPECT_EQ(doc->at("servers"), (boost::json::array{boost::json::object{{"url", "/api/v0"}}}));

  // Each operation is collected as a (method, path, operationId) triple, so a missing, extra or
  // renamed operation makes the sets differ.
  std::set<std::tuple<std::string, std::string, std::string>> got;
  for (const auto& path : doc->at("paths").as_object()) {
    for (const auto& op : path.value().as_object()) {
      got.emplace(op.key(), path.key(), op.value().at("operationId").as_string());
    }
  }
  std::set<std::tuple<std::string, std::string, std::string>> want(testing::kOperations.begin(),
                                                                    testing::kOperations.end());
  EXPECT_EQ(got, want);
}

// A full OpenAPI 3.0 schema check, where the machine's Python has the
// openapi-spec-validator package. The two top-level keys the document
// carries beside the standard ones are removed first: the 3.0 schema
// forbids them, and they have no effect on loading.
TEST_F(OverHTTP, DocumentPassesAnOpenAPI3SchemaCheck) {
  // The check runs only when the module can be imported; otherwise the test is skipped, not
  // failed.
  auto probe = apidoc_test::RunCommand({"python3", "-c", "import openapi_spec_validator"});
  if (probe.first != 0) GTEST_SKIP() << "python3 has no openapi_spec_validator module";
  Response r = get("/api/v0/swagger.json");
  ASSERT_EQ(r.status, 200);
  apidoc_test::TempDir dir;
  std::string file = dir.path() + "/swagger.json";
  std::ofstream(file) << r.body;
  // The script prints "valid" only if validate raises nothing; the popped keys must exist, or the
  // script fails.
  auto check = apidoc_test::RunCommand(
      {"python3", "-c",
       "import json,sys\n"
       "from openapi_spec_validator import validate\n"
       "d=json.load(open(sys.argv[1]))\n"
       "d.pop('$schema'); d.pop('additionalProperties')\n"
       "validate(d)\n"
       "print('valid')\n",
       file});
  EXPECT_EQ(check.first, 0);
  EXPECT_EQ(check.second, "valid\n");
}

// The document's path is registered on the top router for GET only, so a POST falls through to the
// "/api/v0" sub-router, where no operation matches.
TEST_F(OverHTTP, OtherMethodsOnTheDocumentReachTheValidator) {
  Response r = Fetch(server_->port(), "POST", "/api/v0/swagger.json", {}, "", true);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "no matching operation was found\n");
}

// Both the bare path and one with a query redirect to the path with a trailing slash.
TEST_F(OverHTTP, BrowserRedirectAndBundle) {
  for (const char* target : {"/api/v0/ui", "/api/v0/ui?x=1"}) {
    Response r = get(target);
    EXPECT_EQ(r.status, 301) << target;
    EXPECT_EQ(r.header("location"), "/api/v0/ui/") << target;
  }
  // The redirect route is registered for all methods, so POST redirects too.
  Response r = Fetch(server_->port(), "POST", "/api/v0/ui", {}, "", true);
  EXPECT_EQ(r.status, 301);

  Response index = get("/api/v0/ui/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.header("content-type"), "text/html; charset=utf-8");
  for (const char* needle : {"swagger-ui.css", "index.css", "swagger-ui-bundle.js", "swagger-ui-standalone-preset.js",
                             "swagger-initializer.js", "id=\"swagger-ui\""}) {
    EXPECT_NE(index.body.find(needle), std::string::npos) << needle;
  }

  Response init = get("/api/v0/ui/swagger-initializer.js");
  EXPECT_EQ(init.status, 200);
  EXPECT_EQ(init.header("content-type"), "text/javascript; charset=utf-8");
  for (const char* needle : {"url: \"/api/v0/swagger.json\"", "dom_id: \"#swagger-ui\"", "deepLinking: true",
                             "SwaggerUIBundle.presets.apis", "SwaggerUIStandalonePreset",
                             "SwaggerUIBundle.plugins.DownloadUrl", "layout: \"StandaloneLayout\""}) {
    EXPECT_NE(init.body.find(needle), std::string::npos) << needle;
  }
  // The initializer must point at the program's own document, not a sample one.
  EXPECT_EQ(init.body.find("petstore"), std::string::npos);

  EXPECT_EQ(get("/api/v0/ui/nothing-here.js").status, 404);
  // A path climbing out of the bundle does not reach the document route; the file server answers
  // 404.
  EXPECT_EQ(get("/api/v0/ui/../swagger.json").status, 404);
}

// Every embedded file must be served byte for byte, with the type its extension implies; unknown
// extensions make `types.at` throw and fail the test.
TEST_F(OverHTTP, EveryBundleFileIsServedWithItsType) {
  std::map<std::string, std::string> types = {{".png", "image/png"},
                                              {".css", "text/css; charset=utf-8"},
                                              {".html", "text/html; charset=utf-8"},
                                              {".js", "text/javascript; charset=utf-8"},
                                              {".map", "application/json"}};
  std::set<std::string> names;
  for (const auto& f : UiBundle()) {
    names.emplace(f.path);
    std::string path(f.path);
    Response r = get("/api/v0/ui/" + path);
    EXPECT_EQ(r.status, 200) << path;
    // The key is the text from the last dot, so "swagger-ui.js.map" is looked up as ".map".
    EXPECT_EQ(r.header("content-type"), types.at(path.substr(path.rfind('.')))) << path;
    EXPECT_EQ(r.body.size(), f.bytes.size()) << path;
    EXPECT_TRUE(r.body == f.bytes) << path;
  }
  // Six standalone files plus six scripts and styles, each with its ".map", make the 18 files that
  // routes.hpp announces.
  std::set<std::string> want = {"favicon-16x16.png", "favicon-32x32.png", "index.css", "index.html",
                                "oauth2-redirect.html", "swagger-initializer.js"};
  for (const char* f : {"swagger-ui-bundle.js", "swagger-ui-es-bundle-core.js", "swagger-ui-es-bundle.js",
                        "swagger-ui-standalone-preset.js", "swagger-ui.css", "swagger-ui.js"}) {
    want.emplace(f);
    want.emplace(std::string(f) + ".map");
  }
  EXPECT_EQ(names, want);
}

// Each case is one request the validator refuses, with the status and text it must answer.
TEST_F(OverHTTP, ValidatorRefusalsArePlainText) {
  struct Case {
    std::string method, target, content_type, body;
    int status;
    std::string text;
  };
  const std::string id = kId;
  const std::string state = "/api/v0/containers/" + id + "/interfaces/state/";
  // The cases cover paths with no operation (404), known paths with the wrong method (405), slot
  // bounds of 0 to 64, and a missing, mistyped or incomplete body.
  std::vector<Case> cases = {
      {"GET", "/api/v0/containers/", "", "", 404, "no matching operation was found"},
      {"GET", "/api/v0", "", "", 404, "no matching operation was found"},
      {"GET", "/api/v0/", "", "", 404, "no matching operation was found"},
      {"DELETE", "/api/v0/containers/stats", "", "", 405, "method not allowed"},
      {"GET", "/api/v0/containers/sync", "", "", 405, "method not allowed"},
      {"GET", state + "65", "", "", 400, R"(parameter "slot" in path has an error: number must be at most 64)"},
      {"GET", state + "-1", "", "", 400, R"(parameter "slot" in path has an error: number must be at least 0)"},
      {"POST", "/api/v0/containers", "application/json", "", 400,
       "request body has an error: value is required but missing"},
      {"POST", "/api/v0/containers", "text/plain", "{}", 400,
       R"(request body has an error: header Content-Type has unexpected value "text/plain")"},
      {"POST", "/api/v0/containers", "application/json", R"({"id":")" + id + R"(","labid":")" + id +
                                                              R"(","busybox":false})",
       400,
       R"(request body has an error: doesn't match schema #/components/schemas/Container: Error at "/docker": property "docker" is missing)"},
  };
  // Headers are sent only for cases that give a content type, so the bodyless cases carry no
  // Content-Type.
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.content_type.empty()) headers.emplace_back("Content-Type", c.content_type);
    Response r = Fetch(server_->port(), c.method, c.target, headers, c.body, c.method == "POST");
    ASSERT_EQ(r.error, "") << c.target;
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.text + "\n") << c.method << " " << c.target;
    // Every refusal is plain text with nosniff, whatever the operation would normally answer.
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << c.target;
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << c.target;
  }
  // HEAD gets the status without a body.
  Response head = Fetch(server_->port(), "HEAD", "/api/v0/ready");
  // The refusal status must come through even though a HEAD answer has no body.
  EXPECT_EQ(head.status, 405);
}

// The test server's routes answer "passed METHOD TARGET", so reaching the right route and
// receiving the raw target are both checked.
TEST_F(OverHTTP, PassingRequestsReachTheRoutes) {
  const std::string id = kId;
  struct Case {
    std::string method, target, content_type, body;
  };
  // "077" and "0x1" pass the slot check, so the validator does not read "077" as decimal 77, which
  // would exceed 64. The escaped slash stays inside one path segment, and the unknown body
  // property "bogus" is accepted.
  std::vector<Case> cases = {
      {"GET", "/api/v0/ready", "", ""},
      {"GET", "/api/v0/containers/stop", "", ""},
      {"GET", "/api/v0/containers/" + id + "/interfaces/state/077", "", ""},
      {"GET", "/api/v0/containers/" + id + "/interfaces/state/0x1", "", ""},
      {"DELETE", "/api/v0/images/library%2Fnginx:latest", "", ""},
      {"POST", "/api/v0/containers", "application/json; charset=utf-8",
       R"({"id":")" + id + R"(","labid":")" + id +
           R"(","busybox":false,"docker":{"image":"nginx:latest","memory":2048,"cpus":1.5},"bogus":1})"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.content_type.empty()) headers.emplace_back("Content-Type", c.content_type);
    Response r = Fetch(server_->port(), c.method, c.target, headers, c.body);
    EXPECT_EQ(r.status, 200) << c.method << " " << c.target << ": " << r.body;
    // The echoed target is the one sent, percent-escapes included.
    EXPECT_EQ(r.body, "passed " + c.method + " " + c.target + "\n");
  }
}

}  // namespace
}  // namespace kavrin
