/*
 * Tests the JSON writer and reader in common/json against exact texts and error messages. The
 * writer cases build output through Writer's Begin/End, Key, Member and value calls and through
 * helpers such as WriteStrings, WriteMap, Quote and FormatDouble; they check number forms, string
 * escaping, Base64, raw insertion, and misuse that is recorded in Err and survives Take. The
 * reader cases cover Parse for a whole text, ParseFirst for the first value with a count of bytes
 * used, number rounding, and the FindKey lookup. They also cover the typed getters and ReadField,
 * whose errors name the field path and the target type. A small record decoder at the end shows
 * how ReadField calls are chained so that a failed read leaves the record as it was.
 */
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace common::json {
namespace {

// ---------------------------------------------------------------- writer

struct DoubleCase {
  double v;
  const char* want;
};

// Magnitudes from 1e-6 up to just under 1e21 print in fixed form and everything else uses an
// exponent with no padding: 1e-7 gives "1e-7" and 1e21 gives "1e+21". The digits are the fewest
// that read back as the same double, so 2^64 prints as 18446744073709552000 rather than its exact
// digits. The literal 9007199254740993.0 is not representable and has already rounded to
// 9007199254740992.
TEST(WriterNumbers, DoubleIsShortestWithFixedAndExponentRanges) {
  const DoubleCase cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {4, "4"},
      {-100, "-100"},
      {-50.5, "-50.5"},
      {0.0254, "0.0254"},
      {2.54e-2, "0.0254"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789.125, "123456789.125"},
      {0.00001, "0.00001"},
      {0.000001, "0.000001"},  // 1e-6 itself is still fixed
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {1.5e-8, "1.5e-8"},
      {1e-10, "1e-10"},
      {1e20, "100000000000000000000"},
      {18446744073709551616.0, "18446744073709552000"},
      {9007199254740993.0, "9007199254740992"},
      {123e15, "123000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {DBL_MAX, "1.7976931348623157e+308"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
  };
  for (const auto& c : cases) {
    // Each case gets a new Writer, because a second top-level value on the same writer is recorded
    // as misuse.
    Writer w;
    w.Double(c.v);
    EXPECT_FALSE(w.Err()) << c.want;
    EXPECT_EQ(w.str(), c.want);
  }
}

struct FloatCase {
  float v;
  const char* want;
};

// Digits are the shortest for the 32-bit value, so 0.1f prints as "0.1", while the same bits
// widened to double print as 0.10000000149011612 in the double cases. 16777217.0f rounds to
// 16777216 as a float literal.
TEST(WriterNumbers, FloatIsShortestForThirtyTwoBits) {
  const FloatCase cases[] = {
      {1.5f, "1.5"},
      {0.1f, "0.1"},
      {0.0254f, "0.0254"},
      {4.0f, "4"},
      {-50.5f, "-50.5"},
      {0.0f, "0"},
      {-0.0f, "-0"},
      {16777216.0f, "16777216"},
      {16777217.0f, "16777216"},
      {3.0e10f, "30000000000"},
      {123.456f, "123.456"},
      {1e-5f, "0.00001"},
      {1e-7f, "1e-7"},
      {1e20f, "100000000000000000000"},
      {1e21f, "1e+21"},
      {FLT_MAX, "3.4028235e+38"},
      {FLT_TRUE_MIN, "1e-45"},
  };
  for (const auto& c : cases) {
    Writer w;
    w.Float(c.v);
    EXPECT_FALSE(w.Err()) << c.want;
    EXPECT_EQ(w.str(), c.want);
  }
}

// Every text must read back to the very same bits, and never use the
// upper-case or zero-padded exponent forms (4E0, 2.54E-2, 1e-07).
TEST(WriterNumbers, RandomValuesRoundTripInTheAgreedForm) {
  std::mt19937_64 rng(20240611);
  // Apart from having no upper-case 'E', a sign must follow 'e'. A two-digit negative exponent may
  // not start with '0' (so "1e-07" fails), and a positive exponent has at least two digits, since
  // exponent form for large values starts at 1e+21.
  auto checkForm = [](const std::string& s) {
    ASSERT_EQ(s.find('E'), std::string::npos) << s;
    auto e = s.find('e');
    if (e == std::string::npos) return;
    ASSERT_LT(e + 1, s.size()) << s;
    ASSERT_TRUE(s[e + 1] == '-' || s[e + 1] == '+') << s;
    std::string digits = s.substr(e + 2);
    if (s[e + 1] == '-' && digits.size() == 2) {
      ASSERT_NE(digits[0], '0') << s;
    }
    if (s[e + 1] == '+') {
      ASSERT_GE(digits.size(), 2u) << s;
    }
  };
  // Each draw reinterprets 64 random bits as a double. NaN and the infinities are skipped, because
  // the writer refuses them (see NonFiniteFailsAndKeepsTheTextWellFormed).
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    std::string s = FormatDouble(d);
    checkForm(s);
    double back = std::strtod(s.c_str(), nullptr);
    // memcmp compares bits, so a -0 that read back as +0 would fail here, while operator== would
    // let it pass.
    ASSERT_EQ(std::memcmp(&back, &d, sizeof d), 0) << s;
    bool exp = s.find('e') != std::string::npos;
    // Exponent form is used exactly when the value is nonzero and its magnitude is below 1e-6 or
    // at least 1e21. Zero always prints as "0" or "-0".
    ASSERT_EQ(exp, d != 0 && (std::fabs(d) < 1e-6 || std::fabs(d) >= 1e21)) << s;

    // The float under test is the high 32 bits of the same draw. If it is not finite, the continue
    // skips only the float checks; the double checks for this draw have already run.
    uint32_t fbits = static_cast<uint32_t>(bits >> 32);
    float f;
    std::memcpy(&f, &fbits, sizeof f);
    if (!std::isfinite(f)) continue;
    std::string fs = FormatFloat(f);
    checkForm(fs);
    float fback = std::strtof(fs.c_str(), nullptr);
    ASSERT_EQ(std::memcmp(&fback, &f, sizeof f), 0) << fs;
  }
}

TEST(WriterNumbers, IntegersInDecimal) {
  Writer w;
  w.BeginArray();
  // The extreme values of int64 and uint64 must print in full, with no pass through floating
  // point.
  w.Int(std::numeric_limits<int64_t>::min());
  w.Int(0);
  w.Uint(std::numeric_limits<uint64_t>::max());
  w.EndArray();
  EXPECT_EQ(w.str(), "[-9223372036854775808,0,18446744073709551615]");
}

// Each non-finite value sets Err with a message naming NaN, +Inf or -Inf. The writer still
// completes the object, so Parse accepts the text it produced.
TEST(WriterNumbers, NonFiniteFailsAndKeepsTheTextWellFormed) {
  struct Case {
    double v;
    bool as_float;
    const char* want;
  };
  const Case cases[] = {
      {std::nan(""), false, "json: unsupported value: NaN"},
      {HUGE_VAL, false, "json: unsupported value: +Inf"},
      {-HUGE_VAL, true, "json: unsupported value: -Inf"},
      {std::nan(""), true, "json: unsupported value: NaN"},
  };
  for (const auto& c : cases) {
    Writer w;
    w.BeginObject();
    w.Key("a");
    if (c.as_float) {
      w.Float(static_cast<float>(c.v));
    } else {
      w.Double(c.v);
    }
    w.Key("b");
    // Every case expects the message of its first failure, so this second NaN must not overwrite
    // it.
    w.Double(std::nan(""));  // a second failure does not replace the first
    w.EndObject();
    ASSERT_TRUE(w.Err());
    EXPECT_EQ(w.Err().Message(), c.want);
    EXPECT_TRUE(Parse(w.str()).ok()) << w.str();
    // Take empties the text but leaves the recorded failure in place.
    w.Take();
    EXPECT_TRUE(w.Err()) << "the failure must survive Take";
  }
}

struct StringCase {
  std::string in;
  const char* want;
};

TEST(WriterStrings, Escaping) {
  const StringCase cases[] = {
      {"192.168.1.10/24", R"("192.168.1.10/24")"},
      {"", R"("")"},
      {"<script>&</script>", R"("\u003cscript\u003e\u0026\u003c/script\u003e")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x01\x08\x0c\x1f\x7f", 5), R"("\u0001\u0008\u000c\u001f)" "\x7f" R"(")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xe2\x82" "A", R"("\ufffd\ufffdA")"},       // cut-short sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},              // overlong '/'
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},    // UTF-16 surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},    // cut at the end
      {"\x80", R"("\ufffd")"},                        // lone continuation byte
  };
  for (const auto& c : cases) {
    Writer w;
    w.String(c.in);
    EXPECT_EQ(w.str(), c.want);
    // Quote must give the same text as Writer::String.
    EXPECT_EQ(Quote(c.in), c.want);
    // The text reads back; valid input comes back unchanged.
    auto v = Parse(w.str());
    ASSERT_TRUE(v.ok()) << w.str() << ": " << v.error().Message();
  }
  Writer w;
  w.BeginObject();
  w.Key("<k>");
  w.String("v");
  w.EndObject();
  // Keys go through the same escaping as string values.
  EXPECT_EQ(w.str(), R"({"\u003ck\u003e":"v"})");
}

