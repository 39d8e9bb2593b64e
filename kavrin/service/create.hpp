// The docker create command of a node.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.hpp"
#include "kavrin/api/types.hpp"

namespace kavrin {

// The program that creates node containers.
inline constexpr const char* kDockerProgram = "/usr/bin/docker";
// The environment variable that marks a node container: "<labid>/<id>",
// the node directory below the base directory.
inline constexpr const char* kNodePathVar = "ORRERY_NODE_PATH";
// Mounted read-only into nodes that ask for busybox.
inline constexpr const char* kBusyboxPath = "/usr/bin/busybox";

// Refuses a definition in which any text that becomes a process argument, a
// path or an engine request holds a NUL character: the kernel would read the
// text only up to it, so docker would get another image, variable or mount
// than the record keeps. The error names the first such field in the JSON
// keys' terms: "NUL character in docker.env[1]".
common::Error CheckNoNul(const Container& c);

struct Orrerycontainer;

// The environment entries with their templates executed over `node`
// (templates.hpp). An entry whose template fails to parse or to run, whose
// text holds a NUL character, or that no longer has an "=" is left out and
// logged on the process-wide logger.
std::vector<std::string> ExpandEnvTemplates(const Orrerycontainer& node, const std::vector<std::string>& env);

// The arguments of the docker program (after its own name) that create the
// container of node `c`:
//   create --name <id> --network none -it <run_args> <name_args>
//   -m <memory>m --cpus=<cpus, 2 decimals>
//   [--cap-drop all --cap-add <cap>...]   when "caps" is not empty
//   [--cap-add NET_ADMIN]                 day0privs "netadmin", NET_ADMIN not in "caps"
//   <misc_args> --mount <m>... (a first "source=cfg" becomes the node's cfg directory)
//   [--mount <busybox, read-only>] --mount <resolv.conf>
//   --env <e>... <extra_args> <image>
// `mounts` is the merged mount list (the display mounts last), `env` the
// expanded environment.
std::vector<std::string> DockerCreateArgs(const Container& c, const std::string& nodeDir,
                                          std::string_view day0privs,
                                          const std::vector<std::string>& mounts,
                                          const std::vector<std::string>& env);

}  // namespace kavrin
