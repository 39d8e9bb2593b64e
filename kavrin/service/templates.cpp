#include "kavrin/service/templates.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/text/number_text.hpp"
#include "kavrin/api/types.hpp"
#include "kavrin/service/kavrin.hpp"

namespace kavrin {

namespace {

// ---- the values an action can reach

// A value of the node record as templates see it. Optional fields are
// pointers in the node definitions' original language: absent is a nil
// pointer, present is the value itself.
struct Value {
  enum class Kind { Invalid, Nil, Bool, Int, Float, String, Text, List, Map, Record };
  Kind kind = Kind::Invalid;  // Invalid: a table entry that does not exist
  std::string type;           // for error texts: "string", "[]Device", "*VNC"
  bool b = false;
  int64_t i = 0;
  double f = 0;
  int bits = 64;  // of a Float
  std::string s;  // String, and Text (a value printed by its text form: UUID, addresses)
  // List elements; Map values (keys ascending); Record fields.
  std::vector<Value> items;
  std::vector<std::string> keys;  // Map keys; Record field names
  std::vector<bool> embedded;     // Record: the field's own fields are promoted
};

Value textValue(std::string s, std::string type) {
  Value v;
  v.kind = Value::Kind::Text;
  v.s = std::move(s);
  v.type = std::move(type);
  return v;
}

Value stringValue(std::string s) {
  Value v;
  v.kind = Value::Kind::String;
  v.s = std::move(s);
  v.type = "string";
  return v;
}

template <typename T>
concept Visitable = requires(const T& t) { VisitFields(t, [](FieldInfo, const auto&) {}); };

std::string typeName(const int64_t*) { return "int64"; }
std::string typeName(const std::string*) { return "string"; }
std::string typeName(const IP*) { return "IP"; }
std::string typeName(const IPNet*) { return "IPNet"; }
std::string typeName(const kavrin::Docker*) { return "Docker"; }
std::string typeName(const Device*) { return "Device"; }
std::string typeName(const StaticRoute*) { return "StaticRoute"; }
std::string typeName(const VNC*) { return "VNC"; }
std::string typeName(const Container*) { return "Container"; }
template <typename T>
std::string typeName(const std::vector<T>*) {
  return "[]" + typeName(static_cast<const T*>(nullptr));
}
template <typename T>
std::string typeName(const std::optional<T>*) {
  return "*" + typeName(static_cast<const T*>(nullptr));
}

Value toValue(bool b) {
  Value v;
  v.kind = Value::Kind::Bool;
  v.b = b;
  v.type = "bool";
  return v;
}
template <std::integral T>
  requires(!std::same_as<T, bool>)
Value toValue(T n) {
  Value v;
  v.kind = Value::Kind::Int;
  v.i = static_cast<int64_t>(n);
  v.type = typeName(static_cast<const T*>(nullptr));
  return v;
}
Value toValue(float f) {
  Value v;
  v.kind = Value::Kind::Float;
  v.f = f;
  v.bits = 32;
  v.type = "float32";
  return v;
}
Value toValue(const std::string& s) { return stringValue(s); }
Value toValue(const UUID& u) { return textValue(u.String(), "UUID"); }
Value toValue(const IP& ip) { return textValue(ip.String(), "IP"); }
Value toValue(const IPNet& n) { return textValue(n.String(), "IPNet"); }
Value toValue(const MACAddress& m) { return textValue(m.String(), "HardwareAddr"); }
Value toValue(const std::map<std::string, std::string>& m) {
  Value v;
  v.kind = Value::Kind::Map;
  v.type = "map[string]string";
  for (const auto& [k, s] : m) {
    v.keys.push_back(k);
    v.items.push_back(stringValue(s));
  }
  return v;
}
template <Visitable T>
Value toValue(const T& rec);
template <typename T>
Value toValue(const std::vector<T>& list) {
  Value v;
  v.kind = Value::Kind::List;
  v.type = typeName(static_cast<const std::vector<T>*>(nullptr));
  for (const auto& e : list) v.items.push_back(toValue(e));
  return v;
}
template <typename T>
Value toValue(const std::optional<T>& o) {
  if (o) return toValue(*o);
  Value v;
  v.kind = Value::Kind::Nil;
  v.type = typeName(static_cast<const std::optional<T>*>(nullptr));
  return v;
}
template <Visitable T>
Value toValue(const T& rec) {
  Value v;
  v.kind = Value::Kind::Record;
  v.type = typeName(static_cast<const T*>(nullptr));
  VisitFields(rec, [&](FieldInfo info, const auto& member) {
    v.keys.emplace_back(info.Name);
    v.items.push_back(toValue(member));
    v.embedded.push_back(false);
  });
  return v;
}

// The node record: its Container, whose fields are promoted, then the two
// fields of its own that the record file stores. Run-time state is not
// reachable.
Value rootValue(const Orrerycontainer& node) {
  Value v;
  v.kind = Value::Kind::Record;
  v.type = "*Orrerycontainer";
  v.keys = {"Container", "Display", "BusyboxInstalled"};
  v.items = {toValue(static_cast<const Container&>(node)), toValue(node.Display),
             toValue(node.BusyboxInstalled.load())};
  v.embedded = {true, false, false};
  return v;
}

// ---- printing, as the original language's default format does it

// The shortest text that reads back to the same value, in the %g layout
// (common::text::FormatG); a float32 value with the digits of the float.
std::string formatFloat(double f, int bits) {
  return bits == 32 ? common::text::FormatG(static_cast<float>(f)) : common::text::FormatG(f);
}

std::string print(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Invalid: return "<no value>";
    case Value::Kind::Nil: return "<nil>";
    case Value::Kind::Bool: return v.b ? "true" : "false";
    case Value::Kind::Int: return std::to_string(v.i);
    case Value::Kind::Float: return formatFloat(v.f, v.bits);
    case Value::Kind::String:
    case Value::Kind::Text: return v.s;
    case Value::Kind::List:
    case Value::Kind::Record: {
      std::string out = v.kind == Value::Kind::List ? "[" : "{";
      for (size_t k = 0; k < v.items.size(); ++k) {
        if (k) out += ' ';
        out += print(v.items[k]);
      }
      return out + (v.kind == Value::Kind::List ? "]" : "}");
    }
    case Value::Kind::Map: {
      std::string out = "map[";
      for (size_t k = 0; k < v.items.size(); ++k) {
        if (k) out += ' ';
        out += v.keys[k] + ":" + print(v.items[k]);
      }
      return out + "]";
    }
  }
  return {};
}

// ---- syntax

struct Pipeline;

struct Operand {
  enum class Kind { Dot, Func, String, Int, Bool, Paren };
  Kind kind = Kind::Dot;
  std::string name;  // Func
  std::string s;     // String
  int64_t i = 0;     // Int
  bool b = false;    // Bool
  std::shared_ptr<Pipeline> paren;
  std::vector<std::string> fields;  // field path applied to the term (Dot, Paren)
  size_t pos = 0;
  std::string text;
};

struct Command {
  std::vector<Operand> args;
  size_t pos = 0;
  std::string text;
};

struct Pipeline {
  std::vector<Command> cmds;
};

struct Segment {
  std::string text;  // literal text, when pipe is empty
  std::shared_ptr<Pipeline> pipe;
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isIdent(char c) { return isAlpha(c) || isDigit(c); }

const char* const kKeywords[] = {"if", "else", "end", "range", "with", "define", "template", "block",
                                 "break", "continue", "nil"};

class Parser {
 public:
  explicit Parser(std::string_view src) : src_(src) {}