// Uses the standard alphabet with '+', '/' and '=' padding. One byte gives 2 characters plus "==",
// and two bytes give 3 characters plus "=". For {0,0,0,0x3c}, the first three bytes give "AAAA"
// and 0x3c alone gives "PA==".
TEST(WriterStrings, Base64IsEncodedInPlaceWithPaddingAndNeedsNoEscape) {
  struct Case {
    std::vector<uint8_t> in;
    const char* want;
  };
  const Case cases[] = {
      {{}, R"("")"},
      {{'f'}, R"("Zg==")"},
      {{'f', 'o'}, R"("Zm8=")"},
      {{'f', 'o', 'o'}, R"("Zm9v")"},
      {{0xfb, 0xff, 0xbf}, R"("+/+/")"},
      {{0, 0, 0, 0x3c}, R"("AAAAPA==")"},
  };
  for (const auto& c : cases) {
    Writer w;
    w.Base64(c.in);
    EXPECT_EQ(w.str(), c.want);
  }
  // A member among others, as a key's value and in an array.
  Writer w;
  w.BeginObject();
  w.Key("data");
  w.Base64(std::vector<uint8_t>{9});
  w.Member("n", 1);
  w.Key("list");
  w.BeginArray();
  w.Base64(std::vector<uint8_t>{1, 2, 3});
  w.Base64(std::vector<uint8_t>{});
  w.EndArray();
  w.EndObject();
  EXPECT_EQ(w.str(), R"({"data":"CQ==","n":1,"list":["AQID",""]})");
  EXPECT_FALSE(w.Err());
}

