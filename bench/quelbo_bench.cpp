// SPDX-License-Identifier: Zlib
//
// What a save and a load cost: ZA and OD through the library loaded at run
// time, side by side with
//   - the floor: the system calls that the library's behaviour needs, as bare
//     calls and nothing else. A save that changes the value: a look at the
//     name (statx, not following a link), the old file's open (for reading),
//     type, mode and owner check (statx), read, permission check (faccessat)
//     and ACL read (fgetxattr) and close; then the temporary file's create
//     (for its owner alone), its lock (flock, held until the rename, for
//     tidy), group (fchown), ACL and mode (fsetxattr: the old file's ACL, or
//     a minimal one, which also drops one a folder's default ACL gave it),
//     write, flush (fdatasync), the rename, and close. A load: a look at the
//     name, open, type check, read, close. (The
//     floor grows with the behaviour: looking before opening is what keeps a
//     FIFO or a device from ever being opened; reading the old file is what
//     lets an unchanged save write nothing and keeps the file's access; the
//     flush is what keeps the old value or the new one through a power cut.)
//   - peers a host might use instead, at equal or stronger durability: C
//     stdio writing a temporary file, fflush, fdatasync and rename; SQLite in
//     WAL and rollback-journal mode with synchronous=NORMAL and FULL, with a
//     connection per call (as a stateless library must) or one kept open.
// At the end it prints each one's ratio to the floor.
//
// Environment: QUELBO_BENCH_DIR, the folder to work in (default /dev/shm);
// QUELBO_LIBRARY, the library (default: the one built with this program).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
  state.counters["allocs/call"] = benchmark::Counter(static_cast<double>(heap_allocations.load() - allocations_before) /
                                                     static_cast<double>(state.iterations()));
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

// How much a floor save flushes: the library's one flush of the file, none
// (to show what that flush costs), or the folder as well after the rename
// (to show what making the newest save durable would cost).
enum class Flush { FILE, NONE, FILE_AND_FOLDER };

// One changed save as bare system calls.
void floor_save(const std::string& name, const std::string& temp, const std::string& bytes, Flush flush = Flush::FILE) {
  struct statx sx {};
  ::statx(AT_FDCWD, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &sx);
  const int old = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  ::statx(old, "", AT_EMPTY_PATH, STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_UID | STATX_GID, &sx);
  char held[128];
  benchmark::DoNotOptimize(::read(old, held, 73));
  benchmark::DoNotOptimize(::faccessat(old, "", W_OK, AT_EACCESS | AT_EMPTY_PATH));
  char acl[516];
  benchmark::DoNotOptimize(::fgetxattr(old, "system.posix_acl_access", acl, sizeof acl));
  ::close(old);
  const mode_t mode = sx.stx_mode & 0777;
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0700);
  benchmark::DoNotOptimize(::flock(fd, LOCK_EX | LOCK_NB));
  benchmark::DoNotOptimize(::fchown(fd, static_cast<uid_t>(-1), sx.stx_gid));
  const unsigned char minimal[28] = {2,    0,    0,    0,    0x01, 0, static_cast<unsigned char>(mode >> 6),       0,
                                     0xFF, 0xFF, 0xFF, 0xFF, 0x04, 0, static_cast<unsigned char>((mode >> 3) & 7), 0,
                                     0xFF, 0xFF, 0xFF, 0xFF, 0x20, 0, static_cast<unsigned char>(mode & 7),        0,
                                     0xFF, 0xFF, 0xFF, 0xFF};
  if (::fsetxattr(fd, "system.posix_acl_access", minimal, sizeof minimal, 0) != 0) ::fchmod(fd, mode);
  benchmark::DoNotOptimize(::write(fd, bytes.data(), bytes.size()));
  if (flush != Flush::NONE) ::fdatasync(fd);
  ::rename(temp.c_str(), name.c_str());
  ::close(fd);
  if (flush == Flush::FILE_AND_FOLDER) {
    const int folder = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(folder);
    ::close(folder);
  }
}

// One load as bare system calls.
void floor_load(const std::string& name) {
  char buf[4096];
  struct statx sx {};
  ::statx(AT_FDCWD, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &sx);
  const int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  ::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE, &sx);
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

void Save_Floor_Flushing(benchmark::State& state, Flush flush) {
  const std::string temp = ".floor-" + std::to_string(state.thread_index()) + ".tmp";
  const std::string name = "f" + std::to_string(state.thread_index());
  write_whole(name, file_bytes(0));
  int i = 0;
  for (auto _ : state) floor_save(name, temp, file_bytes(++i & 1), flush);
  state.SetItemsProcessed(state.iterations());
}

