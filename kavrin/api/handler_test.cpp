// The request pipeline over real HTTP: the shared server and router, the
// route table, binding, body decoding and the writing of every kind of
// answer, in front of a stub core.
#include "kavrin/api/handler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/http/router.hpp"
#include "common/http/server.hpp"
#include "common/testing/http_client_testing.hpp"

namespace kavrin {
namespace {

// Runs a real HTTP server per test on a free loopback port, with the strict handler mounted under
// /api/v0 in front of StubCore, whose per-operation std::function members a test may replace
// before sending requests. Each request goes through roundTrip on a fresh connection, and the test
// checks the status, lower-cased headers and body, while the stub's call log shows whether and how
// the core was reached. Parameterized tables cover path binding failures, the mapping of routes to
// operations and body decoding failures. Fixed tests cover 204, JSON, typed-error, 500 and
// middleware answers. kId is the one container id the tables use, and id() gives its parsed value.
const char* kId = "ffb72cb1-7600-43dc-90c3-fe6f93c81660";
UUID id() { return *UUID::Parse(kId); }

// A core whose answers each test chooses, and which records what reached it.
class StubCore : public StrictServerInterface {
 public:
  // One replaceable answer per operation: it receives the bound request object and returns either
  // that operation's response object or an error.
  template <typename V, typename Req>
  using Fn = std::function<StrictResult<V>(const Req&)>;

  // Echoes the decoded body's Id, so a default 200 answer carries the posted id as a JSON string.
  Fn<CreateContainerResponseObject, CreateContainerRequestObject> create = [](const auto& r) {
    return CreateContainer200JSONResponse{r.Body.Id};
  };
  Fn<DeleteContainerResponseObject, DeleteContainerRequestObject> deleteContainer = [](const auto&) {
    return DeleteContainer204Response{};
  };
  Fn<DeleteImageResponseObject, DeleteImageRequestObject> deleteImage = [](const auto&) {
    return DeleteImage204Response{};
  };
  // Echoes the path id inside an otherwise default Container, which JSONAnswersEndWithANewline
  // expects serialized with all other fields at their zero values.
  Fn<GetContainerByIDResponseObject, GetContainerByIDRequestObject> getContainer = [](const auto& r) {
    Container c;
    c.Id = r.Id;
    return GetContainerByID200JSONResponse{c};
  };
  Fn<GetContainerStatsResponseObject, GetContainerStatsRequestObject> stats = [](const auto&) {
    return GetContainerStats200JSONResponse{};
  };
  Fn<GetContainerStatsByIDResponseObject, GetContainerStatsByIDRequestObject> statsById = [](const auto&) {
    return GetContainerStatsByID200JSONResponse{};
  };
  // Down answers InterfaceStateDown, while up and state answer InterfaceStateUp, so the JSON test
  // can tell the three operations apart by their bodies.
  Fn<InterfaceDownForContainerIDResponseObject, InterfaceDownForContainerIDRequestObject> down =
      [](const auto&) { return InterfaceDownForContainerID200JSONResponse{InterfaceStateDown}; };
  Fn<InterfaceStateForContainerIDResponseObject, InterfaceStateForContainerIDRequestObject> state =
      [](const auto&) { return InterfaceStateForContainerID200JSONResponse{InterfaceStateUp}; };
  Fn<InterfaceStatesForContainerIDResponseObject, InterfaceStatesForContainerIDRequestObject> states =
      [](const auto&) { return InterfaceStatesForContainerID200JSONResponse{}; };
  Fn<InterfaceUpForContainerIDResponseObject, InterfaceUpForContainerIDRequestObject> up = [](const auto&) {
    return InterfaceUpForContainerID200JSONResponse{InterfaceStateUp};
  };
  // The list, stats and states defaults are empty responses, which serialize as "[]".
  Fn<ListContainersResponseObject, ListContainersRequestObject> list = [](const auto&) {
    return ListContainers200JSONResponse{};
  };
  Fn<ReadyStateResponseObject, ReadyStateRequestObject> ready = [](const auto&) {
    return ReadyState200JSONResponse{true};
  };
  Fn<StartContainerByIDResponseObject, StartContainerByIDRequestObject> start = [](const auto& r) {
    return StartContainerByID200JSONResponse{r.Id};
  };
  Fn<StopContainerByIDResponseObject, StopContainerByIDRequestObject> stop = [](const auto& r) {
    return StopContainerByID200JSONResponse{r.Id};
  };
  Fn<SyncServiceResponseObject, SyncServiceRequestObject> sync = [](const auto&) {
    return SyncService200JSONResponse{};
  };

