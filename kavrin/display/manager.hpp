// The display manager: the X displays of a service's VNC nodes over their
// whole life. It owns the display numbers in use, the table of the display
// processes this process started (pid to node), the readiness of every X
// server run with its SIGUSR1 subscription, and the ends of the processes;
// each node record carries its Slots, which only the manager changes.
//
// A node's display:
//
//   (none) --PrepareMounts--> numbered: bare socket, placeholder authority
//   numbered --StartDisplay: authority with a new cookie, Xvfb spawned--> starting
//   starting --its SIGUSR1, or its socket accepts--> ready: x11vnc spawned
//   starting --bound passed, Xvfb collected, the start given up--> numbered, no VNC server
//   starting/ready --EndDisplayProcesses, StartKillProc (the engine's die)--> ending
//   ending --ProcessEnded of each process--> numbered
//   numbered --Release (the node left the registry)--> (none)
//
// StartDisplay first ends what a previous run left (a stop while the
// service was away, a start the engine refused), and returns once the X
// server is ready or has ended, at most the readiness bound: the container's
// bind mount must find the server's own socket, not the bare node. No
// failure here stops a node's start; the node then runs without a display.
//
// A slot changes in one place (setSlot): a spawned process with its log and
// pid file, or the slot emptied once its process is collected (ProcessEnded)
// or, adopted from a pid file, gone. Adopt takes a pid file's process only
// while /proc shows it is the node's program on the node's display, and
// holds it by its pidfd from then on: nothing of this process collects it,
// so its number may pass to any other process (a child of the service too)
// once it has ended. Such a slot reads empty once its process has ended,
// and is emptied, with its pid file, where the manager next looks at it.
//
// Threads: the callers' (creation, start, synchronisation, the engine
// listener, the reaper); one readiness task per X server run and one task
// per process ended by StartKillProc, both counted in the task group given
// at construction; the SIGUSR1 deliveries on the signal hub's thread.
//
// Locks: the manager's lock guards the numbers and the process table. It is
// held from a server's spawn until the server is in its slot, its pid file
// and the table, so that the reaper, which hands over each pid it collects
// (ProcessEnded, under the same lock), never sees a process of the table
// before its entry exists; and it is held while ProcessEnded removes a pid
// file, so that a new run's file is never lost to that removal. It may be
// held while a node's slots lock or the readiness lock (readiness.hpp) is
// taken, never the reverse; nothing outside this folder is locked while it
// is held, and it is never held across a wait. A caller may hold its own
// locks when it calls in (the service lock around Add and Release, whose
// registry check must not be overtaken), except around StartDisplay,
// EndDisplayProcesses, KillProc and StartKillProc, which wait.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/core/context.hpp"
#include "common/core/error.hpp"
#include "common/core/task_group.hpp"
#include "common/log/log.hpp"
#include "common/proc/signals.hpp"
#include "kavrin/display/numbers.hpp"
#include "kavrin/display/pidfile.hpp"
#include "kavrin/display/readiness.hpp"
#include "kavrin/display/servers.hpp"

namespace kavrin::display {

// A display process of a VNC node.
struct subProc {
  pid_t pid = 0;                 // 0 when no such process runs
  std::FILE* logFile = nullptr;  // receives the process's standard error
  // A process adopted from a pid file, held: it alone is signalled, never
  // another that has its number later. None for a child of this process.
  std::shared_ptr<const HeldProcess> held;
};

// The display side of a node record: its two display processes and the
// readiness of its X server's current run. The node record carries it; the
// manager changes it, with the slots lock (a leaf) held.
class Slots {
 public:
  // The slots of setPid and getPid.
  static constexpr int kSlotX11vnc = 0;  // the VNC server
  static constexpr int kSlotXvfb = 1;    // the X server

  // Stores `pid` in `slot` under the slots lock, a child's (no process
  // held); another slot changes nothing.
  void setPid(int slot, pid_t pid);
  // The pid in `slot`, read under the slots lock; 0 for another slot, and
  // for a process adopted from a pid file that has ended since.
  pid_t getPid(int slot) const;

  subProc xvfb;    // slots lock
  subProc x11vnc;  // slots lock

 private:
  friend class Manager;
  subProc& slot(int which) { return which == kSlotXvfb ? xvfb : x11vnc; }
  // Whether a slot holds `pid`, with the process it holds when adopted
  // (else none), under the slots lock.
  bool holds(pid_t pid, std::shared_ptr<const HeldProcess>& held) const;

