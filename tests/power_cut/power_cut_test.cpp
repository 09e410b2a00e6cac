// SPDX-License-Identifier: Zlib
//
// What a power cut leaves of saved values, on real file systems.
//
// For each file system: a logging disk (logging_disk.h) is formatted and
// mounted through a loop device; the built library, opened as a host opens
// it, saves four keys, the file system is synced, and then the keys are
// saved round-robin for a few seconds. Every write, zeroing and flush the
// file system sent to its device is in the log, beside marks of when each
// save began and returned.
//
// From the log, crash states are rebuilt under the model of a disk with a
// volatile write cache: everything before a flush survives; of the writes
// after it, none, a leading part, or any subset. Each state is mounted (the
// journal recovers), read, unmounted and checked read-only by the file
// system's checker, and every store file must hold exactly the bytes a save
// writes for a value that was synced or whose save had begun by then: never
// empty, never zeros, never another key's value, never missing.
//
// States are sampled with a fixed seed, so a failure repeats for the same
// log. Everything runs in a private mount namespace: whatever way the
// program ends, its mounts go with it and its loop devices (all set to clear
// themselves) are let go.
//
// Exit: 0 all states held, 1 a state lost a value (or could not be mounted,
// or its checker complained), 77 the machine cannot run the test (why is
// printed).
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cases/dlopen_library.h"
#include "cases/quelbo_cases.h"
#include "logging_disk.h"

extern char** environ;

namespace fs = std::filesystem;
using power_cut::Entry;
using power_cut::LoggingDisk;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int SKIP = 77;

// ---- Running programs, each under a time bound ------------------------------

struct Outcome {
  int status = -1;  // exit status, or -1 when it did not exit by itself
  bool timed_out = false;
  std::string output;  // stdout and stderr together, the first 16 KiB
};

Outcome run(const std::vector<std::string>& argv, int timeout_s) {
  Outcome out;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    out.output = "pipe failed";
    return out;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so that a time-out ends whatever it started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    out.output = argv[0] + ": " + std::strerror(spawned);
    return out;
  }
  const auto deadline = Clock::now() + std::chrono::seconds(timeout_s);
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      out.timed_out = true;
      ::kill(-pid, SIGKILL);
      break;
    }
    pollfd p{pipe_fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000))) < 0 && errno != EINTR) break;
    if (p.revents == 0) continue;
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n <= 0) break;
    if (out.output.size() < 16384) out.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!out.timed_out && WIFEXITED(status)) out.status = WEXITSTATUS(status);
  return out;
}

std::string describe(const Outcome& o) {
  if (o.timed_out) return "timed out";
  if (o.status < 0) return "killed";
  return "exit " + std::to_string(o.status);
}

// A program by name, on PATH or where Debian keeps system tools.
std::string find_program(const std::string& name) {
  std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
  dirs += ":/usr/local/sbin:/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream split(dirs);
  for (std::string dir; std::getline(split, dir, ':');)
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
  return {};
}

std::string first_lines(const std::string& text, int lines) {
  std::size_t end = 0;
  for (int i = 0; i < lines && end != std::string::npos; ++i) end = text.find('\n', end == 0 ? 0 : end + 1);
  return end == std::string::npos ? text : text.substr(0, end);
}

// ---- The value file, as a save writes it ------------------------------------
// The whole file a save of a value writes (Linux line ends) is the shared
// cases' saved_file, checked against the fixtures at start-up.

// The value whose file these bytes are exactly, if any.
std::optional<std::int64_t> value_of(const std::string& bytes) {
  const std::size_t value_line = quelbo_cases::decoys_before().size();
  const std::size_t end = bytes.find('\n', value_line);
  if (bytes.size() < value_line || end == std::string::npos || end == value_line || end - value_line > 11)
    return std::nullopt;
  // Each byte back to the character the format's shift made it from.
  static const std::string plain = "-0123456789", shifted = quelbo_cases::scramble(plain);
  std::string digits;
  for (std::size_t i = value_line; i < end; ++i) {
    const std::size_t at = shifted.find(bytes[i]);
    if (at == std::string::npos) return std::nullopt;
    digits += plain[at];
  }
  const std::int64_t value = std::strtoll(digits.c_str(), nullptr, 10);
  if (quelbo_cases::saved_file(value) != bytes) return std::nullopt;
  return value;
}

// ---- The saves --------------------------------------------------------------

