// SPDX-License-Identifier: Zlib
//
// What a save and a load cost: ZA and OD through the library loaded at run
// time, side by side with
//   - the floor: the system calls that the library's behaviour needs, as bare
//     calls and nothing else. A save that changes the value: the old file's
//     open (for reading), type and mode check (fstat), read and permission
//     check (faccessat), then the temporary file's
//     create, mode (fchmod), write, close, the rename and the old file's
//     close. A load: open, type check, read, close. (The floor grows with the
//     behaviour: reading the old file is what lets an unchanged save write
//     nothing, and keeps the file's protection.)
//   - peers a host might use instead: C stdio, and SQLite with a connection
//     per call (as a stateless library must) or one kept open.
// At the end it prints each one's ratio to the floor.
//
// Environment: QUELBO_BENCH_DIR, the folder to work in (default /dev/shm);
// QUELBO_LIBRARY, the library (default: the one built with this program).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <new>
#include <string>

#ifdef QUELBO_BENCH_SQLITE
#include <sqlite3.h>
#endif

#include "Quelbo.h"
#include "cases/dlopen_library.h"

namespace fs = std::filesystem;
namespace qc = quelbo_cases;

// Counts every C++ heap allocation in the process, the library's included.
#include "cost/counting_new.h"

namespace {

// The library as a host opens it, with the tests' loader.
const qc::Library& quelbo() {
  static const qc::Library lib = [] {
    const char* path = std::getenv("QUELBO_LIBRARY");
    try {
      return qc::dlopen_library(path ? path : QUELBO_LIBRARY);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "cannot load the library: %s\n", e.what());
      std::exit(1);
    }
  }();
  return lib;
}

// Two values of the longest form: a changed save alternates between them.
constexpr double VALUES[2] = {-2147483648.0, -2147483647.0};

// A value file as a save of VALUES[which] writes it, taken from the library
// itself so that every contender writes the same bytes.
std::string reference_bytes(int which) {
  const fs::path here = fs::current_path(), folder = here / "reference";
  fs::remove_all(folder);
  fs::create_directory(folder);
  fs::current_path(folder);
  quelbo().save(VALUES[which], "ref");
  fs::current_path(here);
  std::string out;
  for (const auto& entry : fs::directory_iterator(folder)) qc::read_file(entry.path().string(), out);
  return out;
}

const std::string& file_bytes(int which = 0) {
  static const std::string bytes[2] = {reference_bytes(0), reference_bytes(1)};
  return bytes[which];
}

void per_call_counters(benchmark::State& state, long allocations_before) {
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs/call"] = benchmark::Counter(
      static_cast<double>(heap_allocations.load() - allocations_before) / static_cast<double>(state.iterations()));
}

std::string thread_key(const benchmark::State& state) { return "k" + std::to_string(state.thread_index()); }

// ---- Quelbo ---------------------------------------------------------------

// Every save changes the value.
void Save_Quelbo(benchmark::State& state) {
  const std::string key = thread_key(state);
  const long before = heap_allocations.load();
  int i = 0;
  for (auto _ : state) quelbo().save(VALUES[++i & 1], key.c_str());
  per_call_counters(state, before);
}

// Every save finds its bytes already there: it reads and writes nothing.
void Save_Quelbo_Unchanged(benchmark::State& state) {
  const std::string key = thread_key(state);
  const long before = heap_allocations.load();
  for (auto _ : state) quelbo().save(VALUES[0], key.c_str());
  per_call_counters(state, before);
}

void Load_Quelbo(benchmark::State& state) {
  const std::string key = thread_key(state);
  quelbo().save(-2147483648.0, key.c_str());
  const long before = heap_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(quelbo().load(key.c_str()));
  per_call_counters(state, before);
}

// ---- The floor: the same system calls and nothing else ---------------------

