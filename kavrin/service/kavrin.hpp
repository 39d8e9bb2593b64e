// The service object of the container-node service: the node registry and
// every piece of shared run-time state, the fifteen REST operations, the
// child-process reaper and the shutdown.
//
// Locks, outermost first; docs/ARCHITECTURE.md ("Locks") holds the one list
// of the nestings allowed, and what each lock guards is written beside its
// fields:
//   1. the service lock `mu_`, reader/writer: the registry, the
//      reservations, the event consumers and the statistics samples;
//   2. a node's lock (`Orrerycontainer::mu`), taken under `mu_` or alone,
//      never the reverse;
//   3. a node's record-file lock (`Orrerycontainer::fileMu`), taken under
//      the node's lock or alone;
//   4. the subsystems' own locks (kavrin/display's, kavrin/lines', ...):
//      taken under the locks above or alone, and nothing of the service is
//      locked while one is held; how they nest among themselves is their
//      headers' (kavrin/display/manager.hpp).
// Taken alone: the image-loader table's lock (one after the other with
// `mu_`, never nested), the managed gate's `managedMu_`, a node's
// `resolvMu`. No lock is held across a blocking wait.
//
// Tasks (counted in `wg_`): the reaper, the engine event listener, the event
// socket's accepting task and distributor with a reader and a writer per
// consumer, the disk-usage ticker, the image loaders and deferred starts,
// the stop's wait, the line listeners' tasks, the DHCP clients, and the
// display manager's readiness and kill tasks.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/core/channel.hpp"
#include "common/core/context.hpp"
#include "common/core/error.hpp"
#include "common/core/task_group.hpp"
#include "common/log/log.hpp"
#include "common/net/listener.hpp"
#include "common/proc/signals.hpp"
#include "kavrin/api/answers.hpp"
#include "kavrin/api/types.hpp"
#include "kavrin/docker/types.hpp"
#include "kavrin/display/manager.hpp"
#include "kavrin/images/deferred_starts.hpp"
#include "kavrin/images/loader_table.hpp"
#include "kavrin/service/event_socket.hpp"
#include "kavrin/service/lines.hpp"

namespace kavrin {

namespace links {
class NetNamespace;
}

class DockerClient;
struct ContainerJSON;

// The start-up settings the program entry hands to NewKavrin.
struct ServiceOptions {
  std::string SocketPath;  // event socket; empty: "%s/socks/kavrin-event.sock" under HOME
  std::string BaseDir;     // root of the node directories
  std::string ImageDir;    // image definitions and files
  std::string Day0privs;   // "keep", "netadmin" or "privileged"
  std::string MountRegex;  // pattern every line of a node's mount file must match
  int64_t Interval = 0;    // disk-usage check interval in seconds; 0: none
  bool Sync = false;       // synchronise with the engine before serving
};

// The node record: the node as the client defined it plus run-time state.
// Its Container fields with "display" and "busybox_installed" are stored as
// the node's "docker.json". Its display processes (`xvfb`, `x11vnc`, the
// slots of `setPid` and `getPid`) are the display manager's, under the
// slots' own lock.
struct Orrerycontainer : Container, display::Slots {
  // Set before registration.
  std::string nodeDir;            // baseDir/labid/id
  int64_t Display = 0;            // X display number of a VNC node, 0 for none
  std::vector<std::string> args;  // docker create arguments

  // Flags, read and written without a lock.
  std::atomic<bool> BusyboxInstalled{false};
  std::atomic<bool> day0done{false};  // the day-0 command ran since the last start
  std::atomic<bool> starting{false};  // a start by this service is in progress
  // When the engine started the container's current run (Unix ns, the
  // inspection's StartedAt); 0 when unknown. An engine "die" from before it
  // belongs to an earlier run.
  std::atomic<int64_t> runStarted{0};
  // Set while its docker create may run (from registration, or from the
  // deferred creation's check, until the container id is stored or the run
  // failed); deletion refuses the node meanwhile. Changed under the service
  // lock.
  std::atomic<bool> creating{false};

