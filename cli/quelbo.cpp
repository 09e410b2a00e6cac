// SPDX-License-Identifier: Zlib
//
// quelbo: a command-line host for the Quelbo library. It loads the library
// at run time by file name and calls ZA and OD through the looked-up
// pointers, like any other host; it never links against them. It learns
// names and file contents from the library itself (where a save lands, what
// a save writes) and knows only what "What the tool knows" below lists.
//
// Map: what the tool knows; the platform block; messages and numbers; the
// library and scratch folders; what the library says of keys and files; the
// commands, one table of them, which also makes --help; main.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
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
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

// ---- What the tool knows -------------------------------------------------
// Beyond what it asks the library, the tool knows three things of the
// library, kept here and nowhere else:
// - the most a load reads of a file (src/Quelbo.cpp, LOAD_LIMIT);
const std::uintmax_t LOAD_LIMIT = 1u << 20;
// - the form of the temporary files a save makes, and of those older builds
//   made, so that leftovers of killed saves can be found (TEMP_PREFIX);
bool is_temporary_name(const std::string& name) {
  const std::string prefix = ".quelbo-", suffix = ".tmp";
  if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  const std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  const bool random_form = middle.size() == 16 && middle.find_first_not_of("0123456789abcdef") == std::string::npos;
  const bool old_form = middle.find_first_not_of("0123456789-") == std::string::npos && middle.front() != '-' &&
                        middle.back() != '-' && std::count(middle.begin(), middle.end(), '-') == 1;
  return random_form || old_form;
}
// - why the library refuses a store name (refused_reason below): the library
//   decides, the tool only explains.

// Exit codes: 1 for a failure at run time, 2 for a command line that is wrong.
struct Failure {
  int code;
  std::string message;
};

[[noreturn]] void fail(int code, const std::string& message) { throw Failure{code, message}; }

struct Library {
  QuelboSaveFn save = nullptr;
  QuelboLoadFn load = nullptr;
};

// ---- Platform --------------------------------------------------------------
// Paths and arguments are UTF-8 text inside the tool. On Windows they come
// from the wide command line and go to the wide functions, so that any folder
// works whatever the code page; file names there are UTF-16, and a store
// name's byte b is the character U+00b.

#ifdef _WIN32

const char* const LIBRARY_FILE = "Quelbo.dll";

std::vector<std::string> arguments(int, char**) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(fs::path(wide[i]).u8string());
  LocalFree(wide);
  return out;
}

fs::path path_of(const std::string& utf8) { return fs::u8path(utf8); }
std::string text_of(const fs::path& path) { return path.u8string(); }

fs::path own_folder() {
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return fs::path(path).parent_path();
}

Library open_library(const fs::path& path, std::string& error) {
  HMODULE module = LoadLibraryW(path.wstring().c_str());
  if (!module) {
    error = "error " + std::to_string(GetLastError());
    return {};
  }
  return {reinterpret_cast<QuelboSaveFn>(reinterpret_cast<void*>(GetProcAddress(module, "ZA"))),
          reinterpret_cast<QuelboLoadFn>(reinterpret_cast<void*>(GetProcAddress(module, "OD")))};
}

// A file name's bytes as the library names files: each character below
// U+0100 is one byte; a name with any other character is none of its.
std::optional<std::string> name_bytes(const fs::path& name) {
  std::string out;
  for (const wchar_t c : name.wstring()) {
    if (c >= 0x100) return std::nullopt;
    out += static_cast<char>(c);
  }
  return out;
}

// A file name as the file system holds it: UTF-16 code units, those beyond
// ASCII as \uNNNN.
std::string shown_name(const fs::path& name) {
  std::string out;
  for (const wchar_t c : name.wstring()) {
    char buf[8];
    if (c >= 0x20 && c < 0x7F && c != L'\\') {
      out += static_cast<char>(c);
      continue;
    }
    std::snprintf(buf, sizeof buf, c < 0x80 ? "\\x%02X" : "\\u%04X", static_cast<unsigned>(c));
    out += buf;
  }
  return out;
}

