// Image loaders: the service's side of kavrin/images. A node whose image the
// engine lacks is registered at once and waits on the loader of its image
// (a pull of its tag, or a load of the file its definition names); the
// loader's completion, inside the event distributor, creates the waiting
// nodes and starts the ones asked to start.
#include <shared_mutex>

#include "kavrin/docker/client.hpp"
#include "kavrin/images/completion.hpp"
#include "kavrin/images/definitions.hpp"
#include "kavrin/images/fetch.hpp"
#include "kavrin/service/kavrin.hpp"

namespace kavrin {

// What a completion and a deferred start reach of the service.
class LoaderHost : public images::CompletionHost<NodePtr> {
 public:
  explicit LoaderHost(Kavrin& k) : k_(k) {}

  bool Registered(const NodePtr& node) override { return k_.getCfg(node->Id) == node; }
  bool HasContainer(const NodePtr& node) override {
    std::shared_lock<std::shared_mutex> g(node->mu);
    return !node->Docker.Id.empty();
  }
  common::Error Create(const NodePtr& node) override { return k_.finalCreate(node).error(); }
  bool Drop(const NodePtr& node) override {
    std::unique_lock<std::shared_mutex> g(k_.mu_);
    auto it = k_.containers_.find(node->Id);
    if (it == k_.containers_.end() || it->second != node) return false;
    k_.containers_.erase(it);
    k_.releaseDisplayLocked(node);  // a number stays only with a registered node
    return true;
  }
  common::Error Start(const NodePtr& node) override { return k_.start(node); }
  void PutLoadDone(const UUID& loaderId, const common::Error& err, const std::vector<std::string>& nodes) override {
    k_.sendSynth(Event{loaderId, ActionImageLoadDone, err, {{"nodes", nodes}}});
  }
  void PutNow(const UUID& nodeId, const std::string& action, const common::Error& err) override {
    k_.sendSynth(Event{nodeId, action, err, {}});
  }
  void Send(const UUID& nodeId, const std::string& action, const common::Error& err) override {
    k_.sendEvent(Event{nodeId, action, err, {}});
  }
  void ArmStart(const NodePtr& node, const UUID&) override { k_.armDeferredStart(node, true); }

