// Creating and deleting nodes through the REST API of a running kavrin,
// against the real engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kavrin/testing/node_testing.hpp"

namespace kavrin::testing {
namespace {

using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAreArray;

// Collects the elements of a JSON array of strings. Any value that is not an array, such as null,
// gives an empty vector. An element that is not a string makes as_string throw.
std::vector<std::string> strings(const boost::json::value& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& e : v.as_array()) out.emplace_back(e.as_string());
  return out;
}

// A body with the test node's ids and `docker` members and `top` members of
// the caller's own.
std::string body(const TestNode& n, const std::string& docker, const std::string& top = "") {
  // The caller's `docker` and `top` are spliced in raw, with no escaping, so each must be empty or
  // a JSON fragment that begins with a comma. For example, with top "" and docker "" the result
  // ends in "busybox":false,"docker":{"image":"…","memory":64,"cpus":0.5}}.
  return R"({"id":")" + n.id + R"(","labid":")" + n.lab + R"(","busybox":)" + (n.busybox ? "true" : "false") + top +
         R"(,"docker":{"image":")" + n.image + R"(","memory":64,"cpus":0.5)" + docker + "}}";
}

// The container's added and dropped capabilities, "ADD... / DROP...", in
// the engine's upper-case form without "CAP_" (which engines add or not by
// API version), sorted.
std::string capabilities(const std::string& name) {
  // Normalises one capability list. For example, ["cap_net_raw","NET_ADMIN"] becomes "NET_ADMIN
  // NET_RAW". An empty or null list gives "", so a container with neither list compares as " / ".
  auto norm = [](const boost::json::value& v) {
    std::vector<std::string> out;
    for (auto s : strings(v)) {
      for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // rfind with position 0 is a prefix test: it only matches "CAP_" at the start.
      if (s.rfind("CAP_", 0) == 0) s.erase(0, 4);
      out.push_back(s);
    }
    std::sort(out.begin(), out.end());
    return fmt::format("{}", fmt::join(out, " "));
  };
  return norm(Json(Inspect(name, "{{json .HostConfig.CapAdd}}"))) + " / " +
         norm(Json(Inspect(name, "{{json .HostConfig.CapDrop}}")));
}

// Node files live under base/lab/id. The user files go in its cfg/ subdirectory, and the node
// record docker.json sits beside it.
std::string nodeDir(const KavrinProcess& k, const TestNode& n) { return k.base() + "/" + n.lab + "/" + n.id; }

class KavrinCreate : public NodeTest {};

TEST_F(KavrinCreate, ContainerFollowsTheDefinitionAndTheUserFiles) {
  // Asking for busybox is what brings the read-only /usr/bin/busybox bind into the expected mounts
  // below.
  n.busybox = true;

  const std::string dir = nodeDir(k, n);
  // Five user mount lines. The comment is skipped. The /data volume is kept. The /etc bind is
  // refused as "illegal mount". The line naming type twice is refused with "repeats the key". The
  // tmpfs line is kept after its spaces and CRLF are trimmed.
  WriteFile(dir + "/cfg/mounts",
            "# extra mounts\n"
            "type=volume,target=/data\n"
            "type=bind,source=/etc,target=/hostetc\n"
            "type=volume,target=/v,type=bind,source=/,target=/host\n"
            "  type=tmpfs,target=/scratch  \r\n");
  // "OVERRIDE = file " is trimmed to OVERRIDE=file and wins over the request's OVERRIDE=request.
  // NOEQUALS is refused as an illegal name/value. The commented C=1 is ignored.
  WriteFile(dir + "/cfg/environment", "FROMFILE=yes\nOVERRIDE = file \nNOEQUALS\n# C=1\n");
  // The device_name_map renames eth0 to ens3, which is why the template in IF resolves to
  // "IF=ens3". The target name takes the first 8 characters of the node id.
  const std::string top =
      R"(,"device_name_map":{"eth0":"ens3"},"devices":[{"device_name":"eth0","target_name":"vx)" +
      n.id.substr(0, 8) + R"(","mac_address":"00:1a:2b:3c:4d:5e","enable_dhcp":false,"enabled":true}])";
  // The relative mount source "cfg" resolves under the node directory. NET_RAW joins the added
  // capabilities. BROKEN (an unclosed template action) and MISSING (an unknown field) are both
  // dropped and logged, not passed on.
  const std::string docker =
      R"(,"caps":["NET_RAW"],"mounts":["type=bind,source=cfg,target=/cfg,readonly"],"env":[)"
      R"("SECRET=hunter2","OVERRIDE=request","IF={{dev (index .Devices 0).DeviceName}}","LAB={{.Labid}}",)"
      R"("BROKEN={{.Labid","MISSING={{.Nope}}"])";

  auto created = k.Do("POST", "/api/v0/containers", body(n, docker, top));
  ASSERT_EQ(created.status, 200) << created.body << k.Stderr();
  // A successful create answers with the node id as a JSON string followed by a newline.
  EXPECT_EQ(created.body, "\"" + n.id + "\"\n");
  EXPECT_EQ(events.Next(), EventLine(n.id, "create"));

  auto cid = Inspect(n.id, "{{.Id}}");
  ASSERT_EQ(cid.size(), 64u);
  // Creation alone does not start the container; starting it is a separate PUT, as in the delete
  // test.
  EXPECT_EQ(Inspect(n.id, "{{.State.Status}}"), "created") << "created, not started";
  // memory 64 is taken as MiB, so 64 × 1024 × 1024 = 67108864 bytes. cpus 0.5 becomes 0.5 × 10^9 =
  // 500000000 NanoCpus. The network mode is none, with a TTY and open stdin.
  EXPECT_EQ(Inspect(n.id, "{{.HostConfig.NetworkMode}} {{.HostConfig.Memory}} {{.HostConfig.NanoCpus}} "
                          "{{.Config.Tty}} {{.Config.OpenStdin}}"),
            "none 67108864 500000000 true true");
  // Everything is dropped, then NET_ADMIN is added along with the requested NET_RAW.
  EXPECT_EQ(capabilities(n.id), "NET_ADMIN NET_RAW / ALL");

  auto env = strings(Json(Inspect(n.id, "{{json .Config.Env}}")));
  // This is a superset check because the image may contribute environment variables of its own.
  // ORRERY_NODE_PATH is added as lab/id.
  EXPECT_THAT(env, IsSupersetOf(std::vector<std::string>{"SECRET=hunter2", "OVERRIDE=file", "FROMFILE=yes", "IF=ens3", "LAB=" + n.lab,
                                 "ORRERY_NODE_PATH=" + n.lab + "/" + n.id}));
  for (const auto& e : env) {
    EXPECT_THAT(e, Not(AnyOf(StartsWith("BROKEN"), StartsWith("MISSING"), StartsWith("NOEQUALS"))));
  }

  // Each mount is reduced to "Type Source Target [ro]". Volume and tmpfs mounts carry no Source
  // here, which leaves two spaces between type and target.
  std::vector<std::string> mounts;
  auto m = Json(Inspect(n.id, "{{json .HostConfig.Mounts}}"));
  for (const auto& e : m.as_array()) {
    const auto& o = e.as_object();
    std::string s = std::string(o.at("Type").as_string()) + " ";
    if (o.contains("Source")) s += std::string(o.at("Source").as_string());
    s += " " + std::string(o.at("Target").as_string());
    if (o.contains("ReadOnly") && o.at("ReadOnly").as_bool()) s += " ro";
    mounts.push_back(s);
  }
  // Only accepted mounts appear: the request's cfg bind, the user file's volume and tmpfs,
  // busybox, and the node's resolv.conf. The refused /etc and repeated-key lines are absent.
  EXPECT_THAT(mounts, UnorderedElementsAreArray(std::vector<std::string>{
                          "bind " + dir + "/cfg /cfg ro",
                          "volume  /data",
                          "tmpfs  /scratch",
                          "bind /usr/bin/busybox /usr/bin/busybox ro",
                          "bind " + dir + "/resolv.conf /etc/resolv.conf",
                      }));

  // The node record file: one line, with the container id.
  auto file = ReadFile(dir + "/docker.json");
  ASSERT_FALSE(file.empty());
  // The only newline is the last character, so the record is exactly one line.
  EXPECT_EQ(file.find('\n'), file.size() - 1);
  auto rec = Json(file);
  EXPECT_EQ(rec.at("docker").at("id").as_string(), cid);
  EXPECT_EQ(rec.at("display").as_int64(), 0);
  EXPECT_EQ(rec.at("busybox_installed").as_bool(), false);
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/resolv.conf").c_str(), &st), 0);
  // The resolv.conf bound into the container is created empty.
  EXPECT_EQ(st.st_size, 0);

  auto got = k.Get(n.Path());
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(Json(got.body).at("docker").at("id").as_string(), cid);

  auto log = k.Stderr();
  // Values in the environment are masked as *** in the log. Each refused user line and template
  // leaves its own warning there.
  EXPECT_THAT(log, Not(HasSubstr("hunter2"))) << "environment values stay out of the log";
  EXPECT_THAT(log, HasSubstr("SECRET=***"));
  EXPECT_THAT(log, HasSubstr("illegal mount"));
  EXPECT_THAT(log, HasSubstr("type=bind,source=/etc,target=/hostetc"));
  EXPECT_THAT(log, HasSubstr("repeats the key"));
  EXPECT_THAT(log, HasSubstr("illegal env name/value"));
  EXPECT_THAT(log, HasSubstr("unclosed action"));
  EXPECT_THAT(log, HasSubstr("can't evaluate field Nope"));
}

// The same caps list gives different results depending on -day0privs. Under netadmin, an empty
// list adds NET_ADMIN and drops nothing, while an explicit list drops ALL. Under keep, nothing is
// added or dropped.
TEST_F(KavrinCreate, CapabilitiesFollowDay0privs) {
  EnsureTestImage();
  struct Case {
    const char* privs;
    const char* caps;  // JSON list
    const char* want;  // added / dropped
  };
  const Case cases[] = {
      {"netadmin", "[]", "NET_ADMIN / "},
      {"netadmin", R"(["NET_ADMIN"])", "NET_ADMIN / ALL"},
      {"keep", "[]", " / "},
      {"privileged", R"(["SYS_TIME"])", "SYS_TIME / ALL"},
  };
  for (const auto& c : cases) {
    // day0privs is a startup flag, so each case starts its own kavrin. This local k shadows the
    // fixture's.
    KavrinProcess k({"-day0privs", c.privs});
    Cleanup cleanup;
    TestNode n;
    cleanup.Add(n);
    auto created = k.Do("POST", "/api/v0/containers", body(n, std::string(R"(,"caps":)") + c.caps));
    ASSERT_EQ(created.status, 200) << created.body << k.Stderr();
    EXPECT_EQ(capabilities(n.id), c.want)
        << c.privs << " " << c.caps;
  }
}

TEST_F(KavrinCreate, RefusalsAndFailures) {
  // A tag the engine does not have is pulled while the node waits; with no
  // registry behind the reference the pull fails and the node stays
  // without container.
  TestNode unknown;
  // The reference names a registry on a free local port, so nothing answers and the pull fails.
  // The id fragment keeps the tag unique per run.
  unknown.image = "127.0.0.1:" + std::to_string(FreePort()) + "/orrery-test/absent-" + unknown.id.substr(0, 8) + ":latest";
  cleanup.Add(unknown);
  auto r = k.Do("POST", "/api/v0/containers", unknown.Body());
  // 202 means the node was accepted but waits on an image pull.
  EXPECT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(events.Next(), EventLine(unknown.id, "create"));
  auto started = events.Next();
  ASSERT_TRUE(started);
  EXPECT_THAT(*started, HasSubstr("\"action\":\"image_load_start\""));
  auto done = events.Next();
  ASSERT_TRUE(done);
  EXPECT_THAT(*done, HasSubstr("\"action\":\"image_load_done\",\"data\":{\"nodes\":[\"" + unknown.id + "\"]}"));
  // The done event names the waiting node and does not begin with a null error, so the failure is
  // reported in it.
  EXPECT_THAT(*done, Not(StartsWith("{\"error\":null")));
  // The node stays registered with no container, and deleting it still succeeds with one delete
  // event.
  EXPECT_EQ(k.Get(unknown.Path()).status, 200);
  EXPECT_EQ(k.Do("DELETE", unknown.Path()).status, 204);
  EXPECT_EQ(events.Next(), EventLine(unknown.id, "delete"));

  TestNode digest;
  cleanup.Add(digest);
  // 64 'a' characters pass the validator's 64-hex-digit rule, but the engine holds no such image,
  // so the answer is 404 with code 10.
  r = k.Do("POST", "/api/v0/containers", body(digest, R"(,"sha256":")" + std::string(64, 'a') + "\""));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "{\"code\":10,\"message\":\"not found\"}\n");

  TestNode readOnly;
  // "id" inside docker is read-only, so this is refused with code 50 before anything is
  // registered. The half-second wait confirms that no event follows.
  r = k.Do("POST", "/api/v0/containers", body(readOnly, R"(,"id":"abc")"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"code\":50,\"message\":\"can't provide read only attribute\"}\n");
  EXPECT_EQ(k.Get(readOnly.Path()).status, 404);
  EXPECT_EQ(events.Next(500ms), std::nullopt) << "no event for a refused creation";

  // The docker program fails: the node stays registered without container
  // and the event says why.
  TestNode broken;
  cleanup.Add(broken);
  // misc_args reach the docker program, which exits with 125 on the unknown flag. That exit status
  // becomes both the 400 message and the create event's error.
  r = k.Do("POST", "/api/v0/containers", body(broken, R"(,"misc_args":["--no-such-flag"])"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"code\":10,\"message\":\"exit status 125\"}\n");
  EXPECT_EQ(events.Next(), EventLine(broken.id, "create", "exit status 125"));
  auto listed = k.Get(broken.Path());
  EXPECT_EQ(listed.status, 200);
  // The node is listed without docker.id and has no docker.json, yet the program's stderr is still
  // copied into kavrin's log.
  EXPECT_FALSE(Json(listed.body).at("docker").as_object().contains("id"));
  EXPECT_FALSE(std::filesystem::exists(nodeDir(k, broken) + "/docker.json"));
  EXPECT_THAT(k.Stderr(), HasSubstr("no-such-flag")) << "the program's error output reaches the log";

  // A second creation of a registered node leaves the first alone.
  TestNode twice;
  cleanup.Add(twice);
  ASSERT_EQ(k.Do("POST", "/api/v0/containers", twice.Body()).status, 200) << k.Stderr();
  EXPECT_EQ(events.Next(), EventLine(twice.id, "create"));
  auto cid = Inspect(twice.id, "{{.Id}}");
  // The second POST for the same id is refused, and the listed container id is still the first
  // one.
  r = k.Do("POST", "/api/v0/containers", twice.Body());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"code\":10,\"message\":\"container already exists\"}\n");
  EXPECT_EQ(Json(k.Get(twice.Path()).body).at("docker").at("id").as_string(), cid);

  // The failed node leaves on delete.
  r = k.Do("DELETE", broken.Path());
  // Deleting a node whose create failed removes its registration and sends one delete event. The
  // 500 ms wait confirms nothing further arrives.
  EXPECT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(events.Next(), EventLine(broken.id, "delete"));
  EXPECT_EQ(k.Get(broken.Path()).status, 404);
  EXPECT_EQ(events.Next(500ms), std::nullopt);
}

