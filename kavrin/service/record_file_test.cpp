// The node record file's text form and the node path of node containers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "kavrin/service/kavrin.hpp"
#include "kavrin/service/record_file.hpp"
#include "kavrin/testing/service_testing.hpp"
#include "kavrin/service/userfiles.hpp"

namespace kavrin {
namespace {

using ::testing::HasSubstr;

TEST(NodeRecordFile, OneLineWithTheRecordKeysLast) {
  Container c;
  c.Id = *UUID::Parse("ffb72cb1-7600-43dc-90c3-fe6f93c81660");
  c.Labid = *UUID::Parse("0b5bd3a5-5f0c-4c54-9a51-37f0e5a06d24");
  c.Docker.Image = "a<b>&c";
  c.Docker.Id = "abc123";
  // A float of 0.1 must come out as 0.1 in the text, not as the longer double expansion of that
  // float.
  c.Docker.Cpus = 0.1f;
  c.Docker.Memory = 64;
  c.Docker.Env = {"A=1"};
  c.Running = true;
  c.UserId = 0;
  auto text = EncodeNodeRecord(c, 201, true);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"busybox":false,"docker":{"cpus":0.1,"env":["A=1"],"id":"abc123","image":"a\u003cb\u003e\u0026c",)"
            R"("memory":64},"id":"ffb72cb1-7600-43dc-90c3-fe6f93c81660","labid":"0b5bd3a5-5f0c-4c54-9a51-37f0e5a06d24",)"
            R"("running":true,"user_id":0,"display":201,"busybox_installed":true})"
            "\n");