  common::Result<std::vector<Segment>> Run() {
    std::vector<Segment> segments;
    size_t pos = 0;
    bool trimNext = false;
    while (pos <= src_.size()) {
      size_t open = src_.find("{{", pos);
      std::string text(src_.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos));
      if (trimNext) {
        size_t k = 0;
        while (k < text.size() && isSpace(text[k])) ++k;
        text.erase(0, k);
      }
      if (open == std::string_view::npos) {
        if (!text.empty()) segments.push_back(Segment{std::move(text), nullptr});
        break;
      }
      p_ = open + 2;
      // "{{- " trims the white space before the action.
      if (p_ + 1 < src_.size() && src_[p_] == '-' && isSpace(src_[p_ + 1])) {
        while (!text.empty() && isSpace(text.back())) text.pop_back();
        ++p_;
      }
      if (!text.empty()) segments.push_back(Segment{std::move(text), nullptr});
      auto pipe = parsePipeline(false);
      if (!pipe) return pipe.error();
      segments.push_back(Segment{{}, std::make_shared<Pipeline>(std::move(*pipe))});
      trimNext = closeTrims_;
      pos = p_;
    }
    return segments;
  }

 private:
  common::Error fail(size_t at, const std::string& what) const {
    auto line = 1 + std::count(src_.begin(), src_.begin() + static_cast<std::ptrdiff_t>(std::min(at, src_.size())), '\n');
    return common::Error::New(fmt::format("template: tmpl:{}: {}", line, what));
  }

