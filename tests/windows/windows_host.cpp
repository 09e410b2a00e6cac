// SPDX-License-Identifier: Zlib
//
// A Windows host, as a real one works: Quelbo.dll loaded by module name,
// ZA and OD resolved by name and by ordinal, and then called.
//   windows_host cases FIXTURE_DIR   run the shared behaviour cases, the
//                                    floating-point and name cases, and the
//                                    Windows rules by fault injection
//   windows_host save KEYHEX NUMBER  save NUMBER under the key (hex bytes)
//   windows_host load KEYHEX         print what a load returns
//   windows_host acp                 print the process's ANSI code page
//   windows_host keys-save BASE      save BASE+i under the i-th key of the
//   windows_host keys-check BASE     code-page table, or check they load
#include <windows.h>
#include <xmmintrin.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "cases/quelbo_cases.h"
#include "windows/threads.h"
#include "windows/windows_rules.h"

namespace qc = quelbo_cases;

namespace {

template <typename Fn>
Fn as_function(FARPROC p) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(p));
}

std::string from_hex(const char* hex) {
  std::string out;
  for (; hex[0] && hex[1]; hex += 2) out += static_cast<char>(std::strtoul(std::string(hex, 2).c_str(), nullptr, 16));
  return out;
}

std::string fixture(const std::string& dir, const char* name) {
  std::string bytes;
  if (!qc::read_file(dir + "/" + name, bytes)) {
    std::fprintf(stderr, "cannot read fixture %s/%s\n", dir.c_str(), name);
    std::exit(2);
  }
  return bytes;
}

// Saver and loader threads on one key: every load is a value some save made.
void run_race_case(const qc::Library& lib, const qc::Fail& fail) {
  qc::ScratchFolder here;
  lib.save(qc::KNOWN[0], qc::PLAIN_KEY);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  std::atomic<int> bad{0};
  std::atomic<int> loads{0};
  auto work = [&](bool saver, unsigned seed) {
    for (unsigned i = seed; std::chrono::steady_clock::now() < deadline; ++i) {
      if (saver) {
        lib.save(qc::KNOWN[i % qc::KNOWN.size()], qc::PLAIN_KEY);
      } else {
        ++loads;
        if (!qc::is_known(lib.load(qc::PLAIN_KEY))) ++bad;
      }
    }
  };
  run_threads(6, [&](unsigned t) { work(t % 2 == 0, t); });
  if (bad) fail(std::to_string(bad.load()) + " of " + std::to_string(loads.load()) + " loads gave a value never saved");
  if (qc::entries_here() != 1) fail("a temporary file was left behind");
}