TEST_F(KavrinCreate, TextsWithANulAreRefusedNotShortened) {
  // Each text would reach docker (or the engine, or a path) cut at the NUL:
  // "a\u0000b:1" would name the image "a". ("sha256" never gets here: the
  // request validator allows only 64 hexadecimal digits.)
  struct Case {
    const char* where;   // the field the refusal names
    std::string docker;  // members of "docker"
    std::string top;     // members of the node
  };
  // These are six characters of JSON escape, so the request parser produces a real NUL inside each
  // string.
  const std::string nul = R"(\u0000)";
  const std::string mac = R"(,"mac_address":"00:1a:2b:3c:4d:5e","enable_dhcp":false,"enabled":true)";
  // Each case puts the NUL into a different field. `where` is the path the refusal message must
  // name, with array indexes; for example, the second env entry is docker.env[1].
  const std::vector<Case> cases = {
      {"docker.image", R"(,"image":"orrery-test/busybox:latest)" + nul + R"(-rest")", ""},
      {"docker.env[1]", R"(,"env":["A=1","A=1)" + nul + R"(B=2"])", ""},
      {"docker.mounts[0]", R"(,"mounts":["type=tmpfs,target=/t)" + nul + R"(,tmpfs-size=1"])", ""},
      {"docker.run_args[0]", R"(,"run_args":["--label=a)" + nul + R"(b"])", ""},
      {"docker.name_args[0]", R"(,"name_args":["--hostname=h)" + nul + R"("])", ""},
      {"docker.caps[0]", R"(,"caps":["NET_RAW)" + nul + R"("])", ""},
      {"docker.misc_args[0]", R"(,"misc_args":["--label=x)" + nul + R"(y"])", ""},
      {"docker.extra_args[0]", R"(,"extra_args":[")" + nul + R"("])", ""},
      {"shell", "", R"(,"shell":"/bin/sh)" + nul + R"(x")"},
      {"day0cmd[1]", "", R"(,"day0cmd":["sh","-c)" + nul + R"("])"},
      {"devices[0].device_name", "", R"(,"devices":[{"device_name":"eth)" + nul + R"(0","target_name":"vx1")" + mac + "}]"},
      {"devices[0].target_name", "", R"(,"devices":[{"device_name":"eth0","target_name":"vx)" + nul + R"(1")" + mac + "}]"},
      {"device_name_map", "", R"(,"device_name_map":{"eth0":"ens)" + nul + R"(3"})"},
      {"device_name_map", "", R"(,"device_name_map":{"eth)" + nul + R"(0":"ens3"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.docker + c.top);
    TestNode node;
    cleanup.Add(node);
    auto r = k.Do("POST", "/api/v0/containers", body(node, c.docker, c.top));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, fmt::format("{{\"code\":10,\"message\":\"NUL character in {}\"}}\n", c.where));
    // docker inspect exits non-zero when no container has that name.
    EXPECT_NE(Docker({"inspect", node.id}).code, 0) << "no container";
    EXPECT_EQ(k.Get(node.Path()).status, 404) << "not registered";
    EXPECT_FALSE(std::filesystem::exists(nodeDir(k, node))) << "no node directory, no docker.json";
  }
  EXPECT_EQ(events.Next(500ms), std::nullopt) << "no event for a refused creation";

  // User-file lines with a NUL are dropped, each with its WARN; the rest
  // of the files applies.
  const std::string dir = nodeDir(k, n);
  // The explicit length keeps the embedded NUL. "GOOD=1\n" is 7, "BAD=a" is 5, then NUL, "b" and
  // "\n" give 15. Without the length the string would stop at the NUL.
  WriteFile(dir + "/cfg/environment", std::string("GOOD=1\nBAD=a\0b\n", 15));
  // Likewise 22 for the first line, plus 20 for "type=tmpfs,target=/x", then NUL, "y" and "\n"
  // give 45.
  WriteFile(dir + "/cfg/mounts", std::string("type=tmpfs,target=/ok\ntype=tmpfs,target=/x\0y\n", 45));
  // A NUL that only a template makes: the entry is dropped like one that fails.
  n.dockerExtra = R"(,"env":["T={{\"a\\x00b\"}}"])";
  auto created = k.Do("POST", "/api/v0/containers", n.Body());
  ASSERT_EQ(created.status, 200) << created.body << k.Stderr();
  auto env = strings(Json(Inspect(n.id, "{{json .Config.Env}}")));
  EXPECT_THAT(env, ::testing::Contains("GOOD=1"));
  for (const auto& e : env) EXPECT_THAT(e, Not(AnyOf(StartsWith("BAD"), StartsWith("T="))));
  // Of the two tmpfs lines only /ok survives, so the range prints "/ok " with its trailing space.
  EXPECT_EQ(Inspect(n.id, "{{range .HostConfig.Mounts}}{{if eq .Type \"tmpfs\"}}{{.Target}} {{end}}{{end}}"), "/ok ");
  auto log = k.Stderr();
  EXPECT_THAT(log, HasSubstr("illegal env name/value"));
  EXPECT_THAT(log, HasSubstr("illegal mount"));
  EXPECT_THAT(log, HasSubstr("holds a NUL character"));
  EXPECT_THAT(log, HasSubstr("template: output holds a NUL character"));
}

