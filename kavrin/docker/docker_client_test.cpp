// The engine client against a scripted fake engine, for what the real engine
// cannot be made to do: error answers, streams cut short, TLS with a test CA,
// plus the pure pieces (environment, escaping, references) and the Wrapper.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "common/testing/limits_testing.hpp"

#include "common/json/reader.hpp"
#include "common/net/tls_testing.hpp"
#include "common/testing/temp_dir_testing.hpp"
#include "kavrin/testing/fake_engine_testing.hpp"
#include "kavrin/testing/mock_docker_client_testing.hpp"
#include "kavrin/docker/real_client.hpp"
#include "kavrin/docker/url.hpp"
#include "kavrin/docker/wrapper.hpp"

namespace kavrin {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FakeEngine;
namespace http = boost::beast::http;

using common::testing::TempDir;

// Builds a client from a made-up environment instead of the process's own. The lookup lambda holds
// its own copy of `env`, so the client sees only DOCKER_HOST and the variables the test passes. A
// failure throws rather than returning, so a fixture that cannot get a client stops at once.
std::shared_ptr<RealDockerClient> ClientFor(const std::string& host,
                                           std::map<std::string, std::string> env = {}) {
  env["DOCKER_HOST"] = host;
  // Pins the API version to 1.41 unless a test sets one, which is why every expected target starts
  // with "/v1.41/". Without it, the default 1.51 shown in FromEnvironment would be sent.
  if (!env.count("DOCKER_API_VERSION")) env["DOCKER_API_VERSION"] = "1.41";
  auto c = NewRealDockerClientFromEnv([env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  if (!c) throw std::runtime_error("client: " + c.error().Message());
  return c.value();
}

// ---- environment

struct EnvCase {
  std::map<std::string, std::string> env;
  // When false, the case only checks that reading the environment fails; the fields below are then
  // ignored.
  bool ok;
  EngineConfig::Proto proto;
  // Compared with socket_path for a UNIX socket and with host for TCP (see the check in the loop).
  std::string socket_or_host;
  // Empty for a UNIX socket. For TCP without a port it is 2375, or 2376 when TLS is on.
  std::string port;
  std::string version;
  bool tls;
  // Derived from DOCKER_CERT_PATH, else from HOME: "/certs" gives "/certs/ca.pem", and HOME
  // "/home/u" gives "/home/u/.docker/ca.pem".
  std::string ca;  // expected ca file when tls
};

TEST(EngineConfig, FromEnvironment) {
  using P = EngineConfig::Proto;
  std::vector<EnvCase> cases = {
      {{}, true, P::Unix, "/var/run/docker.sock", "", "1.51", false, ""},
      {{{"DOCKER_HOST", "unix:///run/x.sock"}, {"DOCKER_API_VERSION", "1.41"}},
       true, P::Unix, "/run/x.sock", "", "1.41", false, ""},
      {{{"DOCKER_API_VERSION", "v1.43"}}, true, P::Unix, "/var/run/docker.sock", "", "1.43", false, ""},
      {{{"DOCKER_HOST", "tcp://10.0.0.1:2375"}}, true, P::Tcp, "10.0.0.1", "2375", "1.51", false, ""},
      {{{"DOCKER_HOST", "tcp://engine"}}, true, P::Tcp, "engine", "2375", "1.51", false, ""},
      {{{"DOCKER_HOST", "tcp://[::1]:9999"}}, true, P::Tcp, "::1", "9999", "1.51", false, ""},
      {{{"DOCKER_HOST", "tcp://engine"}, {"DOCKER_CERT_PATH", "/certs"}},
       true, P::Tcp, "engine", "2376", "1.51", true, "/certs/ca.pem"},
      {{{"DOCKER_HOST", "tcp://engine:1"}, {"DOCKER_TLS_VERIFY", "1"}, {"HOME", "/home/u"}},
       true, P::Tcp, "engine", "1", "1.51", true, "/home/u/.docker/ca.pem"},
      // TLS settings do not apply to a local socket.
      {{{"DOCKER_CERT_PATH", "/certs"}, {"DOCKER_TLS_VERIFY", "1"}},
       true, P::Unix, "/var/run/docker.sock", "", "1.51", false, ""},
      {{{"DOCKER_HOST", "unix://"}}, false, P::Unix, "", "", "", false, ""},
      {{{"DOCKER_HOST", "ssh://me@engine"}}, false, P::Unix, "", "", "", false, ""},
      {{{"DOCKER_HOST", "tcp://engine:http"}}, false, P::Unix, "", "", "", false, ""},
      {{{"DOCKER_API_VERSION", "1.41/../../x"}}, false, P::Unix, "", "", "", false, ""},
  };
  for (const auto& c : cases) {
    // Labels each case by its DOCKER_HOST so a failure can be traced; cases without one share the
    // label "(no DOCKER_HOST)".
    SCOPED_TRACE(c.env.count("DOCKER_HOST") ? c.env.at("DOCKER_HOST") : "(no DOCKER_HOST)");
    auto cfg = EngineConfigFromEnv([&](const char* n) -> std::optional<std::string> {
      auto it = c.env.find(n);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    // On an unexpected failure the streamed message shows why the environment was refused. Cases
    // meant to fail stop here.
    ASSERT_EQ(cfg.ok(), c.ok) << (cfg.ok() ? "" : cfg.error().Message());
    if (!c.ok) continue;
    EXPECT_EQ(cfg->proto, c.proto);
    EXPECT_EQ(c.proto == P::Unix ? cfg->socket_path : cfg->host, c.socket_or_host);
    EXPECT_EQ(cfg->port, c.port);
    EXPECT_EQ(cfg->api_version, c.version);
    EXPECT_EQ(cfg->tls, c.tls);
    // ca_file is checked only where TLS is expected; its value for plain connections is not pinned
    // down.
    if (c.tls) {
      EXPECT_EQ(cfg->ca_file, c.ca);
    }
  }
}

// ---- escaping and references

TEST(EngineTimes, Rfc3339AsUnixNanoseconds) {
  // Each text is paired with its expected nanoseconds since the Unix epoch. For example,
  // "1970-01-01T00:00:01.5Z" is 1.5 s, which is 1500000000 ns.
  struct Case {
    const char* text;
    int64_t nanos;
  };
  // "+02:00" at 12:00 is the same instant as 10:00Z, so both give the same number. A tenth
  // fraction digit is dropped rather than rounded. A space for T, a missing zone, an empty
  // fraction and month 13 all give 0.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01T00:00:01.5Z", 1500000000},
      {"2024-05-01T10:00:00.123456789Z", 1714557600123456789},
      {"2024-05-01T12:00:00.123456789+02:00", 1714557600123456789},
      {"2024-02-29T23:59:59.000000001Z", 1709251199000000001},
      {"2024-05-01T10:00:00.1234567891Z", 1714557600123456789},  // past nanoseconds: cut
      {"0001-01-01T00:00:00Z", 0},                                // the engine's "never"
      {"", 0},
      {"2024-05-01 10:00:00Z", 0},
      {"2024-05-01T10:00:00", 0},
      {"2024-05-01T10:00:00.Z", 0},
      {"2024-13-01T10:00:00Z", 0},
  };
  // The epoch, the year-1 zero time and every malformed text all map to 0.
  for (const auto& c : cases) EXPECT_EQ(UnixNanosOf(c.text), c.nanos) << c.text;
}

// Only letters, digits and -._~ pass unchanged; every other byte becomes %XX with upper-case hex.
// '%' itself becomes %25, so text that already looks escaped is escaped again.
TEST(Url, EscapesEverythingButUnreservedBytes) {
  EXPECT_EQ(EscapeSegment("abc-1.2_x~"), "abc-1.2_x~");
  EXPECT_EQ(EscapeSegment("../../images/x"), "..%2F..%2Fimages%2Fx");
  EXPECT_EQ(EscapeSegment("reg:5000/a b?c=d&e#f%"), "reg%3A5000%2Fa%20b%3Fc%3Dd%26e%23f%25");
  // Escaping the value keeps "x&all=1" from adding an `all` parameter to the query.
  EXPECT_EQ(EncodeQuery({{"name", "x&all=1"}, {"t", "1"}}), "name=x%26all%3D1&t=1");
  // The filters come out as a JSON object of sets, ordered by key: label comes before type
  // although type was given first.
  EXPECT_EQ(EncodeFilters({{"type", {"container"}}, {"label", {"a=b", "c"}}}),
            R"({"label":{"a=b":true,"c":true},"type":{"container":true}})");
}

// The tag is the part after a colon only when no slash follows that colon, so the port in
// "registry:5000/team/img" stays in FromImage. A digest after @ replaces any tag and goes in Tag.
// No tag means "latest", but a trailing colon leaves the tag empty.
TEST(Url, PullReferenceAsksForOneTag) {
  struct Case {
    std::string ref, from, tag;
  };
  std::vector<Case> cases = {
      {"busybox", "busybox", "latest"},
      {"busybox:1.36", "busybox", "1.36"},
      {"library/busybox:1", "library/busybox", "1"},
      {"registry:5000/team/img", "registry:5000/team/img", "latest"},
      {"registry:5000/team/img:v2", "registry:5000/team/img", "v2"},
      {"img@sha256:abcd", "img", "sha256:abcd"},
      {"registry:5000/img:v1@sha256:abcd", "registry:5000/img", "sha256:abcd"},
      {"img:", "img", ""},
  };
  for (const auto& c : cases) {
    PullTarget t = SplitPullReference(c.ref);
    EXPECT_EQ(t.FromImage, c.from) << c.ref;
    EXPECT_EQ(t.Tag, c.tag) << c.ref;
  }
}

// ---- the records' field tables

TEST(EngineRecords, DecodeErrorsNameTheFieldByItsPath) {
  // Each case pairs a decoder with its input and the exact message expected, in the form "json:
  // cannot unmarshal <kind> into field <path> of type <type>".
  struct Case {
    std::function<common::Error(const boost::json::value&)> decode;
    const char* json;
    const char* message;
  };
  // Each decoder fills a record that is thrown away; only the returned error is compared.
  auto inspection = [](const boost::json::value& v) {
    ContainerJSON c;
    return DecodeContainerJSON(v, c);
  };
  auto stats = [](const boost::json::value& v) {
    StatsJSON s;
    return DecodeStatsJSON(v, s);
  };
  auto wait = [](const boost::json::value& v) {
    WaitResponse w;
    return DecodeWaitResponse(v, w);
  };
  auto event = [](const boost::json::value& v) {
    EventMessage m;
    return DecodeEventMessage(v, m);
  };
  auto listing = [](const boost::json::value& v) {
    std::vector<ContainerSummary> l;
    return DecodeContainerSummaries(v, l);
  };
  // The path is not always the full one: it is "Networks.IPPrefixLen", not the NetworkSettings
  // path, and the stats cases name only the top key. 5000000000 exceeds the uint32 maximum of
  // 4294967295, so the number itself is reported. A non-object where a record belongs names the
  // record's type instead of a field.
  const Case cases[] = {
      {inspection, R"({"State":{"Pid":"x"}})", "json: cannot unmarshal string into field State.Pid of type int64"},
      {inspection, R"({"NetworkSettings":{"Networks":{"bridge":{"IPPrefixLen":"x"}}}})",
       "json: cannot unmarshal string into field Networks.IPPrefixLen of type int64"},
      {inspection, R"({"NetworkSettings":{"Networks":{"bridge":1}}})",
       "json: cannot unmarshal number into value of type EndpointSettings"},
      {inspection, R"({"Mounts":[{"RW":"x"}]})", "json: cannot unmarshal string into field Mounts.RW of type bool"},
      {inspection, R"({"Mounts":[1]})", "json: cannot unmarshal number into value of type MountPoint"},
      {stats, R"({"cpu_stats":{"cpu_usage":{"total_usage":"x"}}})",
       "json: cannot unmarshal string into field cpu_stats of type uint64"},
      {stats, R"({"precpu_stats":{"online_cpus":5000000000}})",
       "json: cannot unmarshal number 5000000000 into field precpu_stats of type uint32"},
      {stats, R"({"blkio_stats":{"io_service_bytes_recursive":[{"op":1}]}})",
       "json: cannot unmarshal number into field blkio_stats.io_service_bytes_recursive of type string"},
      {stats, R"({"memory_stats":{"stats":{"a":"x"}}})",
       "json: cannot unmarshal string into field memory_stats.stats of type uint64"},
      {stats, R"({"pids_stats":{"current":"x"}})",
       "json: cannot unmarshal string into field pids_stats.current of type uint64"},
      {wait, R"({"Error":{"Message":1}})", "json: cannot unmarshal number into field Error.Message of type string"},
      {event, R"({"Actor":{"ID":1}})", "json: cannot unmarshal number into field Actor.ID of type string"},
      {listing, "[1]", "json: cannot unmarshal number into value of type ContainerSummary"},
      {listing, "{}", "json: cannot unmarshal object into value of type []ContainerSummary"},
  };
  for (const auto& c : cases) {
    auto v = common::json::Parse(c.json);
    // Asserting stops a broken fixture before *v is dereferenced below.
    ASSERT_TRUE(v) << c.json;
    EXPECT_EQ(c.decode(*v).Message(), c.message) << c.json;
  }
}

TEST(EngineRecords, RequestBodiesAsTheEngineReadsThem) {
  // Serializes a record with the library's writer, checks the writer reported no error, and
  // returns the text.
  auto body = [](const auto& rec) {
    common::json::Writer w;
    WriteJSON(w, rec);
    EXPECT_FALSE(w.Err());
    return w.Take();
  };
  // Booleans and User are written even when empty or false, and Cmd appears as [] rather than
  // being left out. DetachKeys, Env and WorkingDir are absent until set, as the full record shows.
  EXPECT_EQ(body(ExecConfig{}),
            R"({"User":"","Privileged":false,"Tty":false,"AttachStdin":false,"AttachStdout":false,)"
            R"("AttachStderr":false,"Cmd":[]})");
  ExecConfig full{"0", true, true, true, true, true, "ctrl-p", {"A=1"}, "/w", {"sh", "-c", "x<y"}};
  EXPECT_EQ(body(full),
            R"({"User":"0","Privileged":true,"Tty":true,"AttachStdin":true,"AttachStdout":true,)"
            R"("AttachStderr":true,"DetachKeys":"ctrl-p","Env":["A=1"],"WorkingDir":"/w",)"
            R"("Cmd":["sh","-c","x\u003cy"]})");
  EXPECT_EQ(body(ExecStartOptions{}), R"({"Detach":false,"Tty":false})");
  EXPECT_EQ(body(ExecStartOptions{true, true}), R"({"Detach":true,"Tty":true})");
}

// ---- the fake engine

class FakeEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test's socket lives in this directory, so nothing can run without it.
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
  }

  // Starts a fake engine and a client for it.
  void Serve(FakeEngine::Handler h) {
    // The engine listens on a UNIX socket in the temp directory, and its Host() becomes the
    // client's DOCKER_HOST. Each test calls Serve once, before using client_.
    engine_ = std::make_unique<FakeEngine>(dir_ + "/e.sock", std::move(h));
    client_ = ClientFor(engine_->Host());
  }

  // Members are destroyed in reverse order: client_ first, then engine_, then tmp_, so the
  // directory outlives the engine's socket.
  TempDir tmp_{"kdc-"};
  std::string dir_;
  std::unique_ptr<FakeEngine> engine_;
  std::shared_ptr<RealDockerClient> client_;
  // Never cancelled; tests that cancel make a child context from it.
  common::ContextPtr ctx_ = common::Context::Background();
};

TEST_F(FakeEngineTest, EngineErrorAnswers) {
  struct Case {
    int status;
    std::string body;
    common::ErrorKind kind;
    std::string text;
  };
  // A JSON "message" is wrapped as "Error response from daemon: ...", and a plain-text body is
  // used with its final newline removed. An empty 404 body yields a message naming the route and
  // version. 404 maps to NotFound; the other statuses here map to Generic.
  std::vector<Case> cases = {
      {404, R"({"message":"No such container: abc"})", common::ErrorKind::NotFound,
       "Error response from daemon: No such container: abc"},
      {500, R"({"message":"driver failed"})", common::ErrorKind::Generic,
       "Error response from daemon: driver failed"},
      {409, "conflict in plain text\n", common::ErrorKind::Generic,
       "Error response from daemon: conflict in plain text"},
      {404, "", common::ErrorKind::NotFound,
       "request returned Not Found for API route and version /v1.41/containers/abc/json, check "
       "if the server supports the requested API version"},
      {400, R"({"message":"client version 1.51 is too new. Maximum supported API version is 1.41"})",
       common::ErrorKind::Generic,
       "Error response from daemon: client version 1.51 is too new. Maximum supported API version is 1.41"},
  };
  // The handler runs on the engine's thread: it gets copies, not references.
  Serve([cases, next = size_t{0}](const FakeEngine::Request&, FakeEngine::Peer& p) mutable {
    // Each request takes the next case, so the loop below must make exactly one call per case, in
    // order.
    const Case& c = cases[next++];
    p.write(FakeEngine::Json(c.status, c.body));
  });
  for (const auto& c : cases) {
    auto r = client_->ContainerInspect(ctx_, "abc");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Kind(), c.kind) << c.body;
    EXPECT_EQ(r.error().Message(), c.text);
  }
}

TEST_F(FakeEngineTest, AnswersThatAreNeitherSuccessNorErrorAreRefusals) {
  // The real engine only answers 301 with an empty body; a body, another
  // redirection or 304 come from here.
  std::vector<std::string> answers = {
      FakeEngine::Json(302, R"({"message":"moved elsewhere"})"),
      FakeEngine::Json(307, "<a href=\"/x\">here</a>\n"),
      FakeEngine::Json(301, ""),
      FakeEngine::Json(304, ""),
      FakeEngine::Json(301, ""),
      FakeEngine::Json(301, ""),
  };
  // Each client call below takes one answer in turn: 302, 307, then 301, 304, 301, 301.
  Serve([answers, next = size_t{0}](const FakeEngine::Request&, FakeEngine::Peer& p) mutable {
    p.write(answers[next++]);
  });
  // A redirection with a body is turned into a daemon error carrying that body, whether the body
  // is JSON or HTML.
  EXPECT_EQ(client_->ImageRemove(ctx_, "x", {}).error().Message(), "Error response from daemon: moved elsewhere");
  EXPECT_EQ(client_->ContainerInspect(ctx_, "x").error().Message(),
            "Error response from daemon: <a href=\"/x\">here</a>");
  EXPECT_EQ(client_->ContainerRemove(ctx_, "x", {}).Message(), "unexpected status 301")
      << "a removal the engine did not do is no success";
  EXPECT_FALSE(client_->ContainerStart(ctx_, "x", {})) << "304: the container already runs";
  EXPECT_EQ(client_->ContainerExecStart(ctx_, "x", {}).Message(), "unexpected status 301") << "a stream";
  ContainerListOptions all;
  all.All = true;
  // The last two empty 301s fail as "unexpected status 301" for the stream and the listing alike.
  EXPECT_EQ(client_->ContainerList(ctx_, all).error().Message(), "unexpected status 301");
}

TEST_F(FakeEngineTest, EveryValueInTheTargetIsEscaped) {
  Serve([](const FakeEngine::Request& req, FakeEngine::Peer& p) {
    // Routes by target: a pull reads a stream, so it gets an empty chunked body; an image DELETE
    // gets a JSON array; everything else gets {}.
    if (req.target().find("/images/create") != std::string::npos) {
      p.write(FakeEngine::ChunkedHead(200) + std::string(FakeEngine::kLastChunk));
    } else if (req.method() == http::verb::delete_ && req.target().find("/images/") != std::string::npos) {
      p.write(FakeEngine::Json(200, "[]"));
    } else {
      p.write(FakeEngine::Json(200, "{}"));
    }
  });
  // Unescaped, "../../images/x" would leave /containers/ and reach another route.
  ASSERT_FALSE(client_->ContainerInspect(ctx_, "../../images/x").error());
  ASSERT_FALSE(client_->ImageRemove(ctx_, "reg:5000/a/b:1", {}).error());
  ImagePullOptions pull;
  pull.Platform = "linux/amd64";
  ASSERT_FALSE(client_->ImagePull(ctx_, "reg:5000/a/b", pull, nullptr));
  ContainerStopOptions stop;
  stop.Timeout = 1;
  // The "?t=0&signal=KILL" in the id stays inside the path segment; the only real query is t=1,
  // taken from Timeout.
  ASSERT_FALSE(client_->ContainerStop(ctx_, "x?t=0&signal=KILL", stop));
  ASSERT_FALSE(client_->ImageInspect(ctx_, "0123abcd").error());
  // ImageRemove with default options sends noprune=1, and a pull without a tag asks for tag=latest
  // with the platform escaped.
  EXPECT_THAT(engine_->Targets(),
              ElementsAre("/v1.41/containers/..%2F..%2Fimages%2Fx/json",
                          "/v1.41/images/reg%3A5000%2Fa%2Fb%3A1?noprune=1",
                          "/v1.41/images/create?fromImage=reg%3A5000%2Fa%2Fb&tag=latest&platform=linux%2Famd64",
                          "/v1.41/containers/x%3Ft%3D0%26signal%3DKILL/stop?t=1",
                          "/v1.41/images/0123abcd/json"));
}

// The engine would answer 200 to anything, so a NotFound result can only come from the client
// refusing the empty id itself.
TEST_F(FakeEngineTest, EmptyIdsAreRefusedWithoutARequest) {
  Serve([](const FakeEngine::Request&, FakeEngine::Peer& p) { p.write(FakeEngine::Json(200, "{}")); });
  std::vector<common::Error> errs = {
      client_->ContainerInspect(ctx_, "").error(),
      client_->ContainerStart(ctx_, "", {}),
      client_->ContainerStop(ctx_, "", {}),
      client_->ContainerRemove(ctx_, "", {}),
      client_->ContainerWait(ctx_, "", ContainerWaitCondition::NotRunning).error(),
      client_->ContainerAttach(ctx_, "", {}).error(),
      client_->ContainerExecCreate(ctx_, "", {}).error(),
      client_->ContainerExecInspect(ctx_, "").error(),
      client_->ContainerStatsOneShot(ctx_, "").error(),
      client_->ImageInspect(ctx_, "").error(),
      client_->ImageRemove(ctx_, "", {}).error(),
  };
  for (const auto& e : errs) EXPECT_EQ(e.Kind(), common::ErrorKind::NotFound) << e.Message();
  EXPECT_EQ(errs[0].Message(), "Error: No such container: ");
  // No target reached the engine, so no call made a request.
  EXPECT_TRUE(engine_->Targets().empty());
}

TEST_F(FakeEngineTest, PullStreamCutInTheMiddleFails) {
  // The second line is joined across the chunk boundary. The third never ends because the last
  // chunk never comes.
  Serve([](const FakeEngine::Request&, FakeEngine::Peer& p) {
    // Two lines, the second split across chunks, then the connection drops
    // without the last chunk.
    p.write(FakeEngine::ChunkedHead(200) +
            FakeEngine::Chunk("{\"status\":\"Pulling fs layer\",\"id\":\"l1\"}\r\n{\"status\":\"Downl") +
            FakeEngine::Chunk("oading\",\"id\":\"l1\",\"progressDetail\":{\"current\":5,\"total\":10}}\r\n") +
            FakeEngine::Chunk("{\"status\":\"Extr"));
  });
  std::vector<JSONMessage> got;
  common::Error e = client_->ImagePull(ctx_, "img", {}, [&](const JSONMessage& m) { got.push_back(m); });
  // Both complete lines reach the handler before the cut is reported as an error mentioning
  // "partial message".
  ASSERT_TRUE(e);
  EXPECT_THAT(e.Message(), HasSubstr("partial message"));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[1].Valid);
  EXPECT_EQ(got[1].Status, "Downloading");
  EXPECT_EQ(got[1].ProgressDetail.Current, 5);
  EXPECT_EQ(got[1].ProgressDetail.Total, 10);
}

