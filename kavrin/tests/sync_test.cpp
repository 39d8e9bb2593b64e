// Synchronising a running kavrin with the engine and the node directories:
// on request and at start-up after a restart, against the real engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "kavrin/testing/engine_proxy_testing.hpp"
#include "kavrin/testing/node_testing.hpp"

namespace kavrin::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// The listed nodes by id.
std::map<std::string, boost::json::object> nodesOf(const std::string& listBody) {
  std::map<std::string, boost::json::object> out;
  auto v = Json(listBody);
  if (!v.is_array()) return out;
  for (const auto& e : v.as_array()) out[std::string(e.at("id").as_string())] = e.as_object();
  return out;
}

std::vector<std::string> keys(const std::map<std::string, boost::json::object>& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

std::string brokenBody(const TestNode& n) {
  return R"({"id":")" + n.id + R"(","labid":")" + n.lab +
         R"(","busybox":false,"docker":{"image":"orrery-test/busybox:latest","memory":64,"cpus":0.5,)"
         R"("misc_args":["--no-such-flag"]}})";
}

class KavrinSync : public NodeTest {};

TEST_F(KavrinSync, RestartWithSyncBringsTheNodesBack) {
  EnsureTestImage();
  TempDir base;
  Cleanup cleanup;
  TestNode up, down, broken;
  up.busybox = true;
  cleanup.Add(up);
  cleanup.Add(down);
  cleanup.Add(broken);
  std::string upCid, downCid;
  {
    KavrinProcess a({"-base", base.path()});
    ASSERT_EQ(a.Do("POST", "/api/v0/containers", up.Body()).status, 200) << a.Stderr();
    ASSERT_EQ(a.Do("PUT", up.Path("/start")).status, 200) << a.Stderr();
    ASSERT_EQ(a.Do("POST", "/api/v0/containers", down.Body()).status, 200) << a.Stderr();
    ASSERT_EQ(a.Do("POST", "/api/v0/containers", brokenBody(broken)).status, 400);
    upCid = Inspect(up.id, "{{.Id}}");
    downCid = Inspect(down.id, "{{.Id}}");
    EXPECT_EQ(a.Stop(), 0);
  }
  EXPECT_EQ(Inspect(up.id, "{{.State.Running}}"), "true") << "nodes outlive the service";

  // As if the record had been copied from another host: its stored id is stale.
  const std::string downFile = base.path() + "/" + down.lab + "/" + down.id + "/docker.json";
  auto text = ReadFile(downFile);
  auto at = text.find(downCid);
  ASSERT_NE(at, std::string::npos);
  text.replace(at, downCid.size(), std::string(64, '0'));
  WriteFile(downFile, text);

  KavrinProcess b({"-base", base.path(), "-sync"});
  auto nodes = nodesOf(b.Get("/api/v0/containers").body);
  ASSERT_THAT(keys(nodes), UnorderedElementsAre(up.id, down.id)) << b.Stderr();
  EXPECT_EQ(nodes[up.id].at("docker").at("id").as_string(), upCid);
  EXPECT_EQ(nodes[up.id].at("running").as_bool(), true);
  EXPECT_EQ(nodes[down.id].at("docker").at("id").as_string(), downCid) << "the engine's id wins";
  EXPECT_FALSE(nodes[down.id].contains("running"));
  EXPECT_THAT(b.Stderr(), HasSubstr("id mismatch"));
  EXPECT_THAT(b.Stderr(), HasSubstr("reported: " + downCid));
  EXPECT_EQ(b.Get(broken.Path()).status, 404) << "a node without container does not come back";
  auto upRecord = Json(ReadFile(base.path() + "/" + up.lab + "/" + up.id + "/docker.json"));
  EXPECT_EQ(upRecord.at("busybox_installed").as_bool(), true);

  // Synchronising again changes nothing; the nodes are fully usable.
  auto again = b.Do("PUT", "/api/v0/containers/sync");
  EXPECT_EQ(again.status, 200);
  EXPECT_THAT(keys(nodesOf(again.body)), UnorderedElementsAre(up.id, down.id));
  EXPECT_EQ(b.Do("PUT", up.Path("/stop")).status, 200);
  EXPECT_EQ(Inspect(up.id, "{{.State.Running}}"), "false");
  EXPECT_EQ(b.Do("DELETE", up.Path()).status, 204) << b.Stderr();
  EXPECT_EQ(b.Do("DELETE", down.Path()).status, 204) << b.Stderr();
  EXPECT_NE(Docker({"inspect", down.id}).code, 0);
}

