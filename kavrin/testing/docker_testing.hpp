// Test support shared by the in-process and the process-level tests that
// work on the real engine: the docker program, the test image, polling,
// and the event-socket line of a node.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/proc/spawn.hpp"
#include "common/testing/wait_testing.hpp"

namespace kavrin::testing {

using namespace std::chrono_literals;

// Polls `pred` every 20 ms until it holds or `limit` passed
// (common::testing::WaitFor).
inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  return common::testing::WaitFor(pred, limit);
}

struct DockerRun {
  int code = -1;
  std::string out;  // one trailing newline removed
  std::string err;
};

// Runs the docker program. Test processes have no reaper of their own (their
// signals are not routed to the service's signal hub), so collecting the
// child here is safe.
inline DockerRun Docker(std::vector<std::string> args) {
  common::proc::RunOptions o;
  o.spawn.path = "/usr/bin/docker";
  args.insert(args.begin(), "docker");
  o.spawn.args = std::move(args);
  o.capture_stderr = true;
  auto bg = common::Context::Background();
  auto r = common::proc::Run(*bg, o);
  DockerRun d;
  if (!r) {
    d.err = r.error().Message();
    return d;
  }
  d.code = r->exit_code;
  d.out = r->stdout_data;
  if (!d.out.empty() && d.out.back() == '\n') d.out.pop_back();
  d.err = r->stderr_data;
  return d;
}

// The image most engine tests run.
inline constexpr const char* kTestImage = "orrery-test/busybox:latest";

// Runs scripts/test-image.sh with `args` (see the script: the image's
// reference, a marker, the main command); why it failed, or empty.
inline std::string RunTestImageScript(const std::vector<std::string>& args) {
  const char* src = std::getenv("ORRERY_SOURCE_DIR");
  common::proc::RunOptions o;
  o.spawn.path = std::string(src ? src : ".") + "/scripts/test-image.sh";
  o.spawn.args = {o.spawn.path};
  o.spawn.args.insert(o.spawn.args.end(), args.begin(), args.end());
  o.capture_stderr = true;
  auto bg = common::Context::Background();
  auto r = common::proc::Run(*bg, o);
  if (!r) return r.error().Message();
  return r->Success() ? "" : r->stderr_data;
}

// Makes the image `ref` with scripts/test-image.sh (`more` after the
// reference) unless the engine has it, once per image and process; throws
// when the script failed.
inline void EnsureImage(const std::string& ref, const std::vector<std::string>& more = {}) {
  static std::mutex mu;
  static std::map<std::string, std::string> failures;  // mu: by reference, once made or tried
  std::lock_guard<std::mutex> g(mu);
  auto it = failures.find(ref);
  if (it == failures.end()) {
    std::string failure;
    if (Docker({"image", "inspect", ref}).code != 0) {
      std::vector<std::string> args{ref};
      args.insert(args.end(), more.begin(), more.end());
      failure = RunTestImageScript(args);
    }
    it = failures.emplace(ref, std::move(failure)).first;
  }
  if (!it->second.empty()) throw std::runtime_error("scripts/test-image.sh failed: " + it->second);
}

// Makes the test image unless the engine has it, once per process.
inline void EnsureTestImage() { EnsureImage(kTestImage); }

// The line of a node event as the event socket writes it, without its newline.
inline std::string EventLine(const std::string& id, const std::string& action, const std::string& error = "") {
  std::string err = error.empty() ? "null" : "\"" + error + "\"";
  return "{\"error\":" + err + ",\"id\":\"" + id + "\",\"action\":\"" + action + "\"}";
}

}  // namespace kavrin::testing
