// A counted set of long-running tasks. Each task is a thread, counted from
// just before it starts until it returns; shutdown waits for the count to
// reach zero with a deadline. Tasks end by watching their context: the group
// does not cancel anything by itself.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace common {

// Starts `fn` on a thread of its own in `t` (joined by its owner, counted
// in no group). A thread that cannot be created gives TryGo's error text
// for `name` instead, and `fn` is destroyed without running.
[[nodiscard]] std::string StartThread(std::thread& t, const std::string& name, std::function<void()> fn);

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Counts the task, then starts `fn` on a thread of its own named `name`.
  // A thread that cannot be created throws std::system_error (the task is
  // not counted then): start-up tasks fail the start-up with it.
  void Go(std::string name, std::function<void()> fn);

  // As Go, for tasks started after start-up (one per connection): a thread
  // that cannot be created is reported as an error text instead ("start task
  // <name>: Resource temporarily unavailable", or "...: out of memory" when
  // the thread's state cannot be allocated); `fn` is then destroyed
  // without running, which releases what it holds, and nothing is counted.
  [[nodiscard]] std::string TryGo(std::string name, std::function<void()> fn);

  // Counts work that runs on the caller's thread (a stop that waits in a
  // request, say) until the returned token is dropped.
  class Token {
   public:
    Token() = default;
    Token(Token&& o) noexcept : g_(o.g_), id_(o.id_) { o.g_ = nullptr; }
    Token& operator=(Token&& o) noexcept;
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    ~Token() { Release(); }
    void Release();

   private:
    friend class TaskGroup;
    Token(TaskGroup* g, uint64_t id) : g_(g), id_(id) {}
    TaskGroup* g_ = nullptr;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Token Add(std::string name);

  // Waits until no task is counted, at most `limit`; true when zero was reached.
  bool WaitFor(std::chrono::milliseconds limit);

  size_t Count() const;
  // One line per counted task: its name, its thread and how long it has run.
  std::vector<std::string> Describe() const;

 private:
  uint64_t Enter(std::string name);
  void Leave(uint64_t id);

  struct Entry {
    std::string name;
    std::chrono::steady_clock::time_point started;
    long tid = 0;
  };
  mutable std::mutex mu_;
  std::condition_variable zero_;
  std::map<uint64_t, Entry> running_;
  uint64_t next_ = 1;
};

}  // namespace common
