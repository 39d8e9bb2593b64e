#include "common/json/reader.hpp"

#include <sys/mman.h>

#include "common/json/writer.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/memory_resource.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value_stack.hpp>

#include <charconv>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>

namespace common::json {

namespace {

namespace bj = boost::json;

// Boost's default of 32 levels refuses documents that other JSON readers take;
// 10000 is what the services' peers accept, and the parser itself does not
// recurse, so depth costs no stack while parsing.
constexpr std::size_t kMaxDepth = 10000;

bj::parse_options options() {
  bj::parse_options opt;
  opt.max_depth = kMaxDepth;
  return opt;
}

// Decoding costs far more than the text: Boost's parser keeps every value
// of the open arrays and objects on its stack (16 bytes each, in a buffer
// that grows by doubling) and then copies them into the tree, so a text of
// small items ("[0,0,0,...]") takes about 25 times its size at its peak. A
// request body is at most 1 MiB, which bounds one decode; this gate bounds
// how many large ones run at once, so that bodies arriving together cannot
// add up past a fixed amount. Small texts (engine answers, event lines,
// ordinary requests) pass freely. Waiting here is short: the decodes ahead
// are plain computation of well under a second each.
constexpr std::size_t kLargeText = 64 * 1024;
constexpr int kLargeAtOnce = 4;

class LargeDecodes {
 public:
  class Slot {
   public:
    explicit Slot(LargeDecodes* g) : g_(g) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() {
      if (g_ == nullptr) return;
      std::lock_guard<std::mutex> lock(g_->mu_);
      --g_->busy_;
      g_->cv_.notify_one();
    }

   private:
    LargeDecodes* g_;
  };

  Slot Enter(std::size_t size) {
    if (size < kLargeText) return Slot(nullptr);
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return busy_ < kLargeAtOnce; });
    ++busy_;
    return Slot(this);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int busy_ = 0;
};

LargeDecodes& largeDecodes() {
  static LargeDecodes gate;
  return gate;
}

// The memory of parsed trees and of the parser's stack: blocks of 64 KiB
// and more are mapped and unmapped directly, so that what a large text took
// goes back to the system once it is freed. From the heap, the threads that
// decode bodies would each keep the peak of their own arena.
class TreeMemory final : public bj::memory_resource {
  static constexpr std::size_t kMapped = 64 * 1024;

  void* do_allocate(std::size_t n, std::size_t align) override {
    if (n >= kMapped) {
      void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      return p;
    }
    return ::operator new(n, std::align_val_t(align));
  }
  void do_deallocate(void* p, std::size_t n, std::size_t align) override {
    if (n >= kMapped) {
      ::munmap(p, n);
    } else {
      ::operator delete(p, n, std::align_val_t(align));
    }
  }
  bool do_is_equal(const bj::memory_resource& other) const noexcept override { return this == &other; }
};

// Never destroyed: trees kept in static data may outlive any other object.
bj::storage_ptr treeMemory() {
  static TreeMemory* memory = new TreeMemory;
  return bj::storage_ptr(memory);
}

// Where the tree of a text goes. A large text's tree is packed into mapped
// blocks of its own, released all at once with the tree: its many small
// members (object tables, keys) then neither cost a heap header each nor
// stay behind in a thread's arena. Small texts use the heap as usual.
bj::storage_ptr treeStorage(std::size_t textSize) {
  if (textSize < kLargeText) return {};
  return bj::make_shared_resource<bj::monotonic_resource>(std::size_t(64 * 1024), treeMemory());
}

// Builds the tree as Boost's own parser does, except for fractions and
// exponents: Boost 1.81 turns their text into a double approximately (the
// last digit of a 17-digit number can be off, so the writer's shortest form
// of a value does not always read back as that value) and gives NaN for a
// zero with a large exponent ("0e400"), which no JSON text means. Here the
// text is converted with std::from_chars, correctly rounded; only a
// magnitude beyond the double range keeps Boost's value (an infinity, or 0).
class TreeBuilder {
 public:
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  explicit TreeBuilder(bj::storage_ptr stack) : st(std::move(stack)) {}