// The writer inserts every comma itself. Member is a key followed by its value, WriteStrings with
// no items gives [], and Float(1.5f) prints 1.5.
TEST(WriterStructure, CommasNestingAndEmptyContainers) {
  Writer w;
  w.BeginObject();
  w.Member("busybox", false);
  w.Key("devices");
  w.BeginArray();
  w.BeginObject();
  w.Member("device_name", "eth0");
  w.Key("ip_prefixes");
  WriteStrings(w, {"192.168.1.10/24", "2400::/64"});
  w.EndObject();
  w.BeginObject();
  w.EndObject();
  w.EndArray();
  w.Key("docker");
  w.BeginObject();
  w.Member("cpus", 1.5f);
  w.Member("image", "nginx:latest");
  w.Member("memory", int64_t{2048});
  w.EndObject();
  w.Key("empty");
  WriteStrings(w, {});
  w.Key("nothing");
  w.Null();
  w.Member("user_id", 0);
  w.EndObject();
  ASSERT_FALSE(w.Err());
  EXPECT_EQ(w.str(),
            R"({"busybox":false,"devices":[{"device_name":"eth0","ip_prefixes":)"
            R"(["192.168.1.10/24","2400::/64"]},{}],"docker":{"cpus":1.5,)"
            R"("image":"nginx:latest","memory":2048},"empty":[],"nothing":null,"user_id":0})");
}