  // Skips white space; true when there was some.
  bool skipSpace() {
    size_t start = p_;
    while (p_ < src_.size() && isSpace(src_[p_])) ++p_;
    return p_ > start;
  }

  // At "}}", or at "-}}" after white space: consumes it.
  bool atClose(bool hadSpace) {
    if (src_.compare(p_, 2, "}}") == 0) {
      p_ += 2;
      closeTrims_ = false;
      return true;
    }
    if (hadSpace && src_.compare(p_, 3, "-}}") == 0) {
      p_ += 3;
      closeTrims_ = true;
      return true;
    }
    return false;
  }

  common::Result<Pipeline> parsePipeline(bool inParen) {
    Pipeline pipe;
    Command cmd;
    cmd.pos = p_;
    for (;;) {
      bool sp = skipSpace();
      if (p_ >= src_.size()) return fail(p_, inParen ? "unclosed left paren" : "unclosed action");
      bool end = false;
      if (inParen && src_[p_] == ')') {
        ++p_;
        end = true;
      } else if (!inParen && atClose(sp)) {
        end = true;
      } else if (!inParen && src_[p_] == ')') {
        return fail(p_, "unexpected right paren");
      } else if (inParen && src_.compare(p_, 2, "}}") == 0) {
        return fail(p_, "unclosed left paren");
      }
      if (end || src_[p_] == '|') {
        if (cmd.args.empty()) return fail(p_, "missing value for command");
        size_t stop = end ? p_ - (inParen ? 1 : (closeTrims_ ? 3 : 2)) : p_;
        cmd.text = trimmed(src_.substr(cmd.pos, stop - cmd.pos));
        if (!pipe.cmds.empty()) {
          auto k = cmd.args[0].kind;
          if (k != Operand::Kind::Func && k != Operand::Kind::Paren &&
              !(k == Operand::Kind::Dot && !cmd.args[0].fields.empty())) {
            return fail(cmd.pos, fmt::format("non executable command in pipeline stage {}", pipe.cmds.size() + 1));
          }
        }
        pipe.cmds.push_back(std::move(cmd));
        if (end) return pipe;
        ++p_;  // the "|"
        cmd = Command{};
        cmd.pos = p_;
        continue;
      }
      auto op = parseOperand();
      if (!op) return op.error();
      cmd.args.push_back(std::move(*op));
    }
  }

  static std::string trimmed(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return std::string(s);
  }

  // A field path ".A.B" at p_.
  common::Error parseFields(std::vector<std::string>& out) {
    while (p_ + 1 < src_.size() && src_[p_] == '.' && isAlpha(src_[p_ + 1])) {
      size_t start = ++p_;
      while (p_ < src_.size() && isIdent(src_[p_])) ++p_;
      out.emplace_back(src_.substr(start, p_ - start));
    }
    if (p_ < src_.size() && src_[p_] == '.') return fail(p_, "bad character after field path");
    return {};
  }

