// SPDX-License-Identifier: Zlib
//
// What the quelbo tool costs beside the work it cannot avoid, whole
// processes timed as a user meets them, in a folder of 1,000, 10,000 and
// 100,000 values (QUELBO_BENCH_DIR, by default the current folder; several
// folders separated by ':', say one on ext4 and one on tmpfs, each in turn):
//   list, export  against reading the same files (a look, an open, one read
//                 and a close each, in a program of its own);
//   import        against a host making the same saves through ZA, each into
//                 a fresh folder.
// Each figure is the median of several rounds, each round the command and
// its floor one after the other (so that a busy moment falls on both); the
// resident set of the median run is shown too, and the time per value, to
// show that it stays flat as the count grows. QUELBO_BENCH_ROUNDS sets the
// rounds (by default seven, five for import): more where the machine is
// busy. Run by hand (see bench/README.md), never as a test:
//   tool_bench [COUNT...]
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Quelbo.h"

namespace fs = std::filesystem;

namespace {

struct Run {
  double seconds;
  long max_rss_kib;
};

// Runs argv in folder with stdout to out_file, and times it.
Run run(const std::vector<std::string>& argv, const fs::path& folder, const std::string& out_file) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(folder.c_str()) != 0) _exit(126);
    const int fd = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, 1) < 0) _exit(126);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s exited with %d\n", argv[0].c_str(), WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    std::exit(1);
  }
  return {seconds, usage.ru_maxrss};
}

Run median(std::vector<Run> runs) {
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
  return runs[runs.size() / 2];
}

// A command and its floor in interleaved rounds (so that a busy moment of
// the machine falls on both alike), each after prepare(): the median run of
// each.
template <typename Prepare>
std::pair<Run, Run> median_of_rounds(int rounds, const std::vector<std::string>& command,
                                     const std::vector<std::string>& floor, const fs::path& folder,
                                     const std::string& out, Prepare prepare) {
  std::vector<Run> runs, floor_runs;
  for (int i = 0; i < rounds; ++i) {
    prepare();
    floor_runs.push_back(run(floor, folder, "/dev/null"));
    prepare();
    runs.push_back(run(command, folder, out));
  }
  return {median(runs), median(floor_runs)};
}

