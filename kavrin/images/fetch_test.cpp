// The pull and load tasks against a mock engine client: how the engine's
// answers decide the outcome. The real engine and registry are exercised by
// the service's image tests.
#include "kavrin/images/fetch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/log/handlers.hpp"
#include "common/testing/temp_dir_testing.hpp"
#include "kavrin/testing/mock_docker_client_testing.hpp"

namespace kavrin::images {
namespace {

// Debug level lets the handler keep loadImageFile's "load raw" records, which the load test looks
// for in the sink.
common::log::HandlerOptions debugLevel() {
  common::log::HandlerOptions o;
  o.level = common::log::LevelDebug;
  return o;
}

using ::testing::_;
using ::testing::ElementsAre;
using ::testing::Invoke;
using ::testing::Return;

namespace fs = std::filesystem;

// A 64-digit digest: loads inspect the engine by it bare and expect the image id "sha256:"
// followed by it.
const std::string kSha(64, 'c');

// Same text and kind as the error loadImageFile builds when the inspected id differs, so a
// mismatch and a real miss end in one done message.
common::Error notFound(const std::string& what) {
  return common::Error::New("Error response from daemon: No such image: " + what, common::ErrorKind::NotFound);
}

// Only the id is set: pullImage reads nothing from an inspection, and loadImageFile reads only the
// id.
ImageInspectJSON image(const std::string& id) {
  ImageInspectJSON i;
  i.ID = id;
  return i;
}

struct Fetch : ::testing::Test {
  MockDockerClient cli;
  common::ContextPtr ctx = common::Context::WithCancel(common::Context::Background());
  std::shared_ptr<common::log::StringSink> sink = std::make_shared<common::log::StringSink>();
  common::log::Logger log{common::log::NewTextHandler(sink, debugLevel())};
  std::vector<std::string> events;
  // The three reports append "start <name>", "progress <percent> <done>/<total>" and "done
  // <message>", with "ok" for an empty error, so one vector shows their order.
  FetchReports reports{
      [this](const std::string& name) { events.push_back("start " + name); },
      [this](int64_t p, int64_t d, int64_t t) {
        events.push_back("progress " + std::to_string(p) + " " + std::to_string(d) + "/" + std::to_string(t));
      },
      [this](const common::Error& err) { events.push_back("done " + (err ? err.Message() : std::string("ok"))); }};
  common::testing::TempDir tmp{"kvfetch"};
  std::string dir = tmp.path();

  // Every test writes under this directory, so the fixture throws when it could not be made;
  // images/sub lets relative names with a directory part be checked.
  Fetch() {
    if (!tmp.ok()) throw std::runtime_error("no temporary directory");
    fs::create_directories(dir + "/images/sub");
  }