  common::Result<Operand> parseOperand() {
    Operand op;
    op.pos = p_;
    char c = src_[p_];
    if (c == '.') {
      op.kind = Operand::Kind::Dot;
      if (p_ + 1 < src_.size() && isAlpha(src_[p_ + 1])) {
        if (auto e = parseFields(op.fields)) return e;
      } else {
        ++p_;
      }
    } else if (c == '(') {
      ++p_;
      auto inner = parsePipeline(true);
      if (!inner) return inner.error();
      op.kind = Operand::Kind::Paren;
      op.paren = std::make_shared<Pipeline>(std::move(*inner));
      if (auto e = parseFields(op.fields)) return e;
    } else if (c == '"' || c == '`') {
      auto s = parseString();
      if (!s) return s.error();
      op.kind = Operand::Kind::String;
      op.s = std::move(*s);
    } else if (isDigit(c) || ((c == '-' || c == '+') && p_ + 1 < src_.size() && isDigit(src_[p_ + 1]))) {
      size_t start = p_;
      ++p_;
      while (p_ < src_.size() && (isIdent(src_[p_]) || src_[p_] == '.')) ++p_;
      std::string_view num = src_.substr(start, p_ - start);
      const char* b = num.data() + (num[0] == '+' ? 1 : 0);
      auto r = std::from_chars(b, num.data() + num.size(), op.i);
      if (r.ec != std::errc() || r.ptr != num.data() + num.size()) {
        return fail(start, fmt::format("number {} is not supported in node templates (only decimal integers)", num));
      }
      op.kind = Operand::Kind::Int;
    } else if (isAlpha(c)) {
      size_t start = p_;
      while (p_ < src_.size() && isIdent(src_[p_])) ++p_;
      std::string word(src_.substr(start, p_ - start));
      for (const char* kw : kKeywords) {
        if (word == kw) return fail(start, fmt::format("\"{}\" is not supported in node templates", word));
      }
      if (word == "true" || word == "false") {
        op.kind = Operand::Kind::Bool;
        op.b = word == "true";
      } else if (word == "index" || word == "dev") {
        op.kind = Operand::Kind::Func;
        op.name = word;
      } else {
        return fail(start, fmt::format("function \"{}\" not defined", word));
      }
      if (p_ < src_.size() && src_[p_] == '.') return fail(p_, "unexpected . after term");
    } else if (c == '$') {
      return fail(p_, "variables are not supported in node templates");
    } else if (c == '/' && p_ + 1 < src_.size() && src_[p_ + 1] == '*') {
      return fail(p_, "comments are not supported in node templates");
    } else {
      return fail(p_, fmt::format("unexpected \"{}\" in command", c));
    }
    if (p_ < src_.size() && !isSpace(src_[p_]) && src_[p_] != ')' && src_[p_] != '|' &&
        src_.compare(p_, 2, "}}") != 0) {
      return fail(p_, fmt::format("unexpected \"{}\" in operand", src_[p_]));
    }
    op.text = std::string(src_.substr(op.pos, p_ - op.pos));
    return op;
  }

  common::Result<std::string> parseString() {
    char quote = src_[p_++];
    std::string out;
    while (p_ < src_.size()) {
      char c = src_[p_++];
      if (c == quote) return out;
      if (quote == '`') {
        out.push_back(c);
        continue;
      }
      if (c == '\n') break;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (p_ >= src_.size()) break;
      char e = src_[p_++];
      switch (e) {
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        case 'r': out.push_back('\r'); break;
        case '\\': out.push_back('\\'); break;
        case '"': out.push_back('"'); break;
        case '\'': out.push_back('\''); break;
        case 'x': {
          unsigned v = 0;
          if (p_ + 2 > src_.size() || std::from_chars(src_.data() + p_, src_.data() + p_ + 2, v, 16).ptr !=
                                          src_.data() + p_ + 2) {
            return fail(p_, "bad \\x escape in quoted string");
          }
          out.push_back(static_cast<char>(v));
          p_ += 2;
          break;
        }
        default: return fail(p_, fmt::format("unsupported escape \\{} in quoted string", e));
      }
    }
    return fail(p_, quote == '`' ? "unterminated raw quoted string" : "unterminated quoted string");
  }