TEST_F(KavrinSync, OnlyNodesOfThisBaseAreRegisteredAndStaleNodesLeave) {
  auto container = [&](const TestNode& n, const std::string& path) {
    cleanup.Add(n);
    auto r = Docker({"create", "--name", n.id, "--env", "ORRERY_NODE_PATH=" + path, n.image});
    ASSERT_EQ(r.code, 0) << r.err;
  };
  auto dirOf = [&](const TestNode& n) { return k.base() + "/" + n.lab + "/" + n.id; };

  TestNode escape, noDir, badFile, good, failed;
  container(escape, "../" + escape.lab + "/" + escape.id);
  std::filesystem::create_directories(k.base() + "/../" + escape.lab + "/" + escape.id);
  WriteFile(k.base() + "/../" + escape.lab + "/" + escape.id + "/docker.json",
            R"({"id":")" + escape.id + R"(","labid":")" + escape.lab + R"("})");
  container(noDir, noDir.lab + "/" + noDir.id);
  container(badFile, badFile.lab + "/" + badFile.id);
  WriteFile(dirOf(badFile) + "/docker.json", "{not json");
  container(good, good.lab + "/" + good.id);
  // A record without the container id, as a file written elsewhere may be.
  WriteFile(dirOf(good) + "/docker.json",
            R"({"busybox":false,"docker":{"cpus":0.5,"image":"orrery-test/busybox:latest","memory":64},"id":")" +
                good.id + R"(","labid":")" + good.lab + R"(","display":7,"busybox_installed":true})" + "\n");
  cleanup.Add(failed);
  ASSERT_EQ(k.Do("POST", "/api/v0/containers", brokenBody(failed)).status, 400);
  EXPECT_EQ(events.Next(), EventLine(failed.id, "create", "exit status 125"));

  auto r = k.Do("PUT", "/api/v0/containers/sync");
  ASSERT_EQ(r.status, 200) << r.body;
  auto nodes = nodesOf(r.body);
  ASSERT_THAT(keys(nodes), UnorderedElementsAre(good.id)) << k.Stderr();
  EXPECT_EQ(nodes[good.id].at("docker").at("id").as_string(), Inspect(good.id, "{{.Id}}"));
  EXPECT_EQ(k.Get(failed.Path()).status, 404) << "stale: no container";
  EXPECT_EQ(k.Get(escape.Path()).status, 404);

  auto log = k.Stderr();
  EXPECT_THAT(log, HasSubstr("node path is not a lab id and a node id"));
  EXPECT_THAT(log, HasSubstr("container dir doesn't exist"));
  EXPECT_THAT(log, HasSubstr("container config isn't parsable"));
  EXPECT_THAT(log, HasSubstr("register new container"));
  EXPECT_THAT(log, HasSubstr("remove stale container"));
  EXPECT_EQ(events.Next(1s), std::nullopt) << "synchronisation sends no events";

  // The registered node is a node like any other.
  ASSERT_EQ(k.Do("PUT", good.Path("/start")).status, 200) << k.Stderr();
  EXPECT_EQ(events.Next(), EventLine(good.id, "start"));
  ASSERT_EQ(k.Do("PUT", good.Path("/stop")).status, 200);
  EXPECT_EQ(events.Next(), EventLine(good.id, "stop"));
  EXPECT_EQ(k.Do("DELETE", good.Path()).status, 204);
  EXPECT_EQ(events.Next(), EventLine(good.id, "delete"));
  std::filesystem::remove_all(k.base() + "/../" + escape.lab);
}

// A node whose creation ends while a synchronisation waits for the engine
// (here for its inspection of another node's container) is not in that
// synchronisation's listing, and stays registered all the same.
TEST(KavrinSyncDuringCreation, ANodeCreatedMeanwhileStays) {
  EnsureTestImage();
  TempDir proxyDir("kvpx");
  HoldingProxy proxy(proxyDir.path() + "/engine.sock", "/var/run/docker.sock", "");
  Cleanup cleanup;
  TestNode other, fresh;
  cleanup.Add(other);
  cleanup.Add(fresh);
  KavrinProcess k({}, nullptr, {}, {"DOCKER_HOST=" + proxy.Host()});
  ASSERT_EQ(k.Do("POST", "/api/v0/containers", other.Body()).status, 200) << k.Stderr();
  const std::string otherCid = Inspect(other.id, "{{.Id}}");
  ASSERT_FALSE(otherCid.empty());

  proxy.HoldAlso("/containers/" + otherCid + "/json");
  HttpAnswer synced;
  std::thread syncing([&] { synced = k.Do("PUT", "/api/v0/containers/sync"); });
  struct Join {
    HoldingProxy& proxy;
    std::thread& t;
    ~Join() {
      if (!t.joinable()) return;
      proxy.ReleaseAlso();
      t.join();
    }
  } join{proxy, syncing};
  ASSERT_TRUE(Eventually([&] { return proxy.AlsoHeld() == 1; }, 30s)) << k.Stderr();
  ASSERT_EQ(k.Do("POST", "/api/v0/containers", fresh.Body()).status, 200) << k.Stderr();
  proxy.ReleaseAlso();
  syncing.join();
  EXPECT_EQ(synced.status, 200) << synced.body;

  EXPECT_EQ(k.Get(fresh.Path()).status, 200) << "not stale\n" << k.Stderr();
  EXPECT_EQ(k.Get(other.Path()).status, 200);
  EXPECT_EQ(k.Do("PUT", fresh.Path("/start")).status, 200) << k.Stderr();
  EXPECT_EQ(k.Do("PUT", fresh.Path("/stop")).status, 200) << k.Stderr();
  EXPECT_EQ(k.Do("DELETE", fresh.Path()).status, 204) << k.Stderr();
  EXPECT_NE(Docker({"inspect", fresh.id}).code, 0) << "its container goes with it";
}

}  // namespace
}  // namespace kavrin::testing
