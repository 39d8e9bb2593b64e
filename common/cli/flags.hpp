// Command-line options in the classic single-dash style:
//
//   -name value   -name=value   --name value   --name=value
//   -flag         (a boolean alone means true; it takes a value only after
//                  "=": -json=false)
//
// Parsing stops at the first argument that is not an option, and after a lone
// "--". "-h" and "-help" (with one or two dashes) ask for help unless an
// option of that name is registered: a program that registers its own `h`
// option (Zephrin) sees "-h" as that option, while "-help" still asks for the
// parser's listing.
//
// Typical use:
//
//   common::cli::FlagSet fs("kavrin");
//   auto* base = fs.String("base", "/tmp/basedir", "basedir");
//   auto* port = fs.Int64("port", 8090, "Port for test HTTP server");
//   fs.SetUsage([&] { ...banner...; fs.PrintDefaults(); });
//   fs.ParseOrExit(argc, argv);   // help: usage, exit 0; error: line + usage, exit 2
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.hpp"

namespace common::cli {

// An option value of the program's own type (an enumeration, a list, ...).
class Value {
 public:
  virtual ~Value() = default;
  // Takes the option's text; an error refuses it ("invalid value, must be one
  // of keep, netadmin, privileged"), and the value must then be unchanged.
  virtual common::Error Set(std::string_view text) = 0;
  // The current value as text; the value at registration is the default.
  virtual std::string String() const = 0;
  // The word after the option's name in the listing ("-day0privs value").
  virtual std::string TypeName() const { return "value"; }
  // A boolean-like value: given alone it is Set("true").
  virtual bool IsBool() const { return false; }
};

enum class ParseOutcome {
  Ok,      // every option was read; Args() holds the rest
  Help,    // "-h"/"-help" without such an option: print the usage, exit 0
  Failed,  // Error() holds the parser's error line: print it and the usage, exit 2
};

struct ParseResult {
  ParseOutcome outcome = ParseOutcome::Ok;
  // For Failed: "flag provided but not defined: -x",
  // "invalid value \"7\" for flag -day0privs: invalid value, must be one of ...".
  std::string error;
  bool ok() const { return outcome == ParseOutcome::Ok; }
};

class FlagSet {
 public:
  // `name` is the program name used by the default usage text
  // ("Usage of <name>:").
  explicit FlagSet(std::string name);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Options whose storage the FlagSet owns; the pointers stay valid as long as
  // the FlagSet lives. Registering a name twice is a programming error (abort).
  std::string* String(std::string name, std::string def, std::string usage);
  int64_t* Int64(std::string name, int64_t def, std::string usage);
  bool* Bool(std::string name, bool def, std::string usage);

  // Options stored in the caller's variables; *p is set to `def` now.
  void StringVar(std::string* p, std::string name, std::string def, std::string usage);
  void Int64Var(int64_t* p, std::string name, int64_t def, std::string usage);
  void BoolVar(bool* p, std::string name, bool def, std::string usage);
  // A custom value; its String() now is the default. `v` must outlive the set.
  void Var(Value* v, std::string name, std::string usage);

  // Reads `args` (the words after the program name).
  ParseResult Parse(const std::vector<std::string>& args);
  // Parse(argv[1..]); Help: usage, exit 0; Failed: error line and usage on
  // the output, exit 2.
  void ParseOrExit(int argc, char** argv);

  // The words left after the options.
  const std::vector<std::string>& Args() const { return args_; }
  // Whether the command line gave the option.
  bool IsSet(std::string_view name) const;
  bool Has(std::string_view name) const;

  // The usage function: called for help and after a parse error. The default
  // writes "Usage of <name>:\n" and the listing to the output.
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  void Usage() const;
  // Where the default usage, PrintDefaults and ParseOrExit write; standard error.
  void SetOutput(FILE* out) { out_ = out; }
  FILE* Output() const { return out_; }

  // The options listing, sorted by name, each as
  //   "  -name type\n    \tusage text (default value)\n"
  // (type omitted for booleans; the default shown when it is not the zero or
  // empty value, texts quoted). A one-letter option without a type word keeps
  // its usage on the same line: "  -h\tShow help message\n".
  std::string Defaults() const;
  void PrintDefaults() const;

 private:
  struct Flag;
  Flag& add(std::string name, std::string usage, std::unique_ptr<Value> value, bool is_string,
            std::string zero);
  Flag* find(std::string_view name);
  const Flag* find(std::string_view name) const;

  std::string name_;
  std::map<std::string, std::unique_ptr<Flag>, std::less<>> flags_;
  std::vector<std::unique_ptr<std::string>> owned_strings_;
  std::vector<std::unique_ptr<int64_t>> owned_ints_;
  std::vector<std::unique_ptr<bool>> owned_bools_;
  std::vector<std::string> args_;
  std::function<void()> usage_;
  FILE* out_ = stderr;
};

// Integer text as the parser reads it, in the base-prefixed grammar of
// common::text::ParseBasePrefixedInt64: optional sign, then decimal, "0x"
// hex, "0o"/leading-"0" octal or "0b" binary, "_" between digits. Error:
// "parse error" or "value out of range".
common::Result<int64_t> ParseBasePrefixedInt64(std::string_view text);
// "1", "t", "T", "true", "TRUE", "True" and the matching false words.
common::Result<bool> ParseBool(std::string_view text);

}  // namespace common::cli
