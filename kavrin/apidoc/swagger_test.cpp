/*
 * Tests for the stored document and its loaded model. The first group checks the stored
 * base64-of-gzip form: it decodes back to the source openapi.json, it is cut into 80-character
 * parts, its gzip header is fixed, the cached decoding is one kept object, and failures carry
 * wrapped messages. A fixture then loads a fresh model per test and checks the document's
 * operations, parameters and schema constraints, and the compact, key-sorted output with its
 * server list. The last test drives LoadSwagger directly on small documents to check how
 * references resolve.
 */
#include "kavrin/apidoc/swagger.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <tuple>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "common/json/reader.hpp"
#include "kavrin/apidoc/embedded.hpp"
#include "kavrin/testing/operations_testing.hpp"

namespace kavrin {
namespace {

namespace bj = boost::json;

// Reads openapi.json under ORRERY_SOURCE_DIR, or under the fallback directory compiled into the
// test when the variable is unset. A file that cannot be opened gives an empty text, and the
// caller reports that with a hint.
std::string sourceDocument() {
  const char* src = std::getenv("ORRERY_SOURCE_DIR");
  std::string dir = src != nullptr ? src : ORRERY_APIDOC_SOURCE_DIR_FALLBACK;
  std::ifstream in(dir + "/kavrin/apidoc/openapi.json", std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Views the embedded array of base64 parts, built from its pointer and its part count.
std::span<const char* const> storedParts() {
  return {apidoc_detail::kSwaggerDocument, apidoc_detail::kSwaggerDocumentCount};
}

TEST(StoredDocument, DecodesToTheDocumentSource) {
  auto bytes = decodeSpec();
  ASSERT_TRUE(bytes) << bytes.error().Message();
  std::string src = sourceDocument();
  ASSERT_FALSE(src.empty()) << "openapi.json not found; is ORRERY_SOURCE_DIR set?";
  EXPECT_EQ(*bytes, src);
}

// Every part except the last is exactly 80 characters. The last part holds the remainder, from 1
// to 80 characters.
TEST(StoredDocument, IsCutIntoTextsOf80Characters) {
  auto parts = storedParts();
  ASSERT_GT(parts.size(), 1u);
  for (size_t i = 0; i + 1 < parts.size(); ++i) EXPECT_EQ(std::string_view(parts[i]).size(), 80u) << i;
  size_t last = std::string_view(parts.back()).size();
  EXPECT_GT(last, 0u);
  EXPECT_LE(last, 80u);
}

// Only the document decides the stored form: the gzip header names no file
// and carries modification time 0.
TEST(StoredDocument, GzipHeaderHasNoNameAndNoTime) {
  // The parts are joined into one base64 text, as the decoder joins them.
  std::string b64;
  for (const char* p : storedParts()) b64 += p;
  std::string bytes;
  uint32_t acc = 0;
  int bits = 0;
  // Sixteen base64 characters carry 16 × 6 = 96 bits, which is exactly 12 bytes: the whole fixed
  // gzip header that the checks below read.
  for (char c : b64.substr(0, 16)) {  // the first 12 bytes
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Each character adds 6 bits at the low end. Bits above the pending ones may shift out of the
    // 32-bit accumulator, which does no harm because each byte is taken through the 0xFF mask.
    acc = (acc << 6) | static_cast<uint32_t>(alphabet.find(c));
    bits += 6;
    // Once 8 or more bits are pending, the oldest 8 form the next byte. The 1 to 5 bits left over
    // stay pending for the next character.
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  ASSERT_EQ(bytes.size(), 12u);
  EXPECT_EQ(bytes.substr(0, 3), std::string("\x1f\x8b\x08", 3));  // gzip, deflate
  EXPECT_EQ(bytes[3], 0) << "flags: no file name, no comment, no extra field";
  // Bytes 4 to 7 of the header hold the modification time. All zero means no time is recorded, so
  // the stored form depends on the document alone.
  EXPECT_EQ(bytes.substr(4, 4), std::string(4, '\0')) << "modification time";
}

// Getting the same address twice shows that one result is kept, not recomputed. It must also equal
// a fresh decodeSpec().
TEST(StoredDocument, CachedDecodingIsKept) {
  const auto& a = decodeSpecCached();
  const auto& b = decodeSpecCached();
  EXPECT_EQ(&a, &b);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, *decodeSpec());
}

TEST(StoredDocument, DecodingFailuresAreWrapped) {
  struct Case {
    std::vector<const char*> parts;
    const char* want;
    const char* cause;
  };
  // Cut the real stored form short: the gzip stream ends too early.
  std::vector<const char*> truncated(storedParts().begin(), storedParts().end() - 3);
  // The parts are joined before decoding, so offsets count across them: "aGVsbG8" plus "=x" puts
  // the stray "x" at byte 8. The third text is valid base64 but has no gzip header.
  std::vector<Case> cases = {
      {{"!!!!"}, "error base64 decoding spec: illegal base64 data at input byte 0",
       "illegal base64 data at input byte 0"},
      {{"aGVsbG8", "=x"}, "error base64 decoding spec: illegal base64 data at input byte 8",
       "illegal base64 data at input byte 8"},
      {{"aGVsbG8gd29ybGQ="}, "error decompressing spec: gzip: invalid header", "gzip: invalid header"},
      {truncated, "error decompressing spec: unexpected EOF", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto r = apidoc_detail::DecodeDocumentParts(c.parts);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
    // The outer message is the prefix plus the cause. The cause must also be kept as its own
    // error.
    ASSERT_NE(r.error().Cause(), nullptr);
    EXPECT_EQ(r.error().Cause()->Message(), c.cause);
  }
}

// GetSwagger builds a new model on each call, so a test that calls SetServers does not affect the
// next test.
class LoadedModel : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = GetSwagger();
    ASSERT_TRUE(s) << s.error().Message();
    swagger_ = *s;
  }
  const bj::object& doc() const { return swagger_->Document().as_object(); }
  std::shared_ptr<Swagger> swagger_;
};

using testing::kOperations;

// The set of (method, path, operationId) taken from the document must equal kOperations exactly,
// with nothing extra and nothing missing. Every operation must also have a summary, a description
// and the shared default error response.
TEST_F(LoadedModel, HoldsExactlyTheFifteenOperations) {
  EXPECT_EQ(doc().at("openapi").as_string(), "3.0.0");
  EXPECT_EQ(doc().at("info").at("title").as_string(), "Orrery containers");
  std::set<std::tuple<std::string, std::string, std::string>> got;
  for (const auto& path : doc().at("paths").as_object()) {
    for (const auto& op : path.value().as_object()) {
      const auto& o = op.value().as_object();
      got.emplace(std::string(op.key()), std::string(path.key()), std::string(o.at("operationId").as_string()));
      EXPECT_TRUE(o.contains("summary")) << path.key();
      EXPECT_TRUE(o.contains("description")) << path.key();
      EXPECT_EQ(o.at("responses").at("default").at("$ref").as_string(), "#/components/responses/UnexpectedError");
    }
  }
  EXPECT_EQ(got, std::set(kOperations.begin(), kOperations.end()));
}

// Each parameter must be required and declared "in" the path. "slot" must be an integer from 0 to
// 64, DeleteImage's parameter a plain string, and every other parameter a reference to the
// Orreryid schema.
TEST_F(LoadedModel, ParametersAreRequiredAndInThePath) {
  for (const auto& [method, path, op_id] : kOperations) {
    const auto& op = doc().at("paths").at(path).at(method).as_object();
    std::vector<std::string> names;
    if (const auto* params = op.if_contains("parameters")) {
      for (const auto& p : params->as_array()) {
        names.emplace_back(p.at("name").as_string());
        EXPECT_EQ(p.at("in").as_string(), "path") << op_id;
        EXPECT_TRUE(p.at("required").as_bool()) << op_id;
        const auto& schema = p.at("schema").as_object();
        if (p.at("name") == "slot") {
          EXPECT_EQ(schema.at("type").as_string(), "integer");
          EXPECT_EQ(schema.at("minimum").to_number<int>(), 0);
          EXPECT_EQ(schema.at("maximum").to_number<int>(), 64);
        } else if (op_id == "DeleteImage") {
          EXPECT_EQ(schema.at("type").as_string(), "string");
        } else {
          EXPECT_EQ(schema.at("$ref").as_string(), "#/components/schemas/Orreryid");
        }
      }
    }
    std::vector<std::string> want;
    // The expected names follow from the path template in the order id then slot. For example, a
    // path with both {id} and {slot} must declare ["id", "slot"] in that order, and a path with
    // neither must declare none.
    if (path.find("{id}") != std::string::npos) want.push_back("id");
    if (path.find("{slot}") != std::string::npos) want.push_back("slot");
    EXPECT_EQ(names, want) << op_id;
  }
  const auto& body = doc().at("paths").at("/containers").at("post").at("requestBody").as_object();
  EXPECT_TRUE(body.at("required").as_bool());
  EXPECT_EQ(body.at("content").at("application/json").at("schema").at("$ref").as_string(),
            "#/components/schemas/Container");
}

// The required lists are compared as ordered vectors because the validator reports a missing key
// in the order of the list.
TEST_F(LoadedModel, SchemasCarryTheRequiredListsAndRanges) {
  const auto& schemas = doc().at("components").at("schemas").as_object();
  auto required = [&](const char* name) {
    std::vector<std::string> out;
    for (const auto& k : schemas.at(name).at("required").as_array()) out.emplace_back(k.as_string());
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(required("Container"), (V{"id", "labid", "docker", "busybox"}));
  EXPECT_EQ(required("Docker"), (V{"image", "memory", "cpus"}));
  EXPECT_EQ(required("Device"), (V{"device_name", "target_name", "mac_address", "enable_dhcp", "enabled"}));
  EXPECT_EQ(required("Error"), (V{"code", "message"}));
  EXPECT_EQ(required("Stats"), (V{"cpu", "mem", "mem_limit", "disk_read", "disk_written", "disk_usage"}));
  EXPECT_FALSE(schemas.at("StaticRoute").as_object().contains("required"));
  EXPECT_FALSE(schemas.at("Stats").at("properties").as_object().contains("running"));

  const auto& vnc = schemas.at("VNC").at("properties");
  // Each VNC integer property must have exactly the listed bounds, for example depth from 8 to 32.
  for (auto [key, lo, hi] : {std::tuple{"depth", 8, 32}, {"height", 600, 8000}, {"width", 800, 8000}}) {
    EXPECT_EQ(vnc.at(key).at("type").as_string(), "integer");
    EXPECT_EQ(vnc.at(key).at("minimum").to_number<int>(), lo) << key;
    EXPECT_EQ(vnc.at(key).at("maximum").to_number<int>(), hi) << key;
  }
  const auto& sha = schemas.at("SHA256").as_object();
  EXPECT_EQ(sha.at("pattern").as_string(), "^[0-9a-f]{64}$");
  EXPECT_EQ(sha.at("minLength").to_number<int>(), 64);
  EXPECT_EQ(sha.at("maxLength").to_number<int>(), 64);
  // Integers have no format, and nothing is marked read-only: either would
  // move a refusal from the route's own decoding into the validator.
  for (const auto& [name, schema] : schemas) {
    const auto* props = schema.as_object().if_contains("properties");
    // Error is skipped: only the request schemas are held to this rule.
    if (props == nullptr || name == "Error") continue;
    for (const auto& [key, prop] : props->as_object()) {
      EXPECT_FALSE(prop.as_object().contains("format")) << name << "." << key;
      EXPECT_FALSE(prop.as_object().contains("readOnly")) << name << "." << key;
    }
  }
}

// The document's own server list is "/api/v0". SetServers then writes the same list back before
// the output is checked.
TEST_F(LoadedModel, ServesCompactSortedJSONWithTheServerList) {
  EXPECT_EQ(swagger_->ServerURLs(), std::vector<std::string>{"/api/v0"});
  swagger_->SetServers({"/api/v0"});
  auto json = swagger_->MarshalJSON();
  ASSERT_TRUE(json) << json.error().Message();
  EXPECT_NE(json->back(), '\n');
  EXPECT_EQ(json->find("\n"), std::string::npos);
  // The output must start with "$schema". '$' sorts below every letter, so that key comes first
  // under ascending byte order.
  EXPECT_EQ(json->rfind(R"({"$schema":)", 0), 0u) << json->substr(0, 40);
  auto back = common::json::Parse(*json);
  ASSERT_TRUE(back) << back.error().Message();
  // Parsing the output again must give back the model exactly, so nothing is lost in writing.
  EXPECT_EQ(*back, swagger_->Document());

  // Keys in ascending order at every level.
  std::function<void(const bj::value&, const std::string&)> sorted = [&](const bj::value& v, const std::string& at) {
    if (v.is_object()) {
      std::string prev;
      bool first = true;
      for (const auto& kv : v.as_object()) {
        std::string k(kv.key());
        if (!first) {
          EXPECT_LT(prev, k) << at;
        }
        prev = k;
        first = false;
        sorted(kv.value(), at + "/" + k);
      }
    } else if (v.is_array()) {
      for (const auto& item : v.as_array()) sorted(item, at + "/[]");
    }
  };
  // Boost keeps the order of the text it parsed, so this checks the output.
  sorted(*back, "");

  // SetServers replaces the list. The output then holds one {"url": …} object per URL, in the
  // order given.
  swagger_->SetServers({"http://localhost:8090/api/v0", "/other"});
  auto again = common::json::Parse(*swagger_->MarshalJSON());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->at("servers"), (bj::array{bj::object{{"url", "http://localhost:8090/api/v0"}},
                                             bj::object{{"url", "/other"}}}));
}

// "a~1b" is the pointer token of key "a/b", so it names that schema. A reference to a location
// that does not exist fails the load and the message names that reference. "./common//types.json"
// is cleaned to "common/types.json" before the table lookup. Text that is not valid JSON fails to
// load.
TEST(LoadSwagger, ResolvesReferencesAndRefusesOtherDocuments) {
  RawDocumentTable empty;
  auto ok = apidoc_detail::LoadSwagger(
      R"({"components":{"schemas":{"A":{"type":"string"},"a/b":{"type":"integer"}}},)"
      R"("x":{"$ref":"#/components/schemas/A"},"y":{"$ref":"#/components/schemas/a~1b"}})",
      empty);
  ASSERT_TRUE(ok) << ok.error().Message();
  ASSERT_NE((*ok)->Resolve("#/components/schemas/a~1b"), nullptr);
  EXPECT_EQ((*ok)->Resolve("#/components/schemas/a~1b")->at("type").as_string(), "integer");
  EXPECT_EQ((*ok)->Resolve("#/components/schemas/B"), nullptr);

  auto dangling = apidoc_detail::LoadSwagger(R"({"x":{"$ref":"#/components/schemas/Missing"}})", empty);
  ASSERT_FALSE(dangling);
  EXPECT_NE(dangling.error().Message().find("#/components/schemas/Missing"), std::string::npos);

  auto external = apidoc_detail::LoadSwagger(R"({"x":{"$ref":"./common//types.json#/Id"}})", empty);
  ASSERT_FALSE(external);
  EXPECT_EQ(external.error().Message(), "path not found: common/types.json");

  RawDocumentTable table;
  table["common/types.json"] = [] { return common::Result<std::string>(std::string(R"({"Id":{"type":"string"}})")); };
  auto found = apidoc_detail::LoadSwagger(R"({"x":{"$ref":"common/types.json#/Id"}})", table);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ((*found)->Resolve("common/types.json#/Id")->at("type").as_string(), "string");

  auto broken = apidoc_detail::LoadSwagger(R"({"x":)", empty);
  EXPECT_FALSE(broken);
}

}  // namespace
}  // namespace kavrin
