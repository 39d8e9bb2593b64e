// Fuzz target: a node definition on its way to the docker program, through
// the steps creation takes with outside text: the create body decoded into
// a `Container` (the first JSON value, as the route reads it), the refusal
// of NUL characters, the node's user files "mounts" (each line checked
// against the program's default mount pattern and docker's --mount syntax)
// and "environment" merged with the definition's lists, the env templates
// executed over the node, and the docker argument list with its masking for
// the log. Checked beyond "no fault": for a body the request validator lets
// through (the program validates every body before it decodes it), the node
// record file written for the node reads back as the same definition.
//
// Input: the body, the "mounts" file, the "environment" file, cut at
// "\n--\n"; an empty file part stands for a missing file.
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "common/json/reader.hpp"
#include "common/testing/fuzz_log_testing.hpp"
#include "common/testing/fuzz_testing.hpp"
#include "kavrin/api/types.hpp"
#include "kavrin/apidoc/swagger.hpp"
#include "kavrin/apidoc/validator.hpp"
#include "kavrin/display/numbers.hpp"
#include "kavrin/service/create.hpp"
#include "kavrin/service/kavrin.hpp"
#include "kavrin/service/record_file.hpp"
#include "kavrin/service/userfiles.hpp"

namespace {

// The validator of the program, over the embedded document.
const kavrin::RequestValidator& validator() {
  static const std::shared_ptr<const kavrin::RequestValidator> v = [] {
    auto swagger = kavrin::GetSwagger();
    if (!swagger) std::abort();
    (*swagger)->SetServers({"/api/v0"});
    auto made = kavrin::RequestValidator::New(*swagger);
    if (!made) std::abort();
    return *made;
  }();
  return *v;
}

bool validBody(std::string_view body) {
  kavrin::ValidationInput in;
  in.method = "POST";
  in.escaped_path = "/api/v0/containers";
  in.content_type = std::string_view("application/json");
  in.body = body;
  return !validator().Validate(in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  common::testing::DropDefaultLogs();
  // The program's default for its -mountregex option.
  static const std::regex mountPattern("^type=(volume|tmpfs)", std::regex::ECMAScript);

  auto parts = common::testing::Parts(common::testing::FuzzText(data, size), 3);
  auto v = common::json::ParseFirst(parts[0]);
  if (!v) return 0;
  kavrin::Orrerycontainer node;
  if (auto err = kavrin::ReadJSON(*v, static_cast<kavrin::Container&>(node))) return 0;
  if (auto err = kavrin::CheckNoNul(node)) return 0;

  auto record = kavrin::EncodeNodeRecord(node, 7, true);
  if (record && validBody(parts[0])) {
    auto back = kavrin::DecodeNodeRecord(*record);
    if (!back || static_cast<const kavrin::Container&>(**back) != static_cast<const kavrin::Container&>(node) ||
        (*back)->Display != 7 || !(*back)->BusyboxInstalled) {
      std::abort();
    }
  }

  node.nodeDir = "/var/lib/kavrin/" + node.Labid.String() + "/" + node.Id.String();
  std::vector<kavrin::Dropped> dropped;
  std::vector<std::string> mounts = node.Docker.Mounts;
  if (!parts[1].empty()) mounts = kavrin::MergeMounts(node.Docker.Mounts, parts[1], mountPattern, &dropped);
  std::vector<std::string> env = node.Docker.Env;
  env.push_back(std::string(kavrin::kNodePathVar) + "=" + node.Labid.String() + "/" + node.Id.String());
  if (node.Vnc) {
    env.push_back(kavrin::display::kDisplayVariable);
    env.push_back(kavrin::display::kAuthorityVariable);
  }
  env = parts[2].empty() ? kavrin::FilterEnv(env, &dropped) : kavrin::MergeEnv(env, parts[2], &dropped);
  for (const auto& d : dropped) (void)kavrin::MaskEnvEntry(d.line);
  env = kavrin::ExpandEnvTemplates(node, env);
  auto args = kavrin::DockerCreateArgs(node, node.nodeDir, "netadmin", mounts, env);
  (void)kavrin::MaskArgs(args);
  return 0;
}