TEST_F(KavrinCreate, DeleteRefusesARunningNodeThenRemovesItsContainer) {
  ASSERT_EQ(k.Do("POST", "/api/v0/containers", n.Body()).status, 200) << k.Stderr();
  EXPECT_EQ(events.Next(), EventLine(n.id, "create"));
  ASSERT_EQ(k.Do("PUT", n.Path("/start")).status, 200) << k.Stderr();
  EXPECT_EQ(events.Next(), EventLine(n.id, "start"));
  EXPECT_EQ(Inspect(n.id, "{{.State.Running}}"), "true");

  auto r = k.Do("DELETE", n.Path());
  // A running container blocks deletion with code 20, and it keeps running.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"code\":20,\"message\":\"container is running\"}\n");
  EXPECT_EQ(k.Get(n.Path()).status, 200);
  EXPECT_EQ(Inspect(n.id, "{{.State.Running}}"), "true");

  ASSERT_EQ(k.Do("PUT", n.Path("/stop")).status, 200);
  EXPECT_EQ(events.Next(), EventLine(n.id, "stop"));
  r = k.Do("DELETE", n.Path());
  EXPECT_EQ(r.status, 204) << r.body;
  // A successful delete answers 204 with an empty body.
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(events.Next(), EventLine(n.id, "delete"));
  EXPECT_NE(Docker({"inspect", n.id}).code, 0) << "the container is gone";
  EXPECT_EQ(k.Get(n.Path()).status, 404);
  // Deleting unregisters the node and removes the container, but the node directory and its
  // docker.json remain. A second delete finds nothing.
  EXPECT_TRUE(std::filesystem::exists(nodeDir(k, n) + "/docker.json")) << "the node directory stays";
  EXPECT_EQ(k.Do("DELETE", n.Path()).status, 404);
  // Waiting a full second confirms that the engine's destroy produces no second delete event.
  EXPECT_EQ(events.Next(1s), std::nullopt) << "one delete event, none from the engine's destroy";
}