  // The node's lock, and what it guards (with the Container's fields that
  // change once registered).
  mutable std::shared_mutex mu;
  std::shared_ptr<LineListener> aux;
  std::shared_ptr<LineListener> console;
  uint64_t diskUsage = 0;  // writable-layer bytes
  // Ends of the container's runs seen: counted where Running is cleared
  // (the engine's "die", a stop), so that a start can tell whether its
  // container ended while it was still setting it up.
  uint64_t deaths = 0;

  // "docker.json" has one writer at a time: each write encodes a snapshot
  // numbered under the node's lock and skips itself when a newer one is on
  // disk already. Taken under the node's lock or alone.
  std::mutex fileMu;
  std::atomic<uint64_t> fileSeq{0};
  uint64_t fileWritten = 0;  // fileMu

  // The node's "resolv.conf" has one writer at a time: the truncation at a
  // start and each DHCP client's block. Held alone.
  std::mutex resolvMu;

  // "%s/%s.pid" with nodeDir and the process name ("xvfb", "x11vnc").
  std::string pidFilename(const std::string& name) const { return display::PidPath(nodeDir, name); }

  // A copy of the Container taken under the node's lock held for reading.
  Container CopyContainer() const {
    std::shared_lock<std::shared_mutex> g(mu);
    return static_cast<const Container&>(*this);
  }
  // The container's id, read under the node's lock.
  std::string DockerId() const {
    std::shared_lock<std::shared_mutex> g(mu);
    return Docker.Id;
  }
  // The container's run has ended (its "die", a stop): not running, and one
  // more end counted, in one hold of the node's lock.
  void MarkEnded() {
    std::unique_lock<std::shared_mutex> g(mu);
    Running = false;
    ++deaths;
  }
};
using NodePtr = std::shared_ptr<Orrerycontainer>;

// Clears the node's `starting` flag at the end of its scope: made by the
// one whose `starting.exchange(true)` gave false, the start's owner.
struct ClearStarting {
  Orrerycontainer& n;
  ~ClearStarting() { n.starting = false; }
};

// The engine's statistics sample kept per node as the base of the next CPU
// percentage.
struct StatsSample {
  uint64_t cpuTotal = 0;
  uint64_t systemTotal = 0;
  bool valid = false;
};

class Kavrin : public StrictServerInterface {
 public:
  ~Kavrin() override;

  // The fifteen REST operations (operations.cpp).
  StrictResult<CreateContainerResponseObject> CreateContainer(
      const common::ContextPtr& ctx, CreateContainerRequestObject request) override;
  StrictResult<DeleteContainerResponseObject> DeleteContainer(
      const common::ContextPtr& ctx, DeleteContainerRequestObject request) override;
  StrictResult<DeleteImageResponseObject> DeleteImage(const common::ContextPtr& ctx,
                                                      DeleteImageRequestObject request) override;
  StrictResult<GetContainerByIDResponseObject> GetContainerByID(
      const common::ContextPtr& ctx, GetContainerByIDRequestObject request) override;
  StrictResult<GetContainerStatsResponseObject> GetContainerStats(
      const common::ContextPtr& ctx, GetContainerStatsRequestObject request) override;
  StrictResult<GetContainerStatsByIDResponseObject> GetContainerStatsByID(
      const common::ContextPtr& ctx, GetContainerStatsByIDRequestObject request) override;
  StrictResult<InterfaceDownForContainerIDResponseObject> InterfaceDownForContainerID(
      const common::ContextPtr& ctx, InterfaceDownForContainerIDRequestObject request) override;
  StrictResult<InterfaceStateForContainerIDResponseObject> InterfaceStateForContainerID(
      const common::ContextPtr& ctx, InterfaceStateForContainerIDRequestObject request) override;
  StrictResult<InterfaceStatesForContainerIDResponseObject> InterfaceStatesForContainerID(
      const common::ContextPtr& ctx, InterfaceStatesForContainerIDRequestObject request) override;
  StrictResult<InterfaceUpForContainerIDResponseObject> InterfaceUpForContainerID(
      const common::ContextPtr& ctx, InterfaceUpForContainerIDRequestObject request) override;
  StrictResult<ListContainersResponseObject> ListContainers(
      const common::ContextPtr& ctx, ListContainersRequestObject request) override;
  StrictResult<ReadyStateResponseObject> ReadyState(const common::ContextPtr& ctx,
                                                    ReadyStateRequestObject request) override;
  StrictResult<StartContainerByIDResponseObject> StartContainerByID(
      const common::ContextPtr& ctx, StartContainerByIDRequestObject request) override;
  StrictResult<StopContainerByIDResponseObject> StopContainerByID(
      const common::ContextPtr& ctx, StopContainerByIDRequestObject request) override;
  StrictResult<SyncServiceResponseObject> SyncService(const common::ContextPtr& ctx,
                                                      SyncServiceRequestObject request) override;

