// The service object of the container-node service: the node registry and
// every piece of shared run-time state, the fifteen REST operations, the
// child-process reaper and the shutdown.
//
// Lock order: docs/ARCHITECTURE.md ("Locks") holds the one list of the
// nestings allowed; what each lock guards is written beside its fields.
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
#include "kavrin/display/numbers.hpp"
#include "kavrin/display/readiness.hpp"
#include "kavrin/display/servers.hpp"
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

// A display process of a VNC node.
struct subProc {
  pid_t pid = 0;              // 0 when no such process runs
  std::FILE* logFile = nullptr;  // receives the process's standard error
};

// The node record: the node as the client defined it plus run-time state.
// Its Container fields with "display" and "busybox_installed" are stored as
// the node's "docker.json".
struct Orrerycontainer : Container {
  std::string nodeDir;  // baseDir/labid/id; set before registration
  int64_t Display = 0;  // X display number of a VNC node, 0 for none
  std::atomic<bool> BusyboxInstalled{false};
  std::atomic<bool> day0done{false};  // the day-0 command ran since the last start
  std::atomic<bool> starting{false};  // a start by this service is in progress
  // When the engine started the container's current run (Unix ns, the
  // inspection's StartedAt); 0 when unknown. An engine "die" from before it
  // belongs to an earlier run.
  std::atomic<int64_t> runStarted{0};
  std::shared_ptr<LineListener> aux;      // node's lock
  std::shared_ptr<LineListener> console;  // node's lock
  mutable std::shared_mutex mu;           // the node's lock
  std::vector<std::string> args;  // docker create arguments, set before registration
  subProc xvfb;                   // pid under the node's lock
  subProc x11vnc;                 // pid under the node's lock
  // The readiness of the X server's current run; none when no run is under
  // way or the last one was given up. The node's lock.
  display::WatchPtr displayRun;
  uint64_t diskUsage = 0;         // writable-layer bytes, node's lock

  // ---- creation and node record file
  // Set while its docker create may run (from registration, or from the
  // deferred creation's check, until the container id is stored or the run
  // failed); deletion refuses the node meanwhile. Changed under the service
  // lock.
  std::atomic<bool> creating{false};
  // "docker.json" has one writer at a time: each write encodes a snapshot
  // numbered under the node's lock and skips itself when a newer one is on
  // disk already.
  std::mutex fileMu;
  std::atomic<uint64_t> fileSeq{0};
  uint64_t fileWritten = 0;  // fileMu
  // ---- end creation and node record file

  // ---- links
  // The node's "resolv.conf" has one writer at a time: the truncation at a
  // start and each DHCP client's block. Held alone.
  std::mutex resolvMu;
  // ---- end links

  // ---- start and stop
  // The display-process slots of setPid and getPid.
  static constexpr int kSlotX11vnc = 0;  // the VNC server
  static constexpr int kSlotXvfb = 1;    // the X server
  // Stores `pid` in `slot` under the node's lock; another slot changes nothing.
  void setPid(int slot, pid_t pid);
  // The pid in `slot`, read under the node's lock; 0 for another slot.
  pid_t getPid(int slot) const;
  // ---- end start and stop

  // "%s/%s.pid" with nodeDir and the process name ("xvfb", "x11vnc").
  std::string pidFilename(const std::string& name) const { return nodeDir + "/" + name + ".pid"; }