  // "Operation id slot" of every call, in order.
  std::vector<std::string> Calls() {
    // Handlers run on the server thread while the test thread reads, so the log is copied under
    // the lock.
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }
  // Body of the most recent CreateContainer call, or a default Container if none has arrived.
  Container LastBody() {
    std::lock_guard<std::mutex> g(mu_);
    return last_body_;
  }

  // The body is stored before create runs, so decoded fields can be checked even when a test
  // replaces create.
  StrictResult<CreateContainerResponseObject> CreateContainer(const common::ContextPtr& ctx,
                                                              CreateContainerRequestObject r) override {
    note(ctx, "CreateContainer");
    {
      std::lock_guard<std::mutex> g(mu_);
      last_body_ = r.Body;
    }
    return create(r);
  }
  StrictResult<DeleteContainerResponseObject> DeleteContainer(const common::ContextPtr& ctx,
                                                              DeleteContainerRequestObject r) override {
    // The id is logged through its canonical String, so the upper-case, dashless and urn-prefixed
    // forms in the Routes table compare equal to kId.
    note(ctx, "DeleteContainer " + r.Id.String());
    return deleteContainer(r);
  }
  StrictResult<DeleteImageResponseObject> DeleteImage(const common::ContextPtr& ctx,
                                                      DeleteImageRequestObject r) override {
    note(ctx, "DeleteImage " + r.Id);
    return deleteImage(r);
  }
  StrictResult<GetContainerByIDResponseObject> GetContainerByID(const common::ContextPtr& ctx,
                                                                GetContainerByIDRequestObject r) override {
    note(ctx, "GetContainerByID " + r.Id.String());
    return getContainer(r);
  }
  StrictResult<GetContainerStatsResponseObject> GetContainerStats(const common::ContextPtr& ctx,
                                                                  GetContainerStatsRequestObject r) override {
    note(ctx, "GetContainerStats");
    return stats(r);
  }
  StrictResult<GetContainerStatsByIDResponseObject> GetContainerStatsByID(
      const common::ContextPtr& ctx, GetContainerStatsByIDRequestObject r) override {
    note(ctx, "GetContainerStatsByID " + r.Id.String());
    return statsById(r);
  }
  StrictResult<InterfaceDownForContainerIDResponseObject> InterfaceDownForContainerID(
      const common::ContextPtr& ctx, InterfaceDownForContainerIDRequestObject r) override {
    // The slot is logged as a decimal from std::to_string, so "+07" appears as 7 and "-2" as -2.
    note(ctx, "InterfaceDownForContainerID " + r.Id.String() + " " + std::to_string(r.Slot));
    return down(r);
  }
  StrictResult<InterfaceStateForContainerIDResponseObject> InterfaceStateForContainerID(
      const common::ContextPtr& ctx, InterfaceStateForContainerIDRequestObject r) override {
    note(ctx, "InterfaceStateForContainerID " + r.Id.String() + " " + std::to_string(r.Slot));
    return state(r);
  }
  StrictResult<InterfaceStatesForContainerIDResponseObject> InterfaceStatesForContainerID(
      const common::ContextPtr& ctx, InterfaceStatesForContainerIDRequestObject r) override {
    note(ctx, "InterfaceStatesForContainerID " + r.Id.String());
    return states(r);
  }
  StrictResult<InterfaceUpForContainerIDResponseObject> InterfaceUpForContainerID(
      const common::ContextPtr& ctx, InterfaceUpForContainerIDRequestObject r) override {
    note(ctx, "InterfaceUpForContainerID " + r.Id.String() + " " + std::to_string(r.Slot));
    return up(r);
  }
  StrictResult<ListContainersResponseObject> ListContainers(const common::ContextPtr& ctx,
                                                            ListContainersRequestObject r) override {
    note(ctx, "ListContainers");
    return list(r);
  }
  StrictResult<ReadyStateResponseObject> ReadyState(const common::ContextPtr& ctx,
                                                    ReadyStateRequestObject r) override {
    note(ctx, "ReadyState");
    return ready(r);
  }
  StrictResult<StartContainerByIDResponseObject> StartContainerByID(
      const common::ContextPtr& ctx, StartContainerByIDRequestObject r) override {
    note(ctx, "StartContainerByID " + r.Id.String());
    return start(r);
  }
  StrictResult<StopContainerByIDResponseObject> StopContainerByID(const common::ContextPtr& ctx,
                                                                  StopContainerByIDRequestObject r) override {
    note(ctx, "StopContainerByID " + r.Id.String());
    return stop(r);
  }
  StrictResult<SyncServiceResponseObject> SyncService(const common::ContextPtr& ctx,
                                                      SyncServiceRequestObject r) override {
    note(ctx, "SyncService");
    return sync(r);
  }

