// The built-in handlers and the outputs they write to.
//
// Every handler formats a whole record into one line first and hands it to
// its Sink, which writes it in one piece under a mutex, so lines of different
// tasks never interleave.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log/log.hpp"

namespace common::log {

// Where finished lines go. Write gets one whole line, its newline included.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
};
using SinkPtr = std::shared_ptr<Sink>;

// write(2) to `fd` (not owned, never closed), retried until the whole line
// is out; errors are dropped, since there is nowhere left to report them.
SinkPtr FdSink(int fd);
// fwrite and fflush on `f` (not owned).
SinkPtr FileSink(FILE* f);

// Keeps the lines in memory; for tests.
class StringSink : public Sink {
 public:
  void Write(std::string_view line) override;
  std::string Contents() const;
  std::vector<std::string> Lines() const;  // without their newlines
  void Clear();

 private:
  mutable std::mutex mu_;
  std::string data_;
};

// The replace-attribute hook: called for the built-in attributes "time",
// "level", "msg" and "source" (groups empty; "level" as its name text,
// "source" as a group of "function", "file" and "line") and for every other
// attribute that is not a group, with the group names open around it. The
// attribute it gives back is written instead; one with an empty key is left out.
using ReplaceAttrFn = std::function<Attr(const std::vector<std::string>& groups, Attr a)>;

struct HandlerOptions {
  Level level = LevelInfo;     // records below it are dropped
  bool add_source = false;     // write where each record was logged
  ReplaceAttrFn replace_attr;  // may be empty
  bool color = false;          // text handler only: ANSI colours
};

// One line per record: time, level, source (file:line), message, then the
// attributes as "key: value" (texts quoted only when they contain blanks,
// quotes or control characters, or are empty), group members as "g.key".
// A time rewritten to the empty text leaves the line starting with the level.
HandlerPtr NewTextHandler(SinkPtr sink, HandlerOptions opts = {});

// One JSON object per line: "time", "level", "msg", with add_source "source"
// {"function","file","line"}, then the attributes; groups nest as objects,
// empty groups are left out. Durations are nanoseconds, times RFC 3339.
HandlerPtr NewJSONHandler(SinkPtr sink, HandlerOptions opts = {});

// The classic form of the default logger:
//   "2006/01/02 15:04:05 ERROR failed to apply setting device=lnk0 err=\"open ...\""
// local date and time, level, message, key=value pairs with texts quoted when
// they need it, group members as "g.key". Only `level` of the options is used.
HandlerPtr NewClassicHandler(SinkPtr sink, HandlerOptions opts = {});

// Whether standard output is a terminal; asked once per process, so every
// handler of the process agrees.
bool StdoutIsTerminal();

}  // namespace common::log