  bj::value_stack st;

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return true; }
  bool on_object_end(std::size_t n, bj::error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t n, bj::error_code&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_string(s);
    return true;
  }
  // A number cut by the end of a piece of input comes in parts.
  bool on_number_part(bj::string_view s, bj::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t i, bj::string_view, bj::error_code&) {
    number_.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(uint64_t u, bj::string_view, bj::error_code&) {
    number_.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, bj::string_view s, bj::error_code&) {
    std::string_view text(s.data(), s.size());
    if (!number_.empty()) {
      number_.append(text);
      text = number_;
    }
    double exact = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), exact);
    if (ec == std::errc() && end == text.data() + text.size()) d = exact;
    number_.clear();
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(bj::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  std::string number_;
};

using Parser = bj::basic_parser<TreeBuilder>;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string target(std::string_view field) {
  if (field.empty()) return "value";
  return fmt::format("field {}", field);
}

// The number as its text would read back, for error messages.
std::string numberText(const bj::value& v) {
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  double d = v.get_double();
  // Boost reads a literal beyond the double range (1e400) as an infinity.
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  return FormatDouble(d);
}

common::Error numberError(const bj::value& v, std::string_view field, std::string_view type) {
  return common::Errorf("json: cannot unmarshal number {} into {} of type {}", numberText(v),
                        target(field), type);
}

// Integers are read only from integer literals: Boost keeps a literal with a
// fraction or an exponent (1.5, 1.0, 1e2) and an integer beyond 64 bits as a
// double, and such a number is no integer of the field.
template <typename T>
common::Result<T> getInteger(const bj::value& v, std::string_view field, std::string_view type) {
  if (v.is_null()) return T{};
  if (!v.is_number()) return TypeError(v, field, type);
  if (v.is_int64()) {
    int64_t x = v.get_int64();
    if constexpr (std::is_signed_v<T>) {
      if (x >= std::numeric_limits<T>::min() && x <= std::numeric_limits<T>::max()) {
        return static_cast<T>(x);
      }
    } else {
      if (x >= 0 && static_cast<uint64_t>(x) <= std::numeric_limits<T>::max()) {
        return static_cast<T>(x);
      }
    }
  } else if (v.is_uint64()) {
    uint64_t x = v.get_uint64();
    if (x <= static_cast<uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(x);
  }
  return numberError(v, field, type);
}

template <typename T, typename Get>
common::Error readInto(const bj::object& obj, std::string_view key, T& out,
                       std::string_view field, Get get) {
  const bj::value* v = FindKey(obj, key);
  if (v == nullptr || v->is_null()) return {};
  auto r = get(*v, field.empty() ? key : field);
  if (!r) return r.error();
  out = std::move(r).value();
  return {};
}

}  // namespace

common::Result<bj::value> Parse(std::string_view text) {
  auto slot = largeDecodes().Enter(text.size());
  Parser p(options(), treeMemory());
  p.handler().st.reset(treeStorage(text.size()));
  bj::error_code ec;
  // The text is complete: a value cut short is an error, and so is
  // anything but white space after the value.
  std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (!ec && n < text.size()) ec = bj::error::extra_data;
  if (ec) return common::Error::New(ec.message());
  return p.handler().st.release();
}

common::Result<bj::value> ParseFirst(std::string_view text, std::size_t* consumed) {
  auto slot = largeDecodes().Enter(text.size());
  Parser p(options(), treeMemory());
  p.handler().st.reset(treeStorage(text.size()));
  bj::error_code ec;
  std::size_t n = p.write_some(true, text.data(), text.size(), ec);
  if (ec) return common::Error::New(ec.message());
  if (!p.done()) {
    // Only white space, or a value cut short; a number at the very end of
    // the text is complete only once the parser knows no digit follows.
    bool blank = text.find_first_not_of(" \t\r\n") == std::string_view::npos;
    if (blank) return common::Error::New("EOF");
    p.write_some(false, nullptr, 0, ec);
    if (ec) return common::Error::New(ec.message());
  }
  if (consumed != nullptr) *consumed = n;
  return p.handler().st.release();
}

const bj::value* FindKey(const bj::object& obj, std::string_view key) {
  if (auto it = obj.find(key); it != obj.end()) return &it->value();
  for (const auto& kv : obj) {
    if (equalFold(kv.key(), key)) return &kv.value();
  }
  return nullptr;
}

std::string_view KindName(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::string: return "string";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_: return "number";
    case bj::kind::bool_: return "bool";
    case bj::kind::array: return "array";
    case bj::kind::object: return "object";
    case bj::kind::null: return "null";
  }
  return "value";
}

common::Error TypeError(const bj::value& v, std::string_view field, std::string_view type) {
  return common::Errorf("json: cannot unmarshal {} into {} of type {}", KindName(v),
                        target(field), type);
}

common::Result<int64_t> GetInt64(const bj::value& v, std::string_view field) {
  return getInteger<int64_t>(v, field, "int64");
}

common::Result<int32_t> GetInt32(const bj::value& v, std::string_view field) {
  return getInteger<int32_t>(v, field, "int32");
}

common::Result<uint64_t> GetUint64(const bj::value& v, std::string_view field) {
  return getInteger<uint64_t>(v, field, "uint64");
}

common::Result<double> GetDouble(const bj::value& v, std::string_view field) {
  if (v.is_null()) return 0.0;
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  if (v.is_double()) {
    if (!std::isfinite(v.get_double())) return numberError(v, field, "float64");
    return v.get_double();
  }
  return TypeError(v, field, "float64");
}