 private:
  // Every override calls this before asking its function for an answer, so a call is logged even
  // when the answer later fails to encode.
  void note(const common::ContextPtr& ctx, std::string call) {
    // The core always gets the request's live context.
    EXPECT_TRUE(ctx != nullptr && !ctx->Done());
    std::lock_guard<std::mutex> g(mu_);
    calls_.push_back(std::move(call));
  }

  // Guards calls_ and last_body_ against the server thread and the test thread.
  std::mutex mu_;
  std::vector<std::string> calls_;
  Container last_body_;
};

// The parts of a reply that the tests compare.
struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  // Checks presence only, so a header sent with an empty value still counts; the 204 test relies
  // on this for content-type.
  bool Has(const std::string& name) const { return headers.count(name) != 0; }
  // A missing header reads as an empty string, so an EXPECT_EQ against an expected value fails
  // with a readable difference.
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// One request on a fresh connection, read to the end.
Answer roundTrip(int port, const std::string& method, const std::string& target,
                 const std::string& body = {}) {
  common::testing::HttpOptions opts;
  opts.ipv4 = true;
  common::testing::HttpAnswer got = common::testing::Http(port, method, target, body, {}, opts);
  Answer a;
  // Status 0 means no complete answer was read; a failure is recorded and a zero-status Answer is
  // returned, so the caller's own expectations fail as well.
  if (got.status == 0) {
    ADD_FAILURE() << "no complete answer: " << got.raw;
    return a;
  }
  a.status = got.status;
  a.headers = std::move(got.headers);
  a.body = std::move(got.body);
  // Every answer here must be written with a known length and never chunked.
  EXPECT_NE(a.Header("transfer-encoding"), "chunked");
  return a;
}

class Pipeline : public ::testing::Test {
 protected:
  // The route is registered before the server is built from root_, and Port() is read after Listen
  // on port 0 has chosen a free port but before Serve starts on its own thread.
  void SetUp() override {
    core_ = std::make_shared<StubCore>();
    root_.Route("/api/v0", [&](common::http::Router& api) {
      // Default options mean no base URL and no middlewares, so the only prefix is the /api/v0
      // that Do adds.
      api.Mount("/", HandlerWithOptions(NewStrictHandler(core_), ChiServerOptions{}));
    });
    server_ = std::make_unique<common::http::Server>(root_.AsHandler());
    ASSERT_FALSE(server_->Listen("127.0.0.1:0"));
    port_ = server_->Port();
    serve_ = std::thread([this] { server_->Serve(); });
  }
  // Shutdown, with a five-second limit, ends Serve so that join returns; without it join would
  // block.
  void TearDown() override {
    server_->Shutdown(std::chrono::seconds(5));
    serve_.join();
  }

