// quelbo: a command-line host for the Quelbo library. It loads the library
// at run time by file name and calls ZA and OD through the looked-up
// pointers, like any other host; it never links against them, and it knows
// nothing of the file format but what the library itself writes.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Quelbo.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>  // CommandLineToArgvW
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

const char* const USAGE =
    "usage: quelbo [--library PATH] [--dir DIR] COMMAND\n"
    "\n"
    "commands:\n"
    "  save KEY NUMBER   save NUMBER (truncated to a 32-bit integer) under KEY\n"
    "  load KEY          print the integer saved under KEY (0 when there is none)\n"
    "  where KEY         print the name of KEY's store file\n"
    "  show FILE         print the number a load would read from FILE, and whether\n"
    "                    FILE is exactly what a save writes\n"
    "\n"
    "options:\n"
    "  --library PATH    load this library instead of the one beside quelbo\n"
    "  --dir DIR         work in DIR instead of the current folder\n"
    "  --help            show this help\n"
    "  --version         show the version\n";

// Exit codes: 1 for a failure at run time, 2 for a command line that is wrong.
struct Failure {
  int code;
  std::string message;
};

[[noreturn]] void fail(int code, const std::string& message) { throw Failure{code, message}; }

std::string escaped(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out;
}

// A file name as this platform's file system holds it: bytes on POSIX; on
// Windows UTF-16 code units, those beyond ASCII as \uNNNN.
std::string escaped_name(const fs::path& name) {
#ifdef _WIN32
  std::string out;
  for (const wchar_t c : name.wstring()) {
    if (c >= 0x20 && c < 0x7F && c != L'\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, c < 0x80 ? "\\x%02X" : "\\u%04X", static_cast<unsigned>(c));
      out += buf;
    }
  }
  return out;
#else
  return escaped(name.string());
#endif
}

struct Library {
  QuelboSaveFn save = nullptr;
  QuelboLoadFn load = nullptr;
};

// Paths and arguments are UTF-8 text inside the tool. On Windows they come
// from the wide command line and go to the wide file functions, so any
// folder works whatever the ANSI code page.
fs::path path_of(const std::string& utf8) {
#ifdef _WIN32
  return fs::u8path(utf8);
#else
  return fs::path(utf8);
#endif
}

std::string text_of(const fs::path& path) {
#ifdef _WIN32
  return path.u8string();
#else
  return path.string();
#endif
}

fs::path own_folder() {
#ifdef _WIN32
  std::wstring path(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n);
  return fs::path(path).parent_path();
#else
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : self.parent_path();
#endif
}

// The library built beside quelbo, or installed in the library folder
// next to quelbo's own.
fs::path default_library() {
#ifdef _WIN32
  const char* const file = "Quelbo.dll";
#else
  const char* const file = "libQuelbo.so";
#endif
  const fs::path here = own_folder();
  const fs::path beside = here / file;
  if (fs::exists(beside)) return beside;
  return here / QUELBO_LIBDIR_FROM_BINDIR / file;
}

Library open_library(const fs::path& path) {
  Library lib;
#ifdef _WIN32
  HMODULE module = LoadLibraryW(path.wstring().c_str());
  if (!module) fail(1, "cannot load the library " + escaped(text_of(path)));
  lib.save = reinterpret_cast<QuelboSaveFn>(reinterpret_cast<void*>(GetProcAddress(module, "ZA")));
  lib.load = reinterpret_cast<QuelboLoadFn>(reinterpret_cast<void*>(GetProcAddress(module, "OD")));
#else
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) fail(1, "cannot load the library " + escaped(path.string()) + ": " + dlerror());
  lib.save = reinterpret_cast<QuelboSaveFn>(dlsym(handle, "ZA"));
  lib.load = reinterpret_cast<QuelboLoadFn>(dlsym(handle, "OD"));
#endif
  if (!lib.save || !lib.load) fail(1, "the library " + escaped(text_of(path)) + " lacks ZA or OD");
  return lib;
}

// The whole text must be a number, as strtod reads one: "1234.7", "-5", "1e3".
double parse_number(const std::string& text) {
  if (text.empty()) fail(2, "NUMBER is empty");
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0' || std::isspace(static_cast<unsigned char>(text[0])))
    fail(2, "not a number: '" + escaped(text) + "'");
  return value;
}