// The containers the engine holds under the node's name.
std::vector<std::string> containersOf(const TestNode& node) {
  // -a includes stopped containers and --no-trunc gives full ids. The anchored "^/id$" matches
  // only that exact name (engine names carry a leading slash), not names that merely contain the
  // id.
  auto out = Docker({"ps", "-aq", "--no-trunc", "--filter", "name=^/" + node.id + "$"}).out;
  std::vector<std::string> ids;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    // The output ends with a newline, so the last getline yields an empty line, which is skipped.
    if (!line.empty()) ids.push_back(line);
  }
  return ids;
}

// Stands in for /usr/bin/docker inside kavrin's own mount namespace: runs
// the real program (bind-mounted at <dir>/docker there) and, as the file
// <dir>/mode-<node id> says, stalls before it ("before"), stalls after it
// ("after"), or fails after it ("fail"). A stalled run writes its process id
// to <dir>/stalled-<node id>.
std::string wrapperScript(const std::string& dir) {
  // The node id is taken from the argument after --name. The pid file is written as .tmp and then
  // renamed, so a reader never sees a half-written pid. `exec sleep` keeps the shell's pid, so $$
  // is the sleeping process. In "fail" mode the real program has already run, so its container
  // exists.
  return "#!/bin/sh\n"
         "ctl='" + dir + "'\n"
         "name=\nprev=\n"
         "for a in \"$@\"; do\n"
         "  [ \"$prev\" = --name ] && name=$a\n"
         "  prev=$a\n"
         "done\n"
         "mode=$(cat \"$ctl/mode-$name\" 2>/dev/null)\n"
         "if [ \"$mode\" = before ]; then echo $$ > \"$ctl/stalled-$name.tmp\"; mv \"$ctl/stalled-$name.tmp\" \"$ctl/stalled-$name\"; exec sleep 120; fi\n"
         "\"$ctl/docker\" \"$@\"\n"
         "rc=$?\n"
         "case \"$mode\" in\n"
         "  after) echo $$ > \"$ctl/stalled-$name.tmp\"; mv \"$ctl/stalled-$name.tmp\" \"$ctl/stalled-$name\"; exec sleep 120 ;;\n"
         "  fail) exit 1 ;;\n"
         "esac\n"
         "exit $rc\n";
}