  // What the program entry and the service's parts call besides.
  //
  // Stops the service: closes the event listener, the line listeners and the
  // child-signal queue, then waits at most 5 s for the tasks. With `debug` a
  // timeout writes the running tasks to standard output. Gives whether every
  // task ended in time.
  bool Shutdown(bool debug);

  // Registry lookups (`mu_` held for reading).
  NodePtr getCfg(const UUID& id) const;
  NodePtr getCfgFromDockerID(const std::string& dockerId) const;

  // The managed gate: creation holds it around each run of the docker
  // program so that the reaper cannot collect that child first.
  void enterManaged();
  void exitManaged();

  // Puts an event on the event queue, waiting while it is full; gives up
  // when the service context is cancelled.
  void sendEvent(Event ev);

  const std::string& socketPath() const { return socketPath_; }
  const std::string& baseDir() const { return baseDir_; }

 private:
  friend common::Result<std::shared_ptr<Kavrin>> NewKavrin(common::ContextPtr ctx,
                                                           ServiceOptions options,
                                                           common::log::Logger log,
                                                           std::shared_ptr<DockerClient> cli);
  friend class ServiceTestPeer;  // tests drive the work functions directly
  friend class LoaderHost;       // what an image loader's completion reaches of the service
  Kavrin() = default;

  // ---- construction and settings (kavrin.cpp; set once by NewKavrin)
  common::ContextPtr ctx_;
  common::log::Logger log_;
  std::shared_ptr<DockerClient> cli_;
  std::string baseDir_;
  std::string imageDir_;
  std::string socketPath_;
  std::string day0privs_;
  std::regex mountRegexp_;
  int64_t interval_ = 0;
  common::TaskGroup wg_;  // the service's tasks; Shutdown waits for them

  // ---- the registry
  mutable std::shared_mutex mu_;  // the service lock
  std::unordered_map<UUID, NodePtr> containers_;  // mu_
  // Ids of creations between their duplicate check and their registration
  // (or failure). Lookups, listings and synchronisation do not see them. mu_
  std::set<UUID> reserved_;

  // ---- child processes (kavrin.cpp)
  // Starts the reaper task and gives the queue its notifications arrive on.
  std::shared_ptr<common::Channel<int>> reapChildProcesses();
  // Collects every child that ended; hands the display manager its own.
  void reaper(std::shared_ptr<common::Channel<int>> ch);
  std::shared_ptr<common::Channel<int>> sigchldChan_;  // capacity 1
  common::proc::Subscription sigchldSub_;
  std::mutex managedMu_;  // the managed gate, held alone
  std::condition_variable managedCond_;
  int64_t managedCount_ = 0;  // runs of the docker program in progress; managedMu_

  // ---- the event socket and the distribution (event_socket.cpp)
  common::Error northboundEvents();
  void acceptEvents();
  void drainEvents();
  void doEventLoop(std::shared_ptr<eventConsumer> c);
  void doEventPing(std::shared_ptr<eventConsumer> c);
  void waitHangUp(eventConsumer& c);
  bool handleSynthEvents(const Event& ev);
  void distribute(const Event& ev);
  // Hands an event to the distributor from inside the distributor (the
  // completion of an image load), without waiting on the queue it drains.
  void sendSynth(Event ev) { synthQueue_.push_back(std::move(ev)); }
  std::shared_ptr<common::Channel<Event>> eventCh_;  // 16 events
  std::unique_ptr<common::net::UnixListener> eventListener_;
  std::map<int, eventConsumerPtr> consumers_;  // by connection descriptor; mu_
  std::deque<Event> synthQueue_;  // touched only by the distributor task
  // Loaders' "image_load_done" whose completion waits for a node's
  // "create" to be distributed; touched only by the distributor task.
  std::vector<Event> waitingLoads_;