constexpr int KEYS = 4;
const char* const KEY_NAMES[KEYS] = {"pc0", "pc1", "pc2", "pc3"};
// Synced values are negative, round-robin ones count up from 1 (value n goes
// to key (n - 1) % KEYS): every value names its key.
std::int64_t synced_value(int key) { return -1 - key; }
int key_of(std::int64_t value) {
  return value > 0 ? static_cast<int>((value - 1) % KEYS) : static_cast<int>(-1 - value);
}

// ---- File systems -------------------------------------------------------------

struct FileSystem {
  std::string label;  // as reported
  std::string type;
  std::uint64_t size;  // of the disk; each file system's smallest comfortable size
  double seconds;      // of saves
  std::vector<std::string> mkfs;
  std::string options;             // for every mount
  std::string crash_options;       // added for crash states
  std::vector<std::string> check;  // the image's path follows
};

std::vector<FileSystem> file_systems() {
  constexpr std::uint64_t MiB = 1 << 20;
  // Inode tables and the journal are written by mkfs, not later by the
  // kernel in the background, so the log holds only the saves' traffic.
  const std::vector<std::string> mkfs_ext4 = {"mkfs.ext4", "-F", "-q", "-E", "lazy_itable_init=0,lazy_journal_init=0"};
  // ext4 with default options commits its journal every 5 s by itself; a save
  // that does not flush loses its value only around those commits, so the
  // run spans a few of them.
  return {
      {"ext4", "ext4", 64 * MiB, 15, mkfs_ext4, "", "", {"e2fsck", "-f", "-n"}},
      {"ext4 data=writeback", "ext4", 64 * MiB, 6, mkfs_ext4, "data=writeback", "", {"e2fsck", "-f", "-n"}},
      // Copies of one file system share its UUID: XFS mounts them side by
      // side only when told to ignore it.
      {"xfs", "xfs", 300 * MiB, 6, {"mkfs.xfs", "-f", "-q"}, "", "nouuid", {"xfs_repair", "-n", "-P", "-f"}},
      {"btrfs", "btrfs", 128 * MiB, 6, {"mkfs.btrfs", "-f", "-q"}, "", "", {"btrfs", "check", "--readonly"}},
  };
}

std::string join_options(const std::string& a, const std::string& b) {
  std::string out = "loop";
  for (const std::string* o : {&a, &b})
    if (!o->empty()) out += "," + *o;
  return out;
}

// ---- The run: saves on a logging disk -------------------------------------------

struct Settings {
  std::string library;
  fs::path work;
  fs::path fixtures;
  double seconds = 0;  // of saves per file system; 0: each one's own
  int states = 200;
  std::uint64_t seed = 20261214;
  int jobs = 0;
  double budget = 200;  // seconds for checking states, over all file systems
  std::vector<std::string> only;
};

struct Recording {
  std::vector<Entry> log;
  long saves = 0;
  double seconds = 0;
};

bool mount_program(const std::string& source, const fs::path& target, const std::string& type,
                   const std::string& options, std::string& why) {
  const Outcome o = run({find_program("mount"), "-t", type, "-o", options, source, target.string()}, 120);
  if (o.status == 0) return true;
  why = "mount " + describe(o) + ": " + first_lines(o.output, 5);
  return false;
}

// Unmounts target; lazily when it stays busy, so that nothing is left behind.
bool unmount_path(const fs::path& target, std::string& why) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (::umount2(target.c_str(), 0) == 0) return true;
    if (errno != EBUSY) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  why = "umount " + target.string() + ": " + std::strerror(errno);
  (void)::umount2(target.c_str(), MNT_DETACH);
  return false;
}

