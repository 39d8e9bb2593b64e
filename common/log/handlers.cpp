/*
 * Implements the sinks and the three built-in handlers. Each handler derives from BaseHandler,
 * which holds the sink, options shared read-only between copies, the open group names and the
 * attributes added by WithAttrs. WithAttrs and WithGroup return modified copies, so the handler
 * they are called on is left unchanged. Handle builds the whole line in a string and passes it to
 * the sink in one Write call. The line holds the built-in fields first, then the preset and record
 * attributes merged by resolve and walked recursively, with the replace hook applied to each
 * attribute that is not a group.
 */
#include "common/log/handlers.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "common/json/writer.hpp"
#include "common/log/format.hpp"
#include "common/text/write_all.hpp"

namespace common::log {

// ---- sinks ----

namespace {

class FdSinkImpl : public Sink {
 public:
  explicit FdSinkImpl(int fd) : fd_(fd) {}
  void Write(std::string_view line) override {
    // The mutex keeps writes from several threads whole; the result of WriteAll is discarded.
    std::lock_guard<std::mutex> g(mu_);
    (void)common::text::WriteAll(fd_, line);
  }

 private:
  std::mutex mu_;
  int fd_;
};

class FileSinkImpl : public Sink {
 public:
  explicit FileSinkImpl(FILE* f) : f_(f) {}
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> g(mu_);
    std::fwrite(line.data(), 1, line.size(), f_);
    // Flushing after every line makes each line reach the stream before Write returns.
    std::fflush(f_);
  }

 private:
  std::mutex mu_;
  FILE* f_;
};

}  // namespace

SinkPtr FdSink(int fd) { return std::make_shared<FdSinkImpl>(fd); }
SinkPtr FileSink(FILE* f) { return std::make_shared<FileSinkImpl>(f); }

void StringSink::Write(std::string_view line) {
  std::lock_guard<std::mutex> g(mu_);
  data_.append(line);
}

std::string StringSink::Contents() const {
  std::lock_guard<std::mutex> g(mu_);
  return data_;
}

