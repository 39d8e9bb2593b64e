// The docker create argument list and the merging of a node's user files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "kavrin/service/create.hpp"
#include "kavrin/service/userfiles.hpp"

namespace kavrin {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAre;

using Args = std::vector<std::string>;

Container node() {
  Container c;
  c.Id = *UUID::Parse("ffb72cb1-7600-43dc-90c3-fe6f93c81660");
  c.Labid = *UUID::Parse("0b5bd3a5-5f0c-4c54-9a51-37f0e5a06d24");
  c.Docker.Image = "img:1";
  c.Docker.Memory = 64;
  c.Docker.Cpus = 0.5f;
  return c;
}

const std::string kDir = "/b/lab/node";
const std::string kResolv = "type=bind,source=/b/lab/node/resolv.conf,target=/etc/resolv.conf";

TEST(DockerCreateArgs, FullListInItsOrder) {
  Container c = node();
  c.Busybox = true;
  c.Docker.RunArgs = {"--rm"};
  c.Docker.NameArgs = {"--hostname", "r1"};
  c.Docker.Caps = {"NET_RAW"};
  c.Docker.MiscArgs = {"--privileged"};
  c.Docker.ExtraArgs = {"--init"};
  auto args = DockerCreateArgs(c, kDir, "netadmin",
                               {"type=volume,source=cfg/x,target=/x,source=cfg", "type=tmpfs,target=/t"},
                               {"A=1", "ORRERY_NODE_PATH=lab/node"});
  EXPECT_THAT(args, ElementsAreArray(Args{
                        "create", "--name", "ffb72cb1-7600-43dc-90c3-fe6f93c81660", "--network", "none", "-it",
                        "--rm", "--hostname", "r1", "-m", "64m", "--cpus=0.50",
                        "--cap-drop", "all", "--cap-add", "NET_RAW", "--cap-add", "NET_ADMIN",
                        "--privileged",
                        // only the first "source=cfg" is the node's directory
                        "--mount", "type=volume,source=/b/lab/node/cfg/x,target=/x,source=cfg",
                        "--mount", "type=tmpfs,target=/t",
                        "--mount", "type=bind,source=/usr/bin/busybox,target=/usr/bin/busybox,readonly",
                        "--mount", kResolv,
                        "--env", "A=1", "--env", "ORRERY_NODE_PATH=lab/node",
                        "--init", "img:1"}));
}

TEST(DockerCreateArgs, CapabilitiesByDay0Privs) {
  struct Case {
    const char* privs;
    std::vector<std::string> caps;
    Args want;  // the capability arguments
  };
  const Case cases[] = {
      {"netadmin", {}, {"--cap-add", "NET_ADMIN"}},
      {"netadmin", {"SYS_TIME"}, {"--cap-drop", "all", "--cap-add", "SYS_TIME", "--cap-add", "NET_ADMIN"}},
      {"netadmin", {"NET_ADMIN"}, {"--cap-drop", "all", "--cap-add", "NET_ADMIN"}},
      {"netadmin", {"net_admin"}, {"--cap-drop", "all", "--cap-add", "net_admin", "--cap-add", "NET_ADMIN"}},
      {"keep", {}, {}},
      {"privileged", {}, {}},
      {"keep", {"SYS_TIME"}, {"--cap-drop", "all", "--cap-add", "SYS_TIME"}},
  };
  for (const auto& k : cases) {
    Container c = node();
    c.Docker.Caps = k.caps;
    auto args = DockerCreateArgs(c, kDir, k.privs, {}, {});
    Args head(args.begin() + 9, args.end() - 3);  // between --cpus and the resolv.conf mount
    EXPECT_EQ(head, k.want) << k.privs;
  }
}

TEST(DockerCreateArgs, MemoryAndCpuForms) {
  const std::tuple<int64_t, float, const char*, const char*> cases[] = {
      {0, 0.0f, "0m", "--cpus=0.00"},
      {2048, 1.5f, "2048m", "--cpus=1.50"},
      {1, 0.125f, "1m", "--cpus=0.12"},
      {7, 3.0f, "7m", "--cpus=3.00"},
  };
  for (const auto& [mem, cpus, m, cpu] : cases) {
    Container c = node();
    c.Docker.Memory = mem;
    c.Docker.Cpus = cpus;
    auto args = DockerCreateArgs(c, kDir, "keep", {}, {});
    EXPECT_EQ(args[6], "-m");
    EXPECT_EQ(args[7], m);
    EXPECT_EQ(args[8], cpu);
    EXPECT_THAT(Args(args.end() - 3, args.end()), ElementsAre("--mount", kResolv, "img:1"));
  }
}

TEST(UserFiles, LinesAreTrimmedAndCommentsSkipped) {
  EXPECT_THAT(UserFileLines("  a=1 \r\n\n# note\n   #also\nb = 2\nlast"),
              ElementsAre("a=1", "b = 2", "last"));
  EXPECT_THAT(UserFileLines(""), ElementsAre());
}

TEST(UserFiles, MountLinesMustMatchAndNameOneMount) {
  std::regex pattern("^type=(volume|tmpfs)");
  struct Case {
    const char* line;
    bool ok;
  };
  const Case cases[] = {
      {"type=volume,source=data,target=/data", true},
      {"type=tmpfs,target=/run,tmpfs-size=64m", true},
      {"type=volume,source=cfg,target=/cfg,readonly", true},
      {"type=bind,source=/,target=/host", false},
      {"target=/x,type=volume", false},  // the default pattern wants the type first
      // docker keeps the last of repeated keys
      {"type=volume,source=v,target=/x,type=bind,source=/,target=/h", false},
      {"type=volume,source=v,TYPE=bind", false},
      {"type=volume,src=v,source=/etc,target=/x", false},
      {"type=volume,target=/x,dst=/y", false},
      {"type=volume,source=v,target=/x,volume-opt=type=none,volume-opt=o=bind", false},
      {"type=volume,\"source=a,b\",target=/x", true},
      {"type=volume,source=\"v,target=/x", false},  // malformed quoting
      {"type=volume,source=v\"x,target=/x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!CheckUserMount(c.line, pattern), c.ok) << c.line;
  }
  // A pattern that anchors nothing matches anywhere, and still one type only.
  std::regex anywhere("type=volume");
  EXPECT_FALSE(CheckUserMount("source=v,type=volume,target=/x", anywhere));
  EXPECT_TRUE(CheckUserMount("source=v,target=/x,type=volume,type=bind", anywhere));
}

TEST(UserFiles, MountMergeKeepsGivenEntriesAndAppendsAcceptedLines) {
  std::regex pattern("^type=(volume|tmpfs)");
  std::vector<Dropped> dropped;
  auto out = MergeMounts({"type=bind,source=/srv,target=/srv"},
                         "type=volume,source=a,target=/a\ntype=bind,source=/etc,target=/e\n# x\n type=tmpfs,target=/t ",
                         pattern, &dropped);
  EXPECT_THAT(out, ElementsAre("type=bind,source=/srv,target=/srv", "type=volume,source=a,target=/a",
                               "type=tmpfs,target=/t"));
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].line, "type=bind,source=/etc,target=/e");
}

