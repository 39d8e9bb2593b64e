#include "zephrin/testing/zephrin_process_testing.hpp"

#include <cstdlib>
#include <filesystem>
#include <memory>

namespace zephrin::testing {

std::string ZephrinBinary() {
  if (const char* b = std::getenv("ORRERY_BUILD_DIR"); b && *b) return std::string(b) + "/zephrin/zephrin";
  // Run by hand: the test programs sit beside the program.
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path() / "zephrin").string();
}

std::string SlowCompileLibrary() {
  return (std::filesystem::path(ZephrinBinary()).parent_path() / "libzephrin-slow-compile.so").string();
}

common::Result<std::unique_ptr<ZephrinProcess>> ZephrinProcess::Start(const std::string& dir, Options o) {
  common::testing::ProgramOptions po;
  po.path = o.argv0.empty() ? ZephrinBinary() : o.argv0;
  po.args = std::move(o.args);
  po.extra_env = std::move(o.extra_env);
  po.unset_env = std::move(o.unset_env);
  po.dir = dir;
  auto p = common::testing::Program::Start(std::move(po));
  if (!p) return p.error();
  std::unique_ptr<ZephrinProcess> z(new ZephrinProcess());
  z->proc_ = std::move(*p);
  return z;
}

ZephrinProcess::~ZephrinProcess() = default;  // the Program kills what still runs

std::string ZephrinProcess::Stdout() const { return proc_->Stdout(); }
std::string ZephrinProcess::Stderr() const { return proc_->Stderr(); }

int ZephrinProcess::CountLog(const std::string& text) const { return proc_->CountStderr(text); }

bool ZephrinProcess::WaitLog(const std::string& text, std::chrono::milliseconds limit, int times) const {
  return proc_->WaitStderr(text, limit, times);
}

void ZephrinProcess::Signal(int signo) const { proc_->Signal(signo); }

std::optional<int> ZephrinProcess::WaitExit(std::chrono::milliseconds limit) {
  auto st = proc_->WaitExit(limit);
  if (!st) return std::nullopt;
  return st->signal ? -st->signal : st->code;
}

}  // namespace zephrin::testing