  std::string_view src_;
  size_t p_ = 0;
  bool closeTrims_ = false;
};

// ---- execution

class Exec {
 public:
  explicit Exec(const Orrerycontainer& node) : node_(node) {}

  common::Result<Value> pipeline(const Pipeline& pipe, const Value& dot) {
    std::optional<Value> piped;
    for (const auto& cmd : pipe.cmds) {
      auto v = command(cmd, dot, piped);
      if (!v) return v;
      piped = std::move(*v);
    }
    return *piped;
  }

  // The action text and position of the failure, once there was one.
  size_t errPos = 0;
  std::string errAt;

 private:
  common::Error fail(size_t pos, const std::string& at, const std::string& what) {
    if (errAt.empty()) {
      errPos = pos;
      errAt = at;
    }
    return common::Error::New(what);
  }

  common::Result<Value> command(const Command& cmd, const Value& dot, const std::optional<Value>& piped) {
    const Operand& first = cmd.args[0];
    if (first.kind == Operand::Kind::Func) {
      std::vector<Value> args;
      for (size_t k = 1; k < cmd.args.size(); ++k) {
        auto v = operand(cmd.args[k], dot);
        if (!v) return v;
        args.push_back(std::move(*v));
      }
      if (piped) args.push_back(*piped);
      return call(first.name, args, cmd);
    }
    if (cmd.args.size() > 1 || piped) {
      return fail(cmd.pos, cmd.text, fmt::format("can't give argument to non-function {}", first.text));
    }
    return operand(first, dot);
  }

  common::Result<Value> operand(const Operand& op, const Value& dot) {
    switch (op.kind) {
      case Operand::Kind::Dot: return fields(dot, op);
      case Operand::Kind::Paren: {
        auto v = pipeline(*op.paren, dot);
        if (!v) return v;
        return fields(*v, op);
      }
      case Operand::Kind::String: return stringValue(op.s);
      case Operand::Kind::Int: return toValue(op.i);
      case Operand::Kind::Bool: return toValue(op.b);
      case Operand::Kind::Func: {
        Command alone;
        alone.pos = op.pos;
        alone.text = op.text;
        return call(op.name, {}, alone);
      }
    }
    return Value{};
  }

  // Looks `name` up in a record: its own fields first, then those of its
  // embedded records.
  static const Value* lookup(const Value& rec, const std::string& name) {
    for (size_t k = 0; k < rec.keys.size(); ++k) {
      if (rec.keys[k] == name) return &rec.items[k];
    }
    for (size_t k = 0; k < rec.keys.size(); ++k) {
      if (rec.embedded[k]) {
        if (const Value* v = lookup(rec.items[k], name)) return v;
      }
    }
    return nullptr;
  }

  common::Result<Value> fields(Value v, const Operand& op) {
    for (const auto& name : op.fields) {
      switch (v.kind) {
        case Value::Kind::Record: {
          const Value* f = lookup(v, name);
          if (!f) return fail(op.pos, op.text, fmt::format("can't evaluate field {} in type {}", name, v.type));
          Value next = *f;
          v = std::move(next);
          break;
        }
        case Value::Kind::Map: {
          auto it = std::find(v.keys.begin(), v.keys.end(), name);
          Value next = it == v.keys.end() ? Value{} : v.items[static_cast<size_t>(it - v.keys.begin())];
          v = std::move(next);
          break;
        }
        case Value::Kind::Nil:
          return fail(op.pos, op.text, fmt::format("nil pointer evaluating {}.{}", v.type, name));
        case Value::Kind::Invalid:
          return fail(op.pos, op.text, fmt::format("can't evaluate field {} of a missing value", name));
        default:
          return fail(op.pos, op.text, fmt::format("can't evaluate field {} in type {}", name, v.type));
      }
    }
    return v;
  }