  // A pull whose answer is `lines`.
  void PullAnswers(std::vector<std::string> lines, common::Error err = {}) {
    // Expects exactly one pull of this reference and checks that pullImage asks for that one tag,
    // on linux/amd64, without credentials; it then replays the lines through the handler and
    // returns `err` as the call's result.
    EXPECT_CALL(cli, ImagePull(_, "127.0.0.1:5000/img:1", _, _))
        .WillOnce(Invoke([lines, err](const common::ContextPtr&, const std::string&, const ImagePullOptions& o,
                                      const ProgressHandler& h) {
          EXPECT_FALSE(o.All);
          EXPECT_EQ(o.RegistryAuth, "");
          EXPECT_EQ(o.Platform, "linux/amd64");
          for (const auto& l : lines) h(DecodeJSONMessage(l));
          return err;
        }));
  }
};

// 5 of 10 bytes gives "progress 50 5/10"; the expected events then show the layer's later lines
// raising the report to 100, and the digest line adding none.
TEST_F(Fetch, PullReportsProgressAndSucceedsWhenTheEngineHasTheImage) {
  PullAnswers({R"({"status":"Downloading","progressDetail":{"current":5,"total":10},"id":"a"})",
               R"({"status":"Download complete","id":"a"})", R"({"status":"Pull complete","id":"a"})",
               R"({"status":"Digest: sha256:00"})"});
  EXPECT_CALL(cli, ImageInspect(_, "127.0.0.1:5000/img:1")).WillOnce(Return(image("sha256:" + kSha)));
  pullImage(ctx, cli, "127.0.0.1:5000/img:1", log, reports);
  EXPECT_THAT(events, ElementsAre("start 127.0.0.1:5000/img:1", "progress 50 5/10", "progress 99 10/10",
                                  "progress 100 20/20", "done ok"));
  // The text handler writes attributes as "key: value"; the elapsed time after "done: " varies, so
  // only the prefix is matched.
  EXPECT_NE(sink->Contents().find("pulled name: 127.0.0.1:5000/img:1 done: "), std::string::npos);
}

TEST_F(Fetch, PullFailsOnAnErrorLineOfTheStream) {
  PullAnswers({R"({"status":"Downloading","progressDetail":{"current":5,"total":10},"id":"a"})",
               R"({"errorDetail":{"message":"filesystem layer verification failed for digest sha256:ab"},)"
               R"("error":"filesystem layer verification failed for digest sha256:ab"})"});
  // The error line's message becomes the done message, and pullImage returns before the
  // inspection, so ImageInspect must not be called.
  EXPECT_CALL(cli, ImageInspect(_, _)).Times(0);
  pullImage(ctx, cli, "127.0.0.1:5000/img:1", log, reports);
  EXPECT_THAT(events, ElementsAre("start 127.0.0.1:5000/img:1", "progress 50 5/10",
                                  "done filesystem layer verification failed for digest sha256:ab"));
}

// A clean stream is not enough: the pull succeeds only when the engine's
// inspection afterwards does, and any failure of it is the pull's.
TEST_F(Fetch, PullFailsWhenTheInspectionAfterwardsFails) {
  // A miss, an unreachable engine and a timeout: each must reach the done report unchanged, not
  // only the not-found kind.
  const common::Error failures[] = {
      notFound("127.0.0.1:5000/img:1"),
      common::Error::New("Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon "
                         "running?"),
      common::Error::New("Error response from daemon: i/o timeout"),
  };
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.Message());
    // The fixture's event list and mock serve every iteration, so each one starts from an empty
    // list.
    events.clear();
    PullAnswers({R"({"status":"Status: Image is up to date"})"});
    EXPECT_CALL(cli, ImageInspect(_, "127.0.0.1:5000/img:1")).WillOnce(Return(failure));
    pullImage(ctx, cli, "127.0.0.1:5000/img:1", log, reports);
    EXPECT_THAT(events, ElementsAre("start 127.0.0.1:5000/img:1", "done " + failure.Message()));
    // The sink keeps every iteration's output, so this also proves that no earlier iteration
    // logged a success.
    EXPECT_EQ(sink->Contents().find("pulled name"), std::string::npos);
    ::testing::Mock::VerifyAndClearExpectations(&cli);
  }
}

TEST_F(Fetch, PullRefusedByTheEngine) {
  // The engine refuses the pull outright: no line is replayed, and its error is the done message.
  PullAnswers({}, common::Error::New("Error response from daemon: manifest unknown"));
  EXPECT_CALL(cli, ImageInspect(_, _)).Times(0);
  pullImage(ctx, cli, "127.0.0.1:5000/img:1", log, reports);
  EXPECT_THAT(events,
              ElementsAre("start 127.0.0.1:5000/img:1", "done Error response from daemon: manifest unknown"));
}

TEST_F(Fetch, LoadIsJudgedByTheDigestAfterwards) {
  struct Case {
    common::Result<ImageInspectJSON> after;
    std::string done;
  };
  // Three outcomes of the inspection by digest: the matching id succeeds, a miss passes the
  // engine's error through, and an image with another id fails with the same not-found text the
  // miss gives.
  const Case cases[] = {
      {image("sha256:" + kSha), "done ok"},
      {notFound(kSha), "done Error response from daemon: No such image: " + kSha},
      {image("sha256:" + std::string(64, 'd')), "done Error response from daemon: No such image: " + kSha},
  };
  // Seven bytes, which the mocked load reads back to show it got the opened file from its start.
  std::ofstream(dir + "/images/sub/n.tar") << "archive";
  for (const auto& c : cases) {
    events.clear();
    EXPECT_CALL(cli, ImageLoad(_, _, _, _))
        .WillOnce(Invoke([](const common::ContextPtr&, int fd, const ImageLoadOptions& o, const ProgressHandler& h) {
          EXPECT_FALSE(o.Quiet);
          char buf[16];
          EXPECT_EQ(::read(fd, buf, sizeof buf), 7);
          // Error lines of the answer are only logged.
          h(DecodeJSONMessage(R"({"errorDetail":{"message":"bad"},"error":"bad"})"));
          return common::Error();
        }));
    // The inspection is by the bare digest, not by its "sha256:" form.
    EXPECT_CALL(cli, ImageInspect(_, kSha)).WillOnce(Return(c.after));
    loadImageFile(ctx, cli, dir + "/images", dir + "/images/sub/n.tar", kSha, log, reports);
    EXPECT_THAT(events, ElementsAre("start sub/n.tar", c.done));
  }
  // The raw line is a Debug record, kept only because of debugLevel().
  EXPECT_NE(sink->Contents().find("load raw name: sub/n.tar"), std::string::npos) << sink->Contents();
}

