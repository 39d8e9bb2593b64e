// The tasks of the image loaders: a pull of a tag from its registry, and a
// load of an image file into the engine.
//
// Each reports its course through a FetchReports: "image_load_start" once,
// "image_load_progress" per step of a pull, and "image_load_done" exactly
// once at its end, with the failure or none. A pull counts as done when its
// stream carried no error and the engine's inspection of the reference then
// succeeds (any failure of it is the pull's); a load
// when the engine then knows the digest. Both run under the service
// context, and a cancelled context ends them with "image_load_done" carrying
// the context's error.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/core/context.hpp"
#include "common/core/error.hpp"
#include "common/log/log.hpp"
#include "kavrin/docker/client.hpp"

namespace kavrin::images {

struct FetchReports {
  // "image_load_start" with {"name": name}.
  std::function<void(const std::string& name)> started;
  // "image_load_progress" of a pull.
  std::function<void(int64_t percent, int64_t done, int64_t total)> progress;
  // "image_load_done" with the failure, or none.
  std::function<void(const common::Error& err)> done;
};

// Pulls `tag` for linux/amd64 (that one tag, no registry credentials). `log`
// is the task's logger (group "imagepuller").
void pullImage(const common::ContextPtr& ctx, DockerClient& cli, const std::string& tag,
               const common::log::Logger& log, const FetchReports& reports);

// Streams the image file at `path` to the engine's image load and checks
// that the engine knows `sha256` afterwards. The events name the file
// relative to `imageDir` (empty when it lies outside it). `log` is the
// task's logger (group "imageloader").
void loadImageFile(const common::ContextPtr& ctx, DockerClient& cli, const std::string& imageDir,
                   const std::string& path, const std::string& sha256, const common::log::Logger& log,
                   const FetchReports& reports);

}  // namespace kavrin::images
