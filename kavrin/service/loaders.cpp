// Image loaders: registry pulls, image-file loads, and the creations and
// starts that wait for them.
#include <shared_mutex>

#include "kavrin/docker/client.hpp"
#include "kavrin/service/kavrin.hpp"
#include "kavrin/service/internal.hpp"

namespace kavrin {

bool Kavrin::imageIsLoading(const UUID&) const { return false; }
void Kavrin::setLoaderStartFlag(const UUID&, bool) {}
void Kavrin::detachNodeFromLoader(const UUID&) {}
bool Kavrin::handleImageLoadDone(const Event&) { return false; }

namespace {

// A node image named by its tag: the SHA-256 text is empty or all zeros.
bool byTag(const std::string& sha256) { return sha256.empty() || sha256 == std::string(64, '0'); }

}  // namespace

Kavrin::EnsuredImage Kavrin::ensureImage(const common::ContextPtr& ctx, const std::string& sha256,
                                         const std::string& image) {
  auto log = log_.With({{"name", image}, {"sha256", sha256}});
  // Seam: the image loaders go here: a tag the engine lacks is pulled from
  // its registry, a digest it lacks is loaded from the image file that an
  // image definition names, and the node waits on the loader. Until they
  // exist such an image can be neither found nor fetched, and the creation
  // never lets docker create pull it inside the request.
  const std::string ref = byTag(sha256) ? image : sha256;
  log.Info(byTag(sha256) ? "pull image" : "load images from quillet dir");
  auto info = cli_->ImageInspect(ctx, ref);
  if (info && (byTag(sha256) || info->ID == "sha256:" + sha256)) return EnsuredImage{nullptr, info->ID, {}};
  if (!info && !info.error().Is(common::ErrorKind::NotFound)) {
    // The engine could not answer; docker create will tell.
    return EnsuredImage{nullptr, {}, info.error()};
  }
  log.Info("inspect", {{"data", info ? info->ID : std::string()}, {"err", info.error()}});
  return EnsuredImage{nullptr, {}, common::Error::New("not found", common::ErrorKind::NotFound)};
}

void Kavrin::joinLoader(const std::shared_ptr<imageLoader>&, const NodePtr&) {
  // Seam: appending the node to the loader's nodes, under the loader
  // table's lock, goes here.
}

}  // namespace kavrin