TEST_F(FakeEngineTest, PullStreamLinesAndTheirLimits) {
  // One byte past the line limit. The second body uses exactly the limit, which must still pass.
  std::string long_line(kMaxProgressLine + 1, 'x');
  std::vector<std::string> bodies = {
      // An error line of the engine, a line that is not JSON and a line
      // without a final line feed: all handed on, the pull itself succeeds.
      "{\"errorDetail\":{\"message\":\"denied\"},\"error\":\"denied\"}\nnot json\n{\"status\":\"Status: done\"}",
      std::string(kMaxProgressLine, 'y') + "\n",
      long_line + "\n",
  };
  // Each pull takes the next body.
  Serve([bodies, next = size_t{0}](const FakeEngine::Request&, FakeEngine::Peer& p) mutable {
    p.write(FakeEngine::ChunkedHead(200) + FakeEngine::Chunk(bodies[next++]) +
            std::string(FakeEngine::kLastChunk));
  });
  std::vector<JSONMessage> got;
  auto collect = [&](const JSONMessage& m) { got.push_back(m); };
  // All three lines of the first body are delivered. A line the engine marks as an error fills
  // Error and ErrorDetail without failing the pull; a non-JSON line arrives with Valid false and
  // its text in Raw. The last line has no line feed but is still delivered.
  ASSERT_FALSE(client_->ImagePull(ctx_, "img", {}, collect));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0].Valid);
  EXPECT_EQ(got[0].Error, "denied");
  ASSERT_TRUE(got[0].ErrorDetail);
  EXPECT_EQ(got[0].ErrorDetail->Message, "denied");
  EXPECT_FALSE(got[1].Valid);
  EXPECT_EQ(got[1].Raw, "not json");
  EXPECT_EQ(got[2].Status, "Status: done");

  got.clear();
  // A line of exactly kMaxProgressLine bytes comes through as one message.
  EXPECT_FALSE(client_->ImagePull(ctx_, "img", {}, collect));
  EXPECT_EQ(got.size(), 1u);
  got.clear();
  // One byte more fails the whole pull instead of being split or dropped.
  common::Error e = client_->ImagePull(ctx_, "img", {}, collect);
  ASSERT_TRUE(e);
  EXPECT_THAT(e.Message(), HasSubstr("longer than 65535"));
}