// Formats, mounts, saves, and takes the log. false, with why, on any failure.
bool record(const FileSystem& fsys, const Settings& settings, const quelbo_cases::Library& lib, Recording& out,
            std::string& why) {
  const fs::path dir = settings.work / "live", disk_dir = dir / "disk", mnt = dir / "mnt";
  fs::create_directories(disk_dir);
  fs::create_directories(mnt);
  LoggingDisk disk(fsys.size);
  if (!disk.mount(disk_dir.string(), why)) return false;
  const std::string disk_file = (disk_dir / "disk").string();

  std::vector<std::string> mkfs = fsys.mkfs;
  mkfs[0] = find_program(mkfs[0]);
  mkfs.push_back(disk_file);
  const Outcome made = run(mkfs, 120);
  bool ok = made.status == 0;
  if (!ok) why = fsys.mkfs[0] + " " + describe(made) + ": " + first_lines(made.output, 5);
  ok = ok && mount_program(disk_file, mnt, fsys.type, join_options(fsys.options, ""), why);
  if (ok) {
    const fs::path store = mnt / "store";
    fs::create_directory(store);
    const fs::path here = fs::current_path();
    fs::current_path(store);
    for (int k = 0; k < KEYS; ++k) {
      disk.mark(Entry::SAVE_START, k, synced_value(k));
      lib.save(static_cast<double>(synced_value(k)), KEY_NAMES[k]);
      disk.mark(Entry::SAVE_DONE, k, synced_value(k));
    }
    const int folder = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = folder >= 0 && ::syncfs(folder) == 0;
    if (folder >= 0) ::close(folder);
    if (!ok) why = std::string("syncfs: ") + std::strerror(errno);
    disk.mark(Entry::SYNCED);
    const auto start = Clock::now();
    const auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                   settings.seconds > 0 ? settings.seconds : fsys.seconds));
    std::int64_t value = 0;
    while (ok && Clock::now() < until) {
      ++value;
      const int k = key_of(value);
      disk.mark(Entry::SAVE_START, k, value);
      lib.save(static_cast<double>(value), KEY_NAMES[k]);
      disk.mark(Entry::SAVE_DONE, k, value);
    }
    out.saves = value;
    out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    fs::current_path(here);
    std::string unmount_why;
    if (!unmount_path(mnt, unmount_why)) {
      ok = false;
      why = unmount_why;
    }
  }
  std::string disk_why;
  if (!disk.unmount(30000, disk_why) && ok) {
    ok = false;
    why = disk_why;
  }
  out.log = disk.log();
  return ok;
}

// ---- Crash states -------------------------------------------------------------

struct CrashState {
  enum Mode { AT_FLUSH, PREFIX, SUBSET } mode = AT_FLUSH;
  std::size_t cut = 0;             // the log index of the last flush that completed
  std::size_t epoch_writes = 0;    // writes between it and the next flush
  std::vector<std::size_t> extra;  // the writes after it that survive, in order
  std::size_t horizon() const { return extra.empty() ? cut : extra.back(); }
};

// Cut points: the sync, and every flush after it. Each state picks one, and
// then none, a leading part or a random subset of the writes up to the next.
std::vector<CrashState> sample_states(const std::vector<Entry>& log, int count, std::uint64_t seed) {
  std::vector<std::size_t> cuts;
  for (std::size_t i = 0; i < log.size(); ++i)
    if (log[i].kind == Entry::SYNCED || (!cuts.empty() && log[i].kind == Entry::FLUSH)) cuts.push_back(i);
  std::vector<CrashState> states;
  if (cuts.empty()) return states;
  std::mt19937_64 rng(seed);
  // Distinct states only: a short log (a save that never flushes) has few.
  std::set<std::pair<std::size_t, std::vector<std::size_t>>> seen;
  for (int attempt = 0; attempt < 20 * count && static_cast<int>(states.size()) < count; ++attempt) {
    CrashState s;
    s.cut = cuts[std::uniform_int_distribution<std::size_t>(0, cuts.size() - 1)(rng)];
    std::vector<std::size_t> epoch;
    for (std::size_t i = s.cut + 1; i < log.size() && log[i].kind != Entry::FLUSH; ++i)
      if (log[i].kind == Entry::WRITE || log[i].kind == Entry::ZERO) epoch.push_back(i);
    s.epoch_writes = epoch.size();
    s.mode = epoch.empty() ? CrashState::AT_FLUSH
                           : static_cast<CrashState::Mode>(std::uniform_int_distribution<int>(0, 2)(rng));
    if (s.mode == CrashState::PREFIX) {
      epoch.resize(std::uniform_int_distribution<std::size_t>(1, epoch.size())(rng));
      s.extra = epoch;
    } else if (s.mode == CrashState::SUBSET) {
      for (const std::size_t i : epoch)
        if (rng() & 1) s.extra.push_back(i);
    }
    if (seen.emplace(s.cut, s.extra).second) states.push_back(std::move(s));
  }
  std::stable_sort(states.begin(), states.end(),
                   [](const CrashState& a, const CrashState& b) { return a.cut < b.cut; });
  return states;
}