 private:
  Kavrin& k_;
};

void Kavrin::armDeferredStart(const NodePtr& node, bool inDistributor) {
  const UUID nodeId = node->Id;
  std::string err = deferredStarts_->Arm(nodeId, [this, node, nodeId] {
    LoaderHost host(*this);
    // Deleted while its start waited: nothing is left to start.
    if (!host.Registered(node)) return;
    images::deferredStart<NodePtr>(host, node, nodeId, log_);
  });
  if (err.empty()) return;
  // Fails as the start itself would have. Inside the distributor, a wait for
  // room on the queue it empties would never end.
  auto send = [this, inDistributor](const UUID& id, const std::string& action, const common::Error& e) {
    Event ev{id, action, e, {}};
    if (inDistributor) {
      sendSynth(std::move(ev));
    } else {
      sendEvent(std::move(ev));
    }
  };
  images::reportDeferredStart(send, nodeId, common::Error::New(err), log_);
}

bool Kavrin::imageIsLoading(const UUID& id) const { return imageLoaders_.holding(id).has_value(); }

bool Kavrin::setLoaderStartFlag(const UUID& id, bool start) { return imageLoaders_.setStartFlag(id, start); }

bool Kavrin::detachNodeFromLoader(const UUID& id) { return imageLoaders_.detach(id); }

bool Kavrin::cancelDeferredStart(const UUID& id) { return deferredStarts_->Cancel(id); }

bool Kavrin::handleImageLoadDone(const Event& ev) {
  LoaderHost host(*this);
  bool waiting = false;
  bool taken = images::handleImageLoadDone(imageLoaders_, ev.ID, ev.Error, host, log_, &waiting);
  if (waiting) {
    log_.Debug("image load done waits for a create", {{"loader", ev.ID.String()}});
    waitingLoads_.push_back(ev);
  }
  return taken;
}

void Kavrin::announceCreate(const UUID& id) {
  if (!imageLoaders_.announce(id) || waitingLoads_.empty()) return;
  // Each is completed now, or waits on for another node.
  std::vector<Event> waiting;
  waiting.swap(waitingLoads_);
  for (const auto& ev : waiting) handleImageLoadDone(ev);
}

Kavrin::EnsuredImage Kavrin::ensureImage(const common::ContextPtr& ctx, const std::string& sha256,
                                         const std::string& image) {
  auto log = log_.With({{"name", image}, {"sha256", sha256}});
  if (images::byTag(sha256)) {
    log.Info("pull image");
    auto info = cli_->ImageInspect(ctx, image);
    if (info) return EnsuredImage{std::nullopt, info->ID, {}};
    // The engine could not answer: docker create will tell.
    if (!info.error().Is(common::ErrorKind::NotFound)) return EnsuredImage{std::nullopt, {}, info.error()};
    log.Info("inspect", {{"data", std::string()}, {"err", info.error()}});
    return EnsuredImage{ImageFetch{true, image, sha256}, {}, common::Error::New("image loading")};
  }

  log.Info("load images from quillet dir");
  // The engine takes a full image id without its "sha256:".
  auto info = cli_->ImageInspect(ctx, sha256);
  if (info && info->ID == "sha256:" + sha256) return EnsuredImage{std::nullopt, info->ID, {}};
  log.Info("inspect", {{"data", info ? info->ID : std::string()}, {"err", info.error()}});
  auto path = images::searchImageDef(ctx, imageDir_, image, sha256, log_);
  // The service is stopping: the creation ends here.
  if (!path && ctx->Done()) return EnsuredImage{std::nullopt, {}, path.error()};
  if (!path) {
    log.Error("image not found", {{"err", path.error()}});
    return EnsuredImage{std::nullopt, {}, common::Error::New("not found", common::ErrorKind::NotFound)};
  }
  return EnsuredImage{ImageFetch{false, *path, sha256}, {}, common::Error::New("image loading")};
}

std::optional<UUID> Kavrin::joinLoader(const ImageFetch& fetch, const NodePtr& node) {
  auto log = log_.With({{"name", node->Docker.Image}, {"sha256", fetch.sha256}});
  // Found or made in the hold that appends the node, so the loader cannot
  // complete without it; a new loader's task starts only once its first node
  // is in. Its completion waits until the node's "create" has been
  // distributed (announceCreate): the loader may end before that event is
  // even on the queue.
  auto joined = imageLoaders_.join(fetch.tagOrPath, fetch.sha256, node->Id, node, false);
  if (fetch.pull) {
    log.Info(joined.isNew ? "need to pull into containerd" : "image already pulling", {{"tag", fetch.tagOrPath}});
  } else {
    log.Info(joined.isNew ? "need to load into containerd" : "image already loading", {{"path", fetch.tagOrPath}});
  }
  if (!joined.isNew) return std::nullopt;
  return joined.loaderId;
}

common::Error Kavrin::startLoader(const ImageFetch& fetch, const UUID& id) {
  images::FetchReports reports;
  reports.started = [this, id](const std::string& name) {
    sendEvent(Event{id, ActionImageLoadStart, {}, {{"name", name}}});
  };
  reports.progress = [this, id, tag = fetch.tagOrPath](int64_t percent, int64_t done, int64_t total) {
    sendEvent(Event{id, ActionImageLoadProgress, {}, {{"tag", tag}, {"percent", percent}, {"done", done}, {"total", total}}});
  };
  reports.done = [this, id](const common::Error& err) { sendEvent(Event{id, ActionImageLoadDone, err, {}}); };

  std::string err;
  if (fetch.pull) {
    err = wg_.TryGo("imagepuller", [this, fetch, reports] {
      images::pullImage(ctx_, *cli_, fetch.tagOrPath, log_.WithGroup("imagepuller"), reports);
    });
  } else {
    err = wg_.TryGo("imageloader", [this, fetch, reports] {
      images::loadImageFile(ctx_, *cli_, imageDir_, fetch.tagOrPath, fetch.sha256, log_.WithGroup("imageloader"),
                            reports);
    });
  }
  if (err.empty()) return {};
  // No task to fetch the image: the loader ends as a failed fetch does, so
  // that it leaves the table (a later node of the image makes a new one)
  // and its nodes learn the failure from its "image_load_done".
  auto failure = common::Error::New(err);
  log_.Error("image loader", {{"name", fetch.tagOrPath}, {"err", failure}});
  reports.done(failure);
  return failure;
}

}  // namespace kavrin