TEST_F(FakeEngineTest, EventStreamCutOrEndedIsAnError) {
  // First answer: one event, then the connection drops without the last chunk. Second: a properly
  // ended stream. Third: an event whose Type is a number.
  std::vector<std::string> answers = {
      FakeEngine::ChunkedHead(200) +
          FakeEngine::Chunk("{\"Type\":\"container\",\"Action\":\"start\",\"Actor\":{\"ID\":\"c1\"}}\n"),
      FakeEngine::ChunkedHead(200) +
          FakeEngine::Chunk("{\"status\":\"die\",\"id\":\"c2\",\"Type\":\"container\"}\n") +
          std::string(FakeEngine::kLastChunk),
      FakeEngine::ChunkedHead(200) + FakeEngine::Chunk("{\"Type\":7}\n") +
          std::string(FakeEngine::kLastChunk),
  };
  Serve([answers, next = size_t{0}](const FakeEngine::Request&, FakeEngine::Peer& p) mutable {
    p.write(answers[next++]);
  });
  std::vector<EventMessage> got;
  auto collect = [&](const EventMessage& m) { got.push_back(m); };

  common::Error cut = client_->Events(ctx_, {}, collect);
  ASSERT_TRUE(cut);
  EXPECT_THAT(cut.Message(), HasSubstr("partial message"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Type, "container");
  EXPECT_EQ(got[0].Action, "start");
  EXPECT_EQ(got[0].Actor.ID, "c1");

  got.clear();
  common::Error ended = client_->Events(ctx_, {}, collect);
  // A cleanly ended event stream still returns an error, of kind Closed, since the stream is
  // otherwise expected to go on.
  EXPECT_EQ(ended.Kind(), common::ErrorKind::Closed);
  ASSERT_EQ(got.size(), 1u);
  // The pre-1.22 keys stand in for Action and the actor id.
  EXPECT_EQ(got[0].Action, "die");
  EXPECT_EQ(got[0].Actor.ID, "c2");

  common::Error bad = client_->Events(ctx_, {}, collect);
  ASSERT_TRUE(bad);
  // A line that parses as JSON but not as an event fails the call.
  EXPECT_THAT(bad.Message(), HasSubstr("error decoding an engine event"));
}

TEST_F(FakeEngineTest, CancellationEndsARequestTheEngineNeverAnswers) {
  // Shared so the handler's copy and the canceller thread see the same flag.
  auto got_request = std::make_shared<std::atomic<bool>>(false);
  // The handler never answers; it reads until the client closes its side, so the client's read can
  // only end by cancellation.
  Serve([got_request](const FakeEngine::Request&, FakeEngine::Peer& p) {
    *got_request = true;
    char b[64];
    while (p.read(b, sizeof b) > 0) {
    }
  });
  auto ctx = common::Context::WithCancel(ctx_);
  // Cancels only after the engine has the request, so the cancellation interrupts a blocked read
  // rather than coming before the connection. It polls every 5 ms.
  std::thread canceller([&] {
    while (!*got_request) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ctx->Cancel();
  });
  auto r = client_->ContainerInspect(ctx, "abc");
  // Joined before any ASSERT can return, since destroying a joinable std::thread would terminate
  // the test binary.
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Kind(), common::ErrorKind::Cancelled);
  EXPECT_EQ(r.error().Message(), "context canceled");
  // An already cancelled context makes no request at all.
  EXPECT_EQ(client_->ContainerStart(ctx, "abc", {}).Kind(), common::ErrorKind::Cancelled);
  // Only the inspect reached the engine; the start on the cancelled context made no request.
  EXPECT_EQ(engine_->Targets().size(), 1u);
}