// The disk as it stood after every log entry up to a point, kept in memory
// and moved forward; a state's image is written from it as a sparse file.
class DiskImage {
 public:
  static constexpr std::uint64_t BLOCK = 4096;
  explicit DiskImage(std::uint64_t size) : size_(size), bytes_(size, '\0'), touched_(size / BLOCK + 1, false) {}

  void advance_to(const std::vector<Entry>& log, std::size_t end) {
    for (; next_ < end; ++next_) apply(log[next_]);
  }

  bool write_state(const std::vector<Entry>& log, const CrashState& s, const std::string& path) const {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ::ftruncate(fd, static_cast<off_t>(size_)) == 0;
    static const std::string zeros(BLOCK, '\0');
    for (std::uint64_t b = 0; ok && b < touched_.size(); ++b) {
      if (!touched_[b]) continue;
      const std::uint64_t at = b * BLOCK, n = std::min(BLOCK, size_ - at);
      if (std::memcmp(bytes_.data() + at, zeros.data(), n) == 0) continue;
      ok = ::pwrite(fd, bytes_.data() + at, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
    }
    for (const std::size_t i : s.extra) {
      const Entry& e = log[i];
      if (!ok) break;
      if (e.kind == Entry::WRITE)
        ok = ::pwrite(fd, e.data->data(), e.length, static_cast<off_t>(e.offset)) == static_cast<ssize_t>(e.length);
      else
        ok = ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(e.offset),
                         static_cast<off_t>(e.length)) == 0;
    }
    return ::close(fd) == 0 && ok;
  }

 private:
  void apply(const Entry& e) {
    if (e.kind != Entry::WRITE && e.kind != Entry::ZERO) return;
    if (e.kind == Entry::WRITE)
      std::memcpy(&bytes_[e.offset], e.data->data(), e.length);
    else
      std::memset(&bytes_[e.offset], 0, e.length);
    if (e.length == 0) return;
    for (std::uint64_t b = e.offset / BLOCK; b <= (e.offset + e.length - 1) / BLOCK; ++b) touched_[b] = true;
  }

  std::uint64_t size_;
  std::string bytes_;
  std::vector<bool> touched_;
  std::size_t next_ = 0;
};

// What the saves had done by a point of the log.
class SaveHistory {
 public:
  explicit SaveHistory(const std::vector<Entry>& log) {
    for (std::size_t i = 0; i < log.size(); ++i) {
      const Entry& e = log[i];
      if (e.kind == Entry::SAVE_START) started_[e.value] = i;
      if (e.kind == Entry::SAVE_DONE) done_[e.key].push_back(i);
    }
  }
  // A value may be on disk if it was synced or its save began before the
  // state's last surviving write.
  bool may_hold(int key, std::int64_t value, std::size_t horizon) const {
    if (key_of(value) != key) return false;
    const auto s = started_.find(value);
    return s != started_.end() && (value < 0 || s->second < horizon);
  }
  // Saves of key that had returned before the cut, beyond the one found.
  long behind(int key, std::int64_t found, std::size_t cut) const {
    const auto& done = done_.at(key);
    const long returned = static_cast<long>(std::lower_bound(done.begin(), done.end(), cut) - done.begin());
    const long rank = found < 0 ? 1 : 1 + static_cast<long>((found - 1) / KEYS) + 1;
    return std::max(0L, returned - rank);
  }

 private:
  std::map<std::int64_t, std::size_t> started_;
  std::map<int, std::vector<std::size_t>> done_;
};

struct Verdict {
  bool mounted = false;
  bool checker_ok = false;
  std::vector<std::string> lost;  // one line per store file that lost its value
  std::string detail;             // mount or checker output when they failed
  long behind = 0;                // the most saves any store file is behind
  int temporary_files = 0;
};

// The whole file, through a descriptor closed on exec: the other threads
// spawn mount and the checkers meanwhile, and a descriptor of this mount
// inherited by one of them would keep the file system busy.
bool read_whole(const fs::path& path, std::string& bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return n == 0;
}