// Reads at most `limit` bytes of a regular file, without waiting on anything
// else; nullopt and a reason when it cannot.
std::optional<std::string> read_regular(const fs::path& path, std::uintmax_t limit, std::string& why) {
  HANDLE h = CreateFileW(path.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    why = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? "no such file"
          : error == ERROR_ACCESS_DENIED && fs::is_directory(path)   ? "not a regular file"
                                                                       : "cannot open it (error " + std::to_string(error) + ")";
    return std::nullopt;
  }
  std::string out;
  if (GetFileType(h) != FILE_TYPE_DISK) {
    why = "not a regular file";
    CloseHandle(h);
    return std::nullopt;
  }
  char buf[65536];
  for (DWORD n = 0; out.size() < limit; out.append(buf, n)) {
    const DWORD want = static_cast<DWORD>(std::min<std::uintmax_t>(sizeof buf, limit - out.size()));
    if (!ReadFile(h, buf, want, &n, nullptr)) {
      why = "cannot read it (error " + std::to_string(GetLastError()) + ")";
      CloseHandle(h);
      return std::nullopt;
    }
    if (n == 0) break;
  }
  CloseHandle(h);
  return out;
}

std::FILE* open_for_writing(const fs::path& path) { return _wfopen(path.wstring().c_str(), L"wb"); }

// The working folder, to return to after a scratch folder.
class WorkingFolder {
 public:
  WorkingFolder() : path_(fs::current_path()) {}
  void restore() const {
    std::error_code ec;
    fs::current_path(path_, ec);
  }

 private:
  fs::path path_;
};

// Why a save under this name may not have landed, as the folder tells.
std::string write_problem(const fs::path& name) {
  const DWORD attributes = GetFileAttributesW(name.wstring().c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
    return "the file " + shown_name(name) + " is read-only";
  return "";
}

#else  // POSIX

// The runtime name, as its SONAME; libQuelbo.so is for linking.
const char* const LIBRARY_FILE = "libQuelbo.so.1";

std::vector<std::string> arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }
fs::path path_of(const std::string& text) { return fs::path(text); }
std::string text_of(const fs::path& path) { return path.string(); }

fs::path own_folder() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path(".") : self.parent_path();
}

Library open_library(const fs::path& path, std::string& error) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    error = dlerror();
    return {};
  }
  return {reinterpret_cast<QuelboSaveFn>(dlsym(handle, "ZA")), reinterpret_cast<QuelboLoadFn>(dlsym(handle, "OD"))};
}

std::optional<std::string> name_bytes(const fs::path& name) { return name.string(); }
std::string escaped(const std::string& bytes);
std::string shown_name(const fs::path& name) { return escaped(name.string()); }