TEST_F(FakeEngineTest, UnreachableEngineNamesTheAddress) {
  // No socket file exists at this path, so connecting fails with the system's "no such file or
  // directory".
  auto client = ClientFor("unix://" + dir_ + "/none.sock");
  auto r = client->ContainerList(ctx_, {});
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Message(),
              HasSubstr("Cannot connect to the Docker daemon at unix://" + dir_ + "/none.sock"));
  EXPECT_THAT(r.error().Message(), HasSubstr("no such file or directory"));
}

// The engine hands the connection over; the first stream bytes come in the
// same packet as the 101 answer. It echoes until the client half-closes and
// then says goodbye.
void EchoAfterUpgrade(const FakeEngine::Request& req, FakeEngine::Peer& p) {
  // Answers 400 to a request that did not ask for the tcp upgrade.
  if (req[http::field::upgrade] != "tcp") {
    p.write(FakeEngine::Json(400, R"({"message":"no upgrade asked"})"));
    return;
  }
  // "hello " goes in the same write as the header, so the client must keep the bytes it read past
  // the header and return them first.
  p.write("HTTP/1.1 101 UPGRADED\r\nContent-Type: application/vnd.docker.raw-stream\r\n"
          "Connection: Upgrade\r\nUpgrade: tcp\r\n\r\nhello ");
  char b[256];
  // Echoes until read returns 0, which happens once the client half-closes.
  for (size_t n; (n = p.read(b, sizeof b)) > 0;) p.write(std::string_view(b, n));
  p.write(" bye");
  // Closing only the engine's sending side lets the client's ReadToEnd see the end after " bye".
  p.close_write();
}

