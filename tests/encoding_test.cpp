// SPDX-License-Identifier: Zlib
//
// Direct tests of the internal functions and of the constants' constraints.
// The library's internals are linked in, so its internal names are in reach;
// ZA and OD are the built library's.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>

#include "Quelbo.h"
#include "Quelbo_internal.h"
#include "cases/child_process.h"
#include "cases/guard_page.h"
#include "cases/quelbo_cases.h"

using namespace quelbo::internal;

namespace {

namespace qc = quelbo_cases;

// The encoding functions fill fixed buffers; these give their results as
// strings for comparing.
std::string name_of(const char* key) {
  StoreName name;
  nazwa(key, name);
  return std::string(name, 3);
}
std::string shifted_up(std::string text) {
  D_CB(text.data(), text.size());
  return text;
}
std::string shifted_down(std::string text) {
  O_CH(text.data(), text.size());
  return text;
}
std::string scrambled(std::int32_t value) {
  char text[MAX_DECIMAL];
  return std::string(text, N_S(value, text));
}
std::int32_t number_of(const std::string& text) {
  DecimalScan scan;
  return N_I(scan, text.data(), text.size());
}

// The shared table of names: each key gives its three-byte name, and the
// name check passes exactly the names a save stores.
TEST(Nazwa, KeysGiveTheirNamesAndOnlyPlainNamesPass) {
  for (const qc::NameCase& c : qc::name_cases()) {
    EXPECT_EQ(name_of(c.key.c_str()), c.name) << qc::hex(c.key);
    EXPECT_EQ(is_plain_file_name(c.name.c_str()), c.stored) << qc::hex(c.key);
  }
}

// Short keys whose terminator is the last byte before an unreadable page: a
// read one byte further faults (the child dies), with or without sanitizers.
TEST(Nazwa, NeverReadsPastTheTerminator) {
  for (const std::string key : {"", "a", "ab"}) {
    qc::ScratchFolder here;
    const int status = qc::in_child(10, [&] {
      const qc::KeyBeforeGuardPage guarded(key);
      const std::string name = name_of(guarded.get());
      ZA(5.0, guarded.get());
      return name == name_of(key.c_str()) && OD(guarded.get()) == 5.0 ? 0 : 1;
    });
    EXPECT_EQ(status, 0) << "key \"" << key << "\"" << (status < 0 ? ": read past its end" : ": wrong name or value");
  }
}

// The bytes of a portable key: letters, digits, '_' and '-' (and the end of
// a two-byte key).
constexpr char PORTABLE_KEY_BYTES[] = "_-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Each, raised by NAME_SHIFT, is a byte every platform takes in a file name:
// no control byte, no space (so no trailing space), no dot, no DEL and none
// that Windows refuses. A shift that breaks this fails the build.
constexpr bool portable_key_bytes_give_portable_name_bytes() {
  for (char k : PORTABLE_KEY_BYTES) {  // the terminating zero included
    const auto b = static_cast<unsigned char>(static_cast<unsigned char>(k) + NAME_SHIFT);
    if (b < 0x21 || b == '.' || b == 0x7F) return false;
    for (char r : "\"*/:<>?\\|")
      if (r != '\0' && b == static_cast<unsigned char>(r)) return false;
  }
  return true;
}
static_assert(portable_key_bytes_give_portable_name_bytes());
static_assert(DECOY_P != DECOY_R || DECOY_Q != DECOY_S, "the two decoy blocks differ");

// The library's constants are the file format the tests state (the shared
// cases): a change on either side fails the build.
static_assert(NAME_SHIFT == qc::NAME_SHIFT && VALUE_SHIFT == qc::VALUE_SHIFT, "the shifts are the format's");
static_assert(DECOY_LINES == qc::DECOY_LINES && VALUE_WORD == qc::DECOY_LINES + 1, "ten decoy lines, then the value");
static_assert(DECOY_P == qc::DECOYS_BEFORE[0] && DECOY_Q == qc::DECOYS_BEFORE[1] && DECOY_R == qc::DECOYS_AFTER[0] &&
                  DECOY_S == qc::DECOYS_AFTER[1],
              "the decoy bases are the format's");
static_assert(MAX_DECIMAL == std::char_traits<char>::length("-2147483648"), "the longest decimal text fits");

// What a load's word scan makes of a byte: white space between words, or
// the end of a line or of the file (0x1A, which Windows' text mode ends a
// file at).
constexpr bool is_white(unsigned char b) { return b == ' ' || (b >= '\t' && b <= '\r'); }
constexpr bool ends_a_line_or_file(unsigned char b) { return b == '\n' || b == '\r' || b == 0x1A; }
constexpr unsigned char plus(unsigned char b, int n) { return static_cast<unsigned char>(b + n); }

// The stored sign and digits never split a word or end the file.
constexpr bool stored_digits_are_one_word() {
  for (char c : "-0123456789") {
    const unsigned char b = plus(static_cast<unsigned char>(c), VALUE_SHIFT);
    if (c != '\0' && (is_white(b) || b == 0x1A)) return false;
  }
  return true;
}
// Each decoy line is one word: not both of its bytes white space, and
// neither ends the line early or the file.
constexpr bool decoy_lines_are_one_word_each() {
  for (const auto& [first, second] : {std::pair{DECOY_P, DECOY_Q}, std::pair{DECOY_R, DECOY_S}})
    for (int i = 0; i < DECOY_LINES; ++i) {
      const unsigned char a = plus(first, i), b = plus(second, i);
      if ((is_white(a) && is_white(b)) || ends_a_line_or_file(a) || ends_a_line_or_file(b)) return false;
    }
  return true;
}
static_assert(stored_digits_are_one_word());
static_assert(decoy_lines_are_one_word_each());

// Every key of portable bytes gives a name the library's own check takes as
// a plain file.
TEST(Constants, PortableKeysGivePortableNames) {
  const std::string allowed = PORTABLE_KEY_BYTES;
  for (char a : allowed)
    for (char b : allowed)
      for (char c : allowed + std::string(1, '\0')) {
        const char key[] = {a, b, c, '\0'};
        ASSERT_TRUE(is_plain_file_name(name_of(key).c_str())) << key;
      }
}

// The shift is the file format's (the shared cases' scramble), and the way
// back undoes it: a round trip alone would pass with any one constant.
TEST(Scramble, ShiftsAreTheFormatsAndUndoEachOther) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  for (const std::string& text : {std::string(), std::string("1234"), all}) {
    EXPECT_EQ(shifted_up(text), qc::scramble(text));
    EXPECT_EQ(shifted_down(shifted_up(text)), text);
    EXPECT_EQ(shifted_up(shifted_down(text)), text);
    EXPECT_EQ(shifted_up(text).size(), text.size());
  }
}