// One changed save as bare system calls.
void floor_save(const std::string& name, const std::string& temp, const std::string& bytes) {
  const int old = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  ::fstat(old, &st);
  char held[128];
  benchmark::DoNotOptimize(::read(old, held, sizeof held));
  benchmark::DoNotOptimize(::faccessat(old, "", W_OK, AT_EACCESS | AT_EMPTY_PATH));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777);
  ::fchmod(fd, st.st_mode & 0777);
  benchmark::DoNotOptimize(::write(fd, bytes.data(), bytes.size()));
  ::close(fd);
  ::rename(temp.c_str(), name.c_str());
  ::close(old);
}

// One load as bare system calls.
void floor_load(const std::string& name) {
  char buf[4096];
  const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  ::fstat(fd, &st);
  benchmark::DoNotOptimize(::read(fd, buf, sizeof buf));
  ::close(fd);
}

void write_whole(const std::string& name, const std::string& bytes) {
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  benchmark::DoNotOptimize(::write(fd, bytes.data(), bytes.size()));
  ::close(fd);
}

void Save_Floor(benchmark::State& state) {
  const std::string temp = ".floor-" + std::to_string(state.thread_index()) + ".tmp";
  const std::string name = "f" + std::to_string(state.thread_index());
  write_whole(name, file_bytes(0));
  int i = 0;
  for (auto _ : state) floor_save(name, temp, file_bytes(++i & 1));
  state.SetItemsProcessed(state.iterations());
}

void Load_Floor(benchmark::State& state) {
  const std::string name = "f" + std::to_string(state.thread_index());
  write_whole(name, file_bytes(0));
  for (auto _ : state) floor_load(name);
  state.SetItemsProcessed(state.iterations());
}

// ---- C stdio: the same save (temporary file, rename) and load --------------