// Reads in pieces of 128 bytes until Read returns 0, and throws on any error, so the caller gets
// either the whole text or an exception.
std::string ReadToEnd(HijackedStream& s) {
  std::string out;
  char b[128];
  for (;;) {
    auto r = s.Read(b, sizeof b);
    if (!r) throw std::runtime_error("read: " + r.error().Message());
    if (*r == 0) return out;
    out.append(b, *r);
  }
}

TEST_F(FakeEngineTest, HijackedStreamKeepsEarlyBytesAndHalfCloses) {
  Serve(EchoAfterUpgrade);
  // Exec attach is sent as the start of exec e1, as the target list below shows.
  auto s = client_->ContainerExecAttach(ctx_, "e1", {.Tty = true});
  ASSERT_TRUE(s.ok()) << s.error().Message();
  ASSERT_FALSE((*s)->Write("ping"));
  ASSERT_FALSE((*s)->CloseWrite());
  // "hello " comes from the bytes after the header, "ping" is the echo, and " bye" follows the
  // half-close.
  EXPECT_EQ(ReadToEnd(**s), "hello ping bye");
  EXPECT_THAT(engine_->Targets(), ElementsAre("/v1.41/exec/e1/start"));
}

TEST_F(FakeEngineTest, ClosingAHijackedStreamWakesAReader) {
  // Upgrades and then only reads, never writing, so a client Read stays blocked until something
  // wakes it.
  Serve([](const FakeEngine::Request&, FakeEngine::Peer& p) {
    p.write("HTTP/1.1 101 UPGRADED\r\nConnection: Upgrade\r\nUpgrade: tcp\r\n\r\n");
    char b[64];
    while (p.read(b, sizeof b) > 0) {
    }
  });
  auto ctx = common::Context::WithCancel(ctx_);
  ContainerAttachOptions all;
  // Chained assignment turns on Stream, Stdin, Stdout and Stderr.
  all.Stream = all.Stdin = all.Stdout = all.Stderr = true;
  auto s = client_->ContainerAttach(ctx, "c1", all);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  // Closing is tried first: the second round cancels ctx, and an already cancelled context makes
  // no request, so the reverse order would fail the first attach.
  for (bool by_close : {true, false}) {
    // In the second round a new attach replaces the stream closed in the first.
    auto stream = *s;
    if (!by_close) {
      auto again = client_->ContainerAttach(ctx, "c1", all);
      ASSERT_TRUE(again.ok());
      stream = *again;
    }
    common::Result<size_t> r = size_t{0};
    std::thread reader([&] {
      char b[16];
      r = stream->Read(b, sizeof b);
    });
    // Lets the reader reach its blocking Read before it is woken.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (by_close) {
      stream->Close();
    } else {
      ctx->Cancel();
    }
    reader.join();
    ASSERT_FALSE(r.ok());
    // Close gives Closed and cancellation gives Cancelled, so a caller can tell which side ended
    // the stream.
    EXPECT_EQ(r.error().Kind(), by_close ? common::ErrorKind::Closed : common::ErrorKind::Cancelled);
    // After either ending, writes fail too.
    EXPECT_TRUE(stream->Write("x"));
  }
}