void Load_Floor(benchmark::State& state) {
  const std::string name = "f" + std::to_string(state.thread_index());
  write_whole(name, file_bytes(0));
  for (auto _ : state) floor_load(name);
  state.SetItemsProcessed(state.iterations());
}

// ---- C stdio: the same save (temporary file, flush, rename) and load ------

void stdio_save(const std::string& name, const std::string& temp, const std::string& bytes) {
  std::FILE* f = std::fopen(temp.c_str(), "w");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fflush(f);
  ::fdatasync(fileno(f));
  std::fclose(f);
  std::rename(temp.c_str(), name.c_str());
}

void Save_Stdio(benchmark::State& state) {
  const std::string temp = ".stdio-" + std::to_string(state.thread_index()) + ".tmp";
  const std::string name = "s" + std::to_string(state.thread_index());
  int i = 0;
  for (auto _ : state) stdio_save(name, temp, file_bytes(++i & 1));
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
// ---- SQLite: a key/value table -------------------------------------------
// WAL with synchronous=NORMAL keeps the old value or the new one through a
// power cut and may lose the newest, as Quelbo does; FULL, and the rollback
// journal, also sync at every commit (the newest value survives too).

// Each mode has a database file of its own: a connection kept open on a
// file would spare the per-call ones the checkpoint that the last
// connection's close makes.
struct SqliteMode {
  const char* journal;      // WAL or DELETE
  const char* synchronous;  // NORMAL or FULL
  const char* file;
};

constexpr SqliteMode WAL_NORMAL{"WAL", "NORMAL", "wal-normal.sqlite"};
constexpr SqliteMode WAL_FULL{"WAL", "FULL", "wal-full.sqlite"};
constexpr SqliteMode DELETE_NORMAL{"DELETE", "NORMAL", "delete-normal.sqlite"};
constexpr SqliteMode DELETE_FULL{"DELETE", "FULL", "delete-full.sqlite"};
constexpr SqliteMode WAL_NORMAL_KEPT{"WAL", "NORMAL", "wal-normal-kept.sqlite"};

// synchronous holds per connection, so every connection sets it.
sqlite3* open_db(const SqliteMode& mode) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(mode.file, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  const std::string pragma = std::string("PRAGMA synchronous=") + mode.synchronous;
  sqlite3_exec(db, pragma.c_str(), nullptr, nullptr, nullptr);
  return db;
}

void prepare_db(const SqliteMode& mode) {
  sqlite3* db = open_db(mode);
  const std::string setup = std::string("PRAGMA journal_mode=") + mode.journal +
                            ";CREATE TABLE IF NOT EXISTS kv(k TEXT PRIMARY KEY, v INTEGER);"
                            "INSERT OR REPLACE INTO kv VALUES('k0', 0);";
  sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr);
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

// A save with a connection of its own, as a stateless library must.
void sqlite_save_per_call(const SqliteMode& mode, int value) {
  sqlite3* db = open_db(mode);
  sqlite_save(db, value);
  sqlite3_close(db);
}

void Save_SQLitePerCall(benchmark::State& state, SqliteMode mode) {
  prepare_db(mode);
  int i = 0;
  for (auto _ : state) sqlite_save_per_call(mode, -2147483647 - (++i & 1));
  state.SetItemsProcessed(state.iterations());
}

void Save_SQLiteKept(benchmark::State& state, SqliteMode mode) {
  prepare_db(mode);
  sqlite3* db = open_db(mode);
  int i = 0;
  for (auto _ : state) sqlite_save(db, -2147483647 - (++i & 1));
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}

void Load_SQLitePerCall(benchmark::State& state) {
  prepare_db(WAL_NORMAL);
  for (auto _ : state) {
    sqlite3* db = open_db(WAL_NORMAL);
    benchmark::DoNotOptimize(sqlite_load(db));
    sqlite3_close(db);
  }
  state.SetItemsProcessed(state.iterations());
}

void Load_SQLiteKept(benchmark::State& state) {
  prepare_db(WAL_NORMAL);
  sqlite3* db = open_db(WAL_NORMAL);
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
        if (name.rfind(std::string(op) + "_", 0) != 0 || name.find("_Crowded") != std::string::npos) continue;
        std::printf("  %-36s %10.0f ns  %6.2fx\n", name.c_str(), time, time / floor->second);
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
// A contender makes up to `calls` calls a round, fewer where a call is slow
// (a flush to a real disk), so that each round takes about as long.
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
    int calls = 0;
  };
  std::vector<Contender> all = {
      {"Save_Floor", "Save_Floor", [&] { floor_save(name, temp, file_bytes(++flip & 1)); }, {}, {}},
      {"Save_Quelbo", "Save_Floor", [&] { quelbo().save(VALUES[++flip & 1], "iq"); }, {}, {}},
      {"Save_Stdio", "Save_Floor", [&] { stdio_save("is", ".interleaved-stdio.tmp", file_bytes(++flip & 1)); }, {}, {}},
#ifdef QUELBO_BENCH_SQLITE
      {"Save_SQLiteKept/WAL_NORMAL",
       "Save_Floor",
       [&] {
         static sqlite3* db = (prepare_db(WAL_NORMAL_KEPT), open_db(WAL_NORMAL_KEPT));
         sqlite_save(db, -2147483647 - (++flip & 1));
       },
       {},
       {}},
      {"Save_SQLitePerCall/WAL_NORMAL",
       "Save_Floor",
       [&] { sqlite_save_per_call(WAL_NORMAL, -2147483647 - (++flip & 1)); },
       {},
       {}},
#endif
      {"Save_Quelbo_Unchanged", "Load_Quelbo", [&] { quelbo().save(VALUES[0], "iu"); }, {}, {}},
      {"Load_Floor", "Load_Floor", [&] { floor_load(name); }, {}, {}},
      {"Load_Quelbo", "Load_Floor", [&] { benchmark::DoNotOptimize(quelbo().load("iq")); }, {}, {}},
  };
  using clock = std::chrono::steady_clock;
  for (Contender& c : all) {
    c.call();  // the first call may create the file
    const auto start = clock::now();
    for (int i = 0; i < 10; ++i) c.call();
    const double each = std::chrono::duration<double>(clock::now() - start).count() / 10;
    c.calls = std::clamp(static_cast<int>(0.02 / each), 20, calls);
  }
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < all.size(); ++k) {
      Contender& c = all[(k + static_cast<std::size_t>(round)) % all.size()];
      double sum = 0;
      for (int i = 0; i < c.calls; ++i) {
        const auto start = clock::now();
        c.call();
        const double ns = std::chrono::duration<double, std::nano>(clock::now() - start).count();
        c.samples.push_back(ns);
        sum += ns;
      }
      c.round_means.push_back(sum / c.calls);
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
  std::printf("\nInterleaved: %d rounds of up to %d calls each, every call timed\n", rounds, calls);
  std::printf("  %-30s %6s %11s %-18s %10s %10s %10s\n", "contender", "calls", "median", "ratio to", "p50", "p99",
              "p99.9");
  for (Contender& c : all) {
    std::sort(c.samples.begin(), c.samples.end());
    std::printf("  %-30s %6d %8.0f ns %5.2fx %-11s %7.0f ns %7.0f ns %7.0f ns\n", c.name, c.calls, medians[c.name],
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
  std::printf(
      "\nBytes written to the device (/proc/self/io write_bytes): 1,000 unchanged saves %lld, "
      "1,000 changed saves %lld\n",
      unchanged, changed);
}

}  // namespace

BENCHMARK(Save_Floor);
BENCHMARK_CAPTURE(Save_Floor_Flushing, NoFlush, Flush::NONE);
BENCHMARK_CAPTURE(Save_Floor_Flushing, FolderToo, Flush::FILE_AND_FOLDER);
BENCHMARK(Save_Quelbo);
BENCHMARK(Save_Quelbo_Unchanged);
BENCHMARK(Save_Stdio);
BENCHMARK(Load_Floor);
BENCHMARK(Load_Quelbo);
BENCHMARK(Load_Stdio);
#ifdef QUELBO_BENCH_SQLITE
BENCHMARK_CAPTURE(Save_SQLiteKept, WAL_NORMAL, WAL_NORMAL);
BENCHMARK_CAPTURE(Save_SQLiteKept, WAL_FULL, WAL_FULL);
BENCHMARK_CAPTURE(Save_SQLiteKept, DELETE_NORMAL, DELETE_NORMAL);
BENCHMARK_CAPTURE(Save_SQLiteKept, DELETE_FULL, DELETE_FULL);
BENCHMARK_CAPTURE(Save_SQLitePerCall, WAL_NORMAL, WAL_NORMAL);
BENCHMARK_CAPTURE(Save_SQLitePerCall, WAL_FULL, WAL_FULL);
BENCHMARK_CAPTURE(Save_SQLitePerCall, DELETE_NORMAL, DELETE_NORMAL);
BENCHMARK_CAPTURE(Save_SQLitePerCall, DELETE_FULL, DELETE_FULL);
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