Verdict check_state(const FileSystem& fsys, const std::string& image, const fs::path& mnt, const CrashState& s,
                    const SaveHistory& history) {
  Verdict v;
  std::string why;
  v.mounted = mount_program(image, mnt, fsys.type, join_options(fsys.options, fsys.crash_options), why);
  if (!v.mounted) {
    v.detail = why;
    return v;
  }
  const fs::path store = mnt / "store";
  for (int k = 0; k < KEYS; ++k) {
    const std::string name = quelbo_cases::store_name(KEY_NAMES[k]);
    std::string what, bytes;
    if (!read_whole(store / name, bytes)) {
      what = "missing";
    } else {
      const std::optional<std::int64_t> value = value_of(bytes);
      if (value && history.may_hold(k, *value, s.horizon())) {
        v.behind = std::max(v.behind, history.behind(k, *value, s.cut));
        continue;
      }
      if (bytes.empty())
        what = "empty";
      else if (bytes.find_first_not_of('\0') == std::string::npos)
        what = "zero-filled (" + std::to_string(bytes.size()) + " bytes)";
      else if (value && key_of(*value) != k)
        what = "holds " + std::string(KEY_NAMES[key_of(*value)]) + "'s value " + std::to_string(*value);
      else if (value)
        what = "holds " + std::to_string(*value) + ", whose save had not begun";
      else
        what = "damaged: " + quelbo_cases::hex(bytes.substr(0, 48));
    }
    v.lost.push_back(std::string(KEY_NAMES[k]) + " (" + quelbo_cases::hex(name) + ") " + what);
  }
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(store, ec))
    if (entry.path().filename().string().rfind(".quelbo-", 0) == 0) ++v.temporary_files;
  if (!unmount_path(mnt, why)) {
    // Still busy and detached lazily: its log may not be written back yet,
    // so the checker would judge a file system still in use.
    v.checker_ok = false;
    v.detail = why;
    return v;
  }
  std::vector<std::string> check = fsys.check;
  check[0] = find_program(check[0]);
  check.push_back(image);
  const Outcome checked = run(check, 300);
  v.checker_ok = checked.status == 0;
  if (!v.checker_ok) v.detail = fsys.check[0] + " " + describe(checked) + ": " + first_lines(checked.output, 12);
  return v;
}

std::string state_name(const CrashState& s, const std::vector<std::size_t>& flush_number) {
  std::string out = "cut at flush " + std::to_string(flush_number[s.cut]);
  if (s.mode == CrashState::PREFIX) out += ", then the first " + std::to_string(s.extra.size());
  if (s.mode == CrashState::SUBSET) out += ", then " + std::to_string(s.extra.size());
  if (s.mode != CrashState::AT_FLUSH) out += " of " + std::to_string(s.epoch_writes) + " writes";
  return out;
}

struct Tally {
  int checked = 0, planned = 0, lost = 0, unmountable = 0, complaints = 0;
  int modes[3] = {0, 0, 0};
  int behind_states = 0, with_temporary = 0;
  long most_behind = 0;
  std::vector<std::string> examples;
};

// Builds each state's image in turn and checks the states in parallel.
Tally check_states(const FileSystem& fsys, const Settings& settings, const std::vector<Entry>& log,
                   const std::vector<CrashState>& states, Clock::time_point deadline) {
  Tally tally;
  tally.planned = static_cast<int>(states.size());
  const SaveHistory history(log);
  std::vector<std::size_t> flush_number(log.size(), 0);
  for (std::size_t i = 0, n = 0; i < log.size(); ++i) flush_number[i] = log[i].kind == Entry::FLUSH ? ++n : n;

  struct Job {
    std::size_t index;
    std::string image;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Job> queue;
  bool producing = true;
  const std::size_t jobs = static_cast<std::size_t>(settings.jobs);

  std::vector<std::thread> workers;
  for (std::size_t w = 0; w < jobs; ++w) {
    workers.emplace_back([&, w] {
      const fs::path mnt = settings.work / ("crash-mnt-" + std::to_string(w));
      fs::create_directories(mnt);
      for (;;) {
        Job job;
        {
          std::unique_lock<std::mutex> lock(mutex);
          changed.wait(lock, [&] { return !queue.empty() || !producing; });
          if (queue.empty()) return;
          job = queue.front();
          queue.pop_front();
          changed.notify_all();
        }
        const CrashState& s = states[job.index];
        const Verdict v = check_state(fsys, job.image, mnt, s, history);
        ::unlink(job.image.c_str());
        std::lock_guard<std::mutex> lock(mutex);
        ++tally.checked;
        ++tally.modes[s.mode];
        if (!v.lost.empty()) ++tally.lost;
        if (!v.mounted) ++tally.unmountable;
        if (v.mounted && !v.checker_ok) ++tally.complaints;
        if (v.behind > 0) ++tally.behind_states;
        tally.most_behind = std::max(tally.most_behind, v.behind);
        if (v.temporary_files > 0) ++tally.with_temporary;
        if ((!v.lost.empty() || !v.mounted || !v.checker_ok) && tally.examples.size() < 6) {
          std::string text = state_name(s, flush_number) + ":";
          for (const std::string& l : v.lost) text += "\n      " + l;
          if (!v.detail.empty()) text += "\n      " + v.detail;
          tally.examples.push_back(text);
        }
      }
    });
  }

  DiskImage image(fsys.size);
  for (std::size_t i = 0; i < states.size() && Clock::now() < deadline; ++i) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return queue.size() < jobs; });
    }
    image.advance_to(log, states[i].cut);
    Job job{i, (settings.work / "images" / ("state-" + std::to_string(i) + ".img")).string()};
    if (!image.write_state(log, states[i], job.image)) {
      std::fprintf(stderr, "cannot write the image %s\n", job.image.c_str());
      break;
    }
    std::lock_guard<std::mutex> lock(mutex);
    queue.push_back(std::move(job));
    changed.notify_all();
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    producing = false;
    changed.notify_all();
  }
  for (std::thread& t : workers) t.join();
  return tally;
}

