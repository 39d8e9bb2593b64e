// What the line code of a node works with: the node as its lines see it, and
// what the service hands every line (context, engine client, task group,
// logger, day-0 privilege setting). The service builds both; nothing here
// reaches into the service object or its node record.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/core/context.hpp"
#include "common/core/task_group.hpp"
#include "common/log/log.hpp"
#include "kavrin/docker/client.hpp"

namespace kavrin::lines {

// The node's settings the lines use, copied when they are opened: none of
// them changes while the container runs.
struct LineNode {
  std::string id;        // node UUID, the "id" of the log records
  std::string nodeDir;   // "con.sock", "aux.sock" and "day0.log" live here
  std::string dockerId;  // the node's container
  std::string shell;     // program of the auxiliary line; empty: no such line
  std::vector<std::string> day0cmd;  // program and arguments; empty: no day-0 run
  std::optional<int64_t> userId;     // runs shells and day-0 when set
  // The node record's "day-0 ran since the container last started" flag. The
  // service clears it at a stop, at the container's death and when a new
  // run's lines open; the first connection of either line sets it.
  std::shared_ptr<std::atomic<bool>> day0done;
};

// The waits of the engine side. Tests shorten them; the service keeps these.
struct Timings {
  // After an exec has been attached (and so started) before it is inspected.
  std::chrono::milliseconds execSettle{100};
  // The engine shows a started exec as running for a while before it records
  // its host pid (and a failed start with 126 only after that): while it does,
  // it is inspected again at this pace, up to pidLimit.
  std::chrono::milliseconds pidPoll{50};
  std::chrono::milliseconds pidLimit{2000};
  // How often the client side is polled (and so how soon it notices the end
  // of the service context at the latest).
  std::chrono::milliseconds clientPoll{500};
  // How long a client may take none of the container's output before it
  // counts as gone. A client that stops reading would otherwise hold the
  // container side: the engine waits for its output to be taken, and so
  // does the container's end (a stop or kill of the node included).
  std::chrono::milliseconds clientStall{10000};
  // How long a console whose client has ended its input waits for the
  // engine to hand the container what is still on its way and end the
  // attach, before the attach is closed (which drops what the engine had
  // not handed on yet).
  std::chrono::milliseconds inputDrain{10000};
  // The bound of the inspection that confirms a shell before it is killed;
  // it has its own context so that it also runs at shutdown.
  std::chrono::milliseconds killCheck{2000};
};

struct LineEnv {
  common::ContextPtr ctx;  // the service context: every engine stream runs under it
  std::shared_ptr<DockerClient> cli;
  common::TaskGroup* wg = nullptr;  // the service's tasks; outlives every line task
  common::log::Logger log;          // the service logger
  std::string day0privs;            // "privileged" runs day-0 privileged
  Timings timing;
};
using LineEnvPtr = std::shared_ptr<const LineEnv>;

}  // namespace kavrin::lines