TEST(Scramble, LengthsOfTheExtremes) {
  EXPECT_EQ(scrambled(0), qc::scramble("0"));
  EXPECT_EQ(scrambled(INT32_MIN), qc::scramble("-2147483648"));
  EXPECT_EQ(scrambled(-7), qc::scramble("-7"));
}

// The whole 32-bit range, walked with a prime stride plus its edges: each
// value's text is the format's, and reads back. Both ways are held to the
// format's text, not only to each other, which one wrong shift would pass.
TEST(Scramble, IntegersSurviveTheRoundTrip) {
  auto check = [](std::int32_t v) {
    const std::string stored = qc::scramble(std::to_string(v));
    ASSERT_EQ(scrambled(v), stored) << v;
    ASSERT_EQ(number_of(shifted_down(stored)), v) << v;
  };
  for (std::int64_t v = INT32_MIN; v <= INT32_MAX; v += 104729) check(static_cast<std::int32_t>(v));
  for (std::int32_t v : {INT32_MIN, INT32_MIN + 1, -1, 0, 1, INT32_MAX - 1, INT32_MAX}) check(v);
}

TEST(DecimalText, ReadsLikeAtoiAndClampsBeyondTheRange) {
  struct Case {
    std::string text;
    std::int32_t value;
  };
  const Case cases[] = {
      {"", 0},
      {"0", 0},
      {"42abc", 42},
      {"abc", 0},
      {" -17", -17},
      {"\t\n\v\f\r 5", 5},
      {"+8", 8},
      {"-", 0},
      {"+-3", 0},
      {"- 3", 0},
      {"12 34", 12},
      {"007", 7},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"2147483648", INT32_MAX},
      {"-2147483649", INT32_MIN},
      {"99999999999999999999999999", INT32_MAX},
      {"-99999999999999999999999999", INT32_MIN},
      {std::string(1000, '0') + "19", 19},
      {std::string("5\0"
                   "6",
                   3),
       5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(number_of(c.text), c.value) << c.text;
    // Fed a byte at a time, as a word split across reads is.
    DecimalScan scan;
    std::int32_t value = 0;
    for (const char b : c.text) value = N_I(scan, &b, 1);
    EXPECT_EQ(c.text.empty() ? 0 : value, c.value) << c.text << ", a byte at a time";
  }
}