// ---- Setting up, and the report ---------------------------------------------------

[[noreturn]] void skip(const std::string& why) {
  std::printf("power-cut test not run: %s\n", why.c_str());
  std::fflush(stdout);
  std::exit(SKIP);
}

// Root, FUSE, loop devices and a mount namespace of our own, or a skip.
void enter_sandbox(const Settings& settings) {
  if (::geteuid() != 0) skip("it needs root (it mounts file systems on loop devices)");
  const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fuse < 0) skip(std::string("/dev/fuse cannot be opened (") + std::strerror(errno) + "): FUSE is missing");
  ::close(fuse);
  const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0)
    skip(std::string("/dev/loop-control cannot be opened (") + std::strerror(errno) + "): no loop devices");
  const int free_loop = ::ioctl(control, LOOP_CTL_GET_FREE);
  ::close(control);
  if (free_loop < 0) skip(std::string("no free loop device (") + std::strerror(errno) + ")");
  for (const char* tool : {"mount", "fusermount3"})
    if (find_program(tool).empty()) skip(std::string(tool) + " is not installed (apt-get install fuse3 mount)");
  // Mounts made from here on are seen by this process alone and end with it.
  if (::unshare(CLONE_NEWNS) != 0) skip(std::string("no private mount namespace: ") + std::strerror(errno));
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    skip(std::string("cannot make mounts private: ") + std::strerror(errno));
  fs::create_directories(settings.work / "images");
  if (::mount("tmpfs", (settings.work / "images").c_str(), "tmpfs", 0, "size=4g,mode=0700") != 0)
    skip(std::string("cannot mount a tmpfs for the crash images: ") + std::strerror(errno));
}

// This program's model of the file must be the saved files' exact bytes.
bool fixtures_agree(const fs::path& fixtures) {
  const std::pair<const char*, std::int64_t> known[] = {
      {"saved-1234.txt", 1234}, {"saved-zero.txt", 0}, {"saved-lowest.txt", INT32_MIN}};
  for (const auto& [file, value] : known) {
    std::string bytes;
    if (!read_whole(fixtures / file, bytes)) return false;
    if (bytes != quelbo_cases::saved_file(value) || value_of(bytes) != value) {
      std::printf("%s does not hold what this test takes for the file of %lld\n", file, static_cast<long long>(value));
      return false;
    }
  }
  return true;
}

