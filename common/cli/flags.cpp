/*
 * Implements the option parser. Each registration wraps its storage in a Value adapter and files a
 * Flag record under its name in a map sorted by name, with the value's text at that moment kept as
 * the default. Parse walks the words left to right, looks up each option's record, hands its text
 * to the adapter's Set and marks the record as set. The words after the last option are kept for
 * Args. Defaults reads the same records to build the listing, and shows a default only where its
 * text differs from the type's zero text.
 */
#include "common/cli/flags.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <limits>

#include "common/text/int_text.hpp"

namespace common::cli {

namespace {

// The parser's own quoting for values in its error lines: "\"7\"".
std::string quote(std::string_view s) {
  // Escapes the quote, the backslash, newline, tab and carriage return by name, and any other
  // control byte or 0x7f as \x with two hex digits, so byte 0x01 becomes \x01. Going through
  // unsigned char keeps bytes above 0x7f from comparing as negative, so they are copied unchanged.
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Accepts any text, so Set never fails; "-base=" stores the empty string.
class StringValue : public Value {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  common::Error Set(std::string_view text) override {
    *p_ = std::string(text);
    return {};
  }
  std::string String() const override { return *p_; }
  std::string TypeName() const override { return "string"; }

 private:
  std::string* p_;
};

class Int64Value : public Value {
 public:
  explicit Int64Value(int64_t* p) : p_(p) {}
  // Writes *p_ only after a successful parse, which keeps the Value rule that a refused text
  // leaves the variable unchanged.
  common::Error Set(std::string_view text) override {
    auto r = ParseBasePrefixedInt64(text);
    if (!r) return r.error();
    *p_ = *r;
    return {};
  }
  std::string String() const override { return std::to_string(*p_); }
  std::string TypeName() const override { return "int"; }

 private:
  int64_t* p_;
};

// The empty TypeName leaves the listing without a type word. IsBool makes a lone "-json" mean
// Set("true"), and it keeps Parse from taking the next word as the value.
class BoolValue : public Value {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  common::Error Set(std::string_view text) override {
    auto r = ParseBool(text);
    if (!r) return r.error();
    *p_ = *r;
    return {};
  }
  std::string String() const override { return *p_ ? "true" : "false"; }
  std::string TypeName() const override { return ""; }
  bool IsBool() const override { return true; }

 private:
  bool* p_;
};

// The caller's own Value, which the set does not own.
class BorrowedValue : public Value {
 public:
  // Forwards every call, so the set's unique_ptr owns only this wrapper and never deletes the
  // caller's Value.
  explicit BorrowedValue(Value* v) : v_(v) {}
  common::Error Set(std::string_view text) override { return v_->Set(text); }
  std::string String() const override { return v_->String(); }
  std::string TypeName() const override { return v_->TypeName(); }
  bool IsBool() const override { return v_->IsBool(); }

 private:
  Value* v_;
};

}  // namespace

common::Result<int64_t> ParseBasePrefixedInt64(std::string_view s) {
  // Maps the text layer's failure kinds onto the two messages that error lines end with. Range
  // leaves the switch and reaches the final return.
  auto r = common::text::ParseBasePrefixedInt64(s);
  switch (r.failure) {
    case common::text::IntFailure::None: return r.value;
    case common::text::IntFailure::Syntax: return common::Error::New("parse error");
    case common::text::IntFailure::Range: break;
  }
  return common::Error::New("value out of range");
}

common::Result<bool> ParseBool(std::string_view s) {
  // Matching is exact: "yes", "tRUE" or " true" fall through to the parse error.
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return common::Error::New("parse error");
}

// def_value and zero are compared by Defaults to decide whether "(default ...)" is printed.
// is_string chooses quoting for that text, and set records that the command line gave the option.
struct FlagSet::Flag {
  std::string name;
  std::string usage;
  std::unique_ptr<Value> value;
  std::string def_value;  // String() at registration
  std::string zero;       // String() of the type's zero value
  bool is_string = false;
  bool set = false;
};

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}
FlagSet::~FlagSet() = default;

// A duplicate name prints the set's name and the flag to stderr and aborts. def_value is taken
// from the value before ownership moves into the record. The returned reference stays valid
// because the Flag lives in its own heap allocation, which the map keeps.
FlagSet::Flag& FlagSet::add(std::string name, std::string usage, std::unique_ptr<Value> value,
                            bool is_string, std::string zero) {
  if (flags_.count(name) != 0) {
    fmt::print(stderr, "{} flag redefined: {}\n", name_, name);
    std::abort();
  }
  auto f = std::make_unique<Flag>();
  f->name = name;
  f->usage = std::move(usage);
  f->def_value = value->String();
  f->value = std::move(value);
  f->is_string = is_string;
  f->zero = std::move(zero);
  Flag& ref = *f;
  flags_.emplace(std::move(name), std::move(f));
  return ref;
}

std::string* FlagSet::String(std::string name, std::string def, std::string usage) {
  // Each variable gets its own allocation, so the pointer handed back stays valid when the vector
  // grows.
  owned_strings_.push_back(std::make_unique<std::string>());
  std::string* p = owned_strings_.back().get();
  StringVar(p, std::move(name), std::move(def), std::move(usage));
  return p;
}

int64_t* FlagSet::Int64(std::string name, int64_t def, std::string usage) {
  owned_ints_.push_back(std::make_unique<int64_t>());
  int64_t* p = owned_ints_.back().get();
  Int64Var(p, std::move(name), def, std::move(usage));
  return p;
}

bool* FlagSet::Bool(std::string name, bool def, std::string usage) {
  owned_bools_.push_back(std::make_unique<bool>());
  bool* p = owned_bools_.back().get();
  BoolVar(p, std::move(name), def, std::move(usage));
  return p;
}

void FlagSet::StringVar(std::string* p, std::string name, std::string def, std::string usage) {
  *p = std::move(def);
  add(std::move(name), std::move(usage), std::make_unique<StringValue>(p), true, "");
}

void FlagSet::Int64Var(int64_t* p, std::string name, int64_t def, std::string usage) {
  *p = def;
  add(std::move(name), std::move(usage), std::make_unique<Int64Value>(p), false, "0");
}

void FlagSet::BoolVar(bool* p, std::string name, bool def, std::string usage) {
  *p = def;
  add(std::move(name), std::move(usage), std::make_unique<BoolValue>(p), false, "false");
}

void FlagSet::Var(Value* v, std::string name, std::string usage) {
  // A custom value's zero text is not known; the empty text, "0" and "false"
  // all read as "nothing set" in a listing.
  auto& f = add(std::move(name), std::move(usage), std::make_unique<BorrowedValue>(v), false, "");
  // A custom value reading "0" at registration gets zero "0", so the listing omits its default. A
  // value reading "netadmin" differs from the empty zero and shows "(default netadmin)".
  if (f.def_value == "0" || f.def_value == "false") f.zero = f.def_value;
}

FlagSet::Flag* FlagSet::find(std::string_view name) {
  // The std::less<> comparator lets a string_view be looked up without building a std::string.
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : it->second.get();
}

const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : it->second.get();
}