TEST_F(Fetch, LoadOfAFileOutsideTheImageDirectoryGoesOnWithoutAName) {
  std::ofstream(dir + "/outside.tar") << "archive";
  EXPECT_CALL(cli, ImageLoad(_, _, _, _)).WillOnce(Return(common::Error()));
  EXPECT_CALL(cli, ImageInspect(_, kSha)).WillOnce(Return(image("sha256:" + kSha)));
  loadImageFile(ctx, cli, dir + "/images", dir + "/outside.tar", kSha, log, reports);
  // relativeToImageDir fails, so the name stays empty ("start " with its trailing space), the
  // error is logged at ERROR level and the load still runs.
  EXPECT_THAT(events, ElementsAre("start ", "done ok"));
  EXPECT_NE(sink->Contents().find("ERROR path issue err: \"path not under image dir\""), std::string::npos)
      << sink->Contents();
}

TEST_F(Fetch, LoadFailures) {
  // A missing file: the engine is not asked.
  EXPECT_CALL(cli, ImageLoad(_, _, _, _)).Times(0);
  // open() fails with ENOENT before the engine is asked; the message carries errno's text with its
  // first letter lowered, and the name still comes from the path.
  loadImageFile(ctx, cli, dir + "/images", dir + "/images/missing.tar", kSha, log, reports);
  EXPECT_THAT(events, ElementsAre("start missing.tar",
                                  "done open " + dir + "/images/missing.tar: no such file or directory"));
  ::testing::Mock::VerifyAndClearExpectations(&cli);

  // The engine refuses the file.
  events.clear();
  // The content is never parsed here: the mocked engine's answer alone decides the failure.
  std::ofstream(dir + "/images/n.tar") << "not an archive";
  EXPECT_CALL(cli, ImageLoad(_, _, _, _))
      .WillOnce(Return(common::Error::New("Error response from daemon: unexpected EOF")));
  EXPECT_CALL(cli, ImageInspect(_, _)).Times(0);
  loadImageFile(ctx, cli, dir + "/images", dir + "/images/n.tar", kSha, log, reports);
  EXPECT_THAT(events, ElementsAre("start n.tar", "done Error response from daemon: unexpected EOF"));
}

// A pipe (here one without writer) or a device is no image file: the load
// fails at once, without asking the engine, and nothing waits in open().
TEST_F(Fetch, OnlyARegularFileIsAnImageFile) {
  std::string fifo = dir + "/images/pipe.tar";
  // Without a writer this pipe would hold a blocking open(); openImageFile opens it with
  // O_NONBLOCK, so the call returns and fstat shows no regular file.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The link is followed to a character device, which is refused the same way.
  std::filesystem::create_symlink("/dev/zero", dir + "/images/zero.tar");
  EXPECT_CALL(cli, ImageLoad(_, _, _, _)).Times(0);
  loadImageFile(ctx, cli, dir + "/images", fifo, kSha, log, reports);
  loadImageFile(ctx, cli, dir + "/images", dir + "/images/zero.tar", kSha, log, reports);
  EXPECT_THAT(events, ElementsAre("start pipe.tar", "done open " + fifo + ": not a regular file", "start zero.tar",
                                  "done open " + dir + "/images/zero.tar: not a regular file"));
}

// A link to a regular file is streamed as that file, with blocking reads
// for the engine client.
TEST_F(Fetch, ALinkToARegularFileIsStreamed) {
  std::ofstream(dir + "/n.tar") << "archive";
  // The target lies outside images, yet the event's name comes from the link's own path:
  // "link.tar".
  std::filesystem::create_symlink(dir + "/n.tar", dir + "/images/link.tar");
  EXPECT_CALL(cli, ImageLoad(_, _, _, _))
      .WillOnce(Invoke([](const common::ContextPtr&, int fd, const ImageLoadOptions&, const ProgressHandler&) {
        EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        char buf[16];
        EXPECT_EQ(::read(fd, buf, sizeof buf), 7);
        return common::Error();
      }));
  EXPECT_CALL(cli, ImageInspect(_, kSha)).WillOnce(Return(image("sha256:" + kSha)));
  loadImageFile(ctx, cli, dir + "/images", dir + "/images/link.tar", kSha, log, reports);
  EXPECT_THAT(events, ElementsAre("start link.tar", "done ok"));
}

}  // namespace
}  // namespace kavrin::images