bool read_bytes(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// An empty folder of our own, current for the life of the object, so that
// the library can be asked what it writes without touching the user's files.
class Scratch {
 public:
  Scratch() : previous_(fs::current_path()) {
    std::random_device random;
    for (int attempt = 0;; ++attempt) {
      path_ = fs::temp_directory_path() / ("quelbo-" + std::to_string(random()));
      if (fs::create_directory(path_)) break;
      if (attempt == 100) fail(1, "cannot make a scratch folder");
    }
    fs::current_path(path_);
  }
  ~Scratch() {
    std::error_code ec;
    fs::current_path(previous_, ec);
    fs::remove_all(path_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  // The name of the one file here, if there is exactly one.
  std::optional<fs::path> only_file() const {
    std::vector<fs::path> names;
    for (const auto& entry : fs::directory_iterator(path_)) names.push_back(entry.path().filename());
    if (names.size() != 1) return std::nullopt;
    return names[0];
  }

 private:
  fs::path previous_;
  fs::path path_;
};

// The store name the library derives for key: where a save of it lands.
std::optional<fs::path> store_name(const Library& lib, const std::string& key) {
  Scratch scratch;
  lib.save(0.0, key.c_str());
  return scratch.only_file();
}

std::vector<std::string> lines_of(const std::string& bytes) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t at; (at = bytes.find('\n', start)) != std::string::npos; start = at + 1)
    lines.push_back(bytes.substr(start, at - start));
  if (start < bytes.size()) lines.push_back(bytes.substr(start));
  return lines;
}

// How `actual` departs from `reference`, a file as a save writes it.
std::string differences(const std::string& actual, const std::string& reference) {
  const auto got = lines_of(actual), want = lines_of(reference);
  const std::size_t value_line = 10;  // the eleventh line
  std::vector<std::string> found;
  if (got.size() != want.size())
    found.push_back(std::to_string(got.size()) + " lines, not " + std::to_string(want.size()));
  std::vector<std::string> decoys;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (i == value_line) continue;
    if (i >= got.size() || got[i] != want[i]) decoys.push_back(std::to_string(i + 1));
  }
  if (!decoys.empty()) {
    std::string list;
    for (const auto& d : decoys) list += (list.empty() ? "" : ",") + d;
    found.push_back("decoy line" + std::string(decoys.size() > 1 ? "s " : " ") + list + " differ" +
                    (decoys.size() > 1 ? "" : "s"));
  }
  if (got.size() <= value_line || got[value_line] != want[value_line]) found.push_back("the value line differs");
  if (found.empty()) found.push_back("the final line end differs");
  std::string out;
  for (const auto& f : found) out += (out.empty() ? "" : "; ") + f;
  return out;
}

int show(const Library& lib, const std::string& file_text) {
  const fs::path file = path_of(file_text);
  std::string bytes;
  std::error_code ec;
  if (fs::is_directory(file, ec) || !read_bytes(file, bytes)) fail(1, "cannot read " + escaped(file_text));
  // Load it through the library under a name of the library's choosing.
  const char* const probe_key = "show";
  double loaded;
  std::string reference;
  {
    Scratch scratch;
    lib.save(0.0, probe_key);
    const auto name = scratch.only_file();
    if (!name) fail(1, "the library saved no file for the key 'show'");
    std::ofstream(*name, std::ios::binary | std::ios::trunc) << bytes;
    loaded = lib.load(probe_key);
    lib.save(loaded, probe_key);
    if (!read_bytes(*name, reference)) fail(1, "cannot read back what the library saved");
  }
  std::printf("%.0f\n", loaded);
  const std::string whole = escaped(file_text) + ": ";
  if (bytes == reference)
    std::printf("%sexactly what a save of %.0f writes\n", whole.c_str(), loaded);
  else
    std::printf("%snot what a save of %.0f writes: %s\n", whole.c_str(), loaded,
                differences(bytes, reference).c_str());
  return 0;
}

int run(const std::vector<std::string>& argv) {
  const int argc = static_cast<int>(argv.size());
  std::optional<fs::path> library_path;
  std::optional<std::string> folder;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(USAGE, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("quelbo %s\n", QUELBO_VERSION);
      return 0;
    }
    if (arg == "--library" || arg == "--dir") {
      if (i + 1 == argc) fail(2, arg + " needs a value");
      if (arg == "--library")
        library_path = path_of(argv[++i]);
      else
        folder = argv[++i];
      continue;
    }
    if (arg.size() > 1 && arg[0] == '-' && args.empty()) fail(2, "unknown option " + escaped(arg) + " (see --help)");
    args.push_back(arg);
  }
  if (args.empty()) fail(2, "no command given (see --help)");
  const std::string& command = args[0];
  const std::size_t wanted = command == "save" ? 3 : (command == "load" || command == "where" || command == "show") ? 2 : 0;
  if (wanted == 0) fail(2, "unknown command '" + escaped(command) + "' (see --help)");
  if (args.size() < wanted) fail(2, command + ": missing argument (see --help)");
  if (args.size() > wanted) fail(2, command + ": too many arguments (see --help)");

  // Everything about the command line is checked before anything is loaded,
  // saved or changed.
  const double number = command == "save" ? parse_number(args[2]) : 0.0;
  const Library lib = open_library(library_path ? *library_path : default_library());
  if (folder) {
    std::error_code ec;
    fs::current_path(path_of(*folder), ec);
    if (ec) fail(1, "cannot work in " + escaped(*folder) + ": " + ec.message());
  }

  if (command == "save") {
    lib.save(number, args[1].c_str());
    return 0;
  }
  if (command == "load") {
    std::printf("%.0f\n", lib.load(args[1].c_str()));
    return 0;
  }
  if (command == "where") {
    const auto name = store_name(lib, args[1]);
    if (!name) fail(1, "the key '" + escaped(args[1]) + "' gives no usable file name: saves under it write nothing");
    std::printf("%s\n", escaped_name(*name).c_str());
    return 0;
  }
  return show(lib, args[1]);
}

}  // namespace

// The arguments as UTF-8 text: on Windows from the wide command line.
std::vector<std::string> arguments(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(fs::path(wide[i]).u8string());
  LocalFree(wide);
  return out;
#else
  return std::vector<std::string>(argv, argv + argc);
#endif
}

int main(int argc, char** argv) {
  try {
    return run(arguments(argc, argv));
  } catch (const Failure& f) {
    std::fprintf(stderr, "quelbo: %s\n", f.message.c_str());
    return f.code;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quelbo: %s\n", e.what());
    return 1;
  }
}