  // A copy of the Container taken under the node's lock held for reading.
  Container CopyContainer() const {
    std::shared_lock<std::shared_mutex> g(mu);
    return static_cast<const Container&>(*this);
  }
};
using NodePtr = std::shared_ptr<Orrerycontainer>;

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

  // The fifteen REST operations.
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

  // Stops the service: closes the event listener, the line listeners and the
  // child-signal queue, then waits at most 5 s for the tasks. With `debug` a
  // timeout writes the running tasks to standard output. Gives whether every
  // task ended in time.
  bool Shutdown(bool debug);

  // Registry lookups (service lock held for reading).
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
  Kavrin() = default;

  // Starts the reaper task and gives the queue its notifications arrive on.
  std::shared_ptr<common::Channel<int>> reapChildProcesses();
  void reaper(std::shared_ptr<common::Channel<int>> ch);
  // The Docker event listener and the disk-usage ticker.
  void startEventListener();
  void startDiskTicker(int64_t intervalSeconds);
  void closeAllLineListeners();

  // Event socket and distribution.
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

  // Work of the node lifecycle.
  common::Error create(const NodePtr& node);
  common::Error start(const NodePtr& node);
  common::Error stop(const NodePtr& node);
  common::Error deleteNode(const NodePtr& node);
  common::Error sync();
  // ---- statistics of nodes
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
  // ---- end statistics of nodes
  // ---- image loaders (the work is kavrin/images')
  friend class LoaderHost;  // what a completion reaches of the service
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
  // node has left the registry meanwhile.
  void armDeferredStart(const NodePtr& node);
  // The completion of a loader's "image_load_done", inside the distributor.
  // One that waits for a node's "create" is kept in waitingLoads_.
  bool handleImageLoadDone(const Event& ev);
  // The distributor has handed out the node's "create": the loader that
  // waited for it completes.
  void announceCreate(const UUID& id);
  // ---- end image loaders

  // ---- creation
  friend class ServiceTestPeer;  // tests drive the work functions directly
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
  // Adds a registered node to the loader of `fetch`, making the loader when
  // there is none; gives the id of a loader made here, whose task the caller
  // starts with startLoader once the node's "create" is out.
  std::optional<UUID> joinLoader(const ImageFetch& fetch, const NodePtr& node);
  // Starts the loader's task; one that cannot start ends the loader as a
  // failed fetch (its "image_load_done" carries the error) and gives it.
  common::Error startLoader(const ImageFetch& fetch, const UUID& loaderId);
  // Display of a VNC node: allocates it and gives `mounts` with its two
  // bind mounts appended.
  std::vector<std::string> prepareVNCmounts(const NodePtr& node, std::vector<std::string> mounts);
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
  // ---- end creation

  // ---- deletion, synchronisation, node record file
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
  // The process id a display process's pid file names, when that process
  // exists and /proc shows it is `program` serving `display`; a stale or
  // foreign pid file is removed.
  common::Result<pid_t> readPidFile(const std::string& path, const std::string& program, int64_t display);
  // ---- end deletion, synchronisation, node record file

  // ---- lines (kavrin/lines/; called by start, sync, the engine listener and shutdown)
  // Opens the node's auxiliary and console line sockets. Takes only the
  // node's lock, and only to store the listeners.
  void startLines(const NodePtr& node);
  // Closes them (the node's lock held to take them): auxiliary, then console.
  void closeLineListeners(const NodePtr& node);
  // The node as its lines see it.
  lines::LineNode lineNodeOf(const NodePtr& node) const;
  std::unique_ptr<lines::Lines> lines_;  // set by NewKavrin before the first sync
  // ---- end lines

  // ---- start and stop
  // Waits until the started container runs, then brings up busybox, the
  // lines and the links, and marks the node running.
  common::Error startInfra(const NodePtr& node);
  common::Result<bool> isRunning(const NodePtr& node);
  // Runs `cmd` in the container as root; a non-zero exit status fails it.
  common::Error execInContainer(const std::string& containerId, const std::vector<std::string>& cmd);
  // ---- displays (displays.cpp; the mechanism is kavrin/display's)
  // Allocates a display number (takes `mu_`).
  common::Result<int64_t> nextFreeDisplay();
  // A node has left the registry (or was never entered): its number is
  // free unless another registered record carries it. `mu_` held for
  // writing.
  void releaseDisplayLocked(const NodePtr& node);
  common::Error createDisplaySocket(int64_t display);
  common::Error createXAuthorityFile(const NodePtr& node);
  common::Error writeXAuthorityFile(int64_t display, const std::string& nodeDir, const std::string& hostname);
  common::Error writePidFile(const std::string& path, pid_t pid);
  // The start's display step: ends what the last run left, starts the X
  // server and waits (bounded) for its readiness or end, so that the
  // container starts on a display that is there.
  void startDisplay(const NodePtr& node, const std::string& hostname, const common::log::Logger& log);
  // Starts the X server and its readiness task.
  common::Error createDisplay(const NodePtr& node, const std::string& hostname,
                              const common::log::Logger& log);
  void displayReadyWait(const NodePtr& node, const display::WatchPtr& run, int64_t number,
                        const common::log::Logger& log);
  common::Error runX11vnc(const NodePtr& node, const display::WatchPtr& run, const common::log::Logger& log);
  // A start failed after its X server started: both display processes end
  // (as killProc ends them).
  void endDisplayProcesses(const NodePtr& node, const common::log::Logger& log);
  // Ends the display processes of a previous run that are still there and
  // waits for them, at most 5 s.
  void endPreviousDisplay(const NodePtr& node, const common::log::Logger& log);
  // Clears a slot whose process is gone without the reaper, with its pid file.
  void forgetDisplayProcess(const NodePtr& node, int slot, pid_t pid);
  // Whether `pid` is the node's X or VNC server still: its slot holds it,
  // and it is the service's child or, adopted from a pid file, /proc shows
  // the right program on the node's display.
  bool isDisplayProcessOf(const NodePtr& node, pid_t pid);
  display::Programs displayPrograms_;  // set once; tests give stand-ins
  std::chrono::milliseconds displayReadyLimit_{10000};
  std::atomic<bool> usr1Noted_{false};
  // ---- end displays

  // ---- links (links.cpp; the work is kavrin/links/)
  // Before a start builds the devices: empties "resolv.conf" when a device
  // runs DHCP, and logs the static routes that go on no device.
  void prepareNetworkDevices(const NodePtr& node, const common::log::Logger& log);
  // One device's link into the node namespace `ns` (opened once per start
  // from the container's main process); starts its DHCP client when it is
  // enabled and asks for one.
  common::Error createNetworkDevice(const NodePtr& node, const std::shared_ptr<const links::NetNamespace>& ns,
                                    const common::log::Logger& log, const Device& device);
  // Starts the DHCPv4 client task of the node end `ifname` in namespace
  // `ns` (counted in wg_); returns at once, with the error text of a task
  // that could not start.
  common::Error dhclient4(const NodePtr& node, std::shared_ptr<const links::NetNamespace> ns, const std::string& ifname,
                 int attempts, const common::log::Logger& log);
  // ---- end links
  // How long a start waits for its container to run.
  std::chrono::milliseconds startPollLimit_{60000};
  // ---- end start and stop

  // ---- statistics
  // Starts the disk-usage task for a positive interval.
  void diskStatsUpdater(int64_t intervalSeconds);
  void diskStatsLoop(common::log::Logger log, std::chrono::seconds period);
  // Links the container's writable layer into the node directory as "diffdisk".
  void symlinkDiffDisk(const NodePtr& node, const ContainerJSON& inspection);
  // ---- end statistics

  // ---- engine event listener
  void eventLoop();
  // `timeNano` is the event's time (Unix ns; 0 when the engine gave none).
  void handleEngineEvent(const common::log::Logger& log, const std::string& type,
                         const std::string& action, const std::string& actorId, int64_t timeNano);
  void eventContainerDie(const NodePtr& node, const common::log::Logger& log);
  // True when this call took the node out of the registry.
  bool eventContainerRemove(const NodePtr& node, const common::log::Logger& log);
  // Ends the display process `pid` of `node` (SIGINT, then SIGKILL), as
  // long as it is the node's (isDisplayProcessOf) before each signal.
  void killProc(const common::log::Logger& log, pid_t pid, const NodePtr& node);
  // ---- end engine event listener

  // Interface states of the node's links.
  common::Result<std::vector<InterfaceState>> interfaceStates(const NodePtr& node);
  common::Result<InterfaceState> interfaceState(const NodePtr& node, int64_t slot);
  common::Error interfaceDown(const NodePtr& node, int64_t slot);
  common::Error interfaceUp(const NodePtr& node, int64_t slot);

  common::ContextPtr ctx_;
  common::log::Logger log_;
  std::shared_ptr<DockerClient> cli_;

  // Guarded by the service lock mu_.
  std::unordered_map<UUID, NodePtr> containers_;
  std::unordered_map<UUID, StatsSample> stats_;
  display::DisplayNumbers displays_;  // the numbers of registered VNC nodes
  std::map<int, eventConsumerPtr> consumers_;  // by connection descriptor
  std::unordered_map<pid_t, NodePtr> processes_;
  // Ids of creations between their duplicate check and their registration
  // (or failure). Lookups, listings and synchronisation do not see them.
  std::set<UUID> reserved_;

  std::string baseDir_;
  std::string imageDir_;
  std::string socketPath_;
  std::string day0privs_;
  std::regex mountRegexp_;
  int64_t interval_ = 0;

  std::shared_ptr<common::Channel<Event>> eventCh_;  // 16 events
  std::unique_ptr<common::net::UnixListener> eventListener_;
  std::atomic<bool> eventLoopConnected_{false};
  std::deque<Event> synthQueue_;  // touched only by the distributor task
  // Loaders' "image_load_done" whose completion waits for a node's
  // "create" to be distributed; touched only by the distributor task.
  std::vector<Event> waitingLoads_;

  // The image loaders, with their own lock, never nested with `mu_`.
  images::imageLoaders<NodePtr> imageLoaders_;
  std::unique_ptr<images::DeferredStarts> deferredStarts_;  // made with ctx_ and wg_

  std::shared_ptr<common::Channel<int>> sigchldChan_;  // capacity 1
  common::proc::Subscription sigchldSub_;
  // SIGUSR1 of the X servers, subscribed before any of them starts.
  display::Readiness readiness_;  // its own leaf lock
  common::proc::Subscription sigusr1Sub_;

  mutable std::shared_mutex mu_;  // the service lock
  common::TaskGroup wg_;

  std::mutex managedMu_;
  std::condition_variable managedCond_;
  int64_t managedCount_ = 0;  // runs of the docker program in progress; managedMu_
};

// Builds the service under `ctx` and starts its tasks.
common::Result<std::shared_ptr<Kavrin>> NewKavrin(common::ContextPtr ctx, ServiceOptions options,
                                                  common::log::Logger log,
                                                  std::shared_ptr<DockerClient> cli);

}  // namespace kavrin