// WriteMap walks the std::map in byte order: digits, then upper case, then lower case, then UTF-8
// lead bytes such as 0xc3. This order puts "5180" after "2412" and "B" before "b".
TEST(WriterStructure, MapsInAscendingByteOrder) {
  std::map<std::string, int> m = {{"5180", 3}, {"0", 1}, {"2412", 2}, {"b", 5},
                                  {"B", 4},    {"\xc3\xa9", 6}};
  Writer w;
  WriteMap(w, m, [](Writer& ww, int v) { ww.Int(v); });
  EXPECT_EQ(w.str(), "{\"0\":1,\"2412\":2,\"5180\":3,\"B\":4,\"b\":5,\"\xc3\xa9\":6}");

  Writer e;
  WriteStringMap(e, {});
  EXPECT_EQ(e.str(), "{}");
}

// Each misuse only has to set Err; the message text is not checked.
TEST(WriterStructure, MisuseIsRecorded) {
  struct Case {
    const char* name;
    void (*run)(Writer&);
  };
  const Case cases[] = {
      {"value without key", [](Writer& w) { w.BeginObject(); w.Int(1); }},
      {"key in array", [](Writer& w) { w.BeginArray(); w.Key("a"); }},
      {"two keys", [](Writer& w) { w.BeginObject(); w.Key("a"); w.Key("b"); }},
      {"key then end", [](Writer& w) { w.BeginObject(); w.Key("a"); w.EndObject(); }},
      {"wrong end", [](Writer& w) { w.BeginObject(); w.EndArray(); }},
      {"end at top", [](Writer& w) { w.EndObject(); }},
      {"second top value", [](Writer& w) { w.Int(1); w.Int(2); }},
  };
  for (const auto& c : cases) {
    Writer w;
    c.run(w);
    EXPECT_TRUE(w.Err()) << c.name;
  }
}

// Take returns the text and resets the writer. Without the reset, the String call would count as a
// second top-level value and set Err.
TEST(WriterStructure, TakeResetsForTheNextValue) {
  Writer w;
  w.BeginArray();
  w.Int(1);
  w.EndArray();
  EXPECT_EQ(w.Take(), "[1]");
  EXPECT_EQ(w.str(), "");
  w.String("x");
  EXPECT_FALSE(w.Err());
  EXPECT_EQ(w.Take(), R"("x")");
}

TEST(WriterRaw, CompactsValidatesAndEscapes) {
  struct Case {
    const char* raw;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {R"( { "a" : [ 1 , 2.50 , 1E3 ] ,  "b" : "x y" } )", R"({"a":[1,2.50,1E3],"b":"x y"})"},
      {R"("<b>&")", R"("\u003cb\u003e\u0026")"},
      {"\"\xe2\x80\xa8\"", R"("\u2028")"},
      {R"("a\"<\\")", R"("a\"\u003c\\")"},
      {R"("\u003c")", R"("\u003c")"},
      {"null", "null"},
      {"{\"a\":1} x", nullptr},
      {"{\"a\":", nullptr},
      {"", nullptr},
      {"\"\xff\"", nullptr},
  };
  for (const auto& c : cases) {
    Writer w;
    // Raw comes after another element, so that comma placement is checked along with the content.
    w.BeginArray();
    w.Int(0);
    w.Raw(c.raw);
    w.EndArray();
    if (c.want == nullptr) {
      EXPECT_TRUE(w.Err()) << c.raw;
      EXPECT_EQ(w.str(), "[0,null]");
    } else {
      EXPECT_FALSE(w.Err()) << c.raw << ": " << w.Err().Message();
      EXPECT_EQ(w.str(), std::string("[0,") + c.want + "]");
    }
  }
}

// ---------------------------------------------------------------- reader

TEST(ReaderParse, WholeTextIsOneValue) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"{\"a\":1}", true},
      {" {\"a\":1} \n\t", true},
      {"{\"a\":1} x", false},
      {"{\"a\":1}{}", false},
      {"", false},
      {"[1,]", false},
      {"{\"a\":1,}", false},
      {"// c\n1", false},
      {"\"\xff\"", false},
      {std::string(5000, '[') + std::string(5000, ']'), true},
  };
  // Parse allows only whitespace around the one value. Trailing values, trailing commas, comments
  // and invalid UTF-8 are refused, and nesting 5000 levels deep is accepted. Parse's messages must
  // not be empty and carry no "json: " prefix, unlike the typed getters' errors.
  for (const auto& c : cases) {
    auto r = Parse(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text.substr(0, 20);
    if (!r.ok()) {
      EXPECT_FALSE(r.error().Message().empty());
      EXPECT_NE(r.error().Message().rfind("json: ", 0), 0u) << "no prefix";
    }
  }
}