bool FlagSet::IsSet(std::string_view name) const {
  const Flag* f = find(name);
  return f != nullptr && f->set;
}

bool FlagSet::Has(std::string_view name) const { return find(name) != nullptr; }

ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  auto fail = [](std::string msg) { return ParseResult{ParseOutcome::Failed, std::move(msg)}; };
  size_t i = 0;
  while (i < args.size()) {
    std::string_view s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // first non-option ("-" alone included)
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
    }
    std::string_view name = s.substr(dashes);
    // "---json" leaves the name "-json", and "-=x" leaves "=x"; both are refused here.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(fmt::format("bad flag syntax: {}", s));
    }
    ++i;
    bool has_value = false;
    std::string_view value;
    // The first "=" splits name and value, so "-base=a=b" gives name "base" and value "a=b". An
    // empty value after "=" still counts as given.
    if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    Flag* f = find(name);
    if (f == nullptr) {
      // Help is reported only when no option of that name exists, so a registered "h" is parsed as
      // an ordinary option.
      if (name == "help" || name == "h") return ParseResult{ParseOutcome::Help, {}};
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    // A boolean never takes the next word. With "-json false" the word "false" becomes the first
    // non-option and stops parsing.
    if (f->value->IsBool()) {
      if (has_value) {
        if (auto err = f->value->Set(value)) {
          return fail(fmt::format("invalid boolean value {} for -{}: {}", quote(value), name, err.Message()));
        }
      } else if (auto err = f->value->Set("true")) {
        return fail(fmt::format("invalid boolean flag {}: {}", name, err.Message()));
      }
    } else {
      if (!has_value && i < args.size()) {
        // The next word is the value even when it starts with a dash.
        value = args[i++];
        has_value = true;
      }
      if (!has_value) return fail(fmt::format("flag needs an argument: -{}", name));
      if (auto err = f->value->Set(value)) {
        return fail(fmt::format("invalid value {} for flag -{}: {}", quote(value), name, err.Message()));
      }
    }
    // Marked only after Set succeeded. Options read before a failing one keep their new values and
    // their set marks.
    f->set = true;
  }
  // Replaces what an earlier Parse left, so Args reflects only the latest call.
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