// Another process holds the store file open without delete sharing, so the
// replace is refused: the save still lands, in place.
void run_held_file_case(const qc::Library& lib, const qc::Fail& fail) {
  qc::ScratchFolder here;
  lib.save(1.0, qc::PLAIN_KEY);
  HANDLE held = CreateFileA(qc::PLAIN_NAME, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (held == INVALID_HANDLE_VALUE) return fail("could not hold the store file");
  lib.save(2.0, qc::PLAIN_KEY);
  CloseHandle(held);
  if (lib.load(qc::PLAIN_KEY) != 2.0) fail("a save over a held file was dropped");
  if (qc::entries_here() != 1) fail("a temporary file was left behind");
}

// Saves that cannot replace the store file (a folder under its name, a name
// Windows refuses) leave no temporary file and nothing else behind.
void run_failed_save_case(const qc::Library& lib, const qc::Fail& fail) {
  qc::ScratchFolder here;
  qc::make_folder(qc::PLAIN_NAME);
  lib.save(1.0, qc::PLAIN_KEY);
  lib.save(1.0,
           "\xFF"
           "ab");  // "?" and two more bytes
  if (qc::entries_here() != 1) fail("a failed save left a file behind");
}

// ---- The host's floating-point state --------------------------------------

// A host that declares ZA as returning nothing never pops the x87 result:
// after eight calls the x87 stack is full. Saves must still hold.
void run_void_declared_case(const qc::Library& lib, const qc::Fail& fail) {
  qc::ScratchFolder here;
  using VoidSave = void (*)(double, const char*);
  const auto careless = reinterpret_cast<VoidSave>(reinterpret_cast<void*>(lib.save));
  char key[4] = "v00";
  for (int i = 0; i < 100; ++i) {
    key[1] = static_cast<char>('a' + i / 10);
    key[2] = static_cast<char>('0' + i % 10);
    careless(1000.0 * i + 7.0, key);
  }
#if defined(__i386__)
  __asm__ __volatile__("fninit");  // the host cleans up its own mistake
#endif
  for (int i = 0; i < 100; ++i) {
    key[1] = static_cast<char>('a' + i / 10);
    key[2] = static_cast<char>('0' + i % 10);
    const double loaded = lib.load(key);
    if (loaded != 1000.0 * i + 7.0)
      fail(std::string("save ") + std::to_string(i) + " under a full x87 stack loaded " + qc::describe(loaded));
  }
}

unsigned short x87_control() {
  unsigned short cw = 0;
  __asm__ __volatile__("fnstcw %0" : "=m"(cw));
  return cw;
}
void set_x87_control(unsigned short cw) { __asm__ __volatile__("fnclex\n\tfldcw %0" : : "m"(cw)); }

// Invalid, zero-divide and overflow unmasked in the x87 control word and in
// MXCSR: an exception inside the library would end this process.
void run_unmasked_exceptions_case(const qc::Library& lib, const qc::Fail& fail) {
  qc::ScratchFolder here;
  const double inf = std::numeric_limits<double>::infinity();
  const double inputs[] = {
      std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::signaling_NaN(), inf, -inf, 3e10, -3e10};
  const unsigned short cw = x87_control();
  const unsigned int csr = _mm_getcsr();
  double loaded[6];
  set_x87_control(static_cast<unsigned short>(cw & ~(0x1 | 0x4 | 0x8)));
  _mm_setcsr(csr & ~(_MM_MASK_INVALID | _MM_MASK_DIV_ZERO | _MM_MASK_OVERFLOW));
  for (int i = 0; i < 6; ++i) {
    const char key[] = {'f', 'p', static_cast<char>('0' + i), 0};
    lib.save(inputs[i], key);
    loaded[i] = lib.load(key);
  }
  _mm_setcsr(csr);
  set_x87_control(cw);
  for (int i = 0; i < 6; ++i)
    if (loaded[i] != -2147483648.0) fail("input " + std::to_string(i) + " loaded " + qc::describe(loaded[i]));
}

// x87 precision set to 24 bits: whole numbers beyond 2^24 still round-trip.
void run_low_precision_case(const qc::Library& lib, const qc::Fail& fail) {
  qc::ScratchFolder here;
  const unsigned short cw = x87_control();
  set_x87_control(static_cast<unsigned short>(cw & ~0x300));
  const double values[] = {16777217.0, 2147483647.0, -2147483647.0};
  double loaded[3];
  for (int i = 0; i < 3; ++i) {
    lib.save(values[i], "pc2");
    loaded[i] = lib.load("pc2");
  }
  set_x87_control(cw);
  for (int i = 0; i < 3; ++i)
    if (loaded[i] != values[i]) fail("saved " + qc::describe(values[i]) + ", loaded " + qc::describe(loaded[i]));
}

// ---- Names under every code page -----------------------------------------

// With the name shift, keys of ASCII letters, digits, '_' and '-' give names
// of Latin-1 characters of which no two are case variants of each other, so
// no two such keys share a file on a case-insensitive file system.
void run_case_insensitive_names_case(const qc::Library&, const qc::Fail& fail) {
  std::string allowed = "_-0123456789";
  for (char c = 'a'; c <= 'z'; ++c) allowed += {c, static_cast<char>(c - 'a' + 'A')};
  allowed += '\0';  // a two-byte key's third byte
  // The character of a file name that key byte k gives.
  auto name_char = [](char k) { return qc::native_name(qc::store_name(std::string(1, k)).substr(0, 1)); };
  for (char a : allowed)
    for (char b : allowed) {
      if (a == b) continue;
      if (CompareStringOrdinal(name_char(a).c_str(), 1, name_char(b).c_str(), 1, TRUE) == CSTR_EQUAL)
        fail("key bytes " + qc::hex(std::string(1, a)) + " and " + qc::hex(std::string(1, b)) + " share a name");
    }
}

const std::vector<std::string>& code_page_keys() {
  static const std::vector<std::string> keys = {"abc", "abd", "Jet",     "Zet",   "Mu_", "mu_", "cat", "sat",
                                                "run", "sun", "hiscore", "lives", "A-_", "012", "ab"};
  return keys;
}

int save_code_page_keys(const qc::Library& lib, double base) {
  for (std::size_t i = 0; i < code_page_keys().size(); ++i) lib.save(base + i, code_page_keys()[i].c_str());
  return 0;
}

int check_code_page_keys(const qc::Library& lib, double base) {
  int bad = 0;
  for (std::size_t i = 0; i < code_page_keys().size(); ++i) {
    const double loaded = lib.load(code_page_keys()[i].c_str());
    if (loaded != base + i) {
      std::fprintf(stderr, "code page %u: key %s loaded %.17g, expected %.17g\n", GetACP(), code_page_keys()[i].c_str(),
                   loaded, base + i);
      ++bad;
    }
  }
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(".")) files += entry.is_regular_file();
  if (files != code_page_keys().size()) {
    std::fprintf(stderr, "code page %u: %zu files for %zu keys\n", GetACP(), files, code_page_keys().size());
    ++bad;
  }
  return bad ? 1 : 0;
}