// Fractions and exponents are read correctly rounded, so that the writer's
// shortest form of a double reads back as that double, and a zero with a
// large exponent is zero (Boost's own conversion gave the neighbouring
// double for some 17-digit texts, and NaN for "0e471").
TEST(ReaderParse, NumbersReadAsTheirNearestDouble) {
  struct Case {
    const char* text;
    double want;
  };
  const Case cases[] = {
      {"2.3333333333333334e+52", 2.3333333333333334e+52},
      {"9.223372036854775e+24", 9.223372036854775e+24},
      {"9.223372073709549e+21", 9.223372073709549e+21},
      {"0e471", 0.0},
      {"-0e999", -0.0},
      {"0.000e-5000", 0.0},
      {"1.5", 1.5},
      {"5e-324", 5e-324},
  };
  for (const auto& c : cases) {
    // Each number is read bare, where the end of input ends it, and inside an array, where ']'
    // ends it. The signbit check is needed because EXPECT_EQ treats -0.0 and 0.0 as equal.
    for (const std::string& text : {std::string(c.text), "[" + std::string(c.text) + "]"}) {
      auto v = Parse(text);
      ASSERT_TRUE(v.ok()) << text;
      const auto& n = v->is_array() ? v->as_array().at(0) : *v;
      ASSERT_TRUE(n.is_double()) << text;
      EXPECT_EQ(n.get_double(), c.want) << text;
      EXPECT_EQ(std::signbit(n.get_double()), std::signbit(c.want)) << text;
    }
    // Cut at the end of the text, as a streaming reader meets it.
    auto first = ParseFirst(c.text);
    ASSERT_TRUE(first.ok()) << c.text;
    EXPECT_EQ(first->get_double(), c.want) << c.text;
  }
  // Parse turns an exponent that overflows into an infinity rather than an error; GetDouble is
  // what refuses 1e400.
  EXPECT_TRUE(std::isinf(Parse("1e400")->get_double()));
  EXPECT_TRUE(std::isinf(Parse("-1e400")->get_double()));
  // What the writer gives reads back as the same value.
  for (double d : {2.3333333333333334e+52, 9.223372036854775e+24, 0.1, 1.0 / 3, 6.02214076e23, 5e-324}) {
    auto back = Parse(FormatDouble(d));
    ASSERT_TRUE(back.ok()) << d;
    EXPECT_EQ(back->to_number<double>(), d) << FormatDouble(d);
  }
}

TEST(ReaderParse, FirstValueOnly) {
  struct Case {
    std::string text;
    const char* want;  // the value written back; nullptr: error
    std::size_t consumed;
  };
  const Case cases[] = {
      {"{\"a\":1}{\"b\"", "{\"a\":1}", 7},
      {"  [1,2] trailing garbage", "[1,2]", 7},
      {"123 456", "123", 4},
      {"123", "123", 3},
      {"\"x\"}}}", "\"x\"", 3},
      {"null", "null", 4},
      {"{\"a\":", nullptr, 0},
      {"}", nullptr, 0},
  };
  for (const auto& c : cases) {
    // The starting value 999 is larger than every text here, so a count that was never written
    // would fail the EXPECT_LE bound.
    std::size_t consumed = 999;
    auto r = ParseFirst(c.text, &consumed);
    // A broken or cut-off value must give an error other than "EOF", which is kept for blank input
    // (see the loop below), so that a caller can tell the end of input from bad data.
    if (c.want == nullptr) {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_NE(r.error().Message(), "EOF") << c.text;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().Message();
    Writer w;
    WriteValue(w, *r);
    EXPECT_EQ(w.str(), c.want);
    // The count is checked only within bounds: no more than the text, and at least the length of
    // the value as written back.
    EXPECT_LE(consumed, c.text.size());
    EXPECT_GE(consumed, std::string_view(c.want).size());
  }
  for (const char* blank : {"", "   \n"}) {
    auto r = ParseFirst(blank);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "EOF");
  }
}

