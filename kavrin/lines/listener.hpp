// A line's listening socket.
#pragma once

#include <memory>
#include <string>

#include "common/core/error.hpp"

namespace kavrin::lines {

class LineListener {
 public:
  // Removes what is left at `path` (removeSocketIfExists), then listens there.
  static common::Result<std::unique_ptr<LineListener>> Listen(const std::string& path);
  ~LineListener();
  LineListener(const LineListener&) = delete;
  LineListener& operator=(const LineListener&) = delete;

  // The next client; an error of kind Closed once Close() was called.
  common::Result<int> Accept();
  // Wakes Accept and removes the socket file, but only while the path still
  // holds the socket this listener bound: a newer listener at the same path
  // keeps its file. Never waits; safe from any thread, more than once.
  void Close();
  const std::string& path() const { return path_; }

 private:
  LineListener() = default;
  std::string path_;
};

}  // namespace kavrin::lines
