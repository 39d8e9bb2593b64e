// Statistics of nodes, the disk-usage updater and the "diffdisk" link.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "common/core/ticker.hpp"
#include "common/text/errno_text.hpp"
#include "kavrin/docker/client.hpp"
#include "kavrin/service/kavrin.hpp"
#include "kavrin/service/stats_calc.hpp"

namespace kavrin {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> readLink(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buf.size()) return buf.substr(0, static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

int symlinkRetry(const std::string& target, const std::string& link) {
  int rc;
  do {
    rc = ::symlink(target.c_str(), link.c_str());
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

}  // namespace

double cpuPercent(uint64_t prevTotal, uint64_t prevSystem, uint64_t total, uint64_t system,
                  uint32_t onlineCpus) {
  if (system == prevSystem) return 0;
  if (system < prevSystem || total < prevTotal) return 0;
  double cpuDelta = static_cast<double>(total - prevTotal);
  double systemDelta = static_cast<double>(system - prevSystem);
  return cpuDelta / systemDelta * static_cast<double>(onlineCpus) * 100.0;
}

double roundCents(double v) { return std::round(v * 100.0) / 100.0; }

uint64_t blkioBytes(const std::vector<BlkioStatEntry>& entries, std::string_view op) {
  uint64_t sum = 0;
  for (const auto& e : entries) {
    if (equalFold(e.Op, op)) sum += e.Value;
  }
  return sum;
}

Kavrin::StatsFetch Kavrin::fetchStats(const NodePtr& node) {
  StatsFetch f;
  {
    std::shared_lock<std::shared_mutex> g(node->mu);
    f.dockerId = node->Docker.Id;
  }
  if (f.dockerId.empty()) return f;
  // The engine client reads and decodes the sample in one step; a failure of
  // either comes back here.
  auto sample = cli_->ContainerStatsOneShot(ctx_, f.dockerId);
  if (sample) {
    f.sample = std::move(*sample);
  } else {
    f.err = sample.error();
  }
  return f;
}

common::Result<Stats> Kavrin::storeStats(const NodePtr& node, const StatsFetch& f) {
  auto log = log_.With({{"id", node->Id.String()}});
  if (f.dockerId.empty()) {
    log.Debug("create is deferred");
    return Stats{};
  }
  if (f.err) {
    log.Error("stats", {{"err", f.err}});
    return f.err;
  }
  const StatsJSON& sample = f.sample;

  Stats st;
  const auto& blkio = sample.BlkioStats.IoServiceBytesRecursive;
  st.DiskRead = blkioBytes(blkio, "read");
  st.DiskWritten = blkioBytes(blkio, "write");

  StatsSample prev;  // all zero for a node's first sample
  auto it = stats_.find(node->Id);
  if (it != stats_.end()) prev = it->second;
  const auto& cpu = sample.CPUStats;
  double load = cpuPercent(prev.cpuTotal, prev.systemTotal, cpu.CPUUsage.TotalUsage, cpu.SystemUsage,
                           cpu.OnlineCPUs);
  // Samples are fetched outside the lock, so a request that fetched earlier
  // may store later than another: the host's CPU time never goes back, and
  // a sample older than the one kept does not replace it.
  if (it == stats_.end() || cpu.SystemUsage >= prev.systemTotal) {
    stats_[node->Id] = StatsSample{cpu.CPUUsage.TotalUsage, cpu.SystemUsage, true};
  }

  {
    std::shared_lock<std::shared_mutex> g(node->mu);
    st.DiskUsage = node->diskUsage / 1024;
    st.Running = node->Running;
  }
  st.Mem = sample.MemoryStats.Usage;
  st.MemLimit = sample.MemoryStats.Limit;
  st.Cpu = roundCents(load);
  return st;
}

common::Result<Stats> Kavrin::runtimeStats(const NodePtr& node) { return storeStats(node, fetchStats(node)); }

std::vector<Kavrin::StatsFetch> Kavrin::fetchAllStats(const std::vector<NodePtr>& nodes) {
  // The engine answers each request on its own; asked one after the other,
  // a few hundred nodes would take minutes. A bounded number of workers
  // (the caller is one of them) take the nodes in turn.
  struct Work {
    std::vector<NodePtr> nodes;
    std::vector<StatsFetch> got;
    std::atomic<size_t> next{0};
    std::mutex mu;
    std::condition_variable cv;
    size_t running = 0;  // workers started and not yet done; mu
  };
  auto work = std::make_shared<Work>();
  work->nodes = nodes;
  work->got.resize(nodes.size());
  auto run = [this](Work& w) {
    for (size_t i = w.next++; i < w.nodes.size(); i = w.next++) w.got[i] = fetchStats(w.nodes[i]);
  };
  size_t helpers = std::min(kStatsAtOnce, nodes.size());
  helpers = helpers > 0 ? helpers - 1 : 0;
  for (size_t h = 0; h < helpers; ++h) {
    {
      std::lock_guard<std::mutex> g(work->mu);
      ++work->running;
    }
    std::string err = wg_.TryGo("stats", [this, work, run] {
      run(*work);
      std::lock_guard<std::mutex> g(work->mu);
      --work->running;
      work->cv.notify_all();
    });
    if (!err.empty()) {
      // Fewer workers: the ones there are (at least the caller) do it all.
      std::lock_guard<std::mutex> g(work->mu);
      --work->running;
      log_.Error("stats worker", {{"err", err}});
      break;
    }
  }
  run(*work);
  // Every fetch ends with the service context, so this wait does too.
  std::unique_lock<std::mutex> g(work->mu);
  work->cv.wait(g, [&] { return work->running == 0; });
  return std::move(work->got);
}

void Kavrin::startDiskTicker(int64_t intervalSeconds) { diskStatsUpdater(intervalSeconds); }

void Kavrin::diskStatsUpdater(int64_t intervalSeconds) {
  auto log = log_.WithGroup("diskstats");
  if (intervalSeconds < 0) {
    // A ticker needs a positive period; a negative one means "none", as 0 does.
    log.Warn("negative interval, disk usage is not measured", {{"interval", intervalSeconds}});
    return;
  }
  if (intervalSeconds == 0) return;
  log.Info("starting", {{"interval", intervalSeconds}});
  wg_.Go("diskstats", [this, log, intervalSeconds] {
    diskStatsLoop(log, std::chrono::seconds(intervalSeconds));
  });
}

void Kavrin::diskStatsLoop(common::log::Logger log, std::chrono::seconds period) {
  common::Ticker ticker(period);
  while (ticker.Wait(*ctx_)) {
    ContainerListOptions opts;
    opts.All = true;
    opts.Size = true;
    auto list = cli_->ContainerList(ctx_, opts);
    if (!list) {
      if (ctx_->Done()) break;
      log.Error("ContainerList", {{"err", list.error()}});
      continue;
    }
    for (const auto& c : *list) {
      if (c.ID.empty()) continue;
      auto node = getCfgFromDockerID(c.ID);
      if (!node) continue;
      uint64_t size = c.SizeRw > 0 ? static_cast<uint64_t>(c.SizeRw) : 0;
      {
        std::unique_lock<std::shared_mutex> g(node->mu);
        node->diskUsage = size;
      }
      log.Debug("size", {{"kb", c.SizeRw / 1024}, {"root", c.SizeRootFs / 1024}});
    }
  }
  log.Info("done");
}

void Kavrin::symlinkDiffDisk(const NodePtr& node, const ContainerJSON& inspection) {
  const std::string link = node->nodeDir + "/diffdisk";
  const auto& data = inspection.GraphDriver.Data;
  auto upper = data.find("UpperDir");

  struct stat st {};
  bool haveLink = ::lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  if (upper == data.end()) {
    if (haveLink) return;  // nothing to compare it with: keep it
    std::string table;
    for (const auto& [k, v] : data) table += (table.empty() ? "" : " ") + k + ":" + v;
    log_.Error("unable to determine disk path for container",
               {{"id", node->Id.String()}, {"data", "map[" + table + "]"}});
    return;
  }
  const std::string& target = upper->second;
  if (haveLink) {
    auto current = readLink(link);
    if (current && *current == target) return;
    // A link to an earlier container's layer: replace it in one step, so
    // that there is never a moment without a link.
    std::string tmp = link + ".new";
    ::unlink(tmp.c_str());
    if (int err = symlinkRetry(target, tmp); err != 0 || ::rename(tmp.c_str(), link.c_str()) != 0) {
      if (err == 0) err = errno;
      ::unlink(tmp.c_str());
      log_.Error("unable to create disk symlink for container",
                 {{"id", node->Id.String()},
                  {"error", "symlink " + target + " " + link + ": " + common::text::ErrnoText(err)}});
    }
    return;
  }
  if (int err = symlinkRetry(target, link); err != 0) {
    log_.Error("unable to create disk symlink for container",
               {{"id", node->Id.String()}, {"error", "symlink " + target + " " + link + ": " + common::text::ErrnoText(err)}});
  }
}

}  // namespace kavrin