// Large texts are parsed into memory of their own and only a few at once:
// the trees must be the same, stay usable after the parser is gone (also when
// changed or copied), and many parses arriving together must all finish.
TEST(ReaderParse, LargeTextsGiveTheSameTrees) {
  std::string items;
  // 40000 small objects and a 100000-character string make the text larger than 128 KiB, as the
  // assertion below requires.
  for (int i = 0; i < 40000; ++i) items += (i ? "," : "") + std::string("{\"k\":") + std::to_string(i) + "}";
  const std::string text = "{\"list\":[" + items + "],\"s\":\"" + std::string(100000, 'x') + "\"}";
  ASSERT_GE(text.size(), 128u * 1024);

  std::vector<std::thread> threads;
  std::vector<int> ok(12, 0);
  for (size_t t = 0; t < ok.size(); ++t) {
    threads.emplace_back([&, t] {
      // Odd-numbered threads use Parse; even-numbered threads use ParseFirst with text trailing
      // after the value.
      auto r = t % 2 ? Parse(text) : ParseFirst(text + " trailing");
      if (!r.ok()) return;
      // The copy and the changed original are both checked afterwards, so each must stay usable
      // once the parse call has returned.
      boost::json::value copy = *r;  // a copy in the default memory
      r->as_object()["added"] = boost::json::array{1, 2, 3};
      const auto& list = copy.at("list").as_array();
      // Each thread writes only its own element of ok, so no lock is needed.
      ok[t] = list.size() == 40000 && list[39999].at("k").as_int64() == 39999 &&
              copy.at("s").as_string().size() == 100000 && r->at("added").as_array().size() == 3;
    });
  }
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < ok.size(); ++t) EXPECT_TRUE(ok[t]) << "parse " << t;

  Writer w;
  WriteValue(w, *Parse(text));
  // Writing the tree back gives the exact input, since it holds only integers and characters that
  // need no escape.
  EXPECT_EQ(w.str(), text);
}

// An exact key match wins wherever it appears; failing that, the first ASCII case-insensitive
// match in object order is returned. Non-ASCII letters do not fold, so the upper-case É key does
// not match "été".
TEST(ReaderKeys, ExactKeyFirstThenLetterCase) {
  struct Case {
    const char* text;
    const char* key;
    int want;  // 0: not found
  };
  const Case cases[] = {
      {R"({"Memory":1,"memory":2})", "memory", 2},  // exact beats an earlier fold match
      {R"({"MEMORY":1,"Memory":2})", "memory", 1},  // else the first fold match
      {R"({"memory":3})", "Memory", 3},
      {R"({"mem":1,"memoryx":2})", "memory", 0},
      {R"({"\u00c9t\u00e9":1})", "\xc3\xa9t\xc3\xa9", 0},  // only ASCII letters fold
      {R"({"DEVICE_NAME_MAP":4})", "device_name_map", 4},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.text);
    ASSERT_TRUE(v.ok());
    const boost::json::value* got = FindKey(v->as_object(), c.key);
    if (c.want == 0) {
      EXPECT_EQ(got, nullptr) << c.text;
    } else {
      ASSERT_NE(got, nullptr) << c.text;
      EXPECT_EQ(got->as_int64(), c.want) << c.text;
    }
  }
}

