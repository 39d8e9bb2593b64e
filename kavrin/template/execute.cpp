/*
 * Evaluates a parsed Tree against a Value. Execute copies each text segment and, for each action,
 * runs its Pipeline through a fresh Exec. pipeline feeds each command's result as the last
 * argument of the next. command either calls one of the two functions, dev and index, or evaluates
 * a lone operand. operand resolves field paths, parenthesised pipelines and literals. The first
 * failure records its source offset and action text in errPos and errAt, and Execute turns these
 * into a line:column prefix.
 */
#include "kavrin/template/execute.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace kavrin::tmpl {

namespace {

// Holds a reference to the device map, which must outlive the Exec; Execute builds one per action.
class Exec {
 public:
  explicit Exec(const DeviceNames& device_names) : device_names_(device_names) {}

  // The parser returns no pipeline without at least one command, so piped is set before the final
  // dereference.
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
  // Only the first recorded failure keeps its position and text, so a failure deep inside a
  // parenthesised pipeline is reported at that inner action.
  common::Error fail(size_t pos, const std::string& at, const std::string& what) {
    if (errAt.empty()) {
      errPos = pos;
      errAt = at;
    }
    return common::Error::New(what);
  }

  // The parser never emits a command without arguments, so args[0] always exists.
  common::Result<Value> command(const Command& cmd, const Value& dot, const std::optional<Value>& piped) {
    const Operand& first = cmd.args[0];
    if (first.kind == Operand::Kind::Func) {
      std::vector<Value> args;
      for (size_t k = 1; k < cmd.args.size(); ++k) {
        auto v = operand(cmd.args[k], dot);
        if (!v) return v;
        args.push_back(std::move(*v));
      }
      // A piped value becomes the last argument: "(index .Devices 0).DeviceName | dev" calls dev
      // with that name as its only argument.
      if (piped) args.push_back(*piped);
      return call(first.name, args, cmd);
    }
    // A non-function cannot take arguments or piped input, so ".Labid | .Id" fails here rather
    // than at parse time.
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
      case Operand::Kind::String: return StringValue(op.s);
      case Operand::Kind::Int: return IntValue(op.i);
      case Operand::Kind::Bool: return BoolValue(op.b);
      // A function word used as an argument is called with no arguments, so "index dev" fails with
      // dev's argument-count error, naming "dev" as the action.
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
          // Copied out before the assignment because f points into v's own storage.
          Value next = *f;
          v = std::move(next);
          break;
        }
        case Value::Kind::Map: {
          auto it = std::find(v.keys.begin(), v.keys.end(), name);
          // A missing map key by field name yields an invalid Value, which the tests show printing
          // as "<no value>".
          Value next = it == v.keys.end() ? Value{} : v.items[static_cast<size_t>(it - v.keys.begin())];
          v = std::move(next);
          break;
        }
        case Value::Kind::Nil:
          // Example: ".Vnc.Width" with Vnc unset gives "nil pointer evaluating *VNC.Width".
          return fail(op.pos, op.text, fmt::format("nil pointer evaluating {}.{}", v.type, name));
        case Value::Kind::Invalid:
          return fail(op.pos, op.text, fmt::format("can't evaluate field {} of a missing value", name));
        default:
          return fail(op.pos, op.text, fmt::format("can't evaluate field {} in type {}", name, v.type));
      }
    }
    return v;
  }

  // The parser accepts no function names other than "dev" and "index", so anything that is not
  // "dev" is treated as index.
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
      auto it = device_names_.find(args[0].s);
      // A name missing from the map passes through unchanged: "eth9" stays "eth9".
      return StringValue(it == device_names_.end() ? args[0].s : it->second);
    }
    // index
    if (args.empty()) {
      return fail(cmd.pos, cmd.text, "wrong number of args for index: want at least 1 got 0");
    }
    // Each further argument indexes the previous result, so "index .Devices 0" picks a device.
    // With only one argument, that value is returned as it is.
    Value item = args[0];
    for (size_t k = 1; k < args.size(); ++k) {
      const Value& idx = args[k];
      if (item.kind == Value::Kind::List) {
        if (idx.kind != Value::Kind::Int) {
          return fail(cmd.pos, cmd.text, fmt::format("error calling index: cannot index slice/array with type {}", idx.type));
        }
        // Negative indexes are refused together with those past the end, for example -1 or 5 on
        // two devices.
        if (idx.i < 0 || static_cast<size_t>(idx.i) >= item.items.size()) {
          return fail(cmd.pos, cmd.text, fmt::format("error calling index: index out of range: {}", idx.i));
        }
        // Copied first for the same aliasing reason as in fields: the element lives inside item.
        Value next = item.items[static_cast<size_t>(idx.i)];
        item = std::move(next);
      } else if (item.kind == Value::Kind::Map) {
        if (idx.kind != Value::Kind::String) {
          return fail(cmd.pos, cmd.text, fmt::format("error calling index: value has type {}; should be string", idx.type));
        }
        auto it = std::find(item.keys.begin(), item.keys.end(), idx.s);
        // A missing key gives the zero value of the table's values.
        Value next = it == item.keys.end() ? StringValue("") : item.items[static_cast<size_t>(it - item.keys.begin())];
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

  const DeviceNames& device_names_;
};

}  // namespace

common::Result<std::string> Execute(const Tree& tree, const Value& dot, const DeviceNames& device_names) {
  std::string out;
  for (const auto& segment : tree.segments) {
    if (!segment.pipe) {
      out += segment.text;
      continue;
    }
    Exec ex(device_names);
    auto v = ex.pipeline(*segment.pipe, dot);
    if (!v) {
      const std::string& src = tree.src;
      size_t lineStart = 0, line = 1;
      // Counts newlines before errPos; the column is the zero-based byte offset from the line
      // start. Example: "x\n{{.Nope}}" fails at offset 4, which is after one newline at offset 1,
      // so the message reads "tmpl:2:2".
      for (size_t k = 0; k < ex.errPos && k < src.size(); ++k) {
        if (src[k] == '\n') {
          ++line;
          lineStart = k + 1;
        }
      }
      return common::Error::New(fmt::format("template: tmpl:{}:{}: executing \"tmpl\" at <{}>: {}", line,
                                            ex.errPos - lineStart, ex.errAt, v.error().Message()));
    }
    out += Print(*v);
  }
  return out;
}

}  // namespace kavrin::tmpl