  // ---- the engine event listener (engine_listener.cpp)
  void startEventListener();
  void eventLoop();
  // `timeNano` is the event's time (Unix ns; 0 when the engine gave none).
  void handleEngineEvent(const common::log::Logger& log, const std::string& type,
                         const std::string& action, const std::string& actorId, int64_t timeNano);
  void eventContainerDie(const NodePtr& node, const common::log::Logger& log);
  // True when this call took the node out of the registry.
  bool eventContainerRemove(const NodePtr& node, const common::log::Logger& log);
  std::atomic<bool> eventLoopConnected_{false};  // the answer of ReadyState

  // ---- creation (create.cpp)
  common::Error create(const NodePtr& node);
  // How an image the engine lacks is fetched: a pull of the tag, or a load
  // of the image file that a definition names.
  struct ImageFetch {
    bool pull = false;
    std::string tagOrPath;
    std::string sha256;
  };
  // What ensureImage finds: the image present (its engine id), or the fetch
  // that brings it, or a failure (of kind NotFound: neither found nor
  // fetchable).
  struct EnsuredImage {
    std::optional<ImageFetch> fetch;
    std::string imageId;
    common::Error err;
  };
  EnsuredImage ensureImage(const common::ContextPtr& ctx, const std::string& sha256,
                           const std::string& image);
  common::Error prepareCreate(const NodePtr& node, const common::log::Logger& log);
  std::vector<std::string> processData(const Orrerycontainer& node, const std::string& name,
                                       std::vector<std::string> list, bool isMounts,
                                       const common::log::Logger& log);
  std::vector<std::string> expandVars(const Orrerycontainer& node,
                                      const std::vector<std::string>& env);
  // Runs the docker program with the node's args; gives the node id.
  common::Result<std::string> finalCreate(const NodePtr& node);
  // A create interrupted between docker create and the record file (the
  // service killed) leaves a container that nothing registers again. Such a
  // container of node `id` (named after it, carrying its node path below
  // the base directory, lab `lab` when known, owned by no registered node,
  // not running) is removed: true when one was, an error when the engine
  // refused its removal.
  common::Result<bool> removeStrandedContainer(const UUID& id, const std::optional<UUID>& lab,
                                               const common::log::Logger& log);

  // ---- the image loaders (loaders.cpp; the work is kavrin/images')
  // Adds a registered node to the loader of `fetch`, making the loader when
  // there is none; gives the id of a loader made here, whose task the caller
  // starts with startLoader once the node's "create" is out.
  std::optional<UUID> joinLoader(const ImageFetch& fetch, const NodePtr& node);
  // Starts the loader's task; one that cannot start ends the loader as a
  // failed fetch (its "image_load_done" carries the error) and gives it.
  common::Error startLoader(const ImageFetch& fetch, const UUID& loaderId);
  // Whether an image loader holds the node: it waits for its image, or the
  // completion of its loader has not created it yet.
  bool imageIsLoading(const UUID& id) const;
  // Sets or clears the start flag of a node that a loader holds, in one hold
  // of the loader table's lock; false when none holds it (the node is then
  // started or stopped as any other).
  bool setLoaderStartFlag(const UUID& id, bool start);
  // Takes the node out of whichever loader holds it; false when none did.
  bool detachNodeFromLoader(const UUID& id);
  // Cancels the node's deferred start while it waits for its 500 ms; true
  // when one was armed.
  bool cancelDeferredStart(const UUID& id);
  // Arms the node's deferred start: 500 ms from now, unless cancelled or the
  // node has left the registry meanwhile. A start whose task cannot be had
  // fails at once as a deferred start that fails does ("start", then
  // "stop", with the error); `inDistributor` (a loader's completion) puts
  // those without waiting on the event queue.
  void armDeferredStart(const NodePtr& node, bool inDistributor);
  // The completion of a loader's "image_load_done", inside the distributor.
  // One that waits for a node's "create" is kept in waitingLoads_.
  bool handleImageLoadDone(const Event& ev);
  // The distributor has handed out the node's "create": the loader that
  // waited for it completes.
  void announceCreate(const UUID& id);
  images::imageLoaders<NodePtr> imageLoaders_;  // its own lock, never nested with mu_
  std::unique_ptr<images::DeferredStarts> deferredStarts_;  // made with ctx_ and wg_