// On a parse error this records a test failure and gives a null value, so the calling case goes
// on.
boost::json::value parsed(std::string_view text) {
  auto r = Parse(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? r.value() : boost::json::value();
}

// want: the value as the writer would print it, or "!" and a piece of the
// expected error text.
template <typename Get>
void checkReads(const char* type, Get get,
                std::initializer_list<std::pair<const char*, const char*>> cases) {
  // Each getter is called with the field name "f". An error must contain the expected piece,
  // "field f" and the type name. A success is written back with the Writer call that matches the
  // getter's result type and compared as writer text.
  for (const auto& [text, want] : cases) {
    auto r = get(parsed(text), "f");
    std::string w = want;
    if (w[0] == '!') {
      ASSERT_FALSE(r.ok()) << type << " " << text;
      EXPECT_NE(r.error().Message().find(w.substr(1)), std::string::npos)
          << type << " " << text << ": " << r.error().Message();
      EXPECT_NE(r.error().Message().find("field f"), std::string::npos) << r.error().Message();
      EXPECT_NE(r.error().Message().find(type), std::string::npos) << r.error().Message();
      continue;
    }
    ASSERT_TRUE(r.ok()) << type << " " << text << ": " << r.error().Message();
    Writer out;
    using T = std::decay_t<decltype(*r)>;
    // float and double are tested before std::is_signed_v because that trait is true for them too.
    // bool is tested explicitly because it is not signed and would otherwise fall through to Uint.
    if constexpr (std::is_same_v<T, std::string>) {
      out.String(*r);
    } else if constexpr (std::is_same_v<T, bool>) {
      out.Bool(*r);
    } else if constexpr (std::is_same_v<T, float>) {
      out.Float(*r);
    } else if constexpr (std::is_same_v<T, double>) {
      out.Double(*r);
    } else if constexpr (std::is_signed_v<T>) {
      out.Int(*r);
    } else {
      out.Uint(*r);
    }
    EXPECT_EQ(out.str(), want) << type << " " << text;
  }
}

TEST(ReaderTyped, IntegersFitTheirFieldExactly) {
  // A value must fit exactly: null reads as 0, while integral reals such as 1.0 and 1e2 are
  // refused, as are quoted numbers. Some refusals name the number itself, such as "number
  // 9223372036854775808".
  checkReads("int64", GetInt64,
             {{"9223372036854775807", "9223372036854775807"},
              {"-9223372036854775808", "-9223372036854775808"},
              {"-0", "0"},
              {"null", "0"},
              {"9223372036854775808", "!number 9223372036854775808"},
              {"-9223372036854775809", "!cannot unmarshal number"},
              {"1.5", "!number 1.5"},
              {"1.0", "!cannot unmarshal number"},
              {"1e2", "!cannot unmarshal number"},
              {"\"2048\"", "!cannot unmarshal string into field f of type int64"},
              {"true", "!cannot unmarshal bool"},
              {"[]", "!cannot unmarshal array"}});
  checkReads("int32", GetInt32,
             {{"2147483647", "2147483647"},
              {"-2147483648", "-2147483648"},
              {"2147483648", "!number 2147483648"},
              {"-2147483649", "!number -2147483649"},
              {"{}", "!cannot unmarshal object"}});
  // A negative value is refused by uint64, and the message names it as "number -1".
  checkReads("uint64", GetUint64,
             {{"18446744073709551615", "18446744073709551615"},
              {"0", "0"},
              {"18446744073709551616", "!cannot unmarshal number"},
              {"-1", "!number -1"},
              {"2.5", "!number 2.5"}});
}

TEST(ReaderTyped, RealsBoolsAndStrings) {
  // GetDouble takes integers and null (as 0), but refuses 1e400, which Parse reads as an infinity.
  // uint64's maximum comes back as 18446744073709552000.
  checkReads("float64", GetDouble,
             {{"-50.5", "-50.5"},
              {"0.0254", "0.0254"},
              {"4", "4"},
              {"18446744073709551615", "18446744073709552000"},
              {"-9223372036854775808", "-9223372036854776000"},
              {"null", "0"},
              {"1e400", "!cannot unmarshal number"},
              {"\"x\"", "!cannot unmarshal string"}});
  // Values beyond FLT_MAX are refused, while 1e-50 becomes 0 rather than an error.
  checkReads("float32", GetFloat,
             {{"0.1", "0.1"},
              {"1.5", "1.5"},
              {"0.0254", "0.0254"},
              {"3.4028235e38", "3.4028235e+38"},
              {"-3.4028235e38", "-3.4028235e+38"},
              {"1e-50", "0"},
              {"3.5e38", "!cannot unmarshal number"},
              {"1e400", "!cannot unmarshal number"},
              {"false", "!cannot unmarshal bool"}});
  // null reads as false; numbers and strings are never turned into a bool.
  checkReads("bool", GetBool,
             {{"true", "true"}, {"null", "false"}, {"1", "!cannot unmarshal number"},
              {"\"true\"", "!cannot unmarshal string"}});
  checkReads("string", GetString,
             {{"\"a<b\"", "\"a\\u003cb\""}, {"null", "\"\""},
              {"5", "!cannot unmarshal number into field f of type string"},
              {"{}", "!cannot unmarshal object"}});
}

TEST(ReaderTyped, StringListsAndMaps) {
  // Null elements become empty strings. An element of the wrong type is named by its index in the
  // field path, as docker.caps[1].
  auto l = GetStringList(parsed(R"(["a",null,"b"])"), "docker.caps");
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(*l, (std::vector<std::string>{"a", "", "b"}));
  auto bad = GetStringList(parsed(R"(["a",1])"), "docker.caps");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "json: cannot unmarshal number into field docker.caps[1] of type string");
  EXPECT_FALSE(GetStringList(parsed(R"("a")"), "docker.caps").ok());

  // Map errors name the offending key, as device_name_map["a"], and a non-object is refused.
  auto m = GetStringMap(parsed(R"({"wlan0":"eth1","b":"x"})"), "device_name_map");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m, (std::map<std::string, std::string>{{"b", "x"}, {"wlan0", "eth1"}}));
  auto badm = GetStringMap(parsed(R"({"a":[]})"), "device_name_map");
  ASSERT_FALSE(badm.ok());
  EXPECT_NE(badm.error().Message().find("device_name_map[\"a\"]"), std::string::npos);
  EXPECT_FALSE(GetStringMap(parsed("[]"), "device_name_map").ok());
}