std::optional<std::string> read_regular(const fs::path& path, std::uintmax_t limit, std::string& why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    why = errno == ENOENT ? "no such file" : std::strerror(errno);
    return std::nullopt;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    why = "not a regular file";
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    const ssize_t n = ::read(fd, buf, std::min<std::uintmax_t>(sizeof buf, limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = std::strerror(errno);
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::FILE* open_for_writing(const fs::path& path) { return std::fopen(path.c_str(), "wb"); }

// The working folder, held open so that the tool can return to it even when
// it no longer has a name (a deleted folder).
class WorkingFolder {
 public:
  WorkingFolder() : fd_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~WorkingFolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;
  void restore() const {
    if (fd_ >= 0) (void)!::fchdir(fd_);
  }

 private:
  int fd_;
};

std::string write_problem(const fs::path& name) {
  struct stat here;
  if (::stat(".", &here) != 0 || here.st_nlink == 0) return "the working folder no longer exists";
  if (::access(name.c_str(), F_OK) == 0 && ::access(name.c_str(), W_OK) != 0)
    return "the file " + shown_name(name) + " is not writable for you";
  if (::access(".", W_OK) != 0) return "the folder refuses new files";
  return "";
}

#endif

// ---- Messages and numbers --------------------------------------------------

// Bytes outside printable ASCII, and the backslash, as \xNN.
std::string escaped(const std::string& bytes) {
  std::string out;
  for (const unsigned char c : bytes) {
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

// The inverse of escaped(); nullopt for a malformed escape.
std::optional<std::string> unescaped(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (i + 3 >= text.size()) return std::nullopt;
    if (text[i + 1] != 'x' || !std::isxdigit(static_cast<unsigned char>(text[i + 2])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 3])))
      return std::nullopt;
    out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
    i += 3;
  }
  return out;
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

const char* const RANGE = "-2147483648..2147483647";

// The whole text must be a number, as strtod reads one ("1234.7", "-5",
// "1e3"), finite, and truncate into the 32-bit range: a host passing anything
// else stores -2147483648, which a person never means.
double parse_number(const std::string& text) {
  if (text.empty()) fail(2, "NUMBER is empty");
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0' || std::isspace(static_cast<unsigned char>(text[0])))
    fail(2, "not a number: '" + escaped(text) + "'");
  if (!(value > -2147483649.0 && value < 2147483648.0))
    fail(2, "'" + escaped(text) + "' is out of range: NUMBER must be finite and its whole part within " + RANGE);
  return value;
}

std::string whole(double value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f", value);
  return buf;
}

// ---- The library and scratch folders ----------------------------------------

fs::path default_library() {
  const fs::path here = own_folder();
  const fs::path beside = here / LIBRARY_FILE;
  std::error_code ec;
  if (fs::exists(beside, ec)) return beside;
  return here / QUELBO_LIBDIR_FROM_BINDIR / LIBRARY_FILE;
}

Library load_library(const fs::path& path) {
  std::string error;
  const Library lib = open_library(path, error);
  if (!error.empty()) fail(1, "cannot load the library " + escaped(text_of(path)) + ": " + error);
  if (!lib.save || !lib.load) fail(1, "the library " + escaped(text_of(path)) + " lacks ZA or OD");
  return lib;
}

// An empty folder of the tool's own, current for the life of the object, so
// that the library can be asked what it does without touching the user's
// files. Every failure here is the tool's, never the key's.
class Scratch {
 public:
  Scratch() {
    std::random_device random;
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) fail(1, "no folder for scratch files: " + ec.message());
    for (int attempt = 0;; ++attempt) {
      path_ = base / ("quelbo-" + std::to_string(random()));
      if (fs::create_directory(path_, ec)) break;
      if (attempt == 100) fail(1, "cannot make a scratch folder in " + escaped(text_of(base)) + ": " + ec.message());
    }
    fs::current_path(path_, ec);
    if (ec) fail(1, "cannot work in the scratch folder: " + ec.message());
  }
  ~Scratch() {
    previous_.restore();
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  std::vector<fs::path> files() const {
    std::vector<fs::path> names;
    for (const auto& entry : fs::directory_iterator(path_)) names.push_back(entry.path().filename());
    return names;
  }
  void clear() const {
    for (const fs::path& name : files()) fs::remove_all(path_ / name);
  }

 private:
  WorkingFolder previous_;
  fs::path path_;
};

// ---- What the library says of keys and files --------------------------------

// The name a save of key lands under, or nullopt when the library refuses the
// key. A control key that every build accepts tells a refused key from a
// scratch folder that takes no files (a full disk, say).
std::optional<fs::path> store_name(const Library& lib, const Scratch& scratch, const std::string& key) {
  scratch.clear();
  lib.save(0.0, key.c_str());
  std::vector<fs::path> made = scratch.files();
  scratch.clear();
  if (made.size() == 1) return made[0];
  lib.save(0.0, "012");
  made = scratch.files();
  scratch.clear();
  if (made.size() != 1) fail(1, "the scratch folder takes no files (is " + escaped(text_of(fs::temp_directory_path())) + " full?)");
  return std::nullopt;
}

// The shift that turns key bytes into name bytes, learnt from the name of a
// known key.
unsigned char name_shift(const Library& lib, const Scratch& scratch) {
  const auto name = store_name(lib, scratch, "abc");
  const auto bytes = name ? name_bytes(*name) : std::nullopt;
  if (!bytes || bytes->size() != 3) fail(1, "the library gives no name for the key 'abc'");
  return static_cast<unsigned char>((*bytes)[0] - 'a');
}

// Why the library refuses the key: the name bytes its save would use.
std::string refused_reason(const std::string& key, unsigned char shift) {
  std::string name;
  for (std::size_t i = 0; i < 3; ++i) {
    const unsigned char k = i < key.size() ? static_cast<unsigned char>(key[i]) : 0;
    const auto b = static_cast<unsigned char>(k + shift);
    if (b == 0) break;
    name += static_cast<char>(b);
    if (k == 0) {
      for (std::size_t j = i + 1; j < 3; ++j) name += static_cast<char>(shift);
      break;
    }
  }
  const std::string shown = "'" + escaped(name) + "'";
  if (name.empty()) return "its file name would be empty";
  for (const unsigned char b : name)
    if (b < 0x20 || std::strchr("\"*/:<>?\\|", b)) return "its file name " + shown + " would hold a byte file systems refuse";
  if (name == "." || name == "..") return "its file name would be " + shown + ", a folder";
  if (name.back() == '.' || name.back() == ' ') return "its file name " + shown + " would end in a dot or a space";
  return "its file name " + shown + " would be a device name";
}

[[noreturn]] void refuse_key(const Library& lib, const Scratch& scratch, const std::string& key) {
  fail(1, "the key '" + escaped(key) + "' is refused: " + refused_reason(key, name_shift(lib, scratch)) +
              "; saves under it write nothing");
}

// What a save of value writes, as the library writes it.
std::string saved_bytes(const Library& lib, const Scratch& scratch, double value) {
  scratch.clear();
  lib.save(value, "abc");
  const std::vector<fs::path> made = scratch.files();
  std::string why;
  const auto bytes = made.size() == 1 ? read_regular(made[0], 4096, why) : std::nullopt;
  scratch.clear();
  if (!bytes) fail(1, "cannot read back what the library saved");
  return *bytes;
}

struct ValueFile {
  std::string name;  // as bytes
  fs::path path;
  std::string key;
  double value;
};

struct Folder {
  std::vector<ValueFile> values;
  std::vector<fs::path> temporary;
};

// The key that gives name (the name's bytes less the shift), if any does.
std::optional<std::string> key_of(const std::string& name, unsigned char shift) {
  if (name.empty() || name.size() > 3) return std::nullopt;
  std::string key;
  bool ended = false;
  for (const unsigned char b : name) {
    const auto k = static_cast<unsigned char>(b - shift);
    if (ended && k != 0) return std::nullopt;
    if (k == 0) ended = true;
    if (!ended) key += static_cast<char>(k);
  }
  if (name.size() < 3 && !ended) key += static_cast<char>(static_cast<unsigned char>(0 - shift));
  return key;
}

// Every value file here: a file whose name a key gives and whose content is
// exactly what a save of its value writes; and the temporary files.
Folder read_folder(const Library& lib) {
  Folder folder;
  std::vector<ValueFile> named;
  for (const auto& entry : fs::directory_iterator(".")) {
    const fs::path name = entry.path().filename();
    if (is_temporary_name(text_of(name))) {
      folder.temporary.push_back(name);
    } else if (const auto bytes = name_bytes(name)) {
      named.push_back({*bytes, name, "", 0.0});
    }
  }
  {
    Scratch scratch;  // which names a key gives: the library says
    const unsigned char shift = name_shift(lib, scratch);
    std::vector<ValueFile> kept;
    for (ValueFile& v : named) {
      const auto key = key_of(v.name, shift);
      if (!key) continue;
      const auto name = store_name(lib, scratch, *key);
      if (!name || name_bytes(*name) != v.name) continue;
      v.key = *key;
      kept.push_back(v);
    }
    named.swap(kept);
  }
  for (ValueFile& v : named) v.value = lib.load(v.key.c_str());
  std::map<double, std::string> written;
  {
    Scratch scratch;  // what a save of each value writes
    for (const ValueFile& v : named)
      if (!written.count(v.value)) written[v.value] = saved_bytes(lib, scratch, v.value);
  }
  for (const ValueFile& v : named) {
    std::string why;
    const auto content = read_regular(v.path, LOAD_LIMIT + 1, why);
    if (content && *content == written[v.value]) folder.values.push_back(v);
  }
  std::sort(folder.values.begin(), folder.values.end(),
            [](const ValueFile& a, const ValueFile& b) { return a.name < b.name; });
  std::sort(folder.temporary.begin(), folder.temporary.end());
  return folder;
}

// Saves and checks that the value landed; the reason when it did not.
void save_checked(const Library& lib, const std::string& key, double value) {
  lib.save(value, key.c_str());
  const double expected = std::trunc(value);
  if (lib.load(key.c_str()) == expected) return;
  std::optional<fs::path> name;
  {
    Scratch scratch;
    name = store_name(lib, scratch, key);
    if (!name) refuse_key(lib, scratch, key);
  }
  std::string why = write_problem(*name);
  if (why.empty()) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(*name, ec);
    if (fs::is_directory(status)) {
      why = "a folder has the name " + shown_name(*name);
    } else if (fs::exists(status) && !fs::is_regular_file(status)) {
      why = shown_name(*name) + " is not a regular file";
    } else {
      const fs::space_info space = fs::space(".", ec);
      why = !ec && space.available < 4096 ? "the disk is full" : "the file system refused the write";
    }
  }
  fail(1, "the value under '" + escaped(key) + "' did not land: " + why);
}

// ---- Commands ----------------------------------------------------------------

using Args = std::vector<std::string>;

int save_command(const Library& lib, const Args& args) {
  save_checked(lib, args[0], parse_number(args[1]));
  return 0;
}

int load_command(const Library& lib, const Args& args) {
  std::printf("%s\n", whole(lib.load(args[0].c_str())).c_str());
  return 0;
}

int where_command(const Library& lib, const Args& args) {
  Scratch scratch;
  const auto name = store_name(lib, scratch, args[0]);
  if (!name) refuse_key(lib, scratch, args[0]);
  std::printf("%s\n", shown_name(*name).c_str());
  return 0;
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
  std::string decoys;
  int differing = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (i == value_line || (i < got.size() && got[i] == want[i])) continue;
    decoys += (differing++ ? "," : "") + std::to_string(i + 1);
  }
  if (differing) found.push_back("decoy line" + std::string(differing > 1 ? "s " : " ") + decoys + (differing > 1 ? " differ" : " differs"));
  if (got.size() <= value_line || got[value_line] != want[value_line]) found.push_back("the value line differs");
  if (found.empty()) found.push_back("the final line end differs");
  std::string out;
  for (const auto& f : found) out += (out.empty() ? "" : "; ") + f;
  return out;
}

// Reads at most what a load reads plus one byte (enough to tell the file is
// longer than any value file), never anything but a regular file, and asks
// the library in a scratch folder.
int show_command(const Library& lib, const Args& args) {
  const fs::path file = path_of(args[0]);
  std::string why;
  const auto bytes = read_regular(file, LOAD_LIMIT + 1, why);
  if (!bytes) fail(1, "cannot show " + escaped(args[0]) + ": " + why);
  double loaded;
  std::string reference;
  {
    Scratch scratch;
    const auto name = store_name(lib, scratch, "abc");
    if (!name) fail(1, "the library gives no name for the key 'abc'");
    const std::string copy = bytes->substr(0, LOAD_LIMIT);
    if (std::FILE* f = open_for_writing(*name)) {
      const bool written = std::fwrite(copy.data(), 1, copy.size(), f) == copy.size();
      if (std::fclose(f) != 0 || !written) fail(1, "cannot copy " + escaped(args[0]) + " into the scratch folder");
    } else {
      fail(1, "cannot copy " + escaped(args[0]) + " into the scratch folder");
    }
    loaded = lib.load("abc");
    reference = saved_bytes(lib, scratch, loaded);
  }
  std::printf("%s\n", whole(loaded).c_str());
  const std::string shown = escaped(args[0]) + ": ";
  if (*bytes == reference)
    std::printf("%sexactly what a save of %s writes\n", shown.c_str(), whole(loaded).c_str());
  else
    std::printf("%snot what a save of %s writes: %s\n", shown.c_str(), whole(loaded).c_str(),
                differences(*bytes, reference).c_str());
  return 0;
}

int list_command(const Library& lib, const Args& args) {
  const bool json = !args.empty();
  if (json && args[0] != "--json") fail(2, "list: unknown option '" + escaped(args[0]) + "' (see --help)");
  const Folder folder = read_folder(lib);
  if (json) {
    std::printf("{\"values\": [");
    for (std::size_t i = 0; i < folder.values.size(); ++i) {
      const ValueFile& v = folder.values[i];
      std::printf("%s\n  {\"key\": %s, \"file\": %s, \"value\": %s}", i ? "," : "", json_string(escaped(v.key)).c_str(),
                  json_string(shown_name(v.path)).c_str(), whole(v.value).c_str());
    }
    std::printf("%s], \"temporary\": [", folder.values.empty() ? "" : "\n");
    for (std::size_t i = 0; i < folder.temporary.size(); ++i)
      std::printf("%s%s", i ? ", " : "", json_string(shown_name(folder.temporary[i])).c_str());
    std::printf("]}\n");
    return 0;
  }
  std::printf("%-16s %-16s %s\n", "KEY", "FILE", "VALUE");
  for (const ValueFile& v : folder.values)
    std::printf("%-16s %-16s %s\n", escaped(v.key).c_str(), shown_name(v.path).c_str(), whole(v.value).c_str());
  for (const fs::path& t : folder.temporary)
    std::printf("%-16s %-16s %s\n", "(temporary)", shown_name(t).c_str(), "left by a save that did not finish");
  return 0;
}

int remove_command(const Library& lib, const Args& args) {
  std::optional<fs::path> name;
  {
    Scratch scratch;
    name = store_name(lib, scratch, args[0]);
    if (!name) refuse_key(lib, scratch, args[0]);
  }
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(*name, ec);
  if (!fs::exists(status)) fail(1, "nothing is saved under '" + escaped(args[0]) + "'");
  if (!fs::is_regular_file(status)) fail(1, shown_name(*name) + " is not a regular file; nothing removed");
  if (!fs::remove(*name, ec)) fail(1, "cannot remove " + shown_name(*name) + ": " + ec.message());
  return 0;
}

int export_command(const Library& lib, const Args& args) {
  const bool json = !args.empty();
  if (json && args[0] != "--json") fail(2, "export: unknown option '" + escaped(args[0]) + "' (see --help)");
  const Folder folder = read_folder(lib);
  if (json) {
    std::printf("[");
    for (std::size_t i = 0; i < folder.values.size(); ++i)
      std::printf("%s\n  {\"key\": %s, \"value\": %s}", i ? "," : "", json_string(escaped(folder.values[i].key)).c_str(),
                  whole(folder.values[i].value).c_str());
    std::printf("%s]\n", folder.values.empty() ? "" : "\n");
    return 0;
  }
  for (const ValueFile& v : folder.values) std::printf("%s\t%s\n", escaped(v.key).c_str(), whole(v.value).c_str());
  return 0;
}

// Every line is checked before anything is saved: a bad line changes nothing.
int import_command(const Library& lib, const Args& args) {
  std::string text;
  if (args.empty()) {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    std::string why;
    const auto bytes = read_regular(path_of(args[0]), 64u << 20, why);
    if (!bytes) fail(1, "cannot import " + escaped(args[0]) + ": " + why);
    text = *bytes;
  }
  std::vector<std::pair<std::string, double>> entries;
  int line_number = 0;
  for (std::string line : lines_of(text)) {
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const std::string where = "line " + std::to_string(line_number) + ": ";
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos) fail(2, where + "expected KEY<TAB>VALUE");
    const auto key = unescaped(line.substr(0, tab));
    if (!key) fail(2, where + "a malformed \\xNN escape in the key");
    const std::string number = line.substr(tab + 1);
    char* end = nullptr;
    const double value = std::strtod(number.c_str(), &end);
    if (number.empty() || *end != '\0' || value != std::trunc(value) || !(value >= -2147483648.0 && value <= 2147483647.0))
      fail(2, where + "the value must be a whole number within " + RANGE);
    entries.emplace_back(*key, value);
  }
  for (const auto& [key, value] : entries) save_checked(lib, key, value);
  return 0;
}

