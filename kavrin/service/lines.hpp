// The console and auxiliary line sockets of a node ("con.sock", "aux.sock").
#pragma once

namespace kavrin {

// A listening line socket. Close() ends its accepting task and removes the
// socket file.
class LineListener {
 public:
  virtual ~LineListener() = default;
  virtual void Close() = 0;
};

}  // namespace kavrin