  Answer Do(const std::string& method, const std::string& path, const std::string& body = {}) {
    return roundTrip(port_, method, "/api/v0" + path, body);
  }
  // Error texts go out as plain text with nosniff and a trailing newline, which the expected text
  // leaves out.
  void ExpectPlainText(const Answer& a, int status, const std::string& text) {
    EXPECT_EQ(a.status, status);
    EXPECT_EQ(a.Header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(a.Header("x-content-type-options"), "nosniff");
    EXPECT_EQ(a.body, text + "\n");
  }
  // Each JSON answer is a single value followed by a newline.
  void ExpectJSON(const Answer& a, int status, const std::string& json) {
    EXPECT_EQ(a.status, status);
    EXPECT_EQ(a.Header("content-type"), "application/json");
    EXPECT_EQ(a.body, json + "\n");
  }

  // The test thread swaps answer functions on this stub between requests while the mounted handler
  // uses the same object.
  std::shared_ptr<StubCore> core_;
  common::http::Router root_;
  std::unique_ptr<common::http::Server> server_;
  std::thread serve_;
  int port_ = 0;
};

struct BindCase {
  std::string method;
  std::string path;
  // For example, "Invalid format for parameter id: ..." without the "\n" that ExpectPlainText
  // adds.
  std::string text;  // the whole plain-text answer, without its newline
};

class Binding : public Pipeline, public ::testing::WithParamInterface<BindCase> {};

// A bad path parameter gets a 400 with exactly the tabled text before any core method runs, so the
// call log stays empty.
TEST_P(Binding, RefusedWithoutCallingTheCore) {
  const auto& c = GetParam();
  ExpectPlainText(Do(c.method, c.path), 400, c.text);
  EXPECT_TRUE(core_->Calls().empty());
}

// Lengths count unescaped characters: "%7B...%7D%20" becomes 36 id characters plus two braces and
// a space, hence length 39, and 9223372036854775808 is one past the largest int64, hence out of
// range.
INSTANTIATE_TEST_SUITE_P(
    Table, Binding,
    ::testing::Values(
        BindCase{"GET", "/containers/not-a-uuid",
                 "Invalid format for parameter id: error unmarshaling 'not-a-uuid' text as *api.UUID: "
                 "invalid UUID length: 10"},
        BindCase{"PUT", "/containers/abc/start",
                 "Invalid format for parameter id: error unmarshaling 'abc' text as *api.UUID: "
                 "invalid UUID length: 3"},
        BindCase{"DELETE", "/containers/ffb72cb1x7600-43dc-90c3-fe6f93c81660",
                 "Invalid format for parameter id: error unmarshaling 'ffb72cb1x7600-43dc-90c3-fe6f93c81660' "
                 "text as *api.UUID: invalid UUID format"},
        BindCase{
            "GET", "/containers/%7Bffb72cb1-7600-43dc-90c3-fe6f93c81660%7D%20/stats",
            "Invalid format for parameter id: error unmarshaling '{ffb72cb1-7600-43dc-90c3-fe6f93c81660} ' "
            "text as *api.UUID: invalid UUID length: 39"},
        BindCase{"GET", "/containers/%zz/interfaces/state",
                 "Invalid format for parameter id: error unescaping path parameter 'id': "
                 "invalid URL escape \"%zz\""},
        BindCase{"GET", "/containers/ffb72cb1-7600-43dc-90c3-fe6f93c81660/interfaces/state/0x1",
                 "Invalid format for parameter slot: error binding string parameter: "
                 "strconv.ParseInt: parsing \"0x1\": invalid syntax"},
        BindCase{"PUT", "/containers/ffb72cb1-7600-43dc-90c3-fe6f93c81660/interfaces/state/1_0/up",
                 "Invalid format for parameter slot: error binding string parameter: "
                 "strconv.ParseInt: parsing \"1_0\": invalid syntax"},
        BindCase{"PUT",
                 "/containers/ffb72cb1-7600-43dc-90c3-fe6f93c81660/interfaces/state/9223372036854775808/down",
                 "Invalid format for parameter slot: error binding string parameter: "
                 "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
        BindCase{"GET", "/containers/ffb72cb1-7600-43dc-90c3-fe6f93c81660/interfaces/state/%",
                 "Invalid format for parameter slot: error unescaping path parameter 'slot': "
                 "invalid URL escape \"%\""},
        // The id is bound, and refused, before the slot.
        BindCase{"GET", "/containers/x/interfaces/state/0x1",
                 "Invalid format for parameter id: error unmarshaling 'x' text as *api.UUID: "
                 "invalid UUID length: 1"},
        BindCase{"DELETE", "/images/a%2",
                 "Invalid format for parameter id: error unescaping path parameter 'id': "
                 "invalid URL escape \"%2\""}));

// One request and the single log entry it must produce in StubCore.
struct RouteCase {
  std::string method;
  std::string path;
  std::string call;  // what reached the core
};

class Routes : public Pipeline, public ::testing::WithParamInterface<RouteCase> {};

// A POST carries "{}" so the create body decodes; any other method sends no body, and the log must
// hold exactly the one expected call.
TEST_P(Routes, ReachTheirOperation) {
  const auto& c = GetParam();
  Answer a = Do(c.method, c.path, c.method == "POST" ? "{}" : "");
  EXPECT_LT(a.status, 300) << a.body;
  EXPECT_EQ(core_->Calls(), std::vector<std::string>{c.call});
}

// The container path built from kId, reused by the tables and the fixed tests.
const std::string kPath = std::string("/containers/") + kId;

// "library%2Fnginx:latest" keeps its escaped slash inside one segment, so it still matches the
// image route and reaches the core as "library/nginx:latest"; "+07" binds as 7.
INSTANTIATE_TEST_SUITE_P(
    Table, Routes,
    ::testing::Values(
        RouteCase{"GET", "/containers", "ListContainers"},
        RouteCase{"POST", "/containers", "CreateContainer"},
        // Static segments win over {id}.
        RouteCase{"GET", "/containers/stats", "GetContainerStats"},
        RouteCase{"PUT", "/containers/sync", "SyncService"},
        RouteCase{"DELETE", kPath, std::string("DeleteContainer ") + kId},
        RouteCase{"GET", kPath, std::string("GetContainerByID ") + kId},
        // Other accepted forms name the same node.
        RouteCase{"GET", "/containers/FFB72CB1760043DC90C3FE6F93C81660",
                  std::string("GetContainerByID ") + kId},
        RouteCase{"GET", "/containers/urn:uuid:FFB72CB1-7600-43DC-90C3-FE6F93C81660",
                  std::string("GetContainerByID ") + kId},
        RouteCase{"GET", kPath + "/interfaces/state", std::string("InterfaceStatesForContainerID ") + kId},
        RouteCase{"GET", kPath + "/interfaces/state/1",
                  std::string("InterfaceStateForContainerID ") + kId + " 1"},
        RouteCase{"PUT", kPath + "/interfaces/state/-2/down",
                  std::string("InterfaceDownForContainerID ") + kId + " -2"},
        RouteCase{"PUT", kPath + "/interfaces/state/+07/up",
                  std::string("InterfaceUpForContainerID ") + kId + " 7"},
        RouteCase{"PUT", kPath + "/start", std::string("StartContainerByID ") + kId},
        RouteCase{"GET", kPath + "/stats", std::string("GetContainerStatsByID ") + kId},
        RouteCase{"PUT", kPath + "/stop", std::string("StopContainerByID ") + kId},
        RouteCase{"DELETE", "/images/library%2Fnginx:latest", "DeleteImage library/nginx:latest"},
        RouteCase{"DELETE", "/images/sha256:0a1b", "DeleteImage sha256:0a1b"},
        RouteCase{"GET", "/ready", "ReadyState"}));

// Both delete operations answer 204 with no content-type and an empty body.
TEST_F(Pipeline, NoContentHasNoHeaderAndNoBody) {
  for (const auto& path : {kPath, std::string("/images/nginx:latest")}) {
    Answer a = Do("DELETE", path);
    EXPECT_EQ(a.status, 204);
    EXPECT_FALSE(a.Has("content-type")) << path;
    EXPECT_EQ(a.body, "");
  }
}

// With the stub's defaults, zero stats serialize all six numeric keys, and a default Container
// shows a zero UUID for labid next to the echoed id.
TEST_F(Pipeline, JSONAnswersEndWithANewline) {
  ExpectJSON(Do("GET", "/containers"), 200, "[]");
  ExpectJSON(Do("GET", "/containers/stats"), 200, "[]");
  ExpectJSON(Do("PUT", "/containers/sync"), 200, "[]");
  ExpectJSON(Do("GET", kPath + "/interfaces/state"), 200, "[]");
  ExpectJSON(Do("GET", "/ready"), 200, "true");
  ExpectJSON(Do("PUT", kPath + "/start"), 200, std::string("\"") + kId + "\"");
  ExpectJSON(Do("PUT", kPath + "/stop"), 200, std::string("\"") + kId + "\"");
  ExpectJSON(Do("GET", kPath + "/interfaces/state/0"), 200, R"({"InterfaceStateJSONResponse":"up"})");
  ExpectJSON(Do("PUT", kPath + "/interfaces/state/0/up"), 200, R"({"InterfaceStateJSONResponse":"up"})");
  ExpectJSON(Do("PUT", kPath + "/interfaces/state/0/down"), 200, R"({"InterfaceStateJSONResponse":"down"})");
  ExpectJSON(Do("GET", kPath + "/stats"), 200,
             R"({"cpu":0,"disk_read":0,"disk_usage":0,"disk_written":0,"mem":0,"mem_limit":0})");
  ExpectJSON(Do("GET", kPath), 200,
             std::string(R"({"busybox":false,"docker":{"cpus":0,"image":"","memory":0},"id":")") + kId +
                 R"(","labid":"00000000-0000-0000-0000-000000000000"})");
}

// Lists keep the core's order, and a StatsWithId carries both the stats fields and the id, each
// under its JSON name.
TEST_F(Pipeline, ListsAndStatesInTheCoresOrder) {
  core_->states = [](const auto&) {
    return InterfaceStatesForContainerID200JSONResponse{{"up", "down", "up"}};
  };
  core_->stats = [](const auto&) {
    return GetContainerStats200JSONResponse{{StatsWithId::From(Stats{1.5, 1, 2, 3, 4, 5, true}, id())}};
  };
  core_->ready = [](const auto&) { return ReadyState200JSONResponse{false}; };
  ExpectJSON(Do("GET", kPath + "/interfaces/state"), 200, R"(["up","down","up"])");
  // The Stats values 1.5, 1, 2, 3, 4, 5 and true come out as cpu, disk_read, disk_usage,
  // disk_written, mem, mem_limit and running.
  ExpectJSON(Do("GET", "/containers/stats"), 200,
             std::string(R"([{"cpu":1.5,"disk_read":1,"disk_usage":2,"disk_written":3,"id":")") + kId +
                 R"(","mem":4,"mem_limit":5,"running":true}])");
  ExpectJSON(Do("GET", "/ready"), 200, "false");
}

TEST_F(Pipeline, TypedFailuresAreJSONWithTheCoresStatus) {
  core_->getContainer = [](const auto&) {
    return GetContainerByIDdefaultJSONResponse{Error{10, "container not found"}, 404};
  };
  core_->start = [](const auto&) {
    return StartContainerByIDdefaultJSONResponse{Error{30, "container <r1> & co failed"}, 400};
  };
  ExpectJSON(Do("GET", kPath), 404, R"({"code":10,"message":"container not found"})");
  ExpectJSON(Do("PUT", kPath + "/start"), 400,
             R"({"code":30,"message":"container \u003cr1\u003e \u0026 co failed"})");
}

// The 200 and 202 variants serialize the same id, so the two bodies are equal, and the decoded
// docker fields reach the core.
TEST_F(Pipeline, CreateAnswers200And202WithTheSameBody) {
  const std::string body = std::string(R"({"id":")") + kId + R"(","labid":")" + kId +
                           R"(","busybox":true,"docker":{"image":"nginx:latest","cpus":1.5,"memory":2048}})";
  Answer ok = Do("POST", "/containers", body);
  ExpectJSON(ok, 200, std::string("\"") + kId + "\"");
  EXPECT_EQ(core_->LastBody().Docker.Image, "nginx:latest");
  EXPECT_FLOAT_EQ(core_->LastBody().Docker.Cpus, 1.5f);

  core_->create = [](const auto& r) { return CreateContainer202JSONResponse{r.Body.Id}; };
  Answer later = Do("POST", "/containers", body);
  ExpectJSON(later, 202, std::string("\"") + kId + "\"");
  EXPECT_EQ(later.body, ok.body);
}