TEST(UserFiles, EnvironmentWithoutFileKeepsOrderAndDropsEntriesWithoutEquals) {
  std::vector<Dropped> dropped;
  auto out = FilterEnv({"B=2", "HOME", " A = 1 ", "C=x=y"}, &dropped);
  EXPECT_THAT(out, ElementsAre("B=2", " A = 1 ", "C=x=y"));
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].line, "HOME");
}

TEST(UserFiles, EnvironmentFileOverridesByName) {
  std::vector<Dropped> dropped;
  auto out = MergeEnv({"A=1", "ORRERY_NODE_PATH=l/n", "PATH", "B = two "},
                      "A=file\n ORRERY_NODE_PATH = x/y \nNOEQUALS\nC=a=b\n#D=1\n", &dropped);
  EXPECT_THAT(out, UnorderedElementsAre("A=file", "ORRERY_NODE_PATH=x/y", "B=two", "C=a=b"));
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[0].line, "PATH");
  EXPECT_EQ(dropped[1].line, "NOEQUALS");
}

TEST(UserFiles, EnvironmentValuesAreMaskedForTheLog) {
  EXPECT_THAT(MaskEnvEntries({"PASS=hunter2", "EMPTY=", "NAME"}), ElementsAre("PASS=***", "EMPTY=***", "NAME"));
  EXPECT_THAT(MaskArgs({"create", "--env", "PASS=hunter2", "-e", "K=v", "--env=T=secret", "--name", "x", "img"}),
              ElementsAre("create", "--env", "PASS=***", "-e", "K=***", "--env=T=***", "--name", "x", "img"));
}

}  // namespace
}  // namespace kavrin