  mutable std::mutex slotsMu_;
  // The readiness of the X server's current run; none when no run is under
  // way or the last one was given up. slotsMu_.
  WatchPtr run_;
};

// A node as the manager is told of it: values its caller copies from the
// node record, and the record's slots (kept alive by the pointer).
struct Node {
  std::shared_ptr<Slots> slots;
  std::string id;                  // the node id, in task names
  std::string dir;                 // the node directory
  int64_t number = 0;              // its display number; 0: none
  std::optional<Geometry> screen;  // of its `vnc` setting; none: not a VNC node
};

// "<dir>/<name>.pid" with the process name ("xvfb", "x11vnc").
std::string PidPath(const std::string& dir, const std::string& name);

class Manager {
 public:
  // `ctx` ends the waits, `tasks` counts the tasks, `log` is the logger of
  // what no caller's logger covers. Subscribes to SIGUSR1 before any X
  // server starts, so that no readiness signal is lost. `paths` are the
  // defaults in service; Xvfb knows no others.
  Manager(common::ContextPtr ctx, common::TaskGroup& tasks, common::log::Logger log, XPaths paths = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Ends the SIGUSR1 subscription (shutdown); a readiness still awaited is
  // then given up at its bound or with the context.
  void StopSignals();

  // ---- numbers

  // A number of its own for a new node (from 200 up: see numbers.hpp).
  common::Result<int64_t> NextFreeDisplay();
  // Creation's part: a number for a node not registered yet, its bare
  // socket and the placeholder authority file in `dir` (their failures
  // show at the start, which makes both again), and the node's two mounts
  // appended to `mounts`. Fails only without a number; `mounts` is then as
  // it was.
  common::Result<int64_t> PrepareMounts(const std::string& dir, std::vector<std::string>& mounts);
  // A number a node came back with (its record, at synchronisation).
  void Add(int64_t number);
  // The number of a node that has left the registry: free, with the bare
  // socket node it leaves (that would keep the number from every later
  // node); a server still listening there keeps it until that server ends.
  void Release(int64_t number);
  bool Allocated(int64_t number) const;

  // ---- the display processes

  // The start's display step, on the start's thread (see the top).
  void StartDisplay(const Node& node, const std::string& hostname, const common::log::Logger& log);
  // A start failed after its X server started: the run is given up and both
  // display processes end, each in a task of its own (StartKillProc).
  void EndDisplayProcesses(const Node& node, const common::log::Logger& log);
  // Ends the display process `pid` of `node` in a task of its own; without
  // a thread to be had, on the caller's thread, which it then holds up by
  // the few seconds that takes.
  void StartKillProc(const common::log::Logger& log, pid_t pid, const Node& node);
  // Ends the display process `pid` of `node` on the caller's thread:
  // SIGINT up to five times a second apart, then SIGKILL, each only while
  // it is the node's process (a child until it is collected; adopted, sent
  // through its pidfd while it has not ended). Cut short by the context.
  // An adopted process found ended leaves its slot and pid file.
  void KillProc(const common::log::Logger& log, pid_t pid, const Node& node);
  // Synchronisation: the servers that the node's pid files name, when they
  // still are the node's (a stale or foreign pid file is removed), and its
  // number, whether or not its X server runs now.
  void Adopt(const Node& node, const common::log::Logger& log);
  // The reaper collected `pid`: when it is a process of the table, its
  // slot is emptied, its log closed, its pid file removed, and a pending
  // readiness of it ends. Other pids are not the manager's.
  void ProcessEnded(pid_t pid, const common::log::Logger& log);

  // ---- settings (before the first display starts) and the tables

  void SetPrograms(Programs programs) { programs_ = std::move(programs); }
  void SetReadyLimit(std::chrono::milliseconds limit) { readyLimit_ = limit; }
  // Starts a task of the manager's (an X server's readiness task, a
  // killProc) in the task group, or gives TryGo's error text when no thread
  // can be had. The group's TryGo, unless a test gives one that fails the
  // starts it chooses.
  using TaskStarter = std::function<std::string(std::string name, std::function<void()> fn)>;
  void SetTaskStarter(TaskStarter start) { startTask_ = std::move(start); }
  const XPaths& paths() const { return paths_; }
  // Whether `pid` is in the process table, and how many are.
  bool Tracks(pid_t pid) const;
  size_t Tracked() const;

 private:
  void createDisplaySocket(int64_t number);
  // Writes the authority file and starts the X server with its readiness
  // task; the node's run is then under way. A readiness task that cannot
  // start ends the X server again and fails with its text ("start task
  // xvfb ready ...").
  common::Error createDisplay(const Node& node, const std::string& hostname, const common::log::Logger& log);
  void displayReadyWait(const Node& node, const WatchPtr& run, const common::log::Logger& log);
  common::Error runX11vnc(const Node& node, const WatchPtr& run, const common::log::Logger& log);
  // Ends the display processes of a previous run that are still there and
  // waits for them, at most 5 s.
  void endPreviousDisplay(const Node& node, const common::log::Logger& log);
  // Empties a slot whose adopted process is gone, with its pid file.
  void forgetDisplayProcess(const Node& node, int slot, pid_t pid);
  // Empties the slots whose adopted process has ended, with their pid files.
  void forgetEndedAdopted(const Node& node);
  // Whether `pid` is the node's X or VNC server still: its slot holds it,
  // and it is this process's child or, adopted from a pid file, the process
  // held has not ended. A pid in a slot that is neither is not signalled.
  bool isDisplayProcessOf(const Node& node, pid_t pid) const;
  // Sends `signo` to `pid` while it is the node's X or VNC server: an
  // adopted one through its pidfd. False when nothing was sent.
  bool signalDisplayProcess(const Node& node, pid_t pid, int signo) const;
  // The one place a slot changes, `mu_` held: the slot holds `next` (pid 0:
  // empty); the log it held is closed when `next` brings another, and its
  // pid file follows: written for a process, removed for none.
  void setSlot(const Node& node, int slot, subProc next);

  const common::ContextPtr ctx_;
  common::TaskGroup& tasks_;
  const common::log::Logger log_;
  const XPaths paths_;
  Programs programs_;  // set before the first display starts; tests give stand-ins
  TaskStarter startTask_;  // likewise
  std::chrono::milliseconds readyLimit_{10000};
  std::atomic<bool> usr1Noted_{false};

  mutable std::mutex mu_;  // the manager's lock
  DisplayNumbers numbers_;                     // mu_
  std::unordered_map<pid_t, Node> processes_;  // mu_: every display process started and not collected

  Readiness readiness_;  // its own leaf lock
  // Last: dropped first, while what its deliveries reach still exists.
  common::proc::Subscription sigusr1Sub_;
};

}  // namespace kavrin::display