Settings parse(int argc, char** argv) {
  Settings s;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i], val = argv[i + 1];
    if (opt == "--library")
      s.library = val;
    else if (opt == "--work")
      s.work = val;
    else if (opt == "--fixtures")
      s.fixtures = val;
    else if (opt == "--seconds")
      s.seconds = std::atof(val.c_str());
    else if (opt == "--states")
      s.states = std::atoi(val.c_str());
    else if (opt == "--seed")
      s.seed = std::strtoull(val.c_str(), nullptr, 0);
    else if (opt == "--jobs")
      s.jobs = std::atoi(val.c_str());
    else if (opt == "--budget")
      s.budget = std::atof(val.c_str());
    else if (opt == "--only")
      s.only.push_back(val);
    else {
      std::fprintf(stderr, "unknown option %s\n", opt.c_str());
      std::exit(2);
    }
  }
  if (s.library.empty() || s.work.empty() || s.fixtures.empty()) {
    std::fprintf(stderr,
                 "usage: %s --library LIB --work DIR --fixtures DIR [--seconds S] [--states N] [--seed N]\n"
                 "          [--jobs N] [--budget SECONDS] [--only LABEL]...\n",
                 argv[0]);
    std::exit(2);
  }
  if (s.jobs <= 0) s.jobs = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const Settings settings = parse(argc, argv);
  if (!fixtures_agree(settings.fixtures)) return 1;
  fs::create_directories(settings.work);
  enter_sandbox(settings);
  quelbo_cases::Library lib{};
  try {
    lib = quelbo_cases::dlopen_library(settings.library.c_str());
  } catch (const std::exception& e) {
    std::printf("%s\n", e.what());
    return 1;
  }

  std::vector<FileSystem> systems;
  for (const FileSystem& f : file_systems()) {
    if (!settings.only.empty() && std::find(settings.only.begin(), settings.only.end(), f.label) == settings.only.end())
      continue;
    std::string missing;
    for (const std::string& tool : {f.mkfs[0], f.check[0]})
      if (find_program(tool).empty()) missing += (missing.empty() ? "" : ", ") + tool;
    if (!missing.empty()) {
      std::printf("%s: not tested, %s not installed\n", f.label.c_str(), missing.c_str());
      continue;
    }
    systems.push_back(f);
  }
  if (systems.empty()) skip("no file system to test has its mkfs and checker installed");

  std::printf("library %s; %d crash states per file system, seed %llu, %d at a time\n", settings.library.c_str(),
              settings.states, static_cast<unsigned long long>(settings.seed), settings.jobs);
  const auto checking_ends =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(settings.budget));
  bool failed = false;
  std::vector<std::string> summary;
  for (std::size_t n = 0; n < systems.size(); ++n) {
    const FileSystem& f = systems[n];
    Recording rec;
    std::string why;
    if (!record(f, settings, lib, rec, why)) {
      std::printf("%s: the run on the logging disk failed: %s\n", f.label.c_str(), why.c_str());
      failed = true;
      continue;
    }
    long writes = 0, flushes = 0;
    for (const Entry& e : rec.log) {
      writes += e.kind == Entry::WRITE || e.kind == Entry::ZERO;
      flushes += e.kind == Entry::FLUSH;
    }
    std::printf("%s: %ld saves in %.1f s; the disk saw %ld writes and %ld flushes\n", f.label.c_str(), rec.saves,
                rec.seconds, writes, flushes);
    // Each file system gets an equal share of what is left of the budget.
    const auto now = Clock::now();
    const auto deadline = now + (checking_ends - now) / static_cast<long>(systems.size() - n);
    const std::vector<CrashState> states = sample_states(rec.log, settings.states, settings.seed + n);
    const Tally t = check_states(f, settings, rec.log, states, deadline);
    std::printf(
        "  %d crash states checked (%d cut at a flush, %d with a leading part of the writes after it, "
        "%d with a random subset)%s\n",
        t.checked, t.modes[0], t.modes[1], t.modes[2],
        t.checked < t.planned ? (", the time budget ended it; planned " + std::to_string(t.planned)).c_str() : "");
    std::printf("  %d with a lost value, %d unmountable, %d refused by %s\n", t.lost, t.unmountable, t.complaints,
                f.check[0].c_str());
    std::printf(
        "  a store file behind the last save that returned before the cut: in %d states, by at most %ld saves\n",
        t.behind_states, t.most_behind);
    std::printf("  a leftover temporary file: in %d states\n", t.with_temporary);
    for (const std::string& e : t.examples) std::printf("    %s\n", e.c_str());
    if (t.lost > 0 || t.unmountable > 0 || t.complaints > 0 || t.checked == 0) failed = true;
    char line[200];
    std::snprintf(line, sizeof line, "%-20s %6d states %6d lost %6d unmountable %6d refused by the checker",
                  f.label.c_str(), t.checked, t.lost, t.unmountable, t.complaints);
    summary.push_back(line);
  }
  std::printf("\nSummary (crash states with a lost value / states checked):\n");
  for (const std::string& s : summary) std::printf("  %s\n", s.c_str());
  std::printf("%s\n", failed ? "FAILED" : "every crash state kept, in every store file, a value that was saved");
  return failed ? 1 : 0;
}