// Unknown keys are skipped, and only the first JSON value is read, so the second object and the
// trailing text are never parsed.
TEST_F(Pipeline, CreateIgnoresUnknownKeysAndWhatFollowsTheFirstValue) {
  Answer a = Do("POST", "/containers",
                std::string(R"({"id":")") + kId + R"(","color":"blue"} {"id":"not read"} garbage)");
  ExpectJSON(a, 200, std::string("\"") + kId + "\"");
  EXPECT_EQ(core_->LastBody().Id, id());
}

struct BodyCase {
  std::string body;
  std::string text;
};

class CreateBody : public Pipeline, public ::testing::WithParamInterface<BodyCase> {};

// Every body failure is a 400 with the "can't decode JSON body: " prefix and no core call; an
// empty body reports EOF.
TEST_P(CreateBody, RefusedWithoutCallingTheCore) {
  ExpectPlainText(Do("POST", "/containers", GetParam().body), 400, GetParam().text);
  EXPECT_TRUE(core_->Calls().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, CreateBody,
    ::testing::Values(
        BodyCase{R"({"id":"abc"})", "can't decode JSON body: invalid UUID length: 3"},
        BodyCase{R"({"devices":[{"mac_address":"zz"}]})",
                 "can't decode JSON body: address zz: invalid MAC address"},
        BodyCase{R"({"devices":[{"ip_prefixes":["10.0.0.1"]}]})",
                 "can't decode JSON body: invalid CIDR address: 10.0.0.1"},
        BodyCase{R"({"static_routes":[{"gateway":"10.0.0.300"}]})",
                 "can't decode JSON body: invalid IP address: 10.0.0.300"},
        BodyCase{R"({"docker":{"memory":9223372036854775808}})",
                 "can't decode JSON body: json: cannot unmarshal number 9223372036854775808 into field "
                 "docker.memory of type int64"},
        BodyCase{"", "can't decode JSON body: EOF"}));

// An error from the core becomes a 500 whose plain text is the error's message, with its '<' left
// unescaped.
TEST_F(Pipeline, CoreErrorsAndUnencodableAnswersAre500PlainText) {
  core_->list = [](const auto&) { return common::Errorf("core failed: {}", "disk <full>"); };
  ExpectPlainText(Do("GET", "/containers"), 500, "core failed: disk <full>");

  // A NaN cpu cannot be encoded as JSON, so a valid 200 answer from the core still ends as a 500.
  core_->statsById = [](const auto&) {
    Stats s;
    s.Cpu = std::nan("");
    return GetContainerStatsByID200JSONResponse{s};
  };
  ExpectPlainText(Do("GET", kPath + "/stats"), 500, "json: unsupported value: NaN");

  // Neither an answer nor an error is no success either.
  core_->sync = [](const auto&) { return common::Error(); };
  // Only the status and content-type are checked, because the text of an empty error is not fixed
  // here.
  Answer a = Do("PUT", "/containers/sync");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.Header("content-type"), "text/plain; charset=utf-8");
}

// Uses its own server on a bare handler instead of the fixture's router, so the /v9 base URL is
// the only prefix and the custom error handler replaces the 400 answer for binding failures.
TEST_F(Pipeline, BaseURLBaseRouterAndMiddlewares) {
  // Registration on a given router under a prefix, with the wrapper's
  // middlewares around each bound call, the first listed outermost.
  common::http::Router base;
  std::vector<std::string> order;
  std::mutex mu;
  // Builds a middleware that logs its name and then calls next, so the log shows which wrapper ran
  // first.
  auto mark = [&](std::string name) {
    return [&, name](common::http::Handler next) -> common::http::Handler {
      return [&, name, next](common::http::ResponseWriter& w, common::http::Request& r) {
        {
          std::lock_guard<std::mutex> g(mu);
          order.push_back(name);
        }
        next(w, r);
      };
    };
  };
  ChiServerOptions opts;
  opts.BaseURL = "/v9";
  opts.BaseRouter = &base;
  // Listed first and therefore outermost, "outer" is logged before "inner".
  opts.Middlewares = {mark("outer"), mark("inner")};
  opts.ErrorHandlerFunc = [](common::http::ResponseWriter& w, common::http::Request&,
                             const common::Error& e) {
    // The status 422 and the "custom: " prefix prove that this handler, not the default one, wrote
    // the binding failure.
    common::http::PlainText(w, 422, "custom: " + e.Message());
  };
  auto h = HandlerWithOptions(NewStrictHandler(core_), opts);
  common::http::Server srv(h);
  ASSERT_FALSE(srv.Listen("127.0.0.1:0"));
  std::thread t([&] { srv.Serve(); });

  ExpectJSON(roundTrip(srv.Port(), "GET", "/v9/ready"), 200, "true");
  {
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(order, (std::vector<std::string>{"outer", "inner"}));
  }
  ExpectPlainText(roundTrip(srv.Port(), "GET", "/v9/containers/abc"), 422,
                  "custom: Invalid format for parameter id: error unmarshaling 'abc' text as *api.UUID: "
                  "invalid UUID length: 3");
  // Without the /v9 prefix nothing matches, so the request gets a 404.
  EXPECT_EQ(roundTrip(srv.Port(), "GET", "/ready").status, 404);

  // Shutdown and join happen before base, h and the captured locals go out of scope at the end of
  // the test.
  srv.Shutdown(std::chrono::seconds(5));
  t.join();
}

// Calls the binders directly: a failed bind leaves its output untouched, and the invalid-format
// wrapper keeps the binder's error as its cause.
TEST(Binding, ErrorsUnwrapToTheirCause) {
  UUID out = id();
  common::Error e = BindUUIDPathParam("id", "abc", out);
  ASSERT_TRUE(e);
  EXPECT_EQ(out, id());
  common::Error wrapped = InvalidParamFormatError("id", e);
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(wrapped.Cause()->Message(), e.Message());
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Message(), "invalid UUID length: 3");

  int64_t slot = 5;
  // Empty text and a lone "-" both fail, and slot stays 5.
  EXPECT_TRUE(BindInt64PathParam("slot", "", slot));
  EXPECT_TRUE(BindInt64PathParam("slot", "-", slot));
  EXPECT_EQ(slot, 5);
  // The smallest int64 is accepted, and escapes are undone before parsing, so "%31%32" binds as
  // 12.
  EXPECT_FALSE(BindInt64PathParam("slot", "-9223372036854775808", slot));
  EXPECT_EQ(slot, INT64_MIN);
  EXPECT_FALSE(BindInt64PathParam("slot", "%31%32", slot));
  EXPECT_EQ(slot, 12);
}

}  // namespace
}  // namespace kavrin
