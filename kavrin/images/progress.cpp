/*
 * Folds each decoded pull message into per-layer byte counts and turns their sum into percentage
 * steps; PullProgress logs every raw line, keeps the first error text, and hands only new steps to
 * its callback.
 */
#include "kavrin/images/progress.hpp"

#include <string_view>

namespace kavrin::images {

namespace {

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

ProgressStep progressAgg::process(const JSONMessage& m) {
  // Any of these lines, with or without an id, lets a finished count reach 100 rather than stop at
  // 99.
  if (startsWith(m.Status, "Digest:") || startsWith(m.Status, "Status:") ||
      startsWith(m.Stream, "Loaded image:")) {
    complete_ = true;
  }
  if (!m.ID.empty()) {
    layerProgress& l = layers_[m.ID];
    const int64_t cur = m.ProgressDetail.Current;
    const int64_t tot = m.ProgressDetail.Total;
    if (m.Status == "Downloading") {
      // A non-positive total leaves the known one in place.
      if (tot > 0) l.dTot = tot;
      l.dCur = cur;
    } else if (m.Status == "Download complete") {
      if (l.dTot > 0) l.dCur = l.dTot;
    } else if (m.Status == "Extracting") {
      if (tot > 0) {
        l.eTot = tot;
      } else if (l.eTot == 0 && l.dTot > 0) {
        l.eTot = l.dTot;
      }
      l.eCur = cur;
    } else if (m.Status == "Pull complete") {
      if (l.eTot == 0 && l.dTot > 0) l.eTot = l.dTot;
      l.eCur = l.eTot;
    }
    // Waiting, layer-present and the like change nothing.
  }

  int64_t done = 0;
  int64_t total = 0;
  for (const auto& [id, l] : layers_) {
    done += l.dCur + l.eCur;
    total += l.dTot + l.eTot;
  }
  // No layer size known yet: nothing to report.
  if (total == 0) return ProgressStep{};

  // Wide enough for any byte count the engine can give.
  auto percent = static_cast<int64_t>(static_cast<__int128>(done) * 100 / total) / 10 * 10;
  // A layer whose current overshoots its total must not show more than all.
  if (percent >= 100) percent = complete_ ? 100 : 99;
  // Only a strictly higher step is reported; after 99, an extraction at 75 % (shown as 70) is
  // dropped.
  if (reported_ >= percent) return ProgressStep{0, done, total, false};
  reported_ = percent;
  return ProgressStep{percent, done, total, true};
}

PullProgress::PullProgress(std::string tag, common::log::Logger log, Report report)
    : tag_(std::move(tag)), log_(std::move(log)), report_(std::move(report)) {}

void PullProgress::operator()(const JSONMessage& m) {
  log_.Debug("pull raw", {{"tag", tag_}, {"output", m.Raw}});
  // Invalid lines are logged but neither searched for errors nor folded.
  if (!m.Valid) return;
  if (!failure_) {
    if (!m.Error.empty()) {
      failure_ = common::Error::New(m.Error);
    } else if (m.ErrorDetail && !m.ErrorDetail->Message.empty()) {
      failure_ = common::Error::New(m.ErrorDetail->Message);
    }
  }
  ProgressStep step = agg_.process(m);
  if (!step.report) return;
  log_.Info("pull progress", {{"tag", tag_},
                              {"percent", std::to_string(step.percent) + "%"},
                              {"done", step.done},
                              {"total", step.total}});
  if (report_) report_(step.percent, step.done, step.total);
}

}  // namespace kavrin::images
