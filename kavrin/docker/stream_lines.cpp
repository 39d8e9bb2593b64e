/*
 * Cuts streamed answer bodies into lines and decodes event lines. Feed keeps the unfinished tail
 * in pending_ across calls, so a line split over several pieces is joined before emit hands it on.
 * Finish flushes whatever tail is left.
 */
#include "kavrin/docker/stream_lines.hpp"

#include "common/json/reader.hpp"

namespace kavrin {

using common::Error;

Error LineSplitter::Feed(std::string_view data, const Fn& fn) {
  while (!data.empty()) {
    auto nl = data.find('\n');
    if (nl == std::string_view::npos) {
      // One byte more than the limit may be the "\r" of a line end.
      if (pending_.size() + data.size() > max_ + 1) return tooLong();
      pending_.append(data);
      return {};
    }
    // No length check is made here; emit applies the limit after dropping any "\r".
    pending_.append(data.substr(0, nl));
    data.remove_prefix(nl + 1);
    if (auto e = emit(fn)) return e;
  }
  return {};
}

Error LineSplitter::Finish(const Fn& fn) {
  if (pending_.empty()) return {};
  return emit(fn);
}

Error LineSplitter::emit(const Fn& fn) {
  if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
  if (pending_.size() > max_) return tooLong();
  Error e = fn(pending_);
  // pending_ is cleared even when fn fails.
  pending_.clear();
  return e;
}

Error LineSplitter::tooLong() const { return common::Errorf("engine answer line longer than {} bytes", max_); }

Error HandleEventLine(std::string_view line, const EventHandler& on_event) {
  // Whitespace-only lines, such as keep-alive blanks, produce no event.
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return {};
  auto v = common::json::Parse(line);
  EventMessage m;
  Error e = v ? DecodeEventMessage(*v, m) : v.error();
  if (e) return common::Errorf("error decoding an engine event: {}", e.Message());
  if (on_event) on_event(m);
  return {};
}

}  // namespace kavrin