// The floor of list and export: every name in the folder looked at, opened,
// read once and closed.
int read_files() {
  std::size_t bytes = 0;
  char buf[4096];
  for (const auto& entry : fs::directory_iterator(".")) {
    struct stat st;
    const std::string name = entry.path().filename().string();
    if (lstat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const ssize_t n = read(fd, buf, sizeof buf);
    bytes += n > 0 ? static_cast<std::size_t>(n) : 0;
    close(fd);
  }
  return bytes > 0 ? 0 : 1;
}

// A key as export writes it: bytes outside printable ASCII, and the
// backslash, as \xNN; undone here as import undoes it.
std::string unescaped(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      out += static_cast<char>(std::strtol(text.substr(i + 2, 2).c_str(), nullptr, 16));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The floor of import: a host saving each KEY<TAB>VALUE line of file through
// ZA.
int host_saves(const char* library, const char* file) {
  void* lib = dlopen(library, RTLD_NOW);
  if (!lib) return 1;
  QuelboSaveFn save;
  *reinterpret_cast<void**>(&save) = dlsym(lib, "ZA");
  std::ifstream in(file);
  std::string key, value;
  while (std::getline(in, key, '\t') && std::getline(in, value)) save(std::atof(value.c_str()), unescaped(key).c_str());
  return 0;
}

// A distinct key for each i below 154^3 (3.6 million), as export writes it:
// printable ASCII first (but the backslash, and '<', whose file name byte
// Windows refuses), then the bytes 0x80 to 0xBD (file name bytes 0xC0 to
// 0xFD) as \xNN.
std::string key_of(std::size_t i) {
  static const std::vector<std::string> bytes = [] {
    std::vector<std::string> all;
    for (int c = 0x21; c < 0x7F; ++c)
      if (c != '\\' && c != '<') all.emplace_back(1, static_cast<char>(c));
    char text[8];
    for (int c = 0x80; c <= 0xBD; ++c) {
      std::snprintf(text, sizeof text, "\\x%02X", c);
      all.emplace_back(text);
    }
    return all;
  }();
  const std::size_t n = bytes.size();
  return bytes[i % n] + bytes[(i / n) % n] + bytes[(i / n / n) % n];
}

// Whether a key's file name would be CON, PRN, AUX or NUL, which every
// platform refuses (the printable keys give small letters: "!58" is aux).
bool names_a_device(const std::string& key) {
  if (key.size() != 3) return false;
  std::string name;
  for (const char c : key) name += static_cast<char>(c + 0x40);
  return name == "con" || name == "prn" || name == "aux" || name == "nul";
}

// The rounds of each figure: QUELBO_BENCH_ROUNDS, else the default.
int rounds_or(int default_rounds) {
  const char* set = std::getenv("QUELBO_BENCH_ROUNDS");
  const int rounds = set ? std::atoi(set) : 0;
  return rounds > 0 ? rounds : default_rounds;
}

// Every count in one folder: list, export and import against their floors.
void bench_in(const fs::path& base, const std::vector<std::size_t>& counts, const std::string& self,
              const std::string& tool) {
  fs::remove_all(base);
  fs::create_directories(base);
  std::printf("folder: %s\n", base.c_str());
  std::printf("%-8s %-8s %10s %10s %7s %12s %10s %10s\n", "values", "command", "seconds", "floor", "ratio",
              "us per value", "rss KiB", "floor KiB");
  for (const std::size_t n : counts) {
    const fs::path values = base / ("values-" + std::to_string(n));
    fs::create_directories(values);
    const std::string listing = (base / "values.txt").string();
    {
      std::ofstream out(listing);
      for (std::size_t i = 0, written = 0; written < n; ++i) {
        const std::string key = key_of(i);
        if (names_a_device(key)) continue;
        out << key << '\t' << static_cast<long>(written * 7919 % 2000003) - 1000000 << '\n';
        ++written;
      }
    }
    // The folder is filled by an import, not timed.
    run({tool, "import", listing}, values, "/dev/null");
    auto none = [] {};
    auto row = [&](const char* what, const std::pair<Run, Run>& r) {
      std::printf("%-8zu %-8s %10.3f %10.3f %7.2f %12.2f %10ld %10ld\n", n, what, r.first.seconds, r.second.seconds,
                  r.first.seconds / r.second.seconds, r.first.seconds * 1e6 / static_cast<double>(n),
                  r.first.max_rss_kib, r.second.max_rss_kib);
      std::fflush(stdout);
    };
    const std::vector<std::string> reading = {self, "--read-files"};
    row("list", median_of_rounds(rounds_or(7), {tool, "list"}, reading, values, "/dev/null", none));
    row("export",
        median_of_rounds(rounds_or(7), {tool, "export"}, reading, values, (base / "export.txt").string(), none));
    const fs::path to = base / "to";
    auto fresh = [&] {
      fs::remove_all(to);
      fs::create_directories(to);
    };
    row("import", median_of_rounds(rounds_or(5), {tool, "import", listing},
                                   {self, "--host-saves", QUELBO_LIBRARY, listing}, to, "/dev/null", fresh));
    fs::remove_all(to);
    fs::remove_all(values);
  }
  fs::remove_all(base);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--read-files") == 0) return read_files();
  if (argc > 3 && std::strcmp(argv[1], "--host-saves") == 0) return host_saves(argv[2], argv[3]);
  std::vector<std::size_t> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::strtoul(argv[i], nullptr, 10));
  if (counts.empty()) counts = {1000, 10000, 100000};
  const char* dirs = std::getenv("QUELBO_BENCH_DIR");
  const std::string folders = dirs ? dirs : ".";
  const std::string self = fs::canonical("/proc/self/exe").string();
  const std::string tool = QUELBO_TOOL;
  for (std::size_t start = 0; start <= folders.size();) {
    const std::size_t colon = std::min(folders.find(':', start), folders.size());
    const fs::path base = fs::absolute(folders.substr(start, colon - start)) / "quelbo-tool-bench";
    start = colon + 1;
    bench_in(base, counts, self, tool);
  }
  return 0;
}
