// Nodes whose image the engine lacks, through the REST API and the event
// socket of a running kavrin: pulls from a registry of the test's own, loads
// of image files named by definitions, and the creation and start of the
// nodes that waited. Each image is imported with a marker file of its own,
// so it has its own layer and id; holds come from stopping the registry
// (SIGSTOP) or from holding the engine's image loads in a proxy.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/proc/spawn.hpp"
#include "common/text/hex.hpp"
#include "kavrin/testing/engine_proxy_testing.hpp"
#include "kavrin/testing/node_testing.hpp"

namespace kavrin::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// ---- test support

// Removes the images it was given, after the containers of the test.
class ImageCleanup {
 public:
  void Add(const std::string& ref) { refs_.push_back(ref); }
  ~ImageCleanup() {
    if (refs_.empty()) return;
    std::vector<std::string> args{"rmi", "-f"};
    args.insert(args.end(), refs_.begin(), refs_.end());
    Docker(args);
  }

 private:
  std::vector<std::string> refs_;
};

// Imports a busybox root with a marker file of its own as `ref`; gives the
// image id without "sha256:".
std::string importImage(const std::string& ref, ImageCleanup& images) {
  const std::string failure = RunTestImageScript({ref, NewUUID().String()});
  if (!failure.empty()) throw std::runtime_error("test-image.sh: " + failure);
  auto id = Inspect(ref, "{{.Id}}");
  if (id.rfind("sha256:", 0) != 0) throw std::runtime_error("no image id for " + ref);
  images.Add(id.substr(7));
  return id.substr(7);
}

// The status of a GET on 127.0.0.1:port; 0 when there is no answer.
int getStatus(int port, const std::string& path) {
  common::testing::HttpOptions o;
  o.ipv4 = true;
  o.timeout_ms = 5000;
  return Http(port, "GET", path, "", {}, o).status;
}