// Leftovers of saves that were killed, older than a minute: a save in
// progress is never that old.
int tidy_command(const Library&, const Args&) {
  const auto now = fs::file_time_type::clock::now();
  int removed = 0;
  for (const auto& entry : fs::directory_iterator(".")) {
    const fs::path name = entry.path().filename();
    std::error_code ec;
    if (!is_temporary_name(text_of(name)) || !fs::is_regular_file(fs::symlink_status(name, ec))) continue;
    const auto age = now - fs::last_write_time(name, ec);
    if (ec || age < std::chrono::minutes(1)) continue;
    if (fs::remove(name, ec)) {
      std::printf("removed %s\n", shown_name(name).c_str());
      ++removed;
    }
  }
  std::printf("%d leftover temporary file%s removed\n", removed, removed == 1 ? "" : "s");
  return 0;
}

struct Command {
  const char* name;
  const char* arguments;
  std::size_t min_args, max_args;
  int (*run)(const Library&, const Args&);
  const char* help;
};

const Command COMMANDS[] = {
    {"save", "KEY NUMBER", 2, 2, save_command,
     "save NUMBER (truncated toward zero) under KEY, and check that it landed"},
    {"load", "KEY", 1, 1, load_command, "print the integer saved under KEY (0 when there is none)"},
    {"where", "KEY", 1, 1, where_command, "print the name of KEY's file, as the file system holds it"},
    {"show", "FILE", 1, 1, show_command,
     "print what a load reads from FILE, and whether FILE is exactly what a save writes"},
    {"list", "[--json]", 0, 1, list_command, "list every value file and leftover temporary file here"},
    {"remove", "KEY", 1, 1, remove_command, "remove KEY's file"},
    {"export", "[--json]", 0, 1, export_command,
     "print every value here, one KEY<TAB>VALUE line each (bytes as \\xNN)"},
    {"import", "[FILE]", 0, 1, import_command, "save every KEY<TAB>VALUE line of FILE (or standard input)"},
    {"tidy", "", 0, 0, tidy_command, "remove temporary files left by killed saves, older than a minute"},
};