TEST(KavrinInterruptedCreate, AKilledCreateLeavesANodeThatCanBeCreatedAndDeletedAgain) {
  EnsureTestImage();
  TempDir base, ctl;
  Cleanup cleanup;
  // Killed before its docker create ran; killed after it, then created
  // again; killed after it, then deleted; its docker program failing after
  // the container was made.
  TestNode before, after, deleted, failed;
  // Every node is registered for cleanup before any request is made.
  for (const auto* n : {&before, &after, &deleted, &failed}) cleanup.Add(*n);
  WriteFile(ctl.path() + "/wrapper", wrapperScript(ctl.path()));
  // The wrapper must be executable to replace /usr/bin/docker.
  ASSERT_EQ(::chmod((ctl.path() + "/wrapper").c_str(), 0755), 0);
  // A bind mount needs an existing target, hence the empty file.
  WriteFile(ctl.path() + "/docker", "");  // the mount point of the real program
  WriteFile(ctl.path() + "/mode-" + before.id, "before");
  WriteFile(ctl.path() + "/mode-" + after.id, "after");
  WriteFile(ctl.path() + "/mode-" + deleted.id, "after");
  WriteFile(ctl.path() + "/mode-" + failed.id, "fail");
  std::vector<pid_t> stalled;
  // The destructor kills any recorded sleeper however the test exits, including an early return
  // from a failed ASSERT.
  struct KillStalled {
    std::vector<pid_t>& pids;
    ~KillStalled() {
      for (pid_t p : pids) ::kill(p, SIGKILL);
    }
  } killStalled{stalled};

  std::string strandedId;
  {
    // unshare -m gives kavrin a private mount namespace. The real program is first bound aside to
    // ctl/docker, and only then is the wrapper bound over /usr/bin/docker. In the other order the
    // wrapper would call itself. sh -c passes the following arguments as $0 and $@, which exec
    // then runs.
    KavrinProcess a({"-base", base.path()}, nullptr,
                    {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                     "mount --bind /usr/bin/docker '" + ctl.path() + "/docker' && mount --bind '" + ctl.path() +
                         "/wrapper' /usr/bin/docker && exec \"$0\" \"$@\""});

    // The docker program made the container and then failed: the create
    // takes that container for one an interrupted create left, removes it
    // and tries once more, which fails the same way.
    auto r = a.Do("POST", "/api/v0/containers", failed.Body());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "{\"code\":10,\"message\":\"exit status 1\"}\n");
    // The one container left is the one from the retry, which failed after making it.
    EXPECT_EQ(containersOf(failed).size(), 1u);
    EXPECT_THAT(a.Stderr(), HasSubstr("remove stranded container"));
    // Registered without a container; its deletion removes the one left.
    r = a.Do("DELETE", failed.Path());
    EXPECT_EQ(r.status, 204) << r.body;
    EXPECT_TRUE(containersOf(failed).empty());
    EXPECT_EQ(a.Get(failed.Path()).status, 404);

    // Each of these creates stalls inside the wrapper, so each runs on its own thread; otherwise
    // Do would block the test.
    std::vector<std::thread> creates;
    for (const auto* n : {&before, &after, &deleted}) {
      creates.emplace_back([&a, body = n->Body()] { a.Do("POST", "/api/v0/containers", body); });
    }
    for (const auto* n : {&before, &after, &deleted}) {
      const std::string file = ctl.path() + "/stalled-" + n->id;
      // The stalled file appears only once the wrapper is sleeping, either before or after the
      // real create.
      ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(file); }, 60s)) << a.Stderr();
      stalled.push_back(std::stoi(ReadFile(file)));
    }
    // A process killed by signal 9 reports 128 + 9 = 137.
    EXPECT_EQ(a.Stop(SIGKILL), 128 + SIGKILL);
    // The threads' requests end when kavrin dies, so the joins return.
    for (auto& t : creates) t.join();
  }
  for (pid_t p : stalled) ::kill(p, SIGKILL);

  const auto dirOf = [&](const TestNode& n) { return base.path() + "/" + n.lab + "/" + n.id; };
  EXPECT_TRUE(containersOf(before).empty());
  ASSERT_EQ(containersOf(after).size(), 1u) << "the interrupted create made its container";
  strandedId = containersOf(after).front();
  EXPECT_EQ(containersOf(deleted).size(), 1u);
  // The "after" create made its container, but it was killed before writing the node record.
  EXPECT_FALSE(std::filesystem::exists(dirOf(after) + "/docker.json"));

  // A new kavrin on the same base with -sync still does not register the stranded containers.
  KavrinProcess b({"-base", base.path(), "-sync"});
  EXPECT_EQ(b.Get(after.Path()).status, 404) << "nothing registers a container without its record";
  EXPECT_EQ(b.Get(deleted.Path()).status, 404);

  for (const auto* n : {&before, &after}) {
    auto r = b.Do("POST", "/api/v0/containers", n->Body());
    ASSERT_EQ(r.status, 200) << r.body << b.Stderr();
    auto ids = containersOf(*n);
    ASSERT_EQ(ids.size(), 1u);
    // The new container id differs from the stranded one, so the create replaced it, and
    // docker.json records the new id.
    EXPECT_NE(ids.front(), strandedId);
    EXPECT_EQ(Json(ReadFile(dirOf(*n) + "/docker.json")).at("docker").at("id").as_string(), ids.front());
  }
  // "deleted" is not registered, yet DELETE answers 204 and removes its leftover container. A
  // second DELETE then gets 404.
  auto r = b.Do("DELETE", deleted.Path());
  EXPECT_EQ(r.status, 204) << r.body << b.Stderr();
  EXPECT_TRUE(containersOf(deleted).empty());
  EXPECT_EQ(b.Do("DELETE", deleted.Path()).status, 404);

  // Both recreated nodes delete normally and leave no container behind.
  for (const auto* n : {&before, &after}) {
    EXPECT_EQ(b.Do("DELETE", n->Path()).status, 204);
    EXPECT_TRUE(containersOf(*n).empty());
  }
}

}  // namespace
}  // namespace kavrin::testing
