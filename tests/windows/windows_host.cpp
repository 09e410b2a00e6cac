// A Windows host, as a real one works: Quelbo.dll loaded by module name,
// ZA and OD resolved by name and by ordinal, and then called.
//   windows_host cases FIXTURE_DIR   run the shared behaviour cases
//   windows_host save KEYHEX NUMBER  save NUMBER under the key (hex bytes)
//   windows_host load KEYHEX         print what a load returns
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "cases/quelbo_cases.h"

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
  std::ifstream in(dir + "/" + name, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read fixture %s/%s\n", dir.c_str(), name);
    std::exit(2);
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs body(0..count-1) on that many Windows threads and waits for them
// (this toolchain's std::thread needs a threading runtime the host avoids).
void run_threads(unsigned count, const std::function<void(unsigned)>& body) {
  struct Start {
    const std::function<void(unsigned)>* body;
    unsigned index;
  };
  struct Thread {
    static DWORD WINAPI main(LPVOID p) {
      auto* start = static_cast<Start*>(p);
      (*start->body)(start->index);
      return 0;
    }
  };
  std::vector<Start> starts(count);
  std::vector<HANDLE> threads;
  for (unsigned i = 0; i < count; ++i) {
    starts[i] = {&body, i};
    threads.push_back(CreateThread(nullptr, 0, &Thread::main, &starts[i], 0, nullptr));
  }
  WaitForMultipleObjects(count, threads.data(), TRUE, INFINITE);
  for (HANDLE t : threads) CloseHandle(t);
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
  HANDLE held = CreateFileA(qc::PLAIN_NAME, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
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
  lib.save(1.0, "\xFF" "ab");  // "?" and two more bytes
  if (qc::entries_here() != 1) fail("a failed save left a file behind");
}

int run_cases(const qc::Library& lib, const std::string& fixtures) {
  const std::vector<qc::SavedFile> saved = {
      {1234.7, fixture(fixtures, "saved-1234.txt")},
      {0.0, fixture(fixtures, "saved-zero.txt")},
      {-2147483648.0, fixture(fixtures, "saved-lowest.txt")},
  };
  int failed = 0, passed = 0;
  auto run = [&](const char* name, const std::function<void(const qc::Fail&)>& body) {
    int failures = 0;
    body([&](const std::string& what) {
      ++failures;
      std::fprintf(stderr, "%s: %s\n", name, what.c_str());
    });
    ++(failures ? failed : passed);
    std::printf("%-8s %s\n", failures ? "FAILED" : "ok", name);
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
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "cases" && argc == 3) return run_cases(lib, argv[2]);
  if (mode == "save" && argc == 4) return lib.save(std::strtod(argv[3], nullptr), from_hex(argv[2]).c_str()) == 0.0 ? 0 : 1;
  if (mode == "load" && argc == 3) {
    std::printf("%.17g\n", lib.load(from_hex(argv[2]).c_str()));
    return 0;
  }
  std::fprintf(stderr, "usage: windows_host cases FIXTURE_DIR | save KEYHEX NUMBER | load KEYHEX\n");
  return 2;
}