common::Result<float> GetFloat(const bj::value& v, std::string_view field) {
  auto d = GetDouble(v, field);
  if (!d) {
    if (v.is_number()) return numberError(v, field, "float32");
    return TypeError(v, field, "float32");
  }
  double x = *d;
  constexpr double kMax = std::numeric_limits<float>::max();
  // Values up to half a unit above the largest float still round to it; from
  // there on the nearest float is an infinity, which the field cannot hold.
  constexpr double kOverflow = 0x1.ffffffp127;
  if (std::fabs(x) >= kOverflow) return numberError(v, field, "float32");
  if (std::fabs(x) > kMax) return static_cast<float>(x < 0 ? -kMax : kMax);
  return static_cast<float>(x);
}

common::Result<bool> GetBool(const bj::value& v, std::string_view field) {
  if (v.is_null()) return false;
  if (!v.is_bool()) return TypeError(v, field, "bool");
  return v.get_bool();
}

common::Result<std::string> GetString(const bj::value& v, std::string_view field) {
  if (v.is_null()) return std::string();
  if (!v.is_string()) return TypeError(v, field, "string");
  const auto& s = v.get_string();
  return std::string(s.data(), s.size());
}

common::Result<std::vector<std::string>> GetStringList(const bj::value& v,
                                                       std::string_view field) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return TypeError(v, field, "[]string");
  const auto& a = v.get_array();
  out.reserve(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].is_null()) {
      out.emplace_back();
      continue;
    }
    if (!a[i].is_string()) {
      return TypeError(a[i], fmt::format("{}[{}]", field.empty() ? "value" : field, i),
                       "string");
    }
    const auto& s = a[i].get_string();
    out.emplace_back(s.data(), s.size());
  }
  return out;
}

common::Result<std::map<std::string, std::string>> GetStringMap(const bj::value& v,
                                                                std::string_view field) {
  std::map<std::string, std::string> out;
  if (v.is_null()) return out;
  if (!v.is_object()) return TypeError(v, field, "map[string]string");
  for (const auto& kv : v.get_object()) {
    std::string key(kv.key().data(), kv.key().size());
    if (kv.value().is_null()) {
      out[key];
      continue;
    }
    if (!kv.value().is_string()) {
      return TypeError(kv.value(),
                       fmt::format("{}[{}]", field.empty() ? "value" : field, Quote(key)),
                       "string");
    }
    const auto& s = kv.value().get_string();
    out[key] = std::string(s.data(), s.size());
  }
  return out;
}

common::Error ReadField(const bj::object& obj, std::string_view key, bool& out,
                        std::string_view field) {
  return readInto(obj, key, out, field, GetBool);
}

common::Error ReadField(const bj::object& obj, std::string_view key, int32_t& out,
                        std::string_view field) {
  return readInto(obj, key, out, field, GetInt32);
}

common::Error ReadField(const bj::object& obj, std::string_view key, int64_t& out,
                        std::string_view field) {
  return readInto(obj, key, out, field, GetInt64);
}

common::Error ReadField(const bj::object& obj, std::string_view key, uint64_t& out,
                        std::string_view field) {
  return readInto(obj, key, out, field, GetUint64);
}

common::Error ReadField(const bj::object& obj, std::string_view key, double& out,
                        std::string_view field) {
  return readInto(obj, key, out, field, GetDouble);
}

common::Error ReadField(const bj::object& obj, std::string_view key, float& out,
                        std::string_view field) {
  return readInto(obj, key, out, field, GetFloat);
}

common::Error ReadField(const bj::object& obj, std::string_view key, std::string& out,
                        std::string_view field) {
  return readInto(obj, key, out, field, GetString);
}

common::Error ReadField(const bj::object& obj, std::string_view key, std::optional<int64_t>& out,
                        std::string_view field) {
  const bj::value* v = FindKey(obj, key);
  if (v == nullptr) return {};
  if (v->is_null()) {
    out.reset();
    return {};
  }
  auto r = GetInt64(*v, field.empty() ? key : field);
  if (!r) return r.error();
  out = *r;
  return {};
}

common::Error ReadField(const bj::object& obj, std::string_view key,
                        std::vector<std::string>& out, std::string_view field) {
  const bj::value* v = FindKey(obj, key);
  if (v == nullptr) return {};
  auto r = GetStringList(*v, field.empty() ? key : field);
  if (!r) return r.error();
  out = std::move(r).value();
  return {};
}

common::Error ReadField(const bj::object& obj, std::string_view key,
                        std::map<std::string, std::string>& out, std::string_view field) {
  const bj::value* v = FindKey(obj, key);
  if (v == nullptr) return {};
  auto r = GetStringMap(*v, field.empty() ? key : field);
  if (!r) return r.error();
  out = std::move(r).value();
  return {};
}

}  // namespace common::json