  // ---- start and stop (startstop.cpp)
  common::Error start(const NodePtr& node);
  common::Error stop(const NodePtr& node);
  // Waits until the started container runs, then brings up busybox, the
  // lines and the links, and marks the node running; fails instead when
  // the container ended meanwhile.
  common::Error startInfra(const NodePtr& node);
  // The node's host ends (its devices' target names) are its own: none
  // repeats, and no other registered node has one of them. Under mu_.
  common::Error targetNamesFreeLocked(const Orrerycontainer& node) const;
  common::Result<bool> isRunning(const NodePtr& node);
  // Runs `cmd` in the container as root; a non-zero exit status fails it.
  common::Error execInContainer(const std::string& containerId, const std::vector<std::string>& cmd);
  // How long a start waits for its container to run.
  std::chrono::milliseconds startPollLimit_{60000};

  // ---- deletion, synchronisation, the node record file (delete.cpp, sync.cpp, record_file.cpp)
  common::Error deleteNode(const NodePtr& node);
  common::Error sync();
  common::Result<std::vector<ContainerJSON>> getDockerContainers();
  // `path` is "<labid>/<id>" below the base directory.
  common::Result<NodePtr> readContainerConfig(const std::string& path);
  // `mu_` held for writing.
  void registerContainer(const std::string& path, const NodePtr& node, const ContainerJSON& info);
  // Writes "docker.json" of a node that has a container id; takes the node's
  // lock for reading to copy the record.
  common::Error writeConfigFile(const NodePtr& node);
  // The same for a caller that holds the node's lock already (either mode).
  common::Error writeConfigFileLocked(Orrerycontainer& node);

  // ---- statistics and disk usage (stats.cpp)
  // One node's engine sample, fetched without the service lock.
  struct StatsFetch {
    std::string dockerId;  // empty: the node has no container yet
    StatsJSON sample;
    common::Error err;
  };
  // Engine requests for statistics of all nodes that run at once.
  static constexpr size_t kStatsAtOnce = 32;
  StatsFetch fetchStats(const NodePtr& node);  // no lock held
  // The samples of `nodes`, in their order, fetched by up to kStatsAtOnce
  // workers at once; no lock held.
  std::vector<StatsFetch> fetchAllStats(const std::vector<NodePtr>& nodes);
  // Turns a fetched sample into the node's statistics and keeps it as the
  // base of the next CPU percentage. `mu_` held for writing.
  common::Result<Stats> storeStats(const NodePtr& node, const StatsFetch& fetched);
  // Both steps in one (`mu_` held for writing throughout).
  common::Result<Stats> runtimeStats(const NodePtr& node);
  // The disk-usage ticker: started for a positive interval.
  void startDiskTicker(int64_t intervalSeconds);
  void diskStatsUpdater(int64_t intervalSeconds);
  void diskStatsLoop(common::log::Logger log, std::chrono::seconds period);
  // Links the container's writable layer into the node directory as "diffdisk".
  void symlinkDiffDisk(const NodePtr& node, const ContainerJSON& inspection);
  std::unordered_map<UUID, StatsSample> stats_;  // mu_

  // ---- lines (lines.cpp; the work is kavrin/lines')
  // Opens the node's auxiliary and console line sockets. Takes only the
  // node's lock, and only to store the listeners.
  void startLines(const NodePtr& node);
  // Closes them (the node's lock held to take them): auxiliary, then console.
  void closeLineListeners(const NodePtr& node);
  // Those of every registered node (`mu_` held for reading).
  void closeAllLineListeners();
  // The node as its lines see it.
  lines::LineNode lineNodeOf(const NodePtr& node) const;
  std::unique_ptr<lines::Lines> lines_;  // set by NewKavrin before the first sync