std::vector<std::string> StringSink::Lines() const {
  std::string all = Contents();
  std::vector<std::string> out;
  // Splits on '\n'. A final newline adds no empty element, but an inner blank line does:
  // "a\n\nb\n" gives "a", "", "b". A tail without a newline is kept.
  size_t start = 0;
  while (start < all.size()) {
    size_t nl = all.find('\n', start);
    if (nl == std::string::npos) nl = all.size();
    out.push_back(all.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

void StringSink::Clear() {
  std::lock_guard<std::mutex> g(mu_);
  data_.clear();
}

bool StdoutIsTerminal() {
  // A function-local static, so isatty is called once, on first use, with thread-safe
  // initialisation.
  static const bool tty = ::isatty(1) == 1;
  return tty;
}

// ---- the shared part of the handlers ----

namespace {

// Whether the group (or attribute) leaves anything to write.
bool hasContent(const Attr& a) {
  // A non-group uses its own emptiness test. A group counts only if some member, at any depth, has
  // content, so a group holding only empty groups is skipped.
  if (a.value.kind() != Value::Kind::Group) return !a.empty();
  for (const auto& m : a.value.AsGroup()) {
    if (hasContent(m)) return true;
  }
  return false;
}

// "…/dir/file.cpp": the last directory and the file, enough to find it.
std::string shortFile(std::string_view path) {
  // "/a/b/c.cpp" gives "b/c.cpp". A path with no slash, or with one slash at position 0 ("/x.cpp")
  // or anywhere else ("a/x.cpp"), is returned whole.
  auto last = path.rfind('/');
  if (last == std::string_view::npos || last == 0) return std::string(path);
  auto prev = path.rfind('/', last - 1);
  return std::string(prev == std::string_view::npos ? path : path.substr(prev + 1));
}

Attr sourceAttr(const std::source_location& loc) {
  return Group("source", {{"function", loc.function_name()},
                          {"file", loc.file_name()},
                          {"line", static_cast<int64_t>(loc.line())}});
}

class BaseHandler : public Handler {
 public:
  BaseHandler(SinkPtr sink, HandlerOptions opts)
      : sink_(std::move(sink)), opts_(std::make_shared<const HandlerOptions>(std::move(opts))) {}

  bool Enabled(Level level) const override { return level >= opts_->level; }

  HandlerPtr WithAttrs(const Attrs& attrs) override {
    if (attrs.empty()) return shared_from_this();
    auto h = copy();
    // Storing the current group depth keeps attributes added before a WithGroup outside that
    // group.
    h->preset_.emplace_back(groups_.size(), attrs);
    return h;
  }

  HandlerPtr WithGroup(std::string_view name) override {
    if (name.empty()) return shared_from_this();
    auto h = copy();
    h->groups_.emplace_back(name);
    return h;
  }

 protected:
  virtual std::shared_ptr<BaseHandler> copy() const = 0;

  // The attributes of a record with those of WithAttrs, nested in the groups
  // that were open when each was added.
  Attrs resolve(const Attrs& record_attrs, size_t depth = 0) const {
    // Example: WithAttrs({a}), then WithGroup("g"), then WithAttrs({b}), with record {c}. preset_
    // holds (0,{a}) and (1,{b}). Depth 0 yields a followed by g{b, c}.
    Attrs out;
    for (const auto& [d, attrs] : preset_) {
      if (d == depth) out.insert(out.end(), attrs.begin(), attrs.end());
    }
    if (depth == groups_.size()) {
      out.insert(out.end(), record_attrs.begin(), record_attrs.end());
    } else {
      out.push_back(Group(groups_[depth], resolve(record_attrs, depth + 1)));
    }
    return out;
  }

  Attr replace(const std::vector<std::string>& groups, Attr a) const {
    // Without a hook the attribute passes through unchanged.
    if (!opts_->replace_attr) return a;
    return opts_->replace_attr(groups, std::move(a));
  }

  SinkPtr sink_;
  std::shared_ptr<const HandlerOptions> opts_;
  std::vector<std::string> groups_;
  std::vector<std::pair<size_t, Attrs>> preset_;
};

// ---- text lines: "time LEVEL file:line msg key: value" and the classic form ----

const char* kReset = "\x1b[0m";
const char* kFaint = "\x1b[2m";

const char* levelColor(Level l) {
  // Thresholds are checked from the highest down, so a level between two named levels takes the
  // colour of the lower one.
  if (l >= LevelError) return "\x1b[31m";  // red
  if (l >= LevelWarn) return "\x1b[33m";   // yellow
  if (l >= LevelInfo) return "\x1b[32m";   // green
  return "\x1b[34m";                       // blue
}

std::string textValue(const Value& v) {
  std::string s = v.ToText();
  return NeedsQuoting(s) ? Quote(s) : s;
}

// A message stays as it is unless it could break the line apart.
std::string textMessage(std::string_view msg) {
  // Only control bytes force quoting. Blanks, '=' and quotes in a message stay as they are.
  for (unsigned char c : msg) {
    if (c < 0x20 || c == 0x7f) return Quote(msg);
  }
  return std::string(msg);
}

struct TextStyle {
  std::string_view sep;  // between key and value: ": " or "="
  bool color;
};

class TextLikeHandler : public BaseHandler {
 public:
  using BaseHandler::BaseHandler;

 protected:
  void appendAttrs(std::string& out, const Attrs& attrs, std::vector<std::string>& groups,
                   const std::string& prefix, const TextStyle& st) const {
    for (const auto& a0 : attrs) {
      // Groups bypass the hook; only their leaf members are offered to it.
      if (!hasContent(a0)) continue;
      Attr a = a0;
      if (a.value.kind() != Value::Kind::Group) {
        a = replace(groups, std::move(a));
        if (a.key.empty()) continue;
      }
      if (a.value.kind() == Value::Kind::Group) {
        // A group with an empty key inlines its members under the current prefix. A named group
        // extends the prefix and the group stack seen by the hook, and pops the stack afterwards.
        // A leaf that the hook turns into a group is expanded here in the same way.
        if (a.key.empty()) {
          appendAttrs(out, a.value.AsGroup(), groups, prefix, st);
        } else {
          groups.push_back(a.key);
          appendAttrs(out, a.value.AsGroup(), groups, prefix + a.key + ".", st);
          groups.pop_back();
        }
        continue;
      }
      out += ' ';
      // Colour covers only the key and separator; the value is written uncoloured.
      if (st.color) out += kFaint;
      out += prefix + a.key + std::string(st.sep);
      if (st.color) out += kReset;
      out += textValue(a.value);
    }
  }
};

class TextHandler : public TextLikeHandler {
 public:
  using TextLikeHandler::TextLikeHandler;

  common::Error Handle(const Record& r) override {
    const bool color = opts_->color;
    std::vector<std::string> none;
    std::vector<std::string> fields;
    // A zero time point leaves the time out altogether. A time still of kind Time is written to
    // the millisecond; any other value is written as its text. Empty text is dropped.
    if (r.time != TimePoint{}) {
      Attr t = replace(none, Attr("time", r.time));
      if (!t.key.empty()) {
        std::string s = t.value.kind() == Value::Kind::Time ? FormatRFC3339Milli(t.value.AsTime())
                                                            : t.value.ToText();
        if (!s.empty()) fields.push_back(color ? kFaint + s + kReset : s);
      }
    }
    Attr lv = replace(none, Attr("level", LevelString(r.level)));
    if (!lv.key.empty()) {
      std::string s = lv.value.ToText();
      fields.push_back(color ? levelColor(r.level) + s + kReset : s);
    }
    if (opts_->add_source) {
      Attr src = replace(none, sourceAttr(r.source));
      if (!src.key.empty()) {
        std::string s;
        // A source the hook turned into something other than a group is written as its text. A
        // group becomes "file:line" with the file shortened.
        if (src.value.kind() == Value::Kind::Group) {
          std::string file;
          std::string line;
          for (const auto& m : src.value.AsGroup()) {
            if (m.key == "file") file = shortFile(m.value.ToText());
            if (m.key == "line") line = m.value.ToText();
          }
          s = file + ":" + line;
        } else {
          s = src.value.ToText();
        }
        fields.push_back(color ? kFaint + s + kReset : s);
      }
    }
    Attr msg = replace(none, Attr("msg", r.message));
    if (!msg.key.empty()) fields.push_back(textMessage(msg.value.ToText()));

    std::string line;
    // Fields are joined with single spaces, then the attributes follow, each with its own leading
    // space.
    for (const auto& f : fields) {
      if (!line.empty()) line += ' ';
      line += f;
    }
    std::vector<std::string> groups;
    appendAttrs(line, resolve(r.attrs), groups, "", TextStyle{": ", color});
    line += '\n';
    sink_->Write(line);
    return {};
  }

 protected:
  std::shared_ptr<BaseHandler> copy() const override { return std::make_shared<TextHandler>(*this); }
};

class ClassicHandler : public TextLikeHandler {
 public:
  ClassicHandler(SinkPtr sink, HandlerOptions opts)
      : TextLikeHandler(std::move(sink), HandlerOptions{opts.level, false, nullptr, false}) {}

  common::Error Handle(const Record& r) override {
    // Unlike the other handlers, a zero time is replaced by the current time rather than omitted.
    TimePoint t = r.time == TimePoint{} ? std::chrono::system_clock::now() : r.time;
    std::string line = FormatDateTime(t) + " " + LevelString(r.level) + " " + textMessage(r.message);
    std::vector<std::string> groups;
    appendAttrs(line, resolve(r.attrs), groups, "", TextStyle{"=", false});
    line += '\n';
    sink_->Write(line);
    return {};
  }

 protected:
  std::shared_ptr<BaseHandler> copy() const override { return std::make_shared<ClassicHandler>(*this); }
};

// ---- JSON lines ----

class JSONHandler : public BaseHandler {
 public:
  using BaseHandler::BaseHandler;

  common::Error Handle(const Record& r) override {
    json::Writer w;
    std::vector<std::string> none;
    w.BeginObject();
    // Built-in fields go straight to writeAttr, so one the hook gave an empty key is dropped by
    // writeAttr's check. A replaced "source" group is written as a nested object.
    if (r.time != TimePoint{}) writeAttr(w, replace(none, Attr("time", r.time)), none);
    writeAttr(w, replace(none, Attr("level", LevelString(r.level))), none);
    writeAttr(w, replace(none, Attr("msg", r.message)), none);
    if (opts_->add_source) writeAttr(w, replace(none, sourceAttr(r.source)), none);
    std::vector<std::string> groups;
    writeAttrs(w, resolve(r.attrs), groups);
    w.EndObject();
    std::string line = w.Take();
    line += '\n';
    sink_->Write(line);
    return {};
  }

 protected:
  std::shared_ptr<BaseHandler> copy() const override { return std::make_shared<JSONHandler>(*this); }

 private:
  void writeAttrs(json::Writer& w, const Attrs& attrs, std::vector<std::string>& groups) const {
    for (const auto& a0 : attrs) {
      // The same walk as appendAttrs: groups skip the hook, and unnamed groups are flattened into
      // the enclosing object.
      if (!hasContent(a0)) continue;
      Attr a = a0;
      if (a.value.kind() != Value::Kind::Group) {
        a = replace(groups, std::move(a));
        if (a.key.empty()) continue;
      }
      if (a.value.kind() == Value::Kind::Group && a.key.empty()) {
        writeAttrs(w, a.value.AsGroup(), groups);
        continue;
      }
      writeAttr(w, a, groups);
    }
  }

  // One member; a group becomes an object (the built-in "source" included).
  void writeAttr(json::Writer& w, const Attr& a, std::vector<std::string>& groups) const {
    if (a.key.empty()) return;
    w.Key(a.key);
    const Value& v = a.value;
    switch (v.kind()) {
      case Value::Kind::String: w.String(v.AsString()); break;
      case Value::Kind::Int64: w.Int(v.AsInt64()); break;
      case Value::Kind::Uint64: w.Uint(v.AsUint64()); break;
      case Value::Kind::Double:
        // NaN and the infinities have no JSON number; keep them readable.
        if (std::isfinite(v.AsDouble())) {
          w.Double(v.AsDouble());
        } else {
          w.String(std::isnan(v.AsDouble()) ? "NaN" : v.AsDouble() > 0 ? "+Inf" : "-Inf");
        }
        break;
      case Value::Kind::Bool: w.Bool(v.AsBool()); break;
      // The duration's raw count is written as an integer.
      case Value::Kind::Duration: w.Int(v.AsDuration().count()); break;
      case Value::Kind::Time: w.String(FormatRFC3339Nano(v.AsTime())); break;
      case Value::Kind::Group:
        w.BeginObject();
        // Pushing the key lets the hook see this group around the nested members.
        groups.push_back(a.key);
        writeAttrs(w, v.AsGroup(), groups);
        groups.pop_back();
        w.EndObject();
        break;
    }
  }
};

}  // namespace

HandlerPtr NewTextHandler(SinkPtr sink, HandlerOptions opts) {
  return std::make_shared<TextHandler>(std::move(sink), std::move(opts));
}

HandlerPtr NewJSONHandler(SinkPtr sink, HandlerOptions opts) {
  return std::make_shared<JSONHandler>(std::move(sink), std::move(opts));
}

HandlerPtr NewClassicHandler(SinkPtr sink, HandlerOptions opts) {
  return std::make_shared<ClassicHandler>(std::move(sink), std::move(opts));
}

}  // namespace common::log