void FlagSet::ParseOrExit(int argc, char** argv) {
  // argv[0] is skipped. Ok returns to the caller; Help exits with 0 and Failed exits with 2, after
  // the usage has been written.
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  ParseResult r = Parse(args);
  switch (r.outcome) {
    case ParseOutcome::Ok:
      return;
    case ParseOutcome::Help:
      Usage();
      std::fflush(nullptr);
      std::exit(0);
    case ParseOutcome::Failed:
      fmt::print(out_, "{}\n", r.error);
      Usage();
      std::fflush(nullptr);
      std::exit(2);
  }
}

void FlagSet::Usage() const {
  // A usage function given to SetUsage replaces the whole default text, including the listing.
  if (usage_) {
    usage_();
    return;
  }
  if (name_.empty()) {
    fmt::print(out_, "Usage:\n");
  } else {
    fmt::print(out_, "Usage of {}:\n", name_);
  }
  PrintDefaults();
}

std::string FlagSet::Defaults() const {
  std::string out;
  // The map's order makes the listing sorted by name.
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    // A name in back quotes in the usage text names the value: "a `file` to read".
    std::string usage = f->usage;
    std::string type;
    // Only the first back-quoted pair counts. "a `count` of things" yields type "count" and usage
    // "a count of things". Without quotes, booleans get no type word and other values get
    // TypeName().
    auto open = usage.find('`');
    auto close = open == std::string::npos ? std::string::npos : usage.find('`', open + 1);
    if (close != std::string::npos) {
      type = usage.substr(open + 1, close - open - 1);
      usage = usage.substr(0, open) + type + usage.substr(close + 1);
    } else if (!f->value->IsBool()) {
      type = f->value->TypeName();
    }
    if (!type.empty()) line += " " + type;
    // One-letter options without a type word keep their usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line += c;
      }
    }
    // "-yes" registered true differs from its zero "false" and shows "(default true)". An empty
    // string default matches the zero "" and shows nothing.
    if (f->def_value != f->zero) {
      line += f->is_string ? fmt::format(" (default {})", quote(f->def_value))
                           : fmt::format(" (default {})", f->def_value);
    }
    out += line + "\n";
  }
  return out;
}

void FlagSet::PrintDefaults() const { fmt::print(out_, "{}", Defaults()); }

}  // namespace common::cli