  auto back = DecodeNodeRecord(*text);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  // Compared through the Container base, because the decoded record also carries Display and
  // BusyboxInstalled, which are checked on their own below.
  EXPECT_EQ(static_cast<const Container&>(**back), c);
  EXPECT_EQ((*back)->Display, 201);
  EXPECT_TRUE((*back)->BusyboxInstalled);
}

// Covers the lenient reading rules and a set of texts that must be refused.
TEST(NodeRecordFile, ReadingFollowsTheRecordRules) {
  // Keys in another letter case, unknown keys, and absent record keys.
  auto rec = DecodeNodeRecord(
      R"({"ID":"ffb72cb1-7600-43dc-90c3-fe6f93c81660","labid":"0b5bd3a5-5f0c-4c54-9a51-37f0e5a06d24",)"
      R"("busybox":true,"docker":{"image":"x","memory":1,"cpus":1},"extra":[1,2],"Display":7})");
  ASSERT_TRUE(rec.ok()) << rec.error().Message();
  EXPECT_EQ((*rec)->Id.String(), "ffb72cb1-7600-43dc-90c3-fe6f93c81660");
  // "Display" has no exact match, so it is matched to "display" regardless of letter case; "ID" is
  // matched to "id" the same way.
  EXPECT_EQ((*rec)->Display, 7);
  // An absent "busybox_installed" reads as false, while the Container's own "busybox" key keeps
  // its value of true.
  EXPECT_FALSE((*rec)->BusyboxInstalled);
  EXPECT_TRUE((*rec)->Busybox);

  // Each pair is a bad text and a piece its error message must contain. An empty piece matches any
  // message, so the empty text and the unclosed object only have to fail.
  const std::pair<const char*, const char*> bad[] = {
      {"", ""},
      {"[1]", "cannot unmarshal array"},
      {R"({"id":"not-a-uuid"})", "invalid UUID length"},
      {R"({"display":"x"})", "display"},
      {R"({"busybox_installed":1})", "busybox_installed"},
      {R"({"id":"ffb72cb1-7600-43dc-90c3-fe6f93c81660")", ""},
  };
  for (const auto& [text, want] : bad) {
    auto r = DecodeNodeRecord(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_THAT(r.error().Message(), HasSubstr(want)) << text;
  }
}

TEST(NodePath, FoundInTheEnvironmentAndCheckedForTwoCanonicalIds) {
  // When "ORRERY_NODE_PATH=" appears twice, the first entry wins: "a/b", not "c/d".
  EXPECT_EQ(NodePathFromEnv({"PATH=/bin", "ORRERY_NODE_PATH=a/b", "ORRERY_NODE_PATH=c/d"}), "a/b");
  // The whole prefix, including "=", must start the entry, so a longer name or a leading character
  // does not match.
  EXPECT_EQ(NodePathFromEnv({"ORRERY_NODE_PATHX=a/b", "XORRERY_NODE_PATH=a"}), std::nullopt);
  // A present but empty value gives an empty string, which differs from none (no such entry).
  EXPECT_EQ(NodePathFromEnv({"ORRERY_NODE_PATH="}), "");

  const std::string lab = "0b5bd3a5-5f0c-4c54-9a51-37f0e5a06d24", id = "ffb72cb1-7600-43dc-90c3-fe6f93c81660";
  EXPECT_TRUE(ValidNodePath(lab + "/" + id));
  // Each rejected form breaks the "<lowercase uuid>/<lowercase uuid>" shape: a part is missing, a
  // ".." part or a leading slash could leave the nodes tree, there is an extra part, upper case,
  // braces, or no hyphens.
  for (const std::string& p : {std::string(""), lab, lab + "/", "../" + id, lab + "/../" + id, "/" + lab + "/" + id,
                               lab + "/" + id + "/x", lab + "/FFB72CB1-7600-43DC-90C3-FE6F93C81660",
                               lab + "/{" + id + "}", lab + "/ffb72cb1760043dc90c3fe6f93c81660"}) {
    EXPECT_FALSE(ValidNodePath(p)) << p;
  }
}

using testing::Docker;
using testing::EventLine;
using testing::EventReader;
using testing::Eventually;
using testing::LifecycleFixture;

// Only tells whether the path exists, through access with F_OK.
bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Four writers each store 50 records while a reader keeps decoding the file. Any read that finds
// the file but cannot decode it counts as a partial file.
TEST(NodeRecordFile, ConcurrentWritersLeaveTheNewestRecordAndNeverAPartialFile) {
  LifecycleFixture f;
  auto n = f.NewNode();
  n->Docker.Id = "0123abcd";
  n->nodeDir = f.base() + "/" + n->Labid.String() + "/" + n->Id.String();
  std::filesystem::create_directories(n->nodeDir);
  const std::string file = n->nodeDir + "/docker.json";

  std::atomic<bool> done{false};
  std::atomic<int> partial{0};
  std::thread reader([&] {
    while (!done) {
      auto text = ReadUserFile(file);
      // A failed read, for example before the first write, is not counted; only text that exists
      // but will not decode is.
      if (text && !DecodeNodeRecord(*text)) ++partial;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 50; ++i) {
        {
          std::unique_lock<std::shared_mutex> g(n->mu);
          // The 2000-byte padding makes each record long, which gives a torn write more room to
          // show.
          n->Docker.Image = "image-" + std::to_string(w) + "-" + std::to_string(i) + std::string(2000, 'x');
        }
        EXPECT_FALSE(f.peer().WriteConfigFile(n));
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(partial, 0);

  auto text = ReadUserFile(file);
  ASSERT_TRUE(text.ok());
  // Exactly one newline, and it is the last byte: the file holds one record, not two run together.
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 1);
  EXPECT_EQ(text->back(), '\n');
  auto back = DecodeNodeRecord(*text);
  ASSERT_TRUE(back.ok());
  // After all writers have joined, the file must match the node's final state.
  EXPECT_EQ(static_cast<const Container&>(**back), n->CopyContainer());
  size_t files = 0;
  // Any other entry in the directory, such as a temporary file left by a write, fails this loop.
  for (const auto& e : std::filesystem::directory_iterator(n->nodeDir)) {
    EXPECT_EQ(e.path().filename(), "docker.json");
    ++files;
  }
  EXPECT_EQ(files, 1u) << "no temporary file is left behind";
}

TEST(NodeRecordFile, NothingIsWrittenWithoutAContainerId) {
  LifecycleFixture f;
  auto n = f.NewNode();
  n->nodeDir = f.base() + "/n";
  std::filesystem::create_directories(n->nodeDir);
  // With no container id, the write reports success but creates no file.
  EXPECT_FALSE(f.peer().WriteConfigFile(n));
  EXPECT_FALSE(exists(n->nodeDir + "/docker.json"));
  n->Docker.Id = "abc";
  std::filesystem::remove_all(n->nodeDir);
  // Once the node's directory is gone, the write fails with the system's error text.
  auto err = f.peer().WriteConfigFile(n);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("no such file or directory"));
}

TEST(Deletion, DeleteAndSyncLeaveANodeWhoseDockerProgramRuns) {
  LifecycleFixture f;
  const std::string gate = f.dir() + "/go";
  // A docker program that waits for the test, then prints its id with two
  // newlines: only one is cut.
  f.engine().ReplaceCommand(
      Command{"/bin/sh", {"-c", "while [ ! -e " + gate + " ]; do sleep 0.02; done; printf 'cafe\\n\\n'"}, {}, ""});
  auto n = f.NewNode();
  common::Error created;
  std::thread t([&] { created = f.peer().Create(n); });
  // Waits until Create has registered the node, while its docker program still waits for the gate
  // file.
  ASSERT_TRUE(Eventually([&] { return f.peer().Get(n->Id) != nullptr; }));
  EXPECT_EQ(f.peer().Delete(n).Message(), "container creation in progress");
  EXPECT_EQ(f.peer().Get(n->Id), n);
  ASSERT_FALSE(f.peer().Sync());
  EXPECT_EQ(f.peer().Get(n->Id), n) << "not stale while its container is being made";
  // Creating the gate file lets the docker program print its id, so Create can finish.
  std::ofstream(gate).put('x');
  t.join();
  ASSERT_FALSE(created) << created.Message() << f.Log();
  EXPECT_EQ(n->CopyContainer().Docker.Id, "cafe\n");
  auto text = ReadUserFile(n->nodeDir + "/docker.json");
  ASSERT_TRUE(text.ok());
  // The newline left in the id is stored in the JSON record as an escaped \n.
  EXPECT_THAT(*text, HasSubstr(R"("id":"cafe\n")"));
}

TEST(Deletion, OutcomesAgainstTheEngine) {
  LifecycleFixture f;
  EventReader events(f.socketPath());
  ASSERT_TRUE(events.ok());
  // Waits until the service has logged the connection, so the create event below is not sent
  // before the reader is known.
  ASSERT_TRUE(Eventually([&] { return f.Log().find("connected from") != std::string::npos; }));

  auto n = f.NewNode();
  ASSERT_FALSE(f.peer().Create(n)) << f.Log();
  EXPECT_EQ(events.Next(), EventLine(n->Id, "create"));
  const std::string cid = n->CopyContainer().Docker.Id;
  ASSERT_FALSE(cid.empty());

  // The engine cannot answer: its text, and the node stays.
  f.engine().FailInspect(common::Error::New("Cannot connect to the Docker daemon"));
  EXPECT_EQ(f.peer().Delete(n).Message(), "Cannot connect to the Docker daemon");
  EXPECT_EQ(f.peer().Get(n->Id), n);
  f.engine().FailInspect({});

  // The container is started outside the service, so Delete refuses it and the node stays.
  ASSERT_EQ(Docker({"start", cid}).code, 0);
  EXPECT_EQ(f.peer().Delete(n).Message(), "container is running");
  EXPECT_EQ(f.peer().Get(n->Id), n);
  ASSERT_EQ(Docker({"stop", "-t", "0", cid}).code, 0);

  // The engine refuses the removal: the node is back, and so is its container.
  f.engine().FailRemove(common::Error::New("Error response from daemon: removal refused"));
  EXPECT_EQ(f.peer().Delete(n).Message(), "Error response from daemon: removal refused");
  EXPECT_EQ(f.peer().Get(n->Id), n);
  EXPECT_EQ(Docker({"inspect", cid}).code, 0);
  f.engine().FailRemove({});

  // Succeeds only once the engine accepts the removal: the node leaves the registry and a "delete"
  // event follows.
  ASSERT_FALSE(f.peer().Delete(n));
  EXPECT_EQ(f.peer().Get(n->Id), nullptr);
  EXPECT_NE(Docker({"inspect", cid}).code, 0) << "container removed";
  EXPECT_TRUE(exists(n->nodeDir + "/docker.json")) << "the node directory stays";
  EXPECT_EQ(events.Next(), EventLine(n->Id, "delete"));

  // A container the engine no longer knows: the node goes.
  auto gone = f.NewNode();
  ASSERT_FALSE(f.peer().Create(gone));
  EXPECT_EQ(events.Next(), EventLine(gone->Id, "create"));
  // The container is removed behind the service's back; Delete still succeeds and sends "delete".
  ASSERT_EQ(Docker({"rm", "-f", gone->CopyContainer().Docker.Id}).code, 0);
  EXPECT_FALSE(f.peer().Delete(gone));
  EXPECT_EQ(f.peer().Get(gone->Id), nullptr);
  EXPECT_EQ(events.Next(), EventLine(gone->Id, "delete"));

  // No container id and no creation running (it failed, or it waits for
  // its image): the node goes.
  auto bare = f.NewNode();
  // Registered without Create, so the node has no container id and no creation in progress.
  f.peer().Register(bare);
  EXPECT_FALSE(f.peer().Delete(bare));
  EXPECT_EQ(f.peer().Get(bare->Id), nullptr);
  EXPECT_EQ(events.Next(), EventLine(bare->Id, "delete"));
  // Nothing else was sent for the refusals.
  EXPECT_EQ(events.Next(std::chrono::milliseconds(300)), std::nullopt);
}

TEST(Synchronisation, EngineFailuresLeaveTheRegistryAndVanishedContainersAreSkipped) {
  LifecycleFixture f;
  auto n = f.NewNode();
  ASSERT_FALSE(f.peer().Create(n)) << f.Log();
  auto waiting = f.NewNode();  // registered, no container: stale for a sync
  f.peer().Register(waiting);

  // A failed listing aborts the sync with the engine's text and removes nothing, not even the
  // stale node.
  f.engine().FailList(common::Error::New("listing broke"));
  EXPECT_EQ(f.peer().Sync().Message(), "listing broke");
  EXPECT_NE(f.peer().Get(waiting->Id), nullptr);
  f.engine().FailList({});

  // A failed inspection also aborts the sync and is logged under "sync container inspect".
  f.engine().FailInspect(common::Error::New("inspection broke"));
  EXPECT_EQ(f.peer().Sync().Message(), "inspection broke");
  EXPECT_NE(f.peer().Get(waiting->Id), nullptr);
  EXPECT_THAT(f.Log(), HasSubstr("sync container inspect"));
  f.engine().FailInspect({});

  // A listed container the engine cannot inspect is skipped, so this sync succeeds.
  f.engine().AddPhantom("0000000000000000000000000000000000000000000000000000000000000000");
  ASSERT_FALSE(f.peer().Sync()) << f.Log();
  EXPECT_EQ(f.peer().Get(n->Id), n) << "a registered node is kept as it is";
  // The node with no container is now dropped as stale, while the node with a real container
  // stays.
  EXPECT_EQ(f.peer().Get(waiting->Id), nullptr) << "stale";
}

}  // namespace
}  // namespace kavrin