// ---- Read-only files and unchanged saves ---------------------------------

void run_read_only_case(const qc::Library& lib, const qc::Fail& fail) {
  qc::ScratchFolder here;
  lib.save(1.0, qc::PLAIN_KEY);
  const std::wstring name = qc::native_name(qc::PLAIN_NAME);
  SetFileAttributesW(name.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
  lib.save(2.0, qc::PLAIN_KEY);
  if (lib.load(qc::PLAIN_KEY) != 1.0) fail("a read-only store file was changed");
  if (qc::entries_here() != 1) fail("a refused save left a file behind");
  // A replaced file keeps the old one's attributes.
  SetFileAttributesW(name.c_str(), FILE_ATTRIBUTE_HIDDEN);
  lib.save(3.0, qc::PLAIN_KEY);
  if (lib.load(qc::PLAIN_KEY) != 3.0) fail("a hidden store file was not saved");
  if ((GetFileAttributesW(name.c_str()) & FILE_ATTRIBUTE_HIDDEN) == 0) fail("the hidden attribute was lost");
  SetFileAttributesW(name.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// The file's identity and modification time, to tell an untouched file.
struct Identity {
  DWORD index_high = 0, index_low = 0;
  FILETIME written{};
  bool operator==(const Identity& o) const {
    return index_high == o.index_high && index_low == o.index_low && CompareFileTime(&written, &o.written) == 0;
  }
};

Identity identity_of(const std::string& name) {
  const BY_HANDLE_FILE_INFORMATION info = windows_rules::file_information(name);
  return {info.nFileIndexHigh, info.nFileIndexLow, info.ftLastWriteTime};
}

void run_unchanged_save_case(const qc::Library& lib, const qc::Fail& fail) {
  qc::ScratchFolder here;
  lib.save(5.0, qc::PLAIN_KEY);
  const Identity before = identity_of(qc::PLAIN_NAME);
  Sleep(20);
  lib.save(5.0, qc::PLAIN_KEY);
  if (!(identity_of(qc::PLAIN_NAME) == before)) fail("an unchanged save rewrote the file");
  lib.save(6.0, qc::PLAIN_KEY);
  if (identity_of(qc::PLAIN_NAME) == before) fail("a changed save left the file as it was");
  if (qc::entries_here() != 1) fail("a temporary file was left behind");
}

// Temporary files of others are neither written nor removed.
void run_temporary_names_case(const qc::Library& lib, const qc::Fail& fail) {
  qc::ScratchFolder here;
  qc::write_file(".quelbo-0123456789abcdef.tmp", "someone else's");
  for (int i = 0; i < 20; ++i) lib.save(i, qc::PLAIN_KEY);
  std::string content;
  if (!qc::read_file(".quelbo-0123456789abcdef.tmp", content) || content != "someone else's")
    fail("another's temporary file was touched");
  if (qc::entries_here() != 2) fail("a temporary file was left behind");
}

// Runs one case, prints its line and says whether it passed.
bool run_one_case(const char* name, const qc::Library& lib,
                  const std::function<void(const qc::Library&, const qc::Fail&)>& body) {
  int failures = 0;
  const auto start = std::chrono::steady_clock::now();
  body(lib, [&](const std::string& what) {
    ++failures;
    std::fprintf(stderr, "%s: %s\n", name, what.c_str());
  });
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("%-8s %s (%lld ms)\n", failures ? "FAILED" : "ok", name, static_cast<long long>(ms.count()));
  return failures == 0;
}

int run_cases(const qc::Library& lib, const std::string& fixtures) {
  const std::vector<qc::SavedFile> saved = {
      {1234.7, fixture(fixtures, "saved-1234.txt")},
      {0.0, fixture(fixtures, "saved-zero.txt")},
      {-2147483648.0, fixture(fixtures, "saved-lowest.txt")},
  };
  int failed = 0, passed = 0;
  auto run = [&](const char* name, const std::function<void(const qc::Fail&)>& body) {
    ++(run_one_case(name, lib, [&](const qc::Library&, const qc::Fail& f) { body(f); }) ? passed : failed);
  };
  run("values", [&](const qc::Fail& f) { qc::run_value_cases(lib, f); });
  run("names", [&](const qc::Fail& f) { qc::run_name_cases(lib, f); });
  run("files", [&](const qc::Fail& f) { qc::run_file_cases(lib, f); });
  run("saved bytes", [&](const qc::Fail& f) { qc::run_saved_bytes(lib, saved, f); });
  run("collision", [&](const qc::Fail& f) { qc::run_collision_case(lib, f); });
  run("null key", [&](const qc::Fail& f) { qc::run_null_key_case(lib, f); });
  run("concurrent saves and loads", [&](const qc::Fail& f) { run_race_case(lib, f); });
  run("replace refused by a held file", [&](const qc::Fail& f) { run_held_file_case(lib, f); });
  run("failed saves", [&](const qc::Fail& f) { run_failed_save_case(lib, f); });
  run("saves with a full x87 stack", [&](const qc::Fail& f) { run_void_declared_case(lib, f); });
  run("floating-point exceptions unmasked", [&](const qc::Fail& f) { run_unmasked_exceptions_case(lib, f); });
  run("no two portable keys share a name", [&](const qc::Fail& f) { run_case_insensitive_names_case(lib, f); });
  run("read-only and hidden store files", [&](const qc::Fail& f) { run_read_only_case(lib, f); });
  run("unchanged saves", [&](const qc::Fail& f) { run_unchanged_save_case(lib, f); });
  run("temporary names", [&](const qc::Fail& f) { run_temporary_names_case(lib, f); });
  for (const auto& rule : windows_rules::cases())
    run(rule.name, [&](const qc::Fail& f) { windows_rules::run(rule, lib, f); });
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  HMODULE dll = LoadLibraryA("Quelbo");
  if (!dll) {
    std::fprintf(stderr, "LoadLibrary(\"Quelbo\") failed: error %lu\n", GetLastError());
    return 2;
  }
  const FARPROC za = GetProcAddress(dll, "ZA"), od = GetProcAddress(dll, "OD");
  if (!za || !od) {
    std::fprintf(stderr, "Quelbo.dll lacks ZA or OD\n");
    return 2;
  }
  if (GetProcAddress(dll, MAKEINTRESOURCEA(1)) != za || GetProcAddress(dll, MAKEINTRESOURCEA(2)) != od) {
    std::fprintf(stderr, "ordinals 1 and 2 are not ZA and OD\n");
    return 2;
  }
  const qc::Library lib{as_function<QuelboSaveFn>(za), as_function<QuelboLoadFn>(od)};
  windows_rules::install(dll);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "cases" && argc == 3) return run_cases(lib, argv[2]);
  // Apart from the cases: it proves something only on hardware, and the
  // test run says where it was skipped.
  if (mode == "x87-precision" && argc == 2)
    return run_one_case("x87 precision of 24 bits", lib, run_low_precision_case) ? 0 : 1;
  if (mode == "save" && argc == 4)
    return lib.save(std::strtod(argv[3], nullptr), from_hex(argv[2]).c_str()) == 0.0 ? 0 : 1;
  if (mode == "acp" && argc == 2) {
    std::printf("%u\n", GetACP());
    return 0;
  }
  if (mode == "keys-save" && argc == 3) return save_code_page_keys(lib, std::strtod(argv[2], nullptr));
  if (mode == "keys-check" && argc == 3) return check_code_page_keys(lib, std::strtod(argv[2], nullptr));
  if (mode == "load" && argc == 3) {
    std::printf("%.17g\n", lib.load(from_hex(argv[2]).c_str()));
    return 0;
  }
  std::fprintf(stderr,
               "usage: windows_host cases FIXTURE_DIR | x87-precision | save KEYHEX NUMBER | load KEYHEX | acp |"
               " keys-save BASE | keys-check BASE\n");
  return 2;
}
