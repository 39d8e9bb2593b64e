// The engine's answers that come as lines: the event stream (one JSON event
// per line) and the progress of pulls and loads (one JSON message per line).
// The client hands the pieces of the body to a LineSplitter as they arrive;
// these are the decoding steps, apart from the connection.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/core/error.hpp"
#include "kavrin/docker/client.hpp"

namespace kavrin {

// Event lines are small; this only bounds a misbehaving peer.
inline constexpr size_t kMaxEventLine = 1u << 20;

// Cuts a stream into lines: a line feed ends a line and a carriage return
// just before it is dropped; a line longer than `max` bytes fails.
class LineSplitter {
 public:
  using Fn = std::function<common::Error(std::string_view)>;
  explicit LineSplitter(size_t max) : max_(max) {}

  // Hands every line that `data` completes to fn; fn's error stops it.
  common::Error Feed(std::string_view data, const Fn& fn);
  // The text after the last line feed is a line too.
  common::Error Finish(const Fn& fn);

 private:
  common::Error emit(const Fn& fn);
  common::Error tooLong() const;

  size_t max_;
  std::string pending_;
};

// One line of the event stream: a blank line is passed over, any other must
// be one JSON event, which goes to on_event; else "error decoding an engine
// event: ...", which ends the stream.
common::Error HandleEventLine(std::string_view line, const EventHandler& on_event);

}  // namespace kavrin