  // ---- displays (displays.cpp; the work is kavrin/display's manager)
  // Allocates a display number.
  common::Result<int64_t> nextFreeDisplay();
  // A node has left the registry (or was never entered): its number is
  // free unless another registered record carries it. `mu_` held for
  // writing.
  void releaseDisplayLocked(const NodePtr& node);
  // Display of a VNC node: allocates it and gives `mounts` with its two
  // bind mounts appended.
  std::vector<std::string> prepareVNCmounts(const NodePtr& node, std::vector<std::string> mounts);
  // Synchronisation: the display processes its pid files still name, and
  // its number. `mu_` held for writing.
  void adoptDisplayProcesses(const NodePtr& node, const common::log::Logger& log);
  // The start's display step: ends what the last run left, starts the X
  // server and waits (bounded) for its readiness or end, so that the
  // container starts on a display that is there.
  void startDisplay(const NodePtr& node, const std::string& hostname, const common::log::Logger& log);
  // A start failed after its X server started: both display processes end
  // (as killProc ends them).
  void endDisplayProcesses(const NodePtr& node, const common::log::Logger& log);
  // Ends the display process `pid` of `node` (SIGINT, then SIGKILL) in a
  // task of its own, as long as it is the node's before each signal.
  void killProc(const common::log::Logger& log, pid_t pid, const NodePtr& node);
  // The node's run is over, or the node has left the registry: its line
  // listeners close and, for a VNC node, its X server ends as at the
  // engine's "die" (its VNC server ends with it), unless a start of the
  // node owns the display now. Safe to run again for the same run. No
  // service lock held: the end of the X server may wait. The end of the X
  // server is logged as `killLine` on `killLog`.
  void endRun(const NodePtr& node, const common::log::Logger& log) { endRun(node, log, log, "run end kill xvfb"); }
  void endRun(const NodePtr& node, const common::log::Logger& log, const common::log::Logger& killLog,
              std::string_view killLine);
  // Made by NewKavrin before the reaper starts.
  std::unique_ptr<display::Manager> displays_;

  // ---- links and interface states (links.cpp; the work is kavrin/links')
  // Before a start builds the devices: empties "resolv.conf" when a device
  // runs DHCP, and logs the static routes that go on no device.
  void prepareNetworkDevices(const NodePtr& node, const common::log::Logger& log);
  // One device's link into the node namespace `ns` (opened once per start
  // from the container's main process); starts its DHCP client when it is
  // enabled and asks for one. `run`: the node's `deaths` when its run was
  // taken for the set-up.
  common::Error createNetworkDevice(const NodePtr& node, const std::shared_ptr<const links::NetNamespace>& ns,
                                    const common::log::Logger& log, const Device& device, uint64_t run);
  // Starts the DHCPv4 client task of the node end `ifname` in namespace
  // `ns` (counted in wg_); returns at once, with the error text of a task
  // that could not start. The task goes on only while run `run` does: an
  // end of it counted, it stops, whether or not a new run has begun.
  common::Error dhclient4(const NodePtr& node, std::shared_ptr<const links::NetNamespace> ns, const std::string& ifname,
                          int attempts, const common::log::Logger& log, uint64_t run);
  common::Result<std::vector<InterfaceState>> interfaceStates(const NodePtr& node);
  common::Result<InterfaceState> interfaceState(const NodePtr& node, int64_t slot);
  common::Error interfaceDown(const NodePtr& node, int64_t slot);
  common::Error interfaceUp(const NodePtr& node, int64_t slot);
};

// Builds the service under `ctx` and starts its tasks.
common::Result<std::shared_ptr<Kavrin>> NewKavrin(common::ContextPtr ctx, ServiceOptions options,
                                                  common::log::Logger log,
                                                  std::shared_ptr<DockerClient> cli);

}  // namespace kavrin
