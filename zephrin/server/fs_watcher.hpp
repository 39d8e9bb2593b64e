// A file-system change watcher on inotify. It watches single directories, not
// trees: only a directory's own entries are reported, so whoever wants a
// subdirectory watched adds it when it appears.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "common/core/context.hpp"
#include "common/core/error.hpp"

namespace zephrin::server {

class FsWatcher {
 public:
  enum Op : uint32_t {
    Create = 1,  // an entry was made or moved in
    Write = 2,   // a file's content changed
    Remove = 4,  // an entry, or the watched directory itself, was deleted
    Rename = 8,  // an entry was moved away, or the watched directory was moved
    Chmod = 16,  // attributes changed
  };

  struct Event {
    std::string path;  // the watched directory joined with the entry's name
    uint32_t ops = 0;
    bool Has(Op op) const { return (ops & op) != 0; }
    // "CREATE", "REMOVE|WRITE", ...
    std::string OpString() const;
  };

  // An event, or an error of the watcher itself (its queue overflowed).
  using Item = std::variant<Event, common::Error>;

  static common::Result<std::shared_ptr<FsWatcher>> New();
  ~FsWatcher();
  FsWatcher(const FsWatcher&) = delete;
  FsWatcher& operator=(const FsWatcher&) = delete;

  // Watches `dir` (adding it again is harmless; a directory watched
  // already under another path keeps that path while that path still names
  // it, and takes `dir` once it was moved). After Close: "watcher closed".
  common::Error Add(const std::string& dir);

  // The next item; none once the watcher is closed or `ctx` is cancelled.
  // One consumer at a time.
  std::optional<Item> Next(common::Context& ctx);

  // Ends the streams: a waiting Next returns none, later Adds fail. Safe from
  // any thread and more than once.
  void Close();

 private:
  FsWatcher(int fd);
  void parse(const char* buf, size_t len);  // under mu_

  std::mutex mu_;
  int fd_;                                 // guarded by mu_; -1 once closed
  bool closed_ = false;                    // guarded by mu_
  int readers_ = 0;                        // Next calls inside poll/read; guarded by mu_
  // A watched directory: the path its events are reported under, and the
  // directory itself, to tell whether that path still names it.
  struct Watched {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  // Whether the path a directory is reported under still leads to it.
  static bool stillNames(const Watched& w);

  std::map<int, Watched> dirs_;            // watch descriptor -> directory; guarded by mu_
  std::deque<Item> queue_;                 // parsed, not yet handed out; guarded by mu_
  common::ContextPtr closing_;             // cancelled by Close, wakes Next
};

}  // namespace zephrin::server
