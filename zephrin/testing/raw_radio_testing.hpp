// A radio side driven by hand, for tests of how the simulator meets a peer
// that does not behave like FakeRadio: one that reads only when the test
// says so (after a burst of its own writes, or never). It listens on a UNIX
// stream socket in the discovery layout and accepts the simulator's one
// connection; the test writes framed messages and reads them, with nothing
// in between done on its own. Framing is its own, as FakeRadio's is.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "common/core/error.hpp"

namespace zephrin::testing {

class RawRadio {
 public:
  using Millis = std::chrono::milliseconds;

  // Listens on `path`; its directory must exist. A stale file there is
  // replaced.
  static common::Result<std::unique_ptr<RawRadio>> Listen(std::string path);
  // Closes the connection and the listener and removes the socket file
  // when it is still the one this radio made.
  ~RawRadio();
  RawRadio(const RawRadio&) = delete;
  RawRadio& operator=(const RawRadio&) = delete;

  // Waits for the simulator's connection.
  common::Error Accept(Millis limit);

  // `json` with its length prefix.
  static std::string Framed(std::string_view json);
  // Writes all of `bytes`, waiting for room as long as it takes; fails when
  // the connection does.
  common::Error Write(std::string_view bytes);
  // Writes `bytes` over and over, up to `times` times, until no byte could
  // be written for `idle` (the simulator stopped reading): the bytes
  // written.
  size_t WriteUntilStalled(std::string_view bytes, size_t times, Millis idle);
  // The next message's JSON text, within `limit`; an error at the end of the
  // stream, on a failure or after `limit`.
  common::Result<std::string> Read(Millis limit);
  // Whether the simulator has closed the connection (its end of the stream
  // seen within `limit`, whatever came before it).
  bool SeesEnd(Millis limit);

 private:
  RawRadio(std::string path, int listen_fd);

  const std::string path_;
  int listen_fd_;
  int fd_ = -1;
  ino_t inode_ = 0;
  std::string buf_;  // read, not yet taken
};

}  // namespace zephrin::testing
