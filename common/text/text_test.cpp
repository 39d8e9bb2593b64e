/*
 * Unit tests for the text helpers. Most are table-driven: each row pairs an input with the exact
 * text, value or failure expected, and the row's input is streamed into the failure message so a
 * broken case names itself. Others check round trips over every tail length, over all 256 byte
 * values, or over random doubles from a fixed seed. WriteAll is exercised through a real pipe
 * drained by a second thread.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "common/text/base64.hpp"
#include "common/text/duration_text.hpp"
#include "common/text/errno_text.hpp"
#include "common/text/hex.hpp"
#include "common/text/int_text.hpp"
#include "common/text/number_text.hpp"
#include "common/text/write_all.hpp"

namespace common::text {
namespace {

// Expects the reason in lower case and a numbered fallback for an unknown errno; LowerFirst leaves
// a non-ASCII first byte ("éA") untouched.
TEST(ErrnoText, LowerCaseFirstLetter) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EPIPE), "broken pipe");
  EXPECT_EQ(ErrnoText(ECONNREFUSED), "connection refused");
  EXPECT_EQ(ErrnoText(99999), "unknown error 99999");
  EXPECT_EQ(LowerFirst("Hangup"), "hangup");
  EXPECT_EQ(LowerFirst(""), "");
  EXPECT_EQ(LowerFirst("éA"), "éA");
}

// Expects "op object: reason", or "op: reason" when no object is given, with an errno error
// classed as Generic.
TEST(SysError, OperationObjectAndLowerCaseReason) {
  EXPECT_EQ(SysError("open", "/x", ENOENT).Message(), "open /x: no such file or directory");
  EXPECT_EQ(SysError("kill", std::to_string(42), ESRCH).Message(), "kill 42: no such process");
  EXPECT_EQ(SysError("read", EPIPE).Message(), "read: broken pipe");
  EXPECT_EQ(SysError("packet socket", EPERM).Message(), "packet socket: operation not permitted");
  EXPECT_EQ(SysError("write", EPIPE).Kind(), ErrorKind::Generic);
}

// Lengths 0 to 7 cover every remainder modulo 3, so every padding case is checked. The high bytes
// exercise the upper index bits.
TEST(Base64, RoundTripsEveryTailLength) {
  for (size_t n = 0; n < 8; ++n) {
    std::vector<uint8_t> b;
    for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(0xF0 + i));
    auto text = Base64Encode(b);
    EXPECT_EQ(text.size() % 4, 0u);
    auto back = Base64Decode(text);
    ASSERT_TRUE(back.ok()) << text;
    EXPECT_EQ(*back, b);
  }
  EXPECT_EQ(Base64Encode(std::vector<uint8_t>{'t', 'e', 's', 't'}), "dGVzdA==");
}

// Each refusal names the offset of the first byte that cannot stand: a missing "=" at 6, a "*" at
// 2, and text after the padding at 8.
TEST(Base64, RefusesMalformedTextNamingTheByte) {
  const struct {
    const char* text;
    const char* err;
  } cases[] = {
      {"dGVzdA=", "illegal base64 data at input byte 6"},
      {"dGVzdA", "illegal base64 data at input byte 6"},
      {"dGVzd", "illegal base64 data at input byte 4"},
      {"dG*zdA==", "illegal base64 data at input byte 2"},
      {"dGVzdA==AAAA", "illegal base64 data at input byte 8"},
      {"=AAA", "illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    auto r = Base64Decode(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().Message(), c.err) << c.text;
  }
  // Line breaks between groups are skipped.
  auto lines = Base64Decode("dGVz\r\ndA==\n");
  ASSERT_TRUE(lines.ok());
  EXPECT_EQ(*lines, (std::vector<uint8_t>{'t', 'e', 's', 't'}));
}

// 123500000000 ns is 123.5 s, written as "2m3.5s". Both int64 limits run to over two million
// hours, and their texts differ only in the last nanosecond digit.
TEST(FormatDuration, LargestUnitsFirstWithoutTrailingZeros) {
  using std::chrono::nanoseconds;
  const struct {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {42, "42ns"},
      {999, "999ns"},
      {1000, "1\xc2\xb5s"},
      {1500, "1.5\xc2\xb5s"},
      {70417, "70.417\xc2\xb5s"},
      {1500000, "1.5ms"},
      {999999999, "999.999999ms"},
      {1000000000, "1s"},
      {12500000000, "12.5s"},
      {60000000000, "1m0s"},
      {123500000000, "2m3.5s"},
      {3723000000000, "1h2m3s"},
      {7384005000000, "2h3m4.005s"},
      {-42, "-42ns"},
      {-1500000, "-1.5ms"},
      {-1500000000, "-1.5s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want) << c.ns;
}

// The cases sit on both sides of each switch point: 999999 stays plain while 1e6 goes to exponent
// form, and 0.0001 stays plain while 0.00001 goes to exponent form. Negative zero keeps its sign.
TEST(FormatG, ShortestDigitsInThePercentGLayout) {
  const struct {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {64, "64"},
      {-1, "-1"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {999999, "999999"},
      {123456.5, "123456.5"},
      {1e6, "1e+06"},
      {1.25e21, "1.25e+21"},
      {1e100, "1e+100"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.00001, "1e-05"},
      {-2.5e-300, "-2.5e-300"},
      {std::nan(""), "NaN"},
      {HUGE_VAL, "+Inf"},
      {-HUGE_VAL, "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatG(c.v), c.want) << c.v;
  // A float's own shortest digits, not those of the double it widens to.
  EXPECT_EQ(FormatG(0.1f), "0.1");
  EXPECT_EQ(FormatG(1e6f), "1e+06");
  // 2^24 has exponent 7, so all eight of its digits go into exponent form.
  EXPECT_EQ(FormatG(16777216.0f), "1.6777216e+07");
}

TEST(FormatG, ReadsBackAndMatchesPlainNotationInsideItsRange) {
  // A fixed seed makes any failure reproducible.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double d;
    // Random bit patterns reach subnormals and extreme exponents as well as ordinary values.
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    // Half of the cases inside [1e-4, 1e6), where the plain layout applies.
    if (i % 2 == 0) {
      int unused;
      // frexp leaves a mantissa in [0.5, 1), and ldexp scales it by 2^-13 up to 2^19. That gives
      // magnitudes in [2^-14, 2^19), about 6.1e-5 to 524288, which is mostly inside the plain
      // range.
      d = std::ldexp(std::frexp(d, &unused), static_cast<int>(rng() % 33) - 13);
    }
    std::string s = FormatG(d);
    double back = std::strtod(s.c_str(), nullptr);
    // A bitwise comparison also tells -0 from 0.
    ASSERT_EQ(std::memcmp(&back, &d, sizeof d), 0) << s;
    double a = std::fabs(d);
    if (a != 0 && a >= 1e-4 && a < 1e6) {
      char buf[64];
      // Fixed-form to_chars also writes the shortest round-trip digits, so inside the plain range
      // the two texts must be the same.
      auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
      ASSERT_EQ(s, std::string(buf, r.ptr));
    }
  }
}

// Each Decimal is laid out three ways. A two-digit exponent such as 19 or 21 is the same under
// either padding width.
TEST(DecimalLayouts, FixedAndExponentForms) {
  const struct {
    Decimal d;
    const char* fixed;
    const char* exp1;
    const char* exp2;
  } cases[] = {
      {{false, "0", 0}, "0", "0e+0", "0e+00"},
      {{true, "125", -3}, "-0.00125", "-1.25e-3", "-1.25e-03"},
      {{false, "18446744073709552", 19}, "18446744073709552000", "1.8446744073709552e+19",
       "1.8446744073709552e+19"},
      {{false, "15", 1}, "15", "1.5e+1", "1.5e+01"},
      {{false, "15", 0}, "1.5", "1.5e+0", "1.5e+00"},
      {{false, "1", 21}, "1000000000000000000000", "1e+21", "1e+21"},
      {{false, "1", -7}, "0.0000001", "1e-7", "1e-07"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FixedText(c.d), c.fixed);
    EXPECT_EQ(ExponentText(c.d, 1), c.exp1);
    EXPECT_EQ(ExponentText(c.d, 2), c.exp2);
  }
  Decimal d = ShortestDecimal(-0.00125);
  EXPECT_TRUE(d.negative);
  EXPECT_EQ(d.digits, "125");
  EXPECT_EQ(d.exponent, -3);
}

// Shared by both parser tests; value is compared only when no failure is expected.
struct IntCase {
  const char* text;
  int64_t value;
  IntFailure failure;
};

// "017" is octal 15 here but 17 in the decimal grammar. "0_7" is allowed because the leading zero
// counts as a digit. "-0x8000000000000000" reaches INT64_MIN through the larger negative limit.
TEST(ParseBasePrefixedInt64, EveryPrefixSeparatorsAndLimits) {
  const IntCase cases[] = {
      {"0", 0, IntFailure::None},
      {"42", 42, IntFailure::None},
      {"+42", 42, IntFailure::None},
      {"-42", -42, IntFailure::None},
      {"0x1F", 31, IntFailure::None},
      {"0X1f", 31, IntFailure::None},
      {"0o17", 15, IntFailure::None},
      {"017", 15, IntFailure::None},
      {"0b101", 5, IntFailure::None},
      {"-0x10", -16, IntFailure::None},
      {"1_000", 1000, IntFailure::None},
      {"0x_1f", 31, IntFailure::None},
      {"0_7", 7, IntFailure::None},
      {"9223372036854775807", std::numeric_limits<int64_t>::max(), IntFailure::None},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min(), IntFailure::None},
      {"-0x8000000000000000", std::numeric_limits<int64_t>::min(), IntFailure::None},
      {"", 0, IntFailure::Syntax},
      {"-", 0, IntFailure::Syntax},
      {"0x", 0, IntFailure::Syntax},
      {"0b", 0, IntFailure::Syntax},
      {"08", 0, IntFailure::Syntax},
      {"0b2", 0, IntFailure::Syntax},
      {"0x1g", 0, IntFailure::Syntax},
      {"12a", 0, IntFailure::Syntax},
      {" 1", 0, IntFailure::Syntax},
      {"_1", 0, IntFailure::Syntax},
      {"1_", 0, IntFailure::Syntax},
      {"1__0", 0, IntFailure::Syntax},
      {"0_", 0, IntFailure::Syntax},
      {"9223372036854775808", 0, IntFailure::Range},
      {"-9223372036854775809", 0, IntFailure::Range},
      {"0x10000000000000000", 0, IntFailure::Range},
      // A syntax error anywhere wins over the range.
      {"99999999999999999999x", 0, IntFailure::Syntax},
      {"99999999999999999999_", 0, IntFailure::Syntax},
  };
  for (const auto& c : cases) {
    auto r = ParseBasePrefixedInt64(c.text);
    EXPECT_EQ(r.failure, c.failure) << c.text;
    if (c.failure == IntFailure::None) {
      EXPECT_EQ(r.value, c.value) << c.text;
    }
  }
}

// Prefixes, separators and points are all syntax errors. The first failure from the left decides
// between Syntax and Range.
TEST(ParseDecimalInt64, DigitsOnly) {
  const IntCase cases[] = {
      {"0", 0, IntFailure::None},
      {"017", 17, IntFailure::None},
      {"-42", -42, IntFailure::None},
      {"+7", 7, IntFailure::None},
      {"9223372036854775807", std::numeric_limits<int64_t>::max(), IntFailure::None},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min(), IntFailure::None},
      {"", 0, IntFailure::Syntax},
      {"+", 0, IntFailure::Syntax},
      {"0x1", 0, IntFailure::Syntax},
      {"1_000", 0, IntFailure::Syntax},
      {"1.0", 0, IntFailure::Syntax},
      {"9223372036854775808", 0, IntFailure::Range},
      {"-9223372036854775809", 0, IntFailure::Range},
      // The first failure from the left.
      {"x99999999999999999999", 0, IntFailure::Syntax},
      {"99999999999999999999x", 0, IntFailure::Range},
  };
  for (const auto& c : cases) {
    auto r = ParseDecimalInt64(c.text);
    EXPECT_EQ(r.failure, c.failure) << c.text;
    if (c.failure == IntFailure::None) {
      EXPECT_EQ(r.value, c.value) << c.text;
    }
  }
  EXPECT_STREQ(IntFailureText(IntFailure::Syntax), "invalid syntax");
  EXPECT_STREQ(IntFailureText(IntFailure::Range), "value out of range");
}

// All 256 bytes are compared with fmt's two-digit hex in both cases and read back digit by digit.
TEST(Hex, DigitsBothWays) {
  for (int b = 0; b < 256; ++b) {
    std::string lower, upper;
    AppendHexByte(lower, static_cast<uint8_t>(b));
    AppendHexByte(upper, static_cast<uint8_t>(b), true);
    EXPECT_EQ(lower, fmt::format("{:02x}", b));
    EXPECT_EQ(upper, fmt::format("{:02X}", b));
    EXPECT_EQ(HexValue(lower[0]) * 16 + HexValue(lower[1]), b);
    EXPECT_EQ(HexValue(upper[0]) * 16 + HexValue(upper[1]), b);
  }
  // The length argument keeps the trailing NUL. '/' and ':' border '0'..'9', and '@' borders 'A'.
  for (char c : std::string("gG/:@ \0", 7)) EXPECT_EQ(HexValue(c), -1) << c;
}

// Unreserved bytes always stay. Bytes named in keep stay too, and every other byte, including
// non-ASCII and NUL, becomes %XX in capitals.
TEST(PercentEscape, UnreservedAndKeptBytesStay) {
  const struct {
    std::string in;
    const char* keep;
    const char* want;
  } cases[] = {
      {"AZaz09-._~", "", "AZaz09-._~"},
      {"a b/c", "", "a%20b%2Fc"},
      {"a b/c", "/", "a%20b/c"},
      {"x:y?z#&=+", "", "x%3Ay%3Fz%23%26%3D%2B"},
      {"\xc3\xa9", "", "%C3%A9"},
      {std::string("\0", 1), "", "%00"},
      {"", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentEscape(c.in, c.keep), c.want) << c.in;
}

// '+' becomes a space only when asked. A bad escape is quoted with the "%" and at most two
// following bytes ("%zz1" quotes "%zz").
TEST(PercentUnescape, EscapesPlusAndRefusals) {
  const struct {
    const char* in;
    bool plus_is_space;
    const char* want;  // nullptr: refused with `err`
    const char* err;
  } cases[] = {
      {"a%20b", false, "a b", nullptr},
      {"%2f%2F", false, "//", nullptr},
      {"a+b", false, "a+b", nullptr},
      {"a+b", true, "a b", nullptr},
      {"%C3%A9", false, "\xc3\xa9", nullptr},
      {"%", false, nullptr, "invalid URL escape \"%\""},
      {"%4", false, nullptr, "invalid URL escape \"%4\""},
      {"%zz1", true, nullptr, "invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    auto r = PercentUnescape(c.in, c.plus_is_space);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

TEST(WriteAll, WholeTextThroughAPipeAndTheFailure) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  // Larger than a pipe's buffer, so that it takes several writes while the
  // reader drains it.
  std::string big(1 << 20, 'x');
  // Every 4096th byte cycles through the letters, so a lost or reordered chunk changes the text.
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i / 4096 % 26);
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  EXPECT_EQ(WriteAll(p[1], big), 0);
  ::close(p[1]);
  reader.join();
  ::close(p[0]);
  EXPECT_EQ(got, big);

  // An empty text needs no write at all, so even the bad descriptor returns 0.
  EXPECT_EQ(WriteAll(-1, "x"), EBADF);
  EXPECT_EQ(WriteAll(-1, ""), 0);
}

}  // namespace
}  // namespace common::text