TEST(Demultiplex, FramesAndTheirFaults) {
  // A stream that hands out a fixed text in pieces of 3 bytes.
  struct Bytes : HijackedStream {
    std::string data;
    size_t pos = 0;
    common::Result<size_t> Read(char* b, size_t n) override {
      // At most 3 bytes per read, so the 8-byte headers and the payloads arrive in several pieces;
      // 0 once the text runs out.
      size_t k = std::min({n, data.size() - pos, size_t{3}});
      std::memcpy(b, data.data() + pos, k);
      pos += k;
      return k;
    }
    common::Error Write(std::string_view) override { return {}; }
    common::Error WriteFor(std::string_view, int) override { return {}; }
    common::Error CloseWrite() override { return {}; }
    void Close() override {}
  };
  auto frame = [](char stream, std::string_view payload) {
    // Header: stream byte, three zero bytes, four length bytes in big-endian order. This helper
    // sets only the last length byte, so payloads are at most 255 bytes.
    std::string h = {stream, 0, 0, 0, 0, 0, 0, static_cast<char>(payload.size())};
    return h + std::string(payload);
  };
  Bytes ok;
  // The empty stdout frame adds nothing to out.
  ok.data = frame(1, "out\n") + frame(2, "err\n") + frame(1, "");
  std::string out, err;
  ASSERT_FALSE(Demultiplex(ok, [&](StdStream s, std::string_view d) {
    (s == StdStream::Stdout ? out : err).append(d);
  }));
  EXPECT_EQ(out, "out\n");
  EXPECT_EQ(err, "err\n");

  Bytes cut;
  // 8 header bytes plus "he" make 10 bytes; the stream ends inside the payload, which gives
  // "unexpected EOF".
  cut.data = frame(1, "hello").substr(0, 10);
  EXPECT_EQ(Demultiplex(cut, [](StdStream, std::string_view) {}).Message(), "unexpected EOF");
  Bytes syserr;
  // Stream 3 carries an error from the engine, so its payload appears in the returned error.
  syserr.data = frame(3, "exec failed");
  EXPECT_THAT(Demultiplex(syserr, [](StdStream, std::string_view) {}).Message(),
              HasSubstr("exec failed"));

  // A payload longer than one read's piece arrives whole.
  std::string big(200 * 1024 + 5, 'x');
  // Sets every 4099th byte to a different letter, so a piece that is lost, repeated or misplaced
  // makes the comparison fail.
  for (size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>('a' + i % 26);
  Bytes large;
  large.data = std::string{1, 0, 0, 0, 0, 0, 0, 0} + big + frame(2, "tail");
  // Fills the header's length in big-endian order: 204805 is 0x00032005, so bytes 4 to 7 are 00 03
  // 20 05.
  large.data[4] = static_cast<char>(big.size() >> 24);
  large.data[5] = static_cast<char>(big.size() >> 16);
  large.data[6] = static_cast<char>(big.size() >> 8);
  large.data[7] = static_cast<char>(big.size());
  std::string got, tail;
  ASSERT_FALSE(Demultiplex(large, [&](StdStream s, std::string_view d) { (s == StdStream::Stdout ? got : tail).append(d); }));
  EXPECT_EQ(got, big);
  EXPECT_EQ(tail, "tail");

  // A header that names 4 GiB followed by a few bytes: the stream ends
  // with the frame cut short, without the room for what was only named.
  // Run in a child whose address space has 256 MiB of room, which the
  // named length would not fit in.
  pid_t child = ::fork();
  // Forking keeps the address-space limit inside the child; the test process itself is unaffected.
  ASSERT_GE(child, 0);
  if (child == 0) {
    // 256u << 20 is 268435456 bytes. Exit code 2 means the limit could not be set, 1 means the
    // wrong outcome, and 0 means the expected one.
    if (!common::testing::LimitAddressSpace(256u << 20)) ::_exit(2);
    Bytes named;
    named.data = std::string{1, 0, 0, 0, '\xff', '\xff', '\xff', '\xff'} + "only a little";
    ::_exit(Demultiplex(named, [](StdStream, std::string_view) {}).Message() == "unexpected EOF" ? 0 : 1);
  }
  int status = 0;
  // Passes only if the child exited normally with 0; a crash or a failed allocation shows up in
  // the status.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// ---- TLS

// A CA, a server certificate for 127.0.0.1, one for another name, a client
// certificate, and a second CA with a server certificate of its own.
class TlsTest : public ::testing::Test {
 protected:
  // Built once for the suite. Each entry gives a certificate name, the CA that signs it and its
  // extension: "stranger" is signed by the other CA, and "wrongname" is signed by the right CA but
  // names only engine.example, not 127.0.0.1.
  static void SetUpTestSuite() {
    dir_ = new TempDir("kdc-");
    ASSERT_TRUE(dir_->ok());
    ASSERT_TRUE(common::net::testing::MakeTestCertificates(
        dir_->path(), {{"server", "ca", "subjectAltName=IP:127.0.0.1,DNS:localhost"},
                       {"wrongname", "ca", "subjectAltName=DNS:engine.example"},
                       {"stranger", "other-ca", "subjectAltName=IP:127.0.0.1"},
                       {"client", "ca", "extendedKeyUsage=clientAuth"}}));
    // The client's files as DOCKER_CERT_PATH names them.
    namespace fs = std::filesystem;
    // Lays out ca.pem, cert.pem and key.pem under one directory, which the client is then given as
    // DOCKER_CERT_PATH.
    fs::create_directories(*dir_ / "certs");
    fs::copy_file(*dir_ / "ca.pem", *dir_ / "certs/ca.pem");
    fs::copy_file(*dir_ / "client.pem", *dir_ / "certs/cert.pem");
    fs::copy_file(*dir_ / "client-key.pem", *dir_ / "certs/key.pem");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static FakeEngine::TlsFiles Server(const std::string& name) {
    // The CA, certificate and key files for the named server certificate, taken from the suite
    // directory.
    return {*dir_ / "ca.pem", *dir_ / (name + ".pem"), *dir_ / (name + "-key.pem")};
  }
  static std::shared_ptr<RealDockerClient> Client(const FakeEngine& e) {
    // Turns on both the certificate directory and verification, so the client presents its client
    // certificate and checks the engine's certificate.
    return ClientFor(e.Host(), {{"DOCKER_CERT_PATH", *dir_ / "certs"}, {"DOCKER_TLS_VERIFY", "1"}});
  }
  // Created in SetUpTestSuite and deleted in TearDownTestSuite, so the same files serve every
  // test.
  static TempDir* dir_;
  common::ContextPtr ctx_ = common::Context::Background();
};
TempDir* TlsTest::dir_ = nullptr;

void AnswerImage(const FakeEngine::Request&, FakeEngine::Peer& p) {
  // A fixed image answer that the verified test checks field by field.
  p.write(FakeEngine::Json(200, R"({"Id":"sha256:feed","RepoTags":["a:b"]})"));
}

TEST_F(TlsTest, VerifiedEngineAnswers) {
  FakeEngine engine(Server("server"), AnswerImage);
  auto r = Client(engine)->ImageInspect(ctx_, "a:b");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->ID, "sha256:feed");
  EXPECT_THAT(r->RepoTags, ElementsAre("a:b"));
}

TEST_F(TlsTest, EngineCertificateIsChecked) {
  // One certificate comes from an unknown CA and the other names another host; both must fail the
  // handshake.
  for (std::string name : {"stranger", "wrongname"}) {
    FakeEngine engine(Server(name), AnswerImage);
    auto r = Client(engine)->ImageInspect(ctx_, "a:b");
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_THAT(r.error().Message(), HasSubstr("tls handshake")) << name;
    // No target was recorded, so the failed handshake kept the request from being sent.
    EXPECT_TRUE(engine.Targets().empty()) << name;
  }
}

TEST_F(TlsTest, MissingCertificateFilesFailTheClient) {
  TempDir dir("kdc-");
  const std::string empty = dir.path();
  auto c = NewRealDockerClientFromEnv([&](const char* n) -> std::optional<std::string> {
    // DOCKER_CERT_PATH turns TLS on, and the directory is empty. Creating the client fails on the
    // missing ca.pem, so port 1 is never dialled.
    if (std::string(n) == "DOCKER_HOST") return "tcp://127.0.0.1:1";
    if (std::string(n) == "DOCKER_CERT_PATH") return empty;
    return std::nullopt;
  });
  ASSERT_FALSE(c.ok());
  EXPECT_THAT(c.error().Message(), HasSubstr(empty + "/ca.pem"));
}

TEST_F(TlsTest, HijackedStreamOverTls) {
  FakeEngine engine(Server("server"), EchoAfterUpgrade);
  auto s = Client(engine)->ContainerExecAttach(ctx_, "e1", {.Tty = true});
  ASSERT_TRUE(s.ok()) << s.error().Message();
  std::string got;
  // Read and write from two threads at once, as a console bridge does.
  std::thread reader([&] { got = ReadToEnd(**s); });
  for (int i = 0; i < 50; ++i) ASSERT_FALSE((*s)->Write("0123456789"));
  ASSERT_FALSE((*s)->CloseWrite());
  reader.join();
  std::string want = "hello ";
  // 50 writes of 10 bytes give 500 echoed bytes between "hello " and " bye".
  for (int i = 0; i < 50; ++i) want += "0123456789";
  EXPECT_EQ(got, want + " bye");
}

// ---- Wrapper

TEST(Wrapper, PassesEveryCallThroughUnchanged) {
  using ::testing::_;
  using ::testing::Return;
  // StrictMock fails the test on any call that was not expected, so the Wrapper must make exactly
  // the forwarded calls.
  auto mock = std::make_shared<::testing::StrictMock<MockDockerClient>>();
  Wrapper w(mock);
  auto ctx = common::Context::Background();
  common::Error boom = common::Error::New("boom", common::ErrorKind::NotFound);

  ContainerJSON inspected;
  inspected.ID = "c1";
  // The third argument is not checked; only the context, the id and the returned record matter
  // here.
  EXPECT_CALL(*mock, ContainerInspect(ctx, "c1", _)).WillOnce(Return(inspected));
  EXPECT_EQ(w.ContainerInspect(ctx, "c1")->ID, "c1");

  EXPECT_CALL(*mock, ContainerStop(ctx, "c1", _))
      .WillOnce([&](auto&, auto&, const ContainerStopOptions& o) {
        EXPECT_EQ(o.Timeout, 1);
        return boom;
      });
  ContainerStopOptions stop;
  stop.Timeout = 1;
  common::Error e = w.ContainerStop(ctx, "c1", stop);
  EXPECT_EQ(e.Kind(), common::ErrorKind::NotFound);
  EXPECT_EQ(e.Message(), "boom");

  EXPECT_CALL(*mock, ImageRemove(ctx, "img:1", _))
      .WillOnce(Return(std::vector<ImageDeleteResponseItem>{{"img:1", ""}}));
  EXPECT_EQ(w.ImageRemove(ctx, "img:1", {})->at(0).Untagged, "img:1");

  EXPECT_CALL(*mock, Events(ctx, _, _)).WillOnce([](auto&, auto&, const EventHandler& h) {
    // The mock calls the handler it was given, so the test's callback must be the one passed
    // through.
    h(EventMessage{"container", "die", {"c1", {}}, "local", 1, 2});
    return common::Error::New("EOF", common::ErrorKind::Closed);
  });
  std::vector<std::string> seen;
  EXPECT_EQ(w.Events(ctx, {}, [&](const EventMessage& m) { seen.push_back(m.Action); }).Kind(),
            common::ErrorKind::Closed);
  EXPECT_THAT(seen, ElementsAre("die"));

  // Matches the exact path and argument list, and the returned Command's Args must reach the
  // caller.
  EXPECT_CALL(*mock, ExecCommand("/usr/bin/docker", std::vector<std::string>{"create"}))
      .WillOnce(Return(Command{"/usr/bin/docker", {"create"}, std::nullopt, ""}));
  EXPECT_EQ(w.ExecCommand("/usr/bin/docker", {"create"}).Args, std::vector<std::string>{"create"});
}

}  // namespace
}  // namespace kavrin
