#include "common/core/task_group.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <new>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace common {

uint64_t TaskGroup::Enter(std::string name) {
  std::lock_guard<std::mutex> g(mu_);
  uint64_t id = next_++;
  running_[id] = Entry{std::move(name), std::chrono::steady_clock::now(), 0};
  return id;
}

void TaskGroup::Leave(uint64_t id) {
  std::lock_guard<std::mutex> g(mu_);
  running_.erase(id);
  if (running_.empty()) zero_.notify_all();
}

void TaskGroup::Go(std::string name, std::function<void()> fn) {
  std::string thread_name = name.substr(0, 15);
  uint64_t id = Enter(std::move(name));
  // A thread that cannot start leaves nothing counted (the exception goes on).
  struct Uncount {
    TaskGroup* g;
    uint64_t id;
    bool armed = true;
    ~Uncount() {
      if (armed) g->Leave(id);
    }
  } uncount{this, id};
  std::thread([this, id, thread_name, fn = std::move(fn)] {
    pthread_setname_np(pthread_self(), thread_name.c_str());
    {
      std::lock_guard<std::mutex> g(mu_);
      auto it = running_.find(id);
      if (it != running_.end()) it->second.tid = static_cast<long>(::syscall(SYS_gettid));
    }
    try {
      fn();
    } catch (const std::exception& e) {
      // Tasks report failures as values; an exception here is a bug.
      std::fprintf(stderr, "task %s failed: %s\n", thread_name.c_str(), e.what());
      std::abort();
    }
    Leave(id);
  }).detach();
  uncount.armed = false;
}

namespace {

// Runs `start`, which makes a thread; its failure as the error text of
// task `name`.
template <typename F>
std::string startOrText(const std::string& name, F&& start) {
  try {
    start();
  } catch (const std::system_error& e) {
    return fmt::format("start task {}: {}", name, e.code().message());
  } catch (const std::bad_alloc&) {
    // Under an address-space limit the thread's own state may not fit.
    return fmt::format("start task {}: out of memory", name);
  }
  return {};
}

}  // namespace

std::string TaskGroup::TryGo(std::string name, std::function<void()> fn) {
  std::string label = name;
  return startOrText(label, [&] { Go(std::move(name), std::move(fn)); });
}

std::string StartThread(std::thread& t, const std::string& name, std::function<void()> fn) {
  return startOrText(name, [&] { t = std::thread(std::move(fn)); });
}

TaskGroup::Token TaskGroup::Add(std::string name) { return Token(this, Enter(std::move(name))); }

TaskGroup::Token& TaskGroup::Token::operator=(Token&& o) noexcept {
  if (this != &o) {
    Release();
    g_ = o.g_;
    id_ = o.id_;
    o.g_ = nullptr;
  }
  return *this;
}

void TaskGroup::Token::Release() {
  if (g_) g_->Leave(id_);
  g_ = nullptr;
}

bool TaskGroup::WaitFor(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  return zero_.wait_for(lock, limit, [&] { return running_.empty(); });
}

size_t TaskGroup::Count() const {
  std::lock_guard<std::mutex> g(mu_);
  return running_.size();
}

std::vector<std::string> TaskGroup::Describe() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<std::string> out;
  auto now = std::chrono::steady_clock::now();
  for (const auto& [id, e] : running_) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - e.started).count();
    out.push_back(fmt::format("task {} \"{}\" thread {} running for {} ms", id, e.name, e.tid, ms));
  }
  return out;
}

}  // namespace common