  common::Result<Value> call(const std::string& name, const std::vector<Value>& args, const Command& cmd) {
    if (name == "dev") {
      if (args.size() != 1) {
        return fail(cmd.pos, cmd.text, fmt::format("wrong number of args for dev: want 1 got {}", args.size()));
      }
      if (args[0].kind != Value::Kind::String) {
        return fail(cmd.pos, cmd.text,
                    fmt::format("wrong type for value; expected string; got {}",
                                args[0].kind == Value::Kind::Invalid ? "<no value>" : args[0].type));
      }
      auto it = node_.DeviceNameMap.find(args[0].s);
      return stringValue(it == node_.DeviceNameMap.end() ? args[0].s : it->second);
    }
    // index
    if (args.empty()) {
      return fail(cmd.pos, cmd.text, "wrong number of args for index: want at least 1 got 0");
    }
    Value item = args[0];
    for (size_t k = 1; k < args.size(); ++k) {
      const Value& idx = args[k];
      if (item.kind == Value::Kind::List) {
        if (idx.kind != Value::Kind::Int) {
          return fail(cmd.pos, cmd.text, fmt::format("error calling index: cannot index slice/array with type {}", idx.type));
        }
        if (idx.i < 0 || static_cast<size_t>(idx.i) >= item.items.size()) {
          return fail(cmd.pos, cmd.text, fmt::format("error calling index: index out of range: {}", idx.i));
        }
        Value next = item.items[static_cast<size_t>(idx.i)];
        item = std::move(next);
      } else if (item.kind == Value::Kind::Map) {
        if (idx.kind != Value::Kind::String) {
          return fail(cmd.pos, cmd.text, fmt::format("error calling index: value has type {}; should be string", idx.type));
        }
        auto it = std::find(item.keys.begin(), item.keys.end(), idx.s);
        // A missing key gives the zero value of the table's values.
        Value next = it == item.keys.end() ? stringValue("") : item.items[static_cast<size_t>(it - item.keys.begin())];
        item = std::move(next);
      } else if (item.kind == Value::Kind::Nil) {
        return fail(cmd.pos, cmd.text, "error calling index: index of nil pointer");
      } else {
        return fail(cmd.pos, cmd.text,
                    fmt::format("error calling index: can't index item of type {}",
                                item.kind == Value::Kind::Invalid ? "<no value>" : item.type));
      }
    }
    return item;
  }

  const Orrerycontainer& node_;
};

}  // namespace

struct TextTemplate::Tree {
  std::string src;
  std::vector<Segment> segments;
};

common::Result<TextTemplate> TextTemplate::Parse(std::string_view text) {
  auto tree = std::make_shared<Tree>();
  tree->src = std::string(text);
  auto segments = Parser(tree->src).Run();
  if (!segments) return segments.error();
  tree->segments = std::move(*segments);
  TextTemplate t;
  t.tree_ = std::move(tree);
  return t;
}

common::Result<std::string> TextTemplate::Execute(const Orrerycontainer& node) const {
  std::string out;
  if (!tree_) return out;
  Value root;
  bool rootMade = false;
  for (const auto& segment : tree_->segments) {
    if (!segment.pipe) {
      out += segment.text;
      continue;
    }
    if (!rootMade) {
      root = rootValue(node);
      rootMade = true;
    }
    Exec ex(node);
    auto v = ex.pipeline(*segment.pipe, root);
    if (!v) {
      const std::string& src = tree_->src;
      size_t lineStart = 0, line = 1;
      for (size_t k = 0; k < ex.errPos && k < src.size(); ++k) {
        if (src[k] == '\n') {
          ++line;
          lineStart = k + 1;
        }
      }
      return common::Error::New(fmt::format("template: tmpl:{}:{}: executing \"tmpl\" at <{}>: {}", line,
                                            ex.errPos - lineStart, ex.errAt, v.error().Message()));
    }
    out += print(*v);
  }
  return out;
}

}  // namespace kavrin