// A small record decoder as the services write them.
struct Docker {
  float Cpus = 0;
  int64_t Memory = 0;
  std::string Image;
  std::vector<std::string> Caps;
  // An optional keeps a present 0 apart from null, which clears it.
  std::optional<int64_t> UserId;
};

// The fields are read into a copy that starts from out, and out is replaced only after every field
// has been read. A failure part-way therefore leaves out unchanged, as kept.Memory staying 7
// shows.
Error decodeDocker(const boost::json::value& v, Docker& out) {
  if (!v.is_object()) return TypeError(v, "docker", "Docker");
  const auto& o = v.get_object();
  Docker d = out;
  // Each ReadField stops the decode at the first error, which already carries the full field path.
  if (auto e = ReadField(o, "cpus", d.Cpus, "docker.cpus")) return e;
  if (auto e = ReadField(o, "memory", d.Memory, "docker.memory")) return e;
  if (auto e = ReadField(o, "image", d.Image, "docker.image")) return e;
  if (auto e = ReadField(o, "caps", d.Caps, "docker.caps")) return e;
  if (auto e = ReadField(o, "user_id", d.UserId, "docker.user_id")) return e;
  out = std::move(d);
  return {};
}

TEST(ReaderFields, DecoderKeepsZeroValuesAndNamesTheField) {
  Docker d;
  // CPUS is found by letter-case folding, a null image gives the empty string, and the unknown key
  // is ignored. user_id 0 stays present, and the missing caps key leaves Caps empty.
  ASSERT_FALSE(decodeDocker(
      parsed(R"({"CPUS":0.1,"memory":2048,"image":null,"unknown":{"x":1},"user_id":0})"), d));
  EXPECT_EQ(d.Cpus, 0.1f);
  EXPECT_EQ(d.Memory, 2048);
  EXPECT_EQ(d.Image, "");
  EXPECT_TRUE(d.Caps.empty());
  ASSERT_TRUE(d.UserId.has_value());
  EXPECT_EQ(*d.UserId, 0);

  Docker nulls;
  nulls.UserId = 5;
  nulls.Caps = {"x"};
  // An explicit null empties the vector and resets the optional.
  ASSERT_FALSE(decodeDocker(parsed(R"({"user_id":null,"caps":null})"), nulls));
  EXPECT_FALSE(nulls.UserId.has_value());
  EXPECT_TRUE(nulls.Caps.empty());

  Docker kept;
  kept.Memory = 7;
  Error e = decodeDocker(parsed(R"({"memory":"2048"})"), kept);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "json: cannot unmarshal string into field docker.memory of type int64");
  EXPECT_EQ(kept.Memory, 7);

  e = decodeDocker(parsed(R"({"memory":9223372036854775808})"), kept);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(),
            "json: cannot unmarshal number 9223372036854775808 into field docker.memory of type "
            "int64");

  int64_t plain = 3;
  // Without a path argument, the error names the key itself as the field.
  e = ReadField(parsed(R"({"n":true})").as_object(), "n", plain);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "json: cannot unmarshal bool into field n of type int64");
}

}  // namespace
}  // namespace common::json
