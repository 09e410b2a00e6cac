// SPDX-License-Identifier: Zlib
//
// Behaviour cases for Quelbo, run against the library exactly as a host uses
// it: through ZA and OD pointers looked up at run time. The Linux tests and
// the Windows test host both run these, so both platforms answer to one table.
// Plain C++17 and the C runtime only: no test framework.
#ifndef QUELBO_CASES_H
#define QUELBO_CASES_H

#include "Quelbo.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#ifdef _WIN32
#include <direct.h>
#else
#include <sys/stat.h>
#endif

namespace quelbo_cases {

struct Library {
  QuelboSaveFn save;
  QuelboLoadFn load;
};

// Called once for every check that does not hold.
using Fail = std::function<void(const std::string&)>;

// ---- Tables ---------------------------------------------------------------

struct ValueCase {
  double input;
  std::int32_t stored;
};

inline std::vector<ValueCase> value_cases() {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  return {
      {0.0, 0},
      {1234.7, 1234},
      {-5.0, -5},
      {42.99, 42},
      {-42.99, -42},
      {0.999, 0},
      {-0.4, 0},
      {-0.0, 0},
      {7.9, 7},
      {-7.9, -7},
      {1e3, 1000},
      {2147483647.0, 2147483647},
      {2147483647.5, 2147483647},  // only the truncated value is range-checked
      {-2147483648.0, INT32_MIN},
      {-2147483648.9, INT32_MIN},
      {2147483648.0, INT32_MIN},
      {-2147483649.0, INT32_MIN},
      {3e10, INT32_MIN},
      {-3e10, INT32_MIN},
      {1e300, INT32_MIN},
      {inf, INT32_MIN},
      {-inf, INT32_MIN},
      {nan, INT32_MIN},
      {std::numeric_limits<double>::denorm_min(), 0},
  };
}

// A key, the three-byte store name it gives, and whether a save stores it:
// a refused name is never opened, so nothing is written and a load gives
// 0.0. The file system sees the name up to its first zero byte. The one
// table of names: the library's own name check is held to it too.
struct NameCase {
  std::string key;
  std::string name;
  bool stored;
};

inline std::vector<NameCase> name_cases() {
  using namespace std::string_literals;
  return {
      {"abc", "\xA1\xA2\xA3", true},
      {"abcdef", "\xA1\xA2\xA3", true},  // only three bytes count
      {"012", "pqr", true},
      {"A-_", "\x81m\x9F", true},
      {"ab", "\xA1\xA2@", true},  // the terminator is the third key byte
      {"a", "\xA1@@", true},      // missing bytes count as zero
      {"", "@@@", true},
      {"\xF0\xE1\xBF", "0!\xFF", true},  // unsigned bytes wrap modulo 256
      {"A\xC0"
       "B",
       "\x81\0\x82"s, true},             // a zero name byte ends the name
      {"\xC0xy", "\0\xB8\xB9"s, false},  // ... and an empty name opens nothing
      {"\xEF"
       "ab",
       "/\xA1\xA2", false},  // "/.." at the root
      {"a\xEF"
       "b",
       "\xA1/\xA2", false},  // into a folder
      {"\x1C"
       "ab",
       "\x5C\xA1\xA2", false},  // backslash
      {"a\xFA"
       "b",
       "\xA1:\xA2", false},  // drive-relative path or stream
      {"\x03\x0F\x0E", "CON", false},
      {"#/.", "con", false},
      {"\x10"
       "2.",
       "Prn", false},
      {"\x10\x12\x0E", "PRN", false},
      {"\x01\x15\x18", "AUX", false},
      {".5,", "nul", false},
      {"\x03\x0F\x0D", "COM", true},    // no device without a digit
      {"\x0E\x15\xC0", "NU\0"s, true},  // a device name cut short is none
      {"a\xC1"
       "b",
       "\xA1\x01\xA2", false},            // control byte 0x01
      {"ab\xDF", "\xA1\xA2\x1F", false},  // control byte 0x1F
      {"a\xE2"
       "b",
       "\xA1\x22\xA2", false},  // "
      {"a\xEA"
       "b",
       "\xA1*\xA2", false},
      {"a\xFC"
       "b",
       "\xA1<\xA2", false},
      {"a\xFE"
       "b",
       "\xA1>\xA2", false},
      {"\xFF"
       "ab",
       "?\xA1\xA2", false},
      {"a<b", "\xA1|\xA2", false},
      {"ab\xEE", "\xA1\xA2.", false},    // a trailing dot
      {"ab\xE0", "\xA1\xA2 ", false},    // a trailing space
      {"a\xEE\xC0", "\xA1.\0"s, false},  // a trailing dot before the zero byte
      {"\xEE\xC0", ".\0@"s, false},      // "."
      {"\xEE\xEE\xC0", "..\0"s, false},  // ".."
      {"\xEE\xEE\xEE", "...", false},
      {"\xEE!\x22", ".ab", true},        // a leading dot is a plain name
      {"!\xEE\x22", "a.b", true},        // ... and so is one inside
      {"\xE0!\x22", " ab", true},        // ... and a leading space
      {"?@\xBF", "\x7F\x80\xFF", true},  // DEL and bytes above 0x7F are plain
  };
}

// The name as the file system sees it: up to its first zero byte.
inline std::string file_system_name(const std::string& name) { return name.substr(0, name.find('\0')); }

// A key whose name is plain ASCII ("pqr", checked above), for file cases.
inline const char* const PLAIN_KEY = "012";
inline const char* const PLAIN_NAME = "pqr";

// ---- The file format, written once for every test ---------------------------
// The Linux suites, the power-cut test, the tool's tests and the Windows host
// take names and file bytes from here; encoding_test holds the library's own
// constants to these at compile time.

// A store name is the key's first three bytes, each raised by NAME_SHIFT
// (modulo 256); the bytes from the key's terminator on count as zero.
constexpr unsigned char NAME_SHIFT = 0x40;
// A value's decimal text is stored with each byte raised by VALUE_SHIFT:
// digits as 'a' to 'j', the minus sign as '^'.
constexpr unsigned char VALUE_SHIFT = 0x31;
// Ten decoy lines of two bytes before the value line and ten after; line i
// of a block is its two bases, each raised by i.
constexpr int DECOY_LINES = 10;
constexpr char DECOYS_BEFORE[2] = {'k', 'Q'};
constexpr char DECOYS_AFTER[2] = {'G', 'm'};

// The three-byte store name of key (a zero byte in it ends the name on disk;
// see file_system_name). The name table above is this rule's examples.
inline std::string store_name(const std::string& key) {
  const std::size_t size = std::strlen(key.c_str());
  std::string name;
  for (std::size_t i = 0; i < 3; ++i) {
    const unsigned char b = i < size ? static_cast<unsigned char>(key[i]) : 0;
    name += static_cast<char>(static_cast<unsigned char>(b + NAME_SHIFT));
  }
  return name;
}

// A name as Windows writes it on a volume whose names are Unicode: each byte
// b as the character U+00b, in UTF-8 (up to a zero byte, which ends a name
// on disk).
inline std::string windows_form(const std::string& name) {
  std::string out;
  for (const char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b == 0) break;
    if (b < 0x80) {
      out += c;
    } else {
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

// Text as a value file stores it.
inline std::string scramble(const std::string& text) {
  std::string out = text;
  for (char& c : out) c = static_cast<char>(static_cast<unsigned char>(c) + VALUE_SHIFT);
  return out;
}

inline std::string decoy_block(const char (&bases)[2]) {
  std::string s;
  for (int i = 0; i < DECOY_LINES; ++i) s += std::string{char(bases[0] + i), char(bases[1] + i), '\n'};
  return s;
}
inline std::string decoys_before() { return decoy_block(DECOYS_BEFORE); }
inline std::string decoys_after() { return decoy_block(DECOYS_AFTER); }

// A value file around value_line (line feeds; see on_disk).
inline std::string value_file(const std::string& value_line) {
  return decoys_before() + value_line + "\n" + decoys_after();
}

// The whole file a save of value writes, with line feeds.
inline std::string saved_file(long long value) { return value_file(scramble(std::to_string(value))); }

// Text with each line feed as CR LF.
inline std::string with_crlf(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

// Text as this platform's text mode lays it on disk, and so as the library
// writes it: CR LF line ends on Windows.
inline std::string on_disk(const std::string& text) {
#ifdef _WIN32
  return with_crlf(text);
#else
  return text;
#endif
}

// File content a load may meet, and the number it must give.
struct FileCase {
  const char* what;
  std::string content;
  double expected;
};

inline std::vector<FileCase> file_cases() {
  using namespace std::string_literals;
  const std::string big_word(5000, 'x');
  const std::string ten_big_words = [&] {
    std::string s;
    for (int i = 0; i < 10; ++i) s += big_word + "\n";
    return s;
  }();
  return {
      {"empty file", "", 0.0},
      {"white space only", " \t\n\v\f\r\n", 0.0},
      {"normal file", value_file(scramble("1234")), 1234.0},
      {"negative value", value_file(scramble("-987")), -987.0},
      {"lowest value", value_file(scramble("-2147483648")), -2147483648.0},
      {"highest value", value_file(scramble("2147483647")), 2147483647.0},
      {"CR LF line ends", with_crlf(value_file(scramble("1234"))), 1234.0},
      {"three words: the last counts", "kQ lR " + scramble("77"), 77.0},
      {"five lines, no final line end", "a\nb\nc\nd\n" + scramble("-31"), -31.0},
      {"words after the eleventh on its line", value_file(scramble("12") + " " + scramble("99")), 12.0},
      {"lines after the last", value_file(scramble("12")) + scramble("99") + "\n", 12.0},
      {"eleventh word at end of file, no line end", decoys_before() + scramble("5"), 5.0},
      {"digits then other bytes", value_file(scramble("12") + "XYZ"), 12.0},
      {"digits then a zero byte", value_file(scramble("12") + "\0"s + scramble("3")), 12.0},
      {"starts with a letter", value_file("X" + scramble("12")), 0.0},
      {"sign only", value_file(scramble("-")), 0.0},
      {"plus sign", value_file(scramble("+15")), 15.0},
      {"unscrambles to space then minus", value_file(scramble(" -12")), -12.0},
      {"leading zeros", value_file(scramble("0000000000000000000042")), 42.0},
      {"just above the range clamps", value_file(scramble("2147483648")), 2147483647.0},
      {"just below the range clamps", value_file(scramble("-2147483649")), -2147483648.0},
      {"long digit run clamps", value_file(scramble("9" + std::string(40, '0'))), 2147483647.0},
      {"long negative run clamps", value_file(scramble("-9" + std::string(40, '0'))), -2147483648.0},
      {"words longer than any buffer before the value", ten_big_words + scramble("4321") + "\n", 4321.0},
      {"value word longer than any buffer", value_file(scramble(std::string(20000, '0') + "606")), 606.0},
      {"white space longer than any buffer", std::string(20000, ' ') + value_file(scramble("8")), 8.0},
      // A load reads at most the first MiB; what lies beyond is the end.
      {"a value file within the first MiB", std::string((1 << 20) - 100, ' ') + value_file(scramble("8")), 8.0},
      {"a value file beyond the first MiB", std::string(1 << 20, ' ') + value_file(scramble("8")), 0.0},
      {"the eleventh word cut at the first MiB", std::string((1 << 20) - 31, ' ') + decoys_before() + scramble("123"),
       1.0},
#ifdef _WIN32
      // Windows' text mode ends the file at 0x1A: ten words, the last one counts.
      {"end-of-file byte before the value line",
       decoys_before().substr(0, 27) + scramble("7") + "\n\x1A\n" + scramble("5"), 7.0},
#else
      {"end-of-file byte before the value line",
       decoys_before().substr(0, 27) + scramble("7") + "\n\x1A\n" + scramble("5"), 0.0},
#endif
  };
}

// Values of every length, saved by concurrent savers: a torn file could not
// pass for one of them.
inline const std::vector<double> KNOWN = {1,       22,        -333,      4444,       55555,    -666666,
                                          7777777, -88888888, 999999999, 2147483647, INT32_MIN};

inline bool is_known(double v) {
  for (double k : KNOWN)
    if (k == v) return true;
  return false;
}

// ---- File helpers (C runtime, so names pass as the library passes them) ----

// On Windows the library names files through the wide functions, name byte b
// as the character U+00b; the helpers do the same.
#ifdef _WIN32
inline std::wstring native_name(const std::string& name) {
  std::wstring wide;
  for (unsigned char c : name) wide += static_cast<wchar_t>(c);
  return wide;
}
inline std::FILE* open_file(const std::string& name, const char* mode) {
  return _wfopen(native_name(name).c_str(), native_name(mode).c_str());
}
#else
inline std::string native_name(const std::string& name) { return name; }
inline std::FILE* open_file(const std::string& name, const char* mode) { return std::fopen(name.c_str(), mode); }
#endif

inline bool read_file(const std::string& name, std::string& out) {
  std::FILE* f = open_file(name, "rb");
  if (!f) return false;
  out.clear();
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return true;
}

inline bool write_file(const std::string& name, const std::string& bytes) {
  std::FILE* f = open_file(name, "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

inline void make_folder(const std::string& name) {
#ifdef _WIN32
  _wmkdir(native_name(name).c_str());
#else
  mkdir(name.c_str(), 0777);
#endif
}

// Everything below the current folder, files and folders, at any depth.
inline std::size_t entries_here() {
  std::size_t n = 0;
  for (auto it = std::filesystem::recursive_directory_iterator(".");
       it != std::filesystem::recursive_directory_iterator(); ++it)
    ++n;
  return n;
}

// A new empty folder, made current for the life of the object.
class ScratchFolder {
 public:
  ScratchFolder() : previous_(std::filesystem::current_path()) {
    static unsigned counter = 0;
    const auto base = std::filesystem::temp_directory_path();
    do {
      path_ = base / ("quelbo-test-" + std::to_string(std::random_device{}()) + "-" + std::to_string(++counter));
    } while (!std::filesystem::create_directory(path_));
    std::filesystem::current_path(path_);
  }
  ~ScratchFolder() {
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
    std::filesystem::remove_all(path_, ec);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path previous_;
  std::filesystem::path path_;
};

inline std::string describe(double d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", d);
  return buf;
}

inline std::string hex(const std::string& bytes) {
  std::string out;
  char buf[8];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

// ---- Runners --------------------------------------------------------------

// Every value in the table comes back as its truncation; ZA returns 0.0.
inline void run_value_cases(const Library& lib, const Fail& fail) {
  ScratchFolder here;
  for (const ValueCase& c : value_cases()) {
    const double result = lib.save(c.input, PLAIN_KEY);
    const double loaded = lib.load(PLAIN_KEY);
    if (result != 0.0) fail("ZA(" + describe(c.input) + ") returned " + describe(result));
    if (loaded != static_cast<double>(c.stored))
      fail("saved " + describe(c.input) + ", loaded " + describe(loaded) + ", expected " + std::to_string(c.stored));
  }
}

// Each key saves to the file its name gives, and nowhere else; refused
// names write nothing anywhere and load 0.0.
inline void run_name_cases(const Library& lib, const Fail& fail) {
  for (const NameCase& c : name_cases()) {
    ScratchFolder here;
    const std::string label = "key " + hex(c.key);
    const std::string name = file_system_name(c.name);
    // The rule every other test names files by gives the table's name.
    if (store_name(c.key) != c.name) fail(label + ": the tests' store_name gives " + hex(store_name(c.key)));
    // A folder named by the name's first byte, so that a name that reached
    // the file system as "x/y" would land inside it and show. Where that
    // byte cannot name a folder, nothing is made.
    if (!c.stored && !name.empty()) make_folder(name.substr(0, 1));
    // A refused name is never read either, even where a file of that name
    // exists (where this system can make one).
    if (!c.stored && !name.empty() && name.find('/') == std::string::npos) write_file(name, value_file(scramble("55")));
    const std::size_t before = entries_here();
    const double result = lib.save(77.0, c.key.c_str());
    if (result != 0.0) fail(label + ": ZA returned " + describe(result));
    if (c.stored) {
      std::string content;
      if (!read_file(name, content)) fail(label + ": no file named " + hex(name));
      if (entries_here() != 1) fail(label + ": expected exactly one file");
      if (lib.load(c.key.c_str()) != 77.0) fail(label + ": did not load back");
    } else {
      if (entries_here() != before) fail(label + ": a refused name wrote a file");
      if (lib.load(c.key.c_str()) != 0.0) fail(label + ": a refused name loaded a value");
    }
  }
}

inline void run_file_cases(const Library& lib, const Fail& fail) {
  ScratchFolder here;
  for (const FileCase& c : file_cases()) {
    if (!write_file(PLAIN_NAME, c.content)) {
      fail(std::string(c.what) + ": could not write the file");
      continue;
    }
    const double loaded = lib.load(PLAIN_KEY);
    if (loaded != c.expected)
      fail(std::string(c.what) + ": loaded " + describe(loaded) + ", expected " + describe(c.expected));
  }
}

// The exact bytes of saved files, against the reference files (line feeds,
// turned into the platform's line ends).
struct SavedFile {
  double value;
  std::string reference;  // as the library writes it, before text mode
};

inline void run_saved_bytes(const Library& lib, const std::vector<SavedFile>& files, const Fail& fail) {
  for (const SavedFile& f : files) {
    ScratchFolder here;
    const std::string expected = on_disk(f.reference);
    lib.save(f.value, PLAIN_KEY);
    std::string actual;
    if (!read_file(PLAIN_NAME, actual)) {
      fail("save of " + describe(f.value) + " wrote no file");
      continue;
    }
    if (actual != expected)
      fail("save of " + describe(f.value) + " wrote " + hex(actual) + ", expected " + hex(expected));
    // Saves over a file holding another value, of another length, rewrite
    // it whole rather than appending or leaving a tail.
    lib.save(123456789.0, PLAIN_KEY);
    lib.save(f.value, "012 and more");
    if (!read_file(PLAIN_NAME, actual) || actual != expected)
      fail("a save of " + describe(f.value) + " over another value wrote " + hex(actual));
  }
}

// Keys that share their first three bytes share a file: the later save wins.
inline void run_collision_case(const Library& lib, const Fail& fail) {
  ScratchFolder here;
  lib.save(1.0, "keyA");
  lib.save(2.0, "keyB");
  if (lib.load("keyA") != 2.0 || lib.load("key") != 2.0) fail("three-byte collision: later save did not win");
  if (entries_here() != 1) fail("three-byte collision: more than one file");
  if (lib.load("kez") != 0.0) fail("a key with no file did not load 0.0");
}

// Null keys: 0.0, and no file touched.
inline void run_null_key_case(const Library& lib, const Fail& fail) {
  ScratchFolder here;
  if (lib.save(5.0, nullptr) != 0.0) fail("ZA(null) did not return 0.0");
  if (lib.load(nullptr) != 0.0) fail("OD(null) did not return 0.0");
  if (entries_here() != 0) fail("ZA(null) wrote a file");
}

}  // namespace quelbo_cases

#endif  // QUELBO_CASES_H