std::string usage() {
  std::string text =
      "usage: quelbo [--library PATH] [--dir DIR] [--] COMMAND [ARGUMENTS]\n"
      "\n"
      "commands:\n";
  for (const Command& c : COMMANDS) {
    std::string head = std::string(c.name) + (*c.arguments ? " " : "") + c.arguments;
    head.resize(std::max<std::size_t>(head.size() + 1, 18), ' ');
    text += "  " + head + c.help + "\n";
  }
  text +=
      "\n"
      "options (before the command; after it, every argument is taken as it stands):\n"
      "  --library PATH    load this library instead of the one beside quelbo\n"
      "  --dir DIR         work in DIR instead of the current folder\n"
      "  --                end the options\n"
      "  --help            show this help\n"
      "  --version         show the version\n"
      "\n"
      "NUMBER is read as a host passes it (1234.7, -5, 1e3) and must lie within -2147483648..2147483647.\n"
      "KEY's bytes are taken as they stand; messages show bytes beyond printable ASCII as \\xNN.\n";
  return text;
}

int run(const std::vector<std::string>& argv) {
  std::optional<fs::path> library_path;
  std::optional<std::string> folder;
  std::size_t i = 1;
  // Options come before the command; the first word that is not one, or
  // "--", ends them.
  for (; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "--help" || arg == "-h") {
      std::fputs(usage().c_str(), stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("quelbo %s\n", QUELBO_VERSION);
      return 0;
    }
    if (arg == "--library" || arg == "--dir") {
      if (i + 1 == argv.size()) fail(2, arg + " needs a value");
      if (arg == "--library")
        library_path = path_of(argv[++i]);
      else
        folder = argv[++i];
      continue;
    }
    if (arg.size() > 1 && arg[0] == '-') fail(2, "unknown option " + escaped(arg) + " (see --help)");
    break;
  }
  if (i == argv.size()) fail(2, "no command given (see --help)");
  const std::string& name = argv[i];
  const Command* command = nullptr;
  for (const Command& c : COMMANDS)
    if (name == c.name) command = &c;
  if (!command) fail(2, "unknown command '" + escaped(name) + "' (see --help)");
  Args args(argv.begin() + static_cast<std::ptrdiff_t>(i) + 1, argv.end());
  // "--" may also stand right after the command: quelbo save -- -x- 5.
  if (!args.empty() && args[0] == "--") args.erase(args.begin());
  if (args.size() < command->min_args) fail(2, name + ": missing argument (see --help)");
  if (args.size() > command->max_args) fail(2, name + ": too many arguments (see --help)");

  // Everything about the command line is checked before anything is loaded,
  // saved or changed.
  if (command->run == save_command) parse_number(args[1]);
  const Library lib = load_library(library_path ? *library_path : default_library());
  if (folder) {
    std::error_code ec;
    fs::current_path(path_of(*folder), ec);
    if (ec) fail(1, "cannot work in " + escaped(*folder) + ": " + ec.message());
  }
  return command->run(lib, args);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(arguments(argc, argv));
  } catch (const Failure& f) {
    std::fprintf(stderr, "quelbo: %s\n", f.message.c_str());
    return f.code;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quelbo: %s\n", escaped(e.what()).c_str());
    return 1;
  }
}