void Save_Stdio(benchmark::State& state) {
  const std::string& bytes = file_bytes();
  const std::string temp = ".stdio-" + std::to_string(state.thread_index()) + ".tmp";
  const std::string name = "s" + std::to_string(state.thread_index());
  for (auto _ : state) {
    std::FILE* f = std::fopen(temp.c_str(), "w");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    std::rename(temp.c_str(), name.c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

void Load_Stdio(benchmark::State& state) {
  const std::string name = "s" + std::to_string(state.thread_index());
  if (std::FILE* f = std::fopen(name.c_str(), "w")) {
    std::fwrite(file_bytes().data(), 1, file_bytes().size(), f);
    std::fclose(f);
  }
  char word[64];
  for (auto _ : state) {
    std::FILE* f = std::fopen(name.c_str(), "r");
    for (int i = 0; i < 11 && std::fscanf(f, "%63s", word) == 1; ++i) {
    }
    std::fclose(f);
    benchmark::DoNotOptimize(word);
  }
  state.SetItemsProcessed(state.iterations());
}

#ifdef QUELBO_BENCH_SQLITE
// ---- SQLite: a key/value table, WAL journal, no sync per commit ------------

sqlite3* open_db() {
  sqlite3* db = nullptr;
  sqlite3_open_v2("store.sqlite", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  return db;
}

void prepare_db() {
  sqlite3* db = open_db();
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
               "CREATE TABLE IF NOT EXISTS kv(k TEXT PRIMARY KEY, v INTEGER);"
               "INSERT OR REPLACE INTO kv VALUES('k0', 0);",
               nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

void sqlite_save(sqlite3* db, int value) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO kv VALUES('k0', ?)", -1, &st, nullptr);
  sqlite3_bind_int(st, 1, value);
  sqlite3_step(st);
  sqlite3_finalize(st);
}

int sqlite_load(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT v FROM kv WHERE k = 'k0'", -1, &st, nullptr);
  const int v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : 0;
  sqlite3_finalize(st);
  return v;
}

void Save_SQLitePerCall(benchmark::State& state) {
  prepare_db();
  for (auto _ : state) {
    sqlite3* db = open_db();
    sqlite_save(db, -2147483647 - 1);
    sqlite3_close(db);
  }
  state.SetItemsProcessed(state.iterations());
}

void Load_SQLitePerCall(benchmark::State& state) {
  prepare_db();
  for (auto _ : state) {
    sqlite3* db = open_db();
    benchmark::DoNotOptimize(sqlite_load(db));
    sqlite3_close(db);
  }
  state.SetItemsProcessed(state.iterations());
}

void Save_SQLiteKept(benchmark::State& state) {
  prepare_db();
  sqlite3* db = open_db();
  for (auto _ : state) sqlite_save(db, -2147483647 - 1);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}

void Load_SQLiteKept(benchmark::State& state) {
  prepare_db();
  sqlite3* db = open_db();
  for (auto _ : state) benchmark::DoNotOptimize(sqlite_load(db));
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}
#endif

// ---- Scale: a folder that already holds many value files -------------------

// Works in a subfolder holding `count` value files, made once and kept.
class Crowd {
 public:
  explicit Crowd(long count) : previous_(fs::current_path()) {
    const fs::path folder = previous_ / ("crowd-" + std::to_string(count));
    if (!fs::exists(folder / "done")) {
      fs::create_directories(folder);
      for (long i = 0; i < count; ++i) {
        const std::string name = "c" + std::to_string(i);
        const int fd = ::open((folder / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        benchmark::DoNotOptimize(::write(fd, file_bytes().data(), file_bytes().size()));
        ::close(fd);
      }
      std::FILE* done = std::fopen((folder / "done").c_str(), "w");
      if (done) std::fclose(done);
    }
    fs::current_path(folder);
  }
  ~Crowd() { fs::current_path(previous_); }
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;

 private:
  fs::path previous_;
};

void Save_Quelbo_Crowded(benchmark::State& state) {
  Crowd crowd(state.range(0));
  Save_Quelbo(state);
}

void Load_Quelbo_Crowded(benchmark::State& state) {
  Crowd crowd(state.range(0));
  Load_Quelbo(state);
}

// ---- Ratios to the floor ---------------------------------------------------

// Prints the usual table, then each contender's time over the floor's.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration && !run.error_occurred)
        times_[run.benchmark_name()] = run.GetAdjustedRealTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nRatio to the floor (real time per call, same folder, same run):\n");
    for (const char* op : {"Save", "Load"}) {
      const auto floor = times_.find(std::string(op) + "_Floor");
      if (floor == times_.end()) continue;
      for (const auto& [name, time] : times_) {
        if (name.rfind(std::string(op) + "_", 0) != 0 || name.find('/') != std::string::npos) continue;
        std::printf("  %-24s %8.0f ns  %5.2fx\n", name.c_str(), time, time / floor->second);
      }
    }
  }

 private:
  std::map<std::string, double> times_;
};

// ---- Interleaved rounds: medians and tails ---------------------------------

// Each round runs every contender in turn, timing every call, so that a
// machine's slow moments fall on all of them alike. Reports the median of the
// rounds' means, its ratio to the floor, and p50, p99 and p99.9 of all calls.
void interleaved(int rounds, int calls) {
  const std::string name = "i", temp = ".interleaved.tmp";
  write_whole(name, file_bytes(0));
  quelbo().save(VALUES[0], "iq");
  int flip = 0;
  struct Contender {
    const char* name;
    const char* floor;  // the contender it is measured against
    std::function<void()> call;
    std::vector<double> round_means, samples;
  };
  std::vector<Contender> all = {
      {"Save_Floor", "Save_Floor", [&] { floor_save(name, temp, file_bytes(++flip & 1)); }, {}, {}},
      {"Save_Quelbo", "Save_Floor", [&] { quelbo().save(VALUES[++flip & 1], "iq"); }, {}, {}},
      {"Save_Quelbo_Unchanged", "Load_Quelbo", [&] { quelbo().save(VALUES[0], "iu"); }, {}, {}},
      {"Load_Floor", "Load_Floor", [&] { floor_load(name); }, {}, {}},
      {"Load_Quelbo", "Load_Floor", [&] { benchmark::DoNotOptimize(quelbo().load("iq")); }, {}, {}},
  };
  using clock = std::chrono::steady_clock;
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < all.size(); ++k) {
      Contender& c = all[(k + static_cast<std::size_t>(round)) % all.size()];
      double sum = 0;
      for (int i = 0; i < calls; ++i) {
        const auto start = clock::now();
        c.call();
        const double ns = std::chrono::duration<double, std::nano>(clock::now() - start).count();
        c.samples.push_back(ns);
        sum += ns;
      }
      c.round_means.push_back(sum / calls);
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  auto percentile = [](std::vector<double>& v, double p) {
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
  };
  std::map<std::string, double> medians;
  for (const Contender& c : all) medians[c.name] = median(c.round_means);
  std::printf("\nInterleaved: %d rounds of %d calls each, every call timed\n", rounds, calls);
  std::printf("  %-22s %9s %-22s %8s %8s %8s\n", "contender", "median", "ratio to", "p50", "p99", "p99.9");
  for (Contender& c : all) {
    std::sort(c.samples.begin(), c.samples.end());
    std::printf("  %-22s %7.0f ns %5.2fx %-15s %6.0f ns %6.0f ns %6.0f ns\n", c.name, medians[c.name],
                medians[c.name] / medians[c.floor], c.floor, percentile(c.samples, 0.5), percentile(c.samples, 0.99),
                percentile(c.samples, 0.999));
  }
}

// Bytes this process caused to be written to the storage device so far.
long long device_write_bytes() {
  std::ifstream io("/proc/self/io");
  std::string field;
  long long value = -1;
  while (io >> field >> value)
    if (field == "write_bytes:") return value;
  return -1;
}

// The first read of a file after it changed updates its access time (the
// kernel's relatime rule), one inode write whoever reads: a load comes first,
// a few clock ticks after the save (file times are coarse, and an access time
// equal to the modification time counts as older), so that what is counted
// is the saves' own.
void device_writes() {
  quelbo().save(VALUES[0], "dw");
  ::usleep(50000);
  benchmark::DoNotOptimize(quelbo().load("dw"));
  ::sync();
  const long long before = device_write_bytes();
  for (int i = 0; i < 1000; ++i) quelbo().save(VALUES[0], "dw");
  const long long unchanged = device_write_bytes() - before;
  for (int i = 0; i < 1000; ++i) quelbo().save(VALUES[i & 1], "dw");
  const long long changed = device_write_bytes() - before - unchanged;
  std::printf("\nBytes written to the device (/proc/self/io write_bytes): 1,000 unchanged saves %lld, "
              "1,000 changed saves %lld\n", unchanged, changed);
}

}  // namespace

BENCHMARK(Save_Floor);
BENCHMARK(Save_Quelbo);
BENCHMARK(Save_Quelbo_Unchanged);
BENCHMARK(Save_Stdio);
BENCHMARK(Load_Floor);
BENCHMARK(Load_Quelbo);
BENCHMARK(Load_Stdio);
#ifdef QUELBO_BENCH_SQLITE
BENCHMARK(Save_SQLitePerCall);
BENCHMARK(Save_SQLiteKept);
BENCHMARK(Load_SQLitePerCall);
BENCHMARK(Load_SQLiteKept);
#endif
BENCHMARK(Save_Quelbo)->Name("Threads/Save_Quelbo")->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(Load_Quelbo)->Name("Threads/Load_Quelbo")->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(Save_Quelbo_Crowded)->Arg(10000)->Arg(100000);
BENCHMARK(Load_Quelbo_Crowded)->Arg(10000)->Arg(100000);

int main(int argc, char** argv) {
  const char* dir = std::getenv("QUELBO_BENCH_DIR");
  const fs::path folder = fs::path(dir ? dir : "/dev/shm") / "quelbo-bench";
  fs::create_directories(folder);
  fs::current_path(folder);
  std::printf("Working in %s\n", folder.c_str());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const char* rounds = std::getenv("QUELBO_BENCH_ROUNDS");
  interleaved(rounds ? std::atoi(rounds) : 40, 2000);
  device_writes();
  return 0;
}