TEST(Truncation, TowardZeroWithOneValueForEverythingOutOfRange) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, std::int32_t> cases[] = {
      {7.9, 7},
      {-7.9, -7},
      {-0.4, 0},
      {2147483647.5, INT32_MAX},
      {-2147483648.5, INT32_MIN},
      {2147483648.0, INT32_MIN},
      {-2147483649.0, INT32_MIN},
      {inf, INT32_MIN},
      {-inf, INT32_MIN},
      {std::nan(""), INT32_MIN},
      {-std::nan(""), INT32_MIN},
      {std::numeric_limits<double>::signaling_NaN(), INT32_MIN},
      {-2147483648.0, INT32_MIN},
      {-2147483648.9999998, INT32_MIN},
      {2147483647.0, INT32_MAX},
      {4294967296.0, INT32_MIN},
      {-4294967296.0, INT32_MIN},
      {1e300, INT32_MIN},
      {-0.0, 0},
      {0.5, 0},
      {1.0, 1},
      {-1.0, -1},
      {16777217.0, 16777217},
      {std::numeric_limits<double>::denorm_min(), 0},
      {std::numeric_limits<double>::min(), 0},
      {4503599627370495.5, INT32_MIN},
      {123456789.987654, 123456789},
  };
  for (auto [in, out] : cases) EXPECT_EQ(truncate_value(in), out) << in;
}

// The integer-only truncation against the compiler's own conversion, for
// random bit patterns and for values near every power of two in range.
TEST(Truncation, AgreesWithTheHardwareConversion) {
  auto reference = [](double v) {
    if (!(v > -2147483649.0 && v < 2147483648.0)) return INT32_MIN;
    return static_cast<std::int32_t>(v);
  };
  std::mt19937_64 random(42);
  for (int i = 0; i < 200000; ++i) {
    std::uint64_t bits = random();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    ASSERT_EQ(truncate_value(v), reference(v)) << v;
    const double scaled = std::ldexp(static_cast<double>(bits >> 11) / 9007199254740992.0, static_cast<int>(bits % 34));
    ASSERT_EQ(truncate_value(scaled), reference(scaled)) << scaled;
    ASSERT_EQ(truncate_value(-scaled), reference(-scaled)) << -scaled;
  }
  for (int e = 0; e < 33; ++e)
    for (double d : {-1.0, -0.5, 0.0, 0.5, 1.0})
      for (double sign : {1.0, -1.0}) {
        const double v = sign * (std::ldexp(1.0, e) + d);
        ASSERT_EQ(truncate_value(v), reference(v)) << v;
      }
}

// The whole file, byte for byte, as the format has it; the longest one
// fills the buffer exactly.
TEST(ValueFile, HasTwentyOneLinesWithTheValueOnTheEleventh) {
  char out[MAX_FILE];
  for (std::int32_t v : {0, 1234, -1, INT32_MIN, INT32_MAX}) {
    const std::string text(out, compose_value_file(v, out));
    EXPECT_EQ(text, qc::on_disk(qc::saved_file(v))) << v;
  }
  EXPECT_EQ(qc::on_disk(qc::saved_file(INT32_MIN)).size(), MAX_FILE);
}

}  // namespace