// Debian's docker-registry on a free port of 127.0.0.1, storing below a
// directory of its own; stopped by its pid.
class Registry {
 public:
  Registry() {
    port_ = FreePort(true);
    const std::string config = dir_.path() + "/config.yml";
    WriteFile(config, "version: 0.1\nlog:\n  level: warn\nstorage:\n  filesystem:\n    rootdirectory: " + storage() +
                          "\nhttp:\n  addr: 127.0.0.1:" + std::to_string(port_) + "\n");
    int err = ::open((dir_.path() + "/log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    common::proc::SpawnOptions o;
    o.path = "/usr/bin/docker-registry";
    o.args = {o.path, "serve", config};
    o.stdout_fd = err;
    o.stderr_fd = err;
    auto pid = common::proc::Spawn(o);
    ::close(err);
    if (!pid) throw std::runtime_error("docker-registry: " + pid.error().Message());
    pid_ = *pid;
    if (!Eventually([&] { return getStatus(port_, "/v2/") == 200; })) {
      throw std::runtime_error("docker-registry did not answer: " + ReadFile(dir_.path() + "/log"));
    }
  }
  ~Registry() {
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(10ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  std::string Ref(const std::string& repo) const { return "127.0.0.1:" + std::to_string(port_) + "/" + repo; }
  std::string storage() const { return dir_.path() + "/data"; }

  // Pushes an image of its own as `repo` and takes it out of the engine;
  // gives its reference.
  std::string Push(const std::string& repo, ImageCleanup& images) {
    std::string ref = Ref(repo);
    importImage(ref, images);
    auto pushed = Docker({"push", ref});
    if (pushed.code != 0) throw std::runtime_error("docker push: " + pushed.err);
    Docker({"rmi", ref});
    images.Add(ref);
    return ref;
  }

  // The registry answers nothing until Release.
  void Hold() { ::kill(pid_, SIGSTOP); }
  void Release() { ::kill(pid_, SIGCONT); }

  // Overwrites part of every layer blob; the manifests and configurations
  // (small JSON blobs) stay intact.
  void DamageLayers() {
    for (const auto& e : fs::recursive_directory_iterator(storage() + "/docker/registry/v2/blobs")) {
      if (!e.is_regular_file() || e.file_size() < 64 * 1024) continue;
      std::fstream f(e.path(), std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(e.file_size() / 2));
      std::string zeros(4096, '\0');
      f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    }
  }

 private:
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// One event line, decoded.
struct Ev {
  std::string raw, error, id, action;
  boost::json::value data;
};

Ev parse(const std::string& line) {
  Ev e;
  e.raw = line;
  auto v = Json(line);
  if (!v.is_object()) return e;
  const auto& o = v.as_object();
  if (o.contains("error") && o.at("error").is_string()) e.error = std::string(o.at("error").as_string());
  if (o.contains("id")) e.id = std::string(o.at("id").as_string());
  if (o.contains("action")) e.action = std::string(o.at("action").as_string());
  if (o.contains("data")) e.data = o.at("data");
  return e;
}

std::vector<std::string> nodesOf(const Ev& e) {
  std::vector<std::string> out;
  if (!e.data.is_object() || !e.data.as_object().contains("nodes")) return out;
  for (const auto& n : e.data.at("nodes").as_array()) out.emplace_back(n.as_string());
  return out;
}

// A running kavrin with a connected event reader, which keeps reading (and
// answering pings) while the test waits elsewhere. It reaches the engine
// through a proxy that can hold its image loads.
struct Service {
  TempDir proxyDir{"kvpx"};
  HoldingProxy proxy{proxyDir.path() + "/engine.sock", "/var/run/docker.sock", "/images/load"};
  KavrinProcess k{{}, nullptr, {}, {"DOCKER_HOST=" + proxy.Host()}};
  EventReader events{k.socketPath()};

  Service() {
    if (!events.ok() || !ConsumerRegistered(k)) throw std::runtime_error("no event consumer");
  }
  std::string imageDir() const { return k.base().substr(0, k.base().rfind('/')) + "/images"; }

  // The next event, or one with the action "none" when none came within
  // `limit` (or the service went).
  Ev Next(std::chrono::milliseconds limit = 60s) {
    auto line = events.Next(limit);
    if (!line) return Ev{"", "", "", "none", {}};
    return parse(*line);
  }
  // The next event that is no "image_load_progress"; "none" as Next.
  Ev NextPastProgress() {
    Ev e = Next();
    while (e.action == "image_load_progress") e = Next();
    return e;
  }
  // How many events have come so far.
  size_t Count() {
    return events.Received();
  }
  // The actions of the next `n` events, in the order they came.
  std::multiset<std::string> Take(int n) {
    std::multiset<std::string> out;
    for (int i = 0; i < n; ++i) {
      Ev e = Next();
      out.insert(e.action == "create" || e.action == "delete" || e.action == "none" ? e.action + " " + e.id : e.action);
    }
    return out;
  }
  HttpAnswer Create(const TestNode& n) { return k.Do("POST", "/api/v0/containers", n.Body()); }
  std::string DockerId(const TestNode& n) {
    auto got = Json(k.Get(n.Path()).body);
    if (!got.is_object() || !got.at("docker").as_object().contains("id")) return "";
    return std::string(got.at("docker").at("id").as_string());
  }
  size_t CountLog(const std::string& text) const {
    auto log = k.Stderr();
    size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
};

// An image file whose loads the engine does not answer until Release: the
// file is in place from the start, the service's load requests wait in the
// proxy.
class LoadHold {
 public:
  LoadHold(Service& s, const std::string& path, const std::string& content) : s_(s) {
    WriteFile(path, content);
    s_.proxy.Hold(true);
  }
  ~LoadHold() { Release(); }
  void Release() { s_.proxy.Hold(false); }

 private:
  Service& s_;
};

TestNode nodeOf(const std::string& image, const std::string& sha256 = "") {
  TestNode n;
  n.image = image;
  if (!sha256.empty()) n.dockerExtra = R"(,"sha256":")" + sha256 + "\"";
  return n;
}

std::string definition(const std::string& sha256, const std::string& disk) {
  return "description: test\ndisk_image: " + disk + "\nid: t\nlabel: T\nnode_definition_id: t\n"
         "schema_version: 0.0.1\nsha256: " + sha256 + "\n";
}

// An image saved to a file and taken out of the engine: its id, its
// reference and the archive's bytes.
struct SavedImage {
  std::string id, ref, archive;
};

SavedImage saveImage(const std::string& dir, ImageCleanup& images) {
  SavedImage s;
  s.ref = "orrery-test/load-" + NewUUID().String().substr(0, 8) + ":1";
  s.id = importImage(s.ref, images);
  const std::string file = dir + "/save-" + s.id.substr(0, 12) + ".tar";
  auto saved = Docker({"save", "-o", file, s.ref});
  if (saved.code != 0) throw std::runtime_error("docker save: " + saved.err);
  s.archive = ReadFile(file);
  fs::remove(file);
  Docker({"rmi", s.ref});
  return s;
}

// ---- pulls

// Where a pull of one image starts: the test image, a registry of the
// test's own holding an image pushed as `repo` (and absent from the
// engine), a running service, and the clean-ups.
struct PullSetup {
  ImageCleanup images;
  Registry reg;
  const std::string ref;
  Service s;
  Cleanup cleanup;

  explicit PullSetup(const std::string& repo) : ref((EnsureTestImage(), reg.Push(repo, images))) {}
};

TEST(KavrinImagePull, ATagTheEngineLacksIsPulledWithProgressAndTheNodeCreated) {
  PullSetup p("pull/one:1");
  const std::string& ref = p.ref;
  Service& s = p.s;
  Cleanup& cleanup = p.cleanup;
  auto n = nodeOf(ref);
  cleanup.Add(n);

  auto r = s.Create(n);
  ASSERT_EQ(r.status, 202) << r.body << s.k.Stderr();
  EXPECT_EQ(r.body, "\"" + n.id + "\"\n");
  EXPECT_EQ(s.Next().raw, EventLine(n.id, "create"));
  auto start = s.Next();
  EXPECT_EQ(start.action, "image_load_start");
  EXPECT_EQ(start.raw, R"({"error":null,"id":")" + start.id + R"(","action":"image_load_start","data":{"name":")" +
                           ref + "\"}}");
  std::vector<int64_t> percents;
  Ev e = s.Next();
  for (; e.action == "image_load_progress"; e = s.Next()) {
    EXPECT_EQ(e.id, start.id);
    EXPECT_EQ(e.raw.find(R"("data":{"done":)"), e.raw.find("\"data\"")) << "data keys in byte order: " << e.raw;
    EXPECT_EQ(e.data.at("tag").as_string(), ref);
    percents.push_back(e.data.at("percent").as_int64());
  }
  // Steps of ten as first reached, 99 once all is downloaded, then 100.
  ASSERT_FALSE(percents.empty());
  EXPECT_EQ(percents.back(), 100);
  EXPECT_NE(std::find(percents.begin(), percents.end(), 99), percents.end());
  for (size_t i = 0; i < percents.size(); ++i) {
    EXPECT_TRUE(percents[i] % 10 == 0 || percents[i] == 99) << percents[i];
    if (i > 0) {
      EXPECT_GT(percents[i], percents[i - 1]);
    }
  }
  EXPECT_EQ(e.raw, R"({"error":null,"id":")" + start.id + R"(","action":"image_load_done","data":{"nodes":[")" +
                       n.id + "\"]}}");
  EXPECT_EQ(s.Next(1s).action, "none") << "one image_load_done only";

  EXPECT_EQ(Inspect(n.id, "{{.State.Status}}"), "created");
  EXPECT_EQ(s.DockerId(n), Inspect(n.id, "{{.Id}}"));
  EXPECT_THAT(s.k.Stderr(), HasSubstr("need to pull into containerd"));
  EXPECT_THAT(s.k.Stderr(), HasSubstr("synth action: image_load_done"));

  // Present now: created at once, no image event.
  auto again = nodeOf(ref, std::string(64, '0'));
  cleanup.Add(again);
  ASSERT_EQ(s.Create(again).status, 200) << s.k.Stderr();
  EXPECT_EQ(s.Next().raw, EventLine(again.id, "create"));
  EXPECT_EQ(s.Next(1s).action, "none");
}

// While the registry is held: nodes of one key share a loader, an empty and
// an all-zero digest are two keys; start and stop of a waiting node set and
// clear its start flag; deletion detaches it.
TEST(KavrinImagePull, NodesWaitOnSharedLoadersWhileTheRegistryIsHeld) {
  EnsureTestImage();
  ImageCleanup images;
  Registry reg;
  auto ref = reg.Push("pull/shared:1", images);
  Service s;
  Cleanup cleanup;
  TestNode a = nodeOf(ref), b = nodeOf(ref), c = nodeOf(ref, std::string(64, '0')), d = nodeOf(ref), gone = nodeOf(ref);
  for (const auto* n : {&a, &b, &c, &d, &gone}) cleanup.Add(*n);

  reg.Hold();
  for (const auto* n : {&a, &b, &c, &d, &gone}) {
    auto r = s.Create(*n);
    ASSERT_EQ(r.status, 202) << r.body << s.k.Stderr();
  }
  EXPECT_EQ(s.CountLog("need to pull into containerd"), 2u) << "one loader per key";
  EXPECT_EQ(s.CountLog("image already pulling"), 3u);
  EXPECT_EQ(s.k.Do("PUT", a.Path("/start")).status, 202);
  EXPECT_EQ(s.k.Do("PUT", c.Path("/start")).status, 202);
  EXPECT_EQ(s.k.Do("PUT", d.Path("/start")).status, 202);
  auto stopped = s.k.Do("PUT", d.Path("/stop"));
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.body, "\"" + d.id + "\"\n");
  EXPECT_EQ(s.k.Do("DELETE", gone.Path()).status, 204);
  auto stats = s.k.Get(a.Path("/stats"));
  EXPECT_EQ(stats.status, 200) << stats.body;
  EXPECT_EQ(s.DockerId(a), "") << "no container while it waits";

  std::map<std::string, std::vector<std::string>> loaders;  // loader id -> its events
  std::vector<std::string> nodeEvents;
  auto take = [&](const Ev& e) {
    if (e.action.rfind("image_load", 0) == 0) {
      loaders[e.id].push_back(e.action);
    } else {
      nodeEvents.push_back(e.raw);
    }
  };
  for (int i = 0; i < 5 + 2 + 1; ++i) take(s.Next(5s));  // 5 create, 2 image_load_start, 1 delete
  EXPECT_EQ(loaders.size(), 2u);
  reg.Release();

  // Per loader its "image_load_done" with the nodes in the order they were
  // created (the deleted one left out), then "stop" for each flagged node
  // and, later, its deferred "start".
  std::map<std::string, std::vector<std::string>> done;  // loader id -> nodes
  std::vector<std::string> after;
  while (done.size() < 2 || after.size() < 4) {
    Ev e = s.Next();
    ASSERT_NE(e.action, "none") << s.k.Stderr();
    if (e.action == "image_load_progress") continue;
    if (e.action == "image_load_done") {
      EXPECT_EQ(e.error, "");
      done[e.id] = nodesOf(e);
      continue;
    }
    after.push_back(e.raw);
  }
  std::vector<std::vector<std::string>> lists;
  for (const auto& [id, nodes] : done) lists.push_back(nodes);
  EXPECT_THAT(lists, ::testing::UnorderedElementsAre(std::vector<std::string>{a.id, b.id, d.id},
                                                     std::vector<std::string>{c.id}));
  EXPECT_THAT(after, ::testing::UnorderedElementsAre(EventLine(a.id, "stop"), EventLine(a.id, "start"),
                                                     EventLine(c.id, "stop"), EventLine(c.id, "start")));
  for (const auto* n : {&a, &c}) {
    auto stop = std::find(after.begin(), after.end(), EventLine(n->id, "stop"));
    auto start = std::find(after.begin(), after.end(), EventLine(n->id, "start"));
    EXPECT_LT(stop - after.begin(), start - after.begin()) << "stop before start";
  }
  EXPECT_EQ(s.Next(1500ms).action, "none") << s.k.Stderr();
  EXPECT_EQ(Inspect(a.id, "{{.State.Running}}"), "true");
  EXPECT_EQ(Inspect(c.id, "{{.State.Running}}"), "true");
  EXPECT_EQ(Inspect(b.id, "{{.State.Status}}"), "created");
  EXPECT_EQ(Inspect(d.id, "{{.State.Status}}"), "created") << "its start was cancelled by the stop";
  EXPECT_NE(Docker({"inspect", gone.id}).code, 0) << "a deleted waiting node is never created";
  for (const auto* n : {&a, &c}) s.k.Do("PUT", n->Path("/stop"));
}

// A socket that takes connections and never answers, until it is closed.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { Close(); }
  int port() const { return port_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(KavrinImagePull, FailedPullsLeaveTheNodesWithoutContainer) {
  EnsureTestImage();
  ImageCleanup images;
  Registry reg;
  auto damaged = reg.Push("pull/damaged:1", images);
  reg.DamageLayers();
  SilentListener silent;
  Service s;
  Cleanup cleanup;

  struct Case {
    const char* what;
    std::string ref;
    std::string error;  // a part of the image_load_done's error
    std::function<void()> hold, release;
  };
  const Case cases[] = {
      {"unknown tag", reg.Ref("pull/absent:1"), "manifest unknown", [&] { reg.Hold(); }, [&] { reg.Release(); }},
      {"no registry", "127.0.0.1:" + std::to_string(silent.port()) + "/pull/x:1",
       "127.0.0.1:" + std::to_string(silent.port()), [] {}, [&] { silent.Close(); }},
      {"damaged layer", damaged, "filesystem layer verification failed for digest", [&] { reg.Hold(); },
       [&] { reg.Release(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestNode n = nodeOf(c.ref), m = nodeOf(c.ref);
    cleanup.Add(n);
    cleanup.Add(m);
    // Held, so that both nodes wait on one loader.
    c.hold();
    ASSERT_EQ(s.Create(n).status, 202) << s.k.Stderr();
    ASSERT_EQ(s.Create(m).status, 202) << s.k.Stderr();
    EXPECT_EQ(s.k.Do("PUT", n.Path("/start")).status, 202);
    EXPECT_EQ(s.Take(3), (std::multiset<std::string>{"create " + n.id, "create " + m.id, "image_load_start"}));
    c.release();
    Ev e = s.NextPastProgress();
    ASSERT_NE(e.action, "none") << s.k.Stderr();
    EXPECT_EQ(e.action, "image_load_done");
    EXPECT_THAT(e.error, HasSubstr(c.error));
    EXPECT_EQ(nodesOf(e), (std::vector<std::string>{n.id, m.id}));
    EXPECT_EQ(s.Next(1s).action, "none") << "the nodes get no event of their own";
    EXPECT_EQ(s.k.Get(n.Path()).status, 200) << "listed";
    EXPECT_EQ(s.DockerId(n), "");
    EXPECT_NE(Docker({"inspect", n.id}).code, 0);
    EXPECT_EQ(s.k.Do("POST", "/api/v0/containers", n.Body()).status, 400) << "still registered";
    // Deletable; after that a creation of the same id is a new waiting node.
    EXPECT_EQ(s.k.Do("DELETE", m.Path()).status, 204);
    EXPECT_EQ(s.Next().raw, EventLine(m.id, "delete"));
    EXPECT_EQ(s.Create(m).status, 202);
    do {
      e = s.Next();
      ASSERT_NE(e.action, "none") << s.k.Stderr();
    } while (e.action != "image_load_done");
    EXPECT_EQ(nodesOf(e), std::vector<std::string>{m.id});
    EXPECT_NE(e.error, "");
  }
  EXPECT_THAT(s.k.Stderr(), HasSubstr("ERROR event action: image_load_done"));
}

// A pull whose stream ends cleanly counts only when the engine's inspection
// of the image afterwards succeeds: an inspection the engine answers with
// an error (here through the proxy, after the creation's own inspection
// found the image absent) is the pull's failure with that text, and the
// node that waited is not created.
TEST(KavrinImagePull, APullWhoseInspectionFailsFailsWithItsText) {
  PullSetup p("pull/inspected:1");
  Service& s = p.s;
  auto n = nodeOf(p.ref);
  p.cleanup.Add(n);

  p.reg.Hold();
  ASSERT_EQ(s.Create(n).status, 202) << s.k.Stderr();
  EXPECT_EQ(s.Take(2), (std::multiset<std::string>{"create " + n.id, "image_load_start"}));
  s.proxy.Refuse("/images/" + common::text::PercentEscape(p.ref) + "/json", 500, "inspection refused by the test");
  p.reg.Release();
  Ev e = s.NextPastProgress();
  s.proxy.Refuse("");
  ASSERT_NE(e.action, "none") << s.k.Stderr();
  EXPECT_EQ(e.action, "image_load_done");
  EXPECT_THAT(e.error, HasSubstr("inspection refused by the test")) << e.raw;
  EXPECT_EQ(nodesOf(e), std::vector<std::string>{n.id});
  EXPECT_EQ(s.Next(1s).action, "none") << "the node gets no event of its own";
  EXPECT_EQ(s.DockerId(n), "");
  EXPECT_NE(Docker({"inspect", n.id}).code, 0) << "not created";
  EXPECT_THAT(s.k.Stderr(), Not(HasSubstr("pulled name")));
}

// ---- loads

TEST(KavrinImageLoad, ADigestIsLoadedFromTheFileItsDefinitionNames) {
  EnsureTestImage();
  ImageCleanup images;
  Service s;
  Cleanup cleanup;
  auto img = saveImage(s.imageDir(), images);
  // sub/b.yml names images/n.tar, which lies at sub/images/n.tar.
  WriteFile(s.imageDir() + "/sub/images/n.tar", img.archive);
  WriteFile(s.imageDir() + "/sub/b.yml", definition(img.id, "images/n.tar"));
  WriteFile(s.imageDir() + "/bad.yml", "sha256: [\n");
  auto n = nodeOf(img.ref, img.id);
  cleanup.Add(n);

  ASSERT_EQ(s.Create(n).status, 202) << s.k.Stderr();
  EXPECT_EQ(s.Next().raw, EventLine(n.id, "create"));
  auto start = s.Next();
  EXPECT_EQ(start.raw, R"({"error":null,"id":")" + start.id +
                           R"(","action":"image_load_start","data":{"name":"sub/images/n.tar"}})");
  auto done = s.Next();
  EXPECT_EQ(done.raw, R"({"error":null,"id":")" + start.id + R"(","action":"image_load_done","data":{"nodes":[")" +
                          n.id + "\"]}}")
      << "no progress events for a load";
  EXPECT_EQ(Inspect(n.id, "{{.Image}}"), "sha256:" + img.id);
  EXPECT_THAT(s.k.Stderr(), HasSubstr("ERROR decode"));

  // Present now: created at once.
  auto again = nodeOf(img.ref, img.id);
  cleanup.Add(again);
  EXPECT_EQ(s.Create(again).status, 200) << s.k.Stderr();
  EXPECT_EQ(s.Next().raw, EventLine(again.id, "create"));

  // A digest that no definition names: refused, nothing written, no event.
  auto unknown = nodeOf(img.ref, std::string(64, 'e'));
  auto r = s.Create(unknown);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "{\"code\":10,\"message\":\"not found\"}\n");
  EXPECT_FALSE(fs::exists(s.k.base() + "/" + unknown.lab));
  EXPECT_EQ(s.Next(1s).action, "none");
}

// Files named like definitions that never end or are far too large cost a
// creation nothing: a pipe without writer, a device and a 2 MiB file are
// passed over with their ERROR lines, and the creation is answered at once.
// A service stopped while creations scan the definitions ends in time.
TEST(KavrinImageLoad, StrayFilesAmongTheDefinitionsHoldNothing) {
  EnsureTestImage();
  ImageCleanup images;
  Service s;
  Cleanup cleanup;
  auto img = saveImage(s.imageDir(), images);
  ASSERT_EQ(::mkfifo((s.imageDir() + "/a.yml").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", s.imageDir() + "/b.yml");
  WriteFile(s.imageDir() + "/c.yml", definition(img.id, "n.tar") + "# " + std::string(2u << 20, 'x') + "\n");
  WriteFile(s.imageDir() + "/n.tar", img.archive);
  WriteFile(s.imageDir() + "/z.yml", definition(img.id, "n.tar"));
  // Enough definitions that each scan takes a while.
  for (int i = 0; i < 2000; ++i) {
    WriteFile(s.imageDir() + "/many/" + std::to_string(i) + ".yml", definition(std::string(64, 'f'), "x.tar"));
  }

  auto began = std::chrono::steady_clock::now();
  auto unknown = nodeOf(img.ref, std::string(64, 'e'));
  EXPECT_EQ(s.Create(unknown).status, 404) << s.k.Stderr();
  auto n = nodeOf(img.ref, img.id);
  cleanup.Add(n);
  EXPECT_EQ(s.Create(n).status, 202) << s.k.Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
  EXPECT_EQ(s.Next().raw, EventLine(n.id, "create"));
  EXPECT_EQ(s.Next().action, "image_load_start");
  auto done = s.Next();
  EXPECT_EQ(done.error, "") << done.raw;
  EXPECT_EQ(nodesOf(done), std::vector<std::string>{n.id});
  for (const char* file : {"a.yml", "b.yml"}) {
    EXPECT_THAT(s.k.Stderr(), HasSubstr(s.imageDir() + "/" + file + ": not a regular file"));
  }
  EXPECT_THAT(s.k.Stderr(), HasSubstr(s.imageDir() + "/c.yml: definition larger than 1 MiB"));

  // Creations of a digest no definition names, each scanning everything,
  // from a few clients at once; the service is stopped among them.
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      while (!stop) {
        auto r = s.Create(nodeOf(img.ref, std::string(64, 'd')));
        if (r.status == 0) break;
        ++answered;
      }
    });
  }
  ASSERT_TRUE(Eventually([&] { return answered.load() >= 4; }, 60s));
  began = std::chrono::steady_clock::now();
  EXPECT_EQ(s.k.Stop(SIGTERM, 30s), 0) << s.k.Stderr();
  // The service's 5 s and the web server's 4 s, and some room.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 12s);
  stop = true;
  for (auto& t : clients) t.join();
  EXPECT_THAT(s.k.Stderr(), Not(HasSubstr("WaitGroup timeout")));
}

TEST(KavrinImageLoad, FailedLoads) {
  EnsureTestImage();
  ImageCleanup images;
  Service s;
  Cleanup cleanup;
  auto img = saveImage(s.imageDir(), images);
  auto other = saveImage(s.imageDir(), images);
  WriteFile(s.imageDir() + "/missing.yml", definition(std::string(64, '1'), "gone.tar"));
  WriteFile(s.imageDir() + "/other.tar", other.archive);
  WriteFile(s.imageDir() + "/other.yml", definition(img.id, "other.tar"));  // holds another image
  WriteFile(s.imageDir() + "/junk.tar", "not an archive");
  WriteFile(s.imageDir() + "/junk.yml", definition(std::string(64, '2'), "junk.tar"));

  struct Case {
    std::string sha, error;
  };
  const Case cases[] = {
      {std::string(64, '1'), "open " + s.imageDir() + "/gone.tar: no such file or directory"},
      {img.id, "such image: " + img.id},
      {std::string(64, '2'), ""},  // the engine's own words
  };
  for (const auto& c : cases) {
    auto n = nodeOf(img.ref, c.sha);
    cleanup.Add(n);
    ASSERT_EQ(s.Create(n).status, 202) << s.k.Stderr();
    EXPECT_EQ(s.Next().raw, EventLine(n.id, "create"));
    EXPECT_EQ(s.Next().action, "image_load_start");
    auto done = s.Next();
    EXPECT_EQ(done.action, "image_load_done");
    EXPECT_THAT(done.error, HasSubstr(c.error));
    EXPECT_NE(done.error, "");
    EXPECT_EQ(nodesOf(done), std::vector<std::string>{n.id});
    EXPECT_EQ(s.DockerId(n), "");
  }
}

// Deferred creation and start, with the load held.
TEST(KavrinImageLoad, WaitingNodesAreCreatedAndStartedWhenTheLoadEnds) {
  EnsureTestImage();
  ImageCleanup images;
  Service s;
  Cleanup cleanup;
  auto img = saveImage(s.imageDir(), images);
  LoadHold hold(s, s.imageDir() + "/n.tar", img.archive);
  WriteFile(s.imageDir() + "/n.yml", definition(img.id, "n.tar"));

  TestNode a = nodeOf(img.ref, img.id), b = nodeOf(img.ref, img.id), c = nodeOf(img.ref, img.id),
           stopped = nodeOf(img.ref, img.id), deleted = nodeOf(img.ref, img.id),
           failing = nodeOf(img.ref, img.id);
  failing.dockerExtra += R"(,"misc_args":["--no-such-flag"])";
  const std::vector<TestNode*> all{&a, &b, &c, &stopped, &deleted, &failing};
  std::multiset<std::string> want{"image_load_start", "delete " + deleted.id};
  for (auto* n : all) {
    cleanup.Add(*n);
    ASSERT_EQ(s.Create(*n).status, 202) << s.k.Stderr();
    want.insert("create " + n->id);
  }
  EXPECT_EQ(s.CountLog("image already loading"), 5u);
  for (auto* n : {&a, &b, &stopped}) EXPECT_EQ(s.k.Do("PUT", n->Path("/start")).status, 202);
  EXPECT_EQ(s.k.Do("PUT", stopped.Path("/stop")).status, 200);
  EXPECT_EQ(s.k.Do("DELETE", deleted.Path()).status, 204);
  EXPECT_EQ(s.Take(static_cast<int>(want.size())), want);

  hold.Release();
  auto done = s.Next();
  EXPECT_EQ(done.action, "image_load_done") << done.raw << s.k.Stderr();
  EXPECT_EQ(done.error, "");
  EXPECT_EQ(nodesOf(done), (std::vector<std::string>{a.id, b.id, c.id, stopped.id, failing.id}));
  EXPECT_EQ(s.Next().raw, EventLine(a.id, "stop"));
  EXPECT_EQ(s.Next().raw, EventLine(b.id, "stop"));
  EXPECT_EQ(s.Next().raw, EventLine(failing.id, "delete", "exit status 125"));
  std::set<std::string> starts{s.Next().raw, s.Next().raw};
  EXPECT_EQ(starts, (std::set<std::string>{EventLine(a.id, "start"), EventLine(b.id, "start")}));
  EXPECT_EQ(s.Next(1500ms).action, "none");

  EXPECT_EQ(Inspect(a.id, "{{.State.Running}}"), "true");
  EXPECT_EQ(Inspect(b.id, "{{.State.Running}}"), "true");
  EXPECT_EQ(Inspect(c.id, "{{.State.Status}}"), "created");
  EXPECT_EQ(Inspect(stopped.id, "{{.State.Status}}"), "created");
  EXPECT_NE(Docker({"inspect", deleted.id}).code, 0);
  EXPECT_EQ(s.k.Get(failing.Path()).status, 404) << "a failed deferred creation leaves the registry";
  EXPECT_THAT(s.k.Stderr(), HasSubstr("deferred create failed"));
  // The deferred creation's container id is the node's, as after an
  // immediate one, and its record file is written.
  EXPECT_EQ(s.DockerId(c), Inspect(c.id, "{{.Id}}"));
  EXPECT_EQ(std::string(Json(ReadFile(s.k.base() + "/" + c.lab + "/" + c.id + "/docker.json")).at("docker").at("id").as_string()),
            Inspect(c.id, "{{.Id}}"));
  for (auto* n : {&a, &b}) s.k.Do("PUT", n->Path("/stop"));
}

// A stop or deletion while the deferred start waits its 500 ms cancels it;
// so does a start, which would otherwise be followed by a failed one.
TEST(KavrinImageLoad, StopDeletionOrStartCancelsAnArmedStart) {
  EnsureTestImage();
  ImageCleanup images;
  Service s;
  Cleanup cleanup;
  for (std::string what : {"stop", "delete", "start"}) {
    SCOPED_TRACE(what);
    // A loader of its own, so that its completion ends right after arming.
    auto img = saveImage(s.imageDir(), images);
    const std::string file = img.id.substr(0, 12) + ".tar";
    LoadHold hold(s, s.imageDir() + "/" + file, img.archive);
    WriteFile(s.imageDir() + "/" + img.id.substr(0, 12) + ".yml", definition(img.id, file));
    auto n = nodeOf(img.ref, img.id);
    cleanup.Add(n);
    ASSERT_EQ(s.Create(n).status, 202);
    EXPECT_EQ(s.k.Do("PUT", n.Path("/start")).status, 202);
    EXPECT_EQ(s.Take(2), (std::multiset<std::string>{"create " + n.id, "image_load_start"}));
    hold.Release();
    EXPECT_EQ(s.Next().action, "image_load_done");
    EXPECT_EQ(s.Next().raw, EventLine(n.id, "stop"));
    if (what == "stop") {
      EXPECT_EQ(s.k.Do("PUT", n.Path("/stop")).status, 200);
    } else if (what == "delete") {
      EXPECT_EQ(s.k.Do("DELETE", n.Path()).status, 204);
      EXPECT_EQ(s.Next().raw, EventLine(n.id, "delete"));
    } else {
      EXPECT_EQ(s.k.Do("PUT", n.Path("/start")).status, 200);
      EXPECT_EQ(s.Next().raw, EventLine(n.id, "start"));
    }
    EXPECT_EQ(s.Next(1500ms).action, "none") << "no deferred start ran";
    if (what == "stop") {
      EXPECT_EQ(Inspect(n.id, "{{.State.Status}}"), "created");
    } else if (what == "delete") {
      EXPECT_NE(Docker({"inspect", n.id}).code, 0);
    } else {
      EXPECT_EQ(Inspect(n.id, "{{.State.Running}}"), "true");
      EXPECT_EQ(s.k.Do("PUT", n.Path("/stop")).status, 200);
      EXPECT_EQ(s.Next().raw, EventLine(n.id, "stop"));
    }
  }
}

// More events than the event queue holds come out of one completion, in
// order; a loader whose nodes were all deleted completes with no nodes.
TEST(KavrinImageLoad, ACompletionPutsMoreEventsThanTheQueueHolds) {
  EnsureTestImage();
  ImageCleanup images;
  Service s;
  Cleanup cleanup;
  auto img = saveImage(s.imageDir(), images);
  LoadHold hold(s, s.imageDir() + "/n.tar", img.archive);
  WriteFile(s.imageDir() + "/n.yml", definition(img.id, "n.tar"));
  constexpr int kNodes = 18;  // 1 + 18 events from one completion, the queue holds 16
  std::vector<TestNode> nodes(kNodes);
  for (auto& n : nodes) {
    n = nodeOf(img.ref, img.id);
    n.busybox = false;
    cleanup.Add(n);
    ASSERT_EQ(s.Create(n).status, 202);
    ASSERT_EQ(s.k.Do("PUT", n.Path("/start")).status, 202);
  }
  for (int i = 0; i < kNodes + 1; ++i) s.Next();  // creates, image_load_start
  hold.Release();
  auto done = s.Next();
  ASSERT_EQ(done.action, "image_load_done") << s.k.Stderr();
  std::vector<std::string> ids;
  for (const auto& n : nodes) ids.push_back(n.id);
  EXPECT_EQ(nodesOf(done), ids);
  for (const auto& n : nodes) EXPECT_EQ(s.Next().raw, EventLine(n.id, "stop"));
  std::set<std::string> starts;
  for (int i = 0; i < kNodes; ++i) starts.insert(s.Next().raw);
  std::set<std::string> want;
  for (const auto& n : nodes) want.insert(EventLine(n.id, "start"));
  EXPECT_EQ(starts, want);
  for (const auto& n : nodes) s.k.Do("PUT", n.Path("/stop"));
  for (int i = 0; i < kNodes; ++i) EXPECT_EQ(s.Next().action, "stop");  // the engine's die events

  // All deleted before the image arrives.
  auto img2 = saveImage(s.imageDir(), images);
  LoadHold hold2(s, s.imageDir() + "/m.tar", img2.archive);
  WriteFile(s.imageDir() + "/m.yml", definition(img2.id, "m.tar"));
  auto lone = nodeOf(img2.ref, img2.id);
  ASSERT_EQ(s.Create(lone).status, 202);
  EXPECT_EQ(s.k.Do("DELETE", lone.Path()).status, 204);
  EXPECT_EQ(s.Take(3), (std::multiset<std::string>{"create " + lone.id, "image_load_start", "delete " + lone.id}));
  hold2.Release();
  done = s.Next();
  EXPECT_EQ(done.raw, R"({"error":null,"id":")" + done.id + R"(","action":"image_load_done","data":{"nodes":[]}})");
}

// Requests that reach nodes while the completion creates them one after the
// other, and creations while the load ends: none is lost.
TEST(KavrinImageLoad, NoRequestIsLostWhileTheCompletionRuns) {
  EnsureTestImage();
  ImageCleanup images;
  Service s;
  Cleanup cleanup;
  auto img = saveImage(s.imageDir(), images);
  LoadHold hold(s, s.imageDir() + "/n.tar", img.archive);
  WriteFile(s.imageDir() + "/n.yml", definition(img.id, "n.tar"));
  constexpr int kWaiting = 10;
  std::vector<TestNode> waiting(kWaiting);
  for (auto& n : waiting) {
    n = nodeOf(img.ref, img.id);
    cleanup.Add(n);
    ASSERT_EQ(s.Create(n).status, 202);
  }
  // More nodes are created (and started) by clients while the load ends.
  constexpr int kLate = 6;
  std::vector<TestNode> late(kLate);
  for (auto& n : late) {
    n = nodeOf(img.ref, img.id);
    cleanup.Add(n);
  }
  std::atomic<bool> go{false};
  std::vector<std::thread> clients;
  std::mutex mu;
  std::vector<std::string> answers;
  for (auto& n : late) {
    clients.emplace_back([&] {
      while (!go) std::this_thread::sleep_for(1ms);
      auto c = s.Create(n);
      auto st = s.k.Do("PUT", n.Path("/start"));
      std::lock_guard<std::mutex> g(mu);
      answers.push_back(std::to_string(c.status) + " " + std::to_string(st.status) + " " + st.body);
    });
  }
  hold.Release();
  go = true;
  // Once the completion creates the first node, start the last one, which
  // it has not created yet.
  ASSERT_TRUE(Eventually([&] { return s.CountLog("create from args id: " + waiting.front().id) > 0; }, 60s));
  auto last = s.k.Do("PUT", waiting.back().Path("/start"));
  EXPECT_NE(last.status, 400) << last.body;
  for (auto& t : clients) t.join();
  for (const auto& a : answers) EXPECT_THAT(a, ::testing::MatchesRegex("20[02] 20[02] .*")) << a;

  for (const auto* n : {&waiting.back()}) {
    EXPECT_TRUE(Eventually([&] { return Inspect(n->id, "{{.State.Running}}") == "true"; }, 30s)) << n->id;
  }
  for (const auto& n : late) {
    EXPECT_TRUE(Eventually([&] { return Inspect(n.id, "{{.State.Running}}") == "true"; }, 30s)) << n.id << s.k.Stderr();
  }
  for (size_t i = 0; i + 1 < waiting.size(); ++i) EXPECT_EQ(Inspect(waiting[i].id, "{{.State.Status}}"), "created");
  // Every start sent exactly one "start", none with an error.
  std::multiset<std::string> starts;
  for (Ev e = s.Next(10s); e.action != "none"; e = s.Next(3s)) {
    if (e.action == "start") starts.insert(e.raw);
  }
  std::multiset<std::string> want{EventLine(waiting.back().id, "start")};
  for (const auto& n : late) want.insert(EventLine(n.id, "start"));
  EXPECT_EQ(starts, want);
  s.k.Do("PUT", waiting.back().Path("/stop"));
  for (const auto& n : late) s.k.Do("PUT", n.Path("/stop"));
}

// A deletion of a waiting node that the engine refuses (here the removal
// of a container an interrupted create would have left under the node's
// name) leaves the node as it was: still waiting, and created once its
// image has arrived.
TEST(KavrinImageLoad, ADeletionTheEngineRefusesLeavesTheNodeWaiting) {
  EnsureTestImage();
  ImageCleanup images;
  Service s;
  Cleanup cleanup;
  auto img = saveImage(s.imageDir(), images);
  LoadHold hold(s, s.imageDir() + "/n.tar", img.archive);
  WriteFile(s.imageDir() + "/n.yml", definition(img.id, "n.tar"));
  auto n = nodeOf(img.ref, img.id);
  cleanup.Add(n);
  ASSERT_EQ(s.Create(n).status, 202) << s.k.Stderr();
  EXPECT_EQ(s.Take(2), (std::multiset<std::string>{"create " + n.id, "image_load_start"}));
  ASSERT_EQ(s.k.Do("PUT", n.Path("/start")).status, 202);
  // What an interrupted create of the node leaves: its container, which
  // no record names. Deleting the node removes it, and the engine refuses.
  auto made = Docker({"create", "--name", n.id, "--label", "orrery-test-stranded=1", "-e",
                      std::string("ORRERY_NODE_PATH=") + n.lab + "/" + n.id, "orrery-test/busybox:latest"});
  ASSERT_EQ(made.code, 0) << made.err;
  s.proxy.Refuse("DELETE /v", 500, "removal refused by the test");
  auto refused = s.k.Do("DELETE", n.Path());
  EXPECT_EQ(refused.status, 400);
  EXPECT_THAT(refused.body, HasSubstr("\"code\":20"));
  EXPECT_THAT(refused.body, HasSubstr("removal refused by the test"));
  s.proxy.Refuse("");
  EXPECT_EQ(s.k.Get(n.Path()).status, 200) << "the node is still registered";

  hold.Release();
  auto done = s.Next();
  EXPECT_EQ(done.action, "image_load_done") << done.raw << s.k.Stderr();
  EXPECT_EQ(done.error, "");
  EXPECT_EQ(nodesOf(done), std::vector<std::string>{n.id}) << "it still waited";
  EXPECT_EQ(s.Next().raw, EventLine(n.id, "stop"));
  EXPECT_EQ(s.Next().raw, EventLine(n.id, "start")) << s.k.Stderr();
  EXPECT_EQ(Inspect(n.id, "{{.Image}}"), "sha256:" + img.id);
  EXPECT_EQ(s.DockerId(n), Inspect(n.id, "{{.Id}}"));
  EXPECT_EQ(Inspect(n.id, "{{.State.Running}}"), "true");
  s.k.Do("PUT", n.Path("/stop"));
}

// A node joins a loader whose load has just ended, while the event queue is
// full: the loader's "image_load_done" is on its way before the node's
// "create". The node's "create" still reaches the consumers first, and the
// completion that names the node (and creates it) follows it.
TEST(KavrinImageLoad, ACreateComesBeforeTheCompletionThatNamesTheNode) {
  EnsureTestImage();
  ImageCleanup images;
  Service s;
  Cleanup cleanup;
  auto img = saveImage(s.imageDir(), images);
  LoadHold hold(s, s.imageDir() + "/n.tar", img.archive);
  WriteFile(s.imageDir() + "/n.yml", definition(img.id, "n.tar"));
  // A running node whose further starts are refused: each is one event.
  TestNode busy;
  busy.busybox = false;
  cleanup.Add(busy);
  ASSERT_EQ(s.Create(busy).status, 200) << s.k.Stderr();
  ASSERT_EQ(s.k.Do("PUT", busy.Path("/start")).status, 200) << s.k.Stderr();
  auto first = nodeOf(img.ref, img.id);
  cleanup.Add(first);
  ASSERT_EQ(s.Create(first).status, 202) << s.k.Stderr();
  EXPECT_EQ(s.Take(4), (std::multiset<std::string>{"create " + busy.id, "start", "create " + first.id,
                                                   "image_load_start"}));

  // The second node asks the engine for the image while the load still
  // runs: the engine does not have it. That answer is held.
  auto late = nodeOf(img.ref, img.id);
  cleanup.Add(late);
  const std::string inspection = "/images/" + img.id + "/json";
  s.proxy.HoldNext(inspection, 404, "No such image: " + img.id);
  auto created = std::async(std::launch::async, [&] { return s.Create(late).status; });
  ASSERT_TRUE(Eventually([&] { return s.proxy.NextHeld(); })) << s.k.Stderr();
  // The load ends in the engine; the loader's own inspection afterwards
  // (which decides its outcome) is held too.
  s.proxy.HoldAlso(inspection);
  hold.Release();
  ASSERT_TRUE(Eventually([&] { return s.proxy.AlsoHeld() == 1; }, 60s)) << s.k.Stderr();

  // A consumer that reads nothing, and refused starts from a few clients
  // until the events stop coming: the distributor waits for that consumer,
  // whose socket is full, and the queue behind it is full. (The service
  // gives such a consumer up after 5 s: what follows is quick.)
  std::atomic<bool> flooding{true};
  std::atomic<int> refusedOther{0};
  int stuck = ConnectUnix(s.k.socketPath());
  struct Flood {
    std::atomic<bool>& on;
    int& stuck;
    std::vector<std::thread> threads;
    ~Flood() {
      if (stuck >= 0) ::close(stuck);
      on = false;
      for (auto& t : threads) t.join();
    }
  } flood{flooding, stuck, {}};
  ASSERT_GE(stuck, 0);
  ASSERT_TRUE(ConsumersRegistered(s.k, 2));
  for (int i = 0; i < 4; ++i) {
    flood.threads.emplace_back([&] {
      while (flooding) {
        int status = s.k.Do("PUT", busy.Path("/start")).status;
        if (status != 400 && flooding) ++refusedOther;
      }
    });
  }
  size_t seen = s.Count();
  auto quietSince = std::chrono::steady_clock::now();
  const auto giveUp = quietSince + 120s;
  while (std::chrono::steady_clock::now() - quietSince < 1s && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(50ms);
    if (s.Count() != seen) {
      seen = s.Count();
      quietSince = std::chrono::steady_clock::now();
    }
  }
  ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the queue never filled";

  // The loader's task puts its "image_load_done" (it waits for room), then
  // the node joins the loader and puts its "create" behind it.
  s.proxy.ReleaseAlso();
  ASSERT_TRUE(Eventually([&] { return s.CountLog("INFO loaded") == 1; }, 5s)) << s.k.Stderr();
  s.proxy.ReleaseNext();
  ASSERT_TRUE(Eventually([&] { return s.CountLog("image already loading") == 1; }, 5s)) << s.k.Stderr();
  std::this_thread::sleep_for(200ms);
  ::close(stuck);
  stuck = -1;

  EXPECT_THAT(created.get(), ::testing::AnyOf(200, 202));
  flooding = false;
  for (auto& t : flood.threads) t.join();
  flood.threads.clear();
  EXPECT_EQ(refusedOther, 0);
  bool createSeen = false;
  std::vector<std::string> named;
  for (Ev e = s.Next(); e.action != "none"; e = s.Next()) {
    if (e.action == "create" && e.id == late.id) createSeen = true;
    if (e.action == "image_load_done") {
      named = nodesOf(e);
      EXPECT_TRUE(createSeen) << "the completion named the node before its create: " << e.raw;
      break;
    }
    EXPECT_FALSE(e.id == late.id && !createSeen) << "an event of the node before its create: " << e.raw;
  }
  EXPECT_EQ(named, (std::vector<std::string>{first.id, late.id}));
  EXPECT_TRUE(Eventually([&] { return !s.DockerId(late).empty(); }, 30s)) << s.k.Stderr();
  EXPECT_EQ(Inspect(late.id, "{{.Image}}"), "sha256:" + img.id);
  s.k.Do("PUT", busy.Path("/stop"));
}

TEST(KavrinImageLoad, AHeldLoadEndsWithTheService) {
  EnsureTestImage();
  ImageCleanup images;
  Service s;
  Cleanup cleanup;
  auto img = saveImage(s.imageDir(), images);
  LoadHold hold(s, s.imageDir() + "/n.tar", img.archive);
  WriteFile(s.imageDir() + "/n.yml", definition(img.id, "n.tar"));
  auto n = nodeOf(img.ref, img.id);
  cleanup.Add(n);
  ASSERT_EQ(s.Create(n).status, 202);
  ASSERT_EQ(s.Next().raw, EventLine(n.id, "create"));
  ASSERT_EQ(s.Next().action, "image_load_start");
  EXPECT_EQ(s.k.Stop(SIGTERM), 0);
  EXPECT_THAT(s.k.Stderr(), Not(HasSubstr("WaitGroup timeout")));
}

// ---- creation

// Two creations of one id that arrive together: one prepares the node
// directory and registers the node, the others are refused before they
// touch it.
TEST(KavrinCreateReservation, ConcurrentCreatesOfOneId) {
  EnsureTestImage();
  Service s;
  Cleanup cleanup;
  TestNode n;
  cleanup.Add(n);
  constexpr int kClients = 8;
  std::atomic<int> ready{0};
  std::vector<int> status(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      ++ready;
      while (ready < kClients) std::this_thread::yield();
      status[i] = s.Create(n).status;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(std::count(status.begin(), status.end(), 200), 1);
  EXPECT_EQ(std::count(status.begin(), status.end(), 400), kClients - 1);
  EXPECT_EQ(s.CountLog("INFO args id: " + n.id), 1u) << "the node directory was prepared more than once";
  EXPECT_EQ(s.Next().raw, EventLine(n.id, "create"));
  EXPECT_EQ(s.Next(1s).action, "none");
  // A failed creation releases the id.
  TestNode again;
  again.image = "orrery-test/busybox:latest";
  again.dockerExtra = R"(,"sha256":")" + std::string(64, 'e') + "\"";
  EXPECT_EQ(s.Create(again).status, 404);
  again.dockerExtra.clear();
  cleanup.Add(again);
  EXPECT_EQ(s.Create(again).status, 200) << s.k.Stderr();
}

}  // namespace
}  // namespace kavrin::testing
