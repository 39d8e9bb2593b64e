// The engine's pull progress folded into percentage steps.
//
// A pull answers with one JSON line per layer step ("Downloading",
// "Extracting", ...). Each layer counts its download and its extraction
// with the same weight, so a layer that is only downloaded counts half. The
// steps reported are 0, 10, ..., 90 as they are first reached (a step may be
// skipped), 99 once every known byte is downloaded and extracted, and 100
// only after the stream has announced the end of the pull. No step is
// reported twice and none goes down.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "common/core/error.hpp"
#include "common/log/log.hpp"
#include "kavrin/docker/types.hpp"

namespace kavrin::images {

// One layer of a pull, in bytes.
struct layerProgress {
  int64_t dCur = 0;  // downloaded
  int64_t dTot = 0;  // to download
  int64_t eCur = 0;  // extracted
  int64_t eTot = 0;  // to extract
};

// What one message does to the aggregate.
struct ProgressStep {
  int64_t percent = 0;
  int64_t done = 0;   // bytes downloaded plus bytes extracted, over all layers
  int64_t total = 0;  // bytes to download plus bytes to extract
  bool report = false;
};

// The aggregate of one pull.
class progressAgg {
 public:
  ProgressStep process(const JSONMessage& m);

 private:
  std::map<std::string, layerProgress> layers_;  // by layer id
  bool complete_ = false;  // the stream has announced the end of the pull
  int64_t reported_ = -1;  // the highest percentage reported so far
};

// The handler of a pull's answer: logs each line, folds the progress, calls
// `report` for each new step, and keeps the first error the engine wrote
// into the stream. The engine answers 200 before it knows whether the pull
// will work, so such a line is the only sign of a failed pull (an unknown
// tag, a layer whose digest does not verify).
class PullProgress {
 public:
  using Report = std::function<void(int64_t percent, int64_t done, int64_t total)>;

  PullProgress(std::string tag, common::log::Logger log, Report report);

  void operator()(const JSONMessage& m);

  // The first "error" text of the stream (or, without one, the message of its
  // "errorDetail"); none when the stream carried no error.
  const common::Error& Failure() const { return failure_; }

 private:
  std::string tag_;
  common::log::Logger log_;
  Report report_;
  progressAgg agg_;
  common::Error failure_;
};

}  // namespace kavrin::images
