// SPDX-License-Identifier: Zlib
//
// quelbo: a command-line host for the Quelbo library. It loads the library
// at run time by file name and calls ZA and OD through the looked-up
// pointers, like any other host; it never links against them. It learns
// names and file contents from the library itself (where a save lands, what
// a save writes) and knows only what "What the tool knows" below lists.
//
// Map: what the tool knows; the platform block; output, messages and
// numbers; the library and scratch folders; what the library says of keys
// and files; the folder's value files; the commands, one table of them,
// which also makes --help (cli/quelbo.1 is checked against it); main.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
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
// Beyond what it asks the library, the tool knows these things of it, kept
// here and nowhere else. What a save writes and which name a key gives, it
// always asks the library.

// The most a load reads of a file (src/Quelbo.cpp, LOAD_LIMIT).
const std::uintmax_t LOAD_LIMIT = 1u << 20;

// How a load splits a file: words are runs of bytes other than white space
// (space, tab, LF, VT, FF, CR); on Windows the byte 0x1A ends the file. A
// value file has 21 words, one per line; the eleventh is the value.
bool is_load_space(unsigned char b) { return b == ' ' || (b >= '\t' && b <= '\r'); }
#ifdef _WIN32
const bool ENDS_AT_1A = true;
#else
const bool ENDS_AT_1A = false;
#endif
const std::size_t VALUE_FILE_WORDS = 21;
const std::size_t VALUE_LINE = 10;  // the eleventh line, counted from 0

// Control keys: every build accepts them. "012" names the plain ASCII file
// "pqr" and tells a refused key from a scratch folder that takes no files;
// "abc" names three bytes, one per key byte, from which the name shift shows.
const char* const CONTROL_KEY = "012";
const char* const SHIFT_KEY = "abc";

// The form of the temporary files a save makes, and of those older builds
// made, so that leftovers of killed saves can be found (TEMP_PREFIX).
const char* const TEMP_PREFIX = ".quelbo-";
const char* const TEMP_SUFFIX = ".tmp";
bool is_temporary_name(const std::string& name) {
  const std::string prefix = TEMP_PREFIX, suffix = TEMP_SUFFIX;
  if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  const std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  const bool random_form = middle.size() == 16 && middle.find_first_not_of("0123456789abcdef") == std::string::npos;
  const bool old_form = middle.find_first_not_of("0123456789-") == std::string::npos && middle.front() != '-' &&
                        middle.back() != '-' && std::count(middle.begin(), middle.end(), '-') == 1;
  return random_form || old_form;
}

// A key's store name: its first three bytes raised by the name shift (bytes
// past a short key's end count as zero); a name byte that comes out as zero
// ends the name, as the file system sees it.
std::string name_of(const std::string& key, unsigned char shift) {
  std::string name;
  for (std::size_t i = 0; i < 3; ++i) {
    const unsigned char k = i < key.size() ? static_cast<unsigned char>(key[i]) : 0;
    const auto b = static_cast<unsigned char>(k + shift);
    if (b == 0) break;
    name += static_cast<char>(b);
  }
  return name;
}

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

// Why the library refuses a store name: the words after "its file name",
// with shown the name as the message prints it. The same rules on every
// platform; the library decides, the tool only explains.
std::string why_name_is_refused(const std::string& name, const std::string& shown) {
  static const char* const DEVICE_NAMES[] = {"CON", "PRN", "AUX", "NUL"};
  if (name.empty()) return "would be empty";
  for (const unsigned char b : name)
    if ((b >= 0x01 && b <= 0x1F) || (b != 0 && std::strchr("\"*/:<>?\\|", b)))
      return shown + " would hold a byte file systems refuse";
  if (name == "." || name == "..") return "would be " + shown + ", a folder";
  if (name.back() == '.' || name.back() == ' ') return shown + " would end in a dot or a space";
  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const char* device : DEVICE_NAMES)
    if (upper == device) return shown + " would be a device name";
  return shown + " is refused";
}
const char* const KEYS_THAT_WORK = "keys of ASCII letters, digits, '_' and '-' always work";

// Exit codes: 1 for a failure at run time, 2 for a command line (or an
// import file) that is wrong.
struct Failure {
  int code;
  std::string message;
};

[[noreturn]] void fail(int code, const std::string& message) { throw Failure{code, message}; }

// A message beside the output, for the cases where one command has several
// things to say; the one failure that ends a command goes through fail().
void note(const std::string& message) { std::fprintf(stderr, "quelbo: %s\n", message.c_str()); }

std::string escaped(const std::string& bytes);

struct Library {
  QuelboSaveFn save = nullptr;
  QuelboLoadFn load = nullptr;
  std::string file;  // the file the system loaded, for --version
};

// A file read without waiting on anything that is not a regular file.
enum class Read { OK, ABSENT, NOT_REGULAR, UNREADABLE };
struct ReadResult {
  Read status = Read::ABSENT;
  std::string bytes;
  std::string why;  // when not OK
};

// What a name held before an import changed it, to be put back.
struct Previous {
  enum Kind { NOTHING, FILE, LINK, FOLDER, OTHER, UNREADABLE } kind = NOTHING;
  std::string bytes;  // FILE: the content; LINK: the target
  unsigned mode = 0;  // FILE: permission bits (POSIX) or attributes (Windows)
  std::string why;    // UNREADABLE
};

// A name for the tool's own temporary file, in the form tidy removes when a
// killed run leaves it behind.
std::string temporary_name() {
  std::random_device random;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s%08x%08x%s", TEMP_PREFIX, static_cast<unsigned>(random()),
                static_cast<unsigned>(random()), TEMP_SUFFIX);
  return buf;
}

// ---- Platform --------------------------------------------------------------
// Paths and arguments are UTF-8 text inside the tool. On Windows they come
// from the wide command line and go to the wide functions, so that any folder
// works whatever the code page; file names there are UTF-16, and a store
// name's byte b is the character U+00b.

#ifdef _WIN32

const char* const LIBRARY_FILE = "Quelbo.dll";

void prepare_process() {}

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
  std::wstring file(32768, L'\0');
  file.resize(GetModuleFileNameW(module, file.data(), static_cast<DWORD>(file.size())));
  return {reinterpret_cast<QuelboSaveFn>(reinterpret_cast<void*>(GetProcAddress(module, "ZA"))),
          reinterpret_cast<QuelboLoadFn>(reinterpret_cast<void*>(GetProcAddress(module, "OD"))),
          fs::path(file).u8string()};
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

// Names carried over from another system are not recognised on Windows.
std::optional<std::string> carried_name_bytes(const fs::path&) { return std::nullopt; }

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

std::string raw_name(const fs::path& name) { return name.u8string(); }

std::string error_text(DWORD error) {
  switch (error) {
    case ERROR_ACCESS_DENIED: return "access denied";
    case ERROR_SHARING_VIOLATION: return "the file is in use";
    case ERROR_DISK_FULL: case ERROR_HANDLE_DISK_FULL: return "the disk is full";
    default: return "error " + std::to_string(error);
  }
}

ReadResult read_regular(const fs::path& path, std::uintmax_t limit) {
  ReadResult r;
  HANDLE h = CreateFileW(path.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      r.status = Read::ABSENT;
      r.why = "no such file";
    } else if (error == ERROR_ACCESS_DENIED && fs::is_directory(path)) {
      r.status = Read::NOT_REGULAR;
      r.why = "not a regular file";
    } else {
      r.status = Read::UNREADABLE;
      r.why = "cannot open it (" + error_text(error) + ")";
    }
    return r;
  }
  if (GetFileType(h) != FILE_TYPE_DISK) {
    r.status = Read::NOT_REGULAR;
    r.why = "not a regular file";
    CloseHandle(h);
    return r;
  }
  char buf[65536];
  r.status = Read::OK;
  for (DWORD n = 0; r.bytes.size() < limit; r.bytes.append(buf, n)) {
    const DWORD want = static_cast<DWORD>(std::min<std::uintmax_t>(sizeof buf, limit - r.bytes.size()));
    if (!ReadFile(h, buf, want, &n, nullptr)) {
      r.status = Read::UNREADABLE;
      r.why = "cannot read it (" + error_text(GetLastError()) + ")";
      r.bytes.clear();
      break;
    }
    if (n == 0) break;
  }
  CloseHandle(h);
  return r;
}

std::FILE* open_for_writing(const fs::path& path) { return _wfopen(path.wstring().c_str(), L"wb"); }

// The working folder, to return to after a scratch folder.
class WorkingFolder {
 public:
  WorkingFolder() : path_(fs::current_path()) {}
  bool restore() const {
    std::error_code ec;
    fs::current_path(path_, ec);
    return !ec;
  }

 private:
  fs::path path_;
};

// Windows does not let a working folder be removed.
bool working_folder_gone() { return false; }

// Why a save under this name may not have landed, as the folder tells.
std::string write_problem(const fs::path& name) {
  const DWORD attributes = GetFileAttributesW(name.wstring().c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
    return "the file " + shown_name(name) + " is read-only";
  return "";
}

Previous remember(const fs::path& name) {
  Previous p;
  const DWORD attributes = GetFileAttributesW(name.wstring().c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    p.kind = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Previous::NOTHING : Previous::UNREADABLE;
    p.why = error_text(error);
    return p;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return {Previous::FOLDER, "", 0, ""};
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return {Previous::OTHER, "", 0, ""};
  const ReadResult r = read_regular(name, LOAD_LIMIT + 1);
  if (r.status != Read::OK || r.bytes.size() > LOAD_LIMIT)
    return {Previous::UNREADABLE, "", 0, r.status == Read::OK ? "it holds more than 1 MiB" : r.why};
  return {Previous::FILE, r.bytes, static_cast<unsigned>(attributes), ""};
}

bool write_handle(HANDLE h, const std::string& bytes) {
  DWORD written = 0;
  return bytes.empty() || (WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                           written == bytes.size());
}

bool put_back(const fs::path& name, const Previous& p, std::string& why) {
  const std::wstring wide = name.wstring();
  if (p.kind == Previous::NOTHING) {
    if (DeleteFileW(wide.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND) return true;
    why = error_text(GetLastError());
    return false;
  }
  const std::wstring temp = path_of(temporary_name()).wstring();
  HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    const bool written = write_handle(h, p.bytes);
    CloseHandle(h);
    if (written && MoveFileExW(temp.c_str(), wide.c_str(), MOVEFILE_REPLACE_EXISTING)) {
      SetFileAttributesW(wide.c_str(), p.mode);
      return true;
    }
    DeleteFileW(temp.c_str());
  }
  // The folder refuses new files or the replace: in place, as a save does.
  h = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    why = error_text(GetLastError());
    return false;
  }
  const bool done = write_handle(h, p.bytes) && SetEndOfFile(h);
  if (!done) why = error_text(GetLastError());
  CloseHandle(h);
  return done;
}

#else  // POSIX

// The runtime name, as its SONAME; libQuelbo.so is for linking.
const char* const LIBRARY_FILE = "libQuelbo.so.1";

// A write past a file-size limit fails with EFBIG and is reported like any
// other failed write, instead of ending the tool with no word.
void prepare_process() { std::signal(SIGXFSZ, SIG_IGN); }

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
  Library lib{reinterpret_cast<QuelboSaveFn>(dlsym(handle, "ZA")), reinterpret_cast<QuelboLoadFn>(dlsym(handle, "OD")),
              text_of(path)};
  Dl_info info;
  if (lib.save && dladdr(reinterpret_cast<void*>(lib.save), &info) != 0 && info.dli_fname) lib.file = info.dli_fname;
  return lib;
}

std::optional<std::string> name_bytes(const fs::path& name) { return name.string(); }

// A folder copied from Windows holds each name byte b as the character
// U+00b, which Linux sees in UTF-8: the name's bytes as Windows named them,
// when the name is such a form and differs from them.
std::optional<std::string> carried_name_bytes(const fs::path& name) {
  const std::string text = name.string();
  std::string out;
  bool beyond_ascii = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
      out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(text[++i]) & 0x3F));
      beyond_ascii = true;
    } else {
      return std::nullopt;
    }
  }
  if (!beyond_ascii) return std::nullopt;
  return out;
}

std::string shown_name(const fs::path& name) { return escaped(name.string()); }
std::string raw_name(const fs::path& name) { return name.string(); }

ReadResult read_regular(const fs::path& path, std::uintmax_t limit) {
  ReadResult r;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    struct stat st;
    if (error == ENOENT && ::lstat(path.c_str(), &st) == 0) {
      r.status = Read::NOT_REGULAR;  // a link to nothing
      r.why = "a link to nothing";
    } else {
      r.status = error == ENOENT ? Read::ABSENT : error == ENXIO ? Read::NOT_REGULAR : Read::UNREADABLE;
      r.why = error == ENOENT ? "no such file" : std::strerror(error);
    }
    return r;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    r.status = Read::NOT_REGULAR;
    r.why = "not a regular file";
    ::close(fd);
    return r;
  }
  r.status = Read::OK;
  char buf[65536];
  while (r.bytes.size() < limit) {
    const ssize_t n = ::read(fd, buf, std::min<std::uintmax_t>(sizeof buf, limit - r.bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.status = Read::UNREADABLE;
      r.why = std::strerror(errno);
      r.bytes.clear();
      break;
    }
    if (n == 0) break;
    r.bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return r;
}

std::FILE* open_for_writing(const fs::path& path) { return std::fopen(path.c_str(), "wb"); }

// The working folder, held open so that the tool can return to it even when
// it no longer has a name (a deleted folder) or may not be read (mode 300):
// O_PATH needs neither.
class WorkingFolder {
 public:
  WorkingFolder() : fd_(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)) {}
  ~WorkingFolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;
  bool restore() const { return fd_ >= 0 && ::fchdir(fd_) == 0; }

 private:
  int fd_;
};

bool working_folder_gone() {
  struct stat here;
  return ::stat(".", &here) != 0 || here.st_nlink == 0;
}

// Why a save under this name may not have landed, from what anyone can see:
// the folder's owner and mode, the file's permission and link count. A save
// replaces the file through a temporary file and a rename; where it cannot,
// it writes a regular single-link file in place, and only in a folder where
// no other user than root may rename or remove names (owned by the saver or
// root and writable by no one else, or sticky).
std::string write_problem(const fs::path& name) {
  struct stat here;
  if (::stat(".", &here) != 0 || here.st_nlink == 0) return "the working folder no longer exists";
  const std::string shown = shown_name(name);
  struct stat st;
  const bool exists = ::lstat(name.c_str(), &st) == 0;
  const bool regular = exists && S_ISREG(st.st_mode);
  if (exists && S_ISDIR(st.st_mode)) return "a folder has the name " + shown;
  if (regular && ::faccessat(AT_FDCWD, name.c_str(), W_OK, AT_EACCESS) != 0)
    return errno == EROFS ? "the file system is read-only" : "the file " + shown + " is not writable for you";
  const uid_t me = ::geteuid();
  const bool can_create = ::faccessat(AT_FDCWD, ".", W_OK | X_OK, AT_EACCESS) == 0;
  if (!can_create && errno == EROFS) return "the file system is read-only";
  const bool sticky = (here.st_mode & S_ISVTX) != 0;
  // In a sticky folder only the owner of a name (or of the folder) may
  // replace it.
  const bool can_replace = can_create && !(exists && sticky && me != 0 && st.st_uid != me && here.st_uid != me);
  if (can_replace) return "";
  const std::string refused = can_create ? "the file " + shown + " belongs to another user in a sticky folder, so it cannot be replaced"
                                         : "the folder refuses new files";
  if (!regular) return refused;
  if (st.st_nlink > 1) return refused + ", and " + shown + " has other hard links, so it is not written in place";
  if (!sticky && (here.st_mode & (S_IWGRP | S_IWOTH)))
    return refused + ", and the folder is writable by others and not sticky, so " + shown + " is not written in place";
  if (!sticky && here.st_uid != me && here.st_uid != 0)
    return refused + ", and the folder belongs to another user and is not sticky, so " + shown +
           " is not written in place";
  return refused;
}

Previous remember(const fs::path& name) {
  Previous p;
  struct stat st;
  if (::lstat(name.c_str(), &st) != 0) {
    p.kind = errno == ENOENT ? Previous::NOTHING : Previous::UNREADABLE;
    p.why = std::strerror(errno);
    return p;
  }
  if (S_ISDIR(st.st_mode)) return {Previous::FOLDER, "", 0, ""};
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(name, ec);
    if (ec) return {Previous::UNREADABLE, "", 0, ec.message()};
    return {Previous::LINK, target.string(), 0, ""};
  }
  if (!S_ISREG(st.st_mode)) return {Previous::OTHER, "", 0, ""};
  const ReadResult r = read_regular(name, LOAD_LIMIT + 1);
  if (r.status != Read::OK || r.bytes.size() > LOAD_LIMIT)
    return {Previous::UNREADABLE, "", 0, r.status == Read::OK ? "it holds more than 1 MiB" : r.why};
  return {Previous::FILE, r.bytes, static_cast<unsigned>(st.st_mode & 07777), ""};
}

bool write_fd(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Puts back what the name held: through a temporary file and a rename where
// the folder takes new files, else in place, as a save does.
bool put_back(const fs::path& name, const Previous& p, std::string& why) {
  if (p.kind == Previous::NOTHING) {
    if (::unlink(name.c_str()) == 0 || errno == ENOENT) return true;
    why = std::strerror(errno);
    return false;
  }
  const std::string temp = temporary_name();
  bool made = false;
  if (p.kind == Previous::LINK) {
    made = ::symlink(p.bytes.c_str(), temp.c_str()) == 0;
  } else {
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      made = write_fd(fd, p.bytes) && ::fchmod(fd, p.mode) == 0;
      made = ::close(fd) == 0 && made;
      if (!made) ::unlink(temp.c_str());
    }
  }
  if (made && ::rename(temp.c_str(), name.c_str()) == 0) return true;
  const int error = errno;
  if (made) ::unlink(temp.c_str());
  if (p.kind == Previous::LINK || (error != EACCES && error != EPERM)) {
    why = std::strerror(error);
    return false;
  }
  const int fd = ::open(name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  const bool done = fd >= 0 && write_fd(fd, p.bytes) && ::ftruncate(fd, static_cast<off_t>(p.bytes.size())) == 0;
  if (!done) why = std::strerror(errno);
  if (fd >= 0) ::close(fd);
  return done;
}

#endif

// ---- Output, messages and numbers -------------------------------------------

// Everything for standard output goes through out(); the stream remembers a
// failed write, and flush_output() (finish_output() before the exit code)
// tells it.
void out(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// The reason the output is not whole, or "".
std::string flush_output() {
  static int error = 0;
  errno = 0;
  if (std::fflush(stdout) != 0 && error == 0) error = errno ? errno : EIO;
  if (std::ferror(stdout) && error == 0) error = EIO;
  return error ? std::strerror(error) : "";
}

std::string finish_output() {
  std::string why = flush_output();
  errno = 0;
  if (std::fclose(stdout) != 0 && why.empty()) why = std::strerror(errno ? errno : EIO);
  return why;
}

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
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

const char* const RANGE = "-2147483648..2147483647";

// The one number grammar, for save and import: the whole text must be a
// number as strtod reads one ("1234.7", "-5", "1e3"), finite, and truncate
// into the 32-bit range (a host passing anything else stores -2147483648,
// which a person never means). nullopt and the reason otherwise.
std::optional<double> read_number(const std::string& text, std::string& why) {
  if (text.empty()) {
    why = "NUMBER is empty";
    return std::nullopt;
  }
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0' || std::isspace(static_cast<unsigned char>(text[0]))) {
    why = "not a number: '" + escaped(text) + "'";
    return std::nullopt;
  }
  if (!(value > -2147483649.0 && value < 2147483648.0)) {
    why = "'" + escaped(text) + "' is out of range: NUMBER must be finite and its whole part within " + RANGE;
    return std::nullopt;
  }
  return value;
}

// A whole number as export prints it: plain decimal, no sign for 0.
std::string whole(double value) { return std::to_string(static_cast<long long>(std::trunc(value))); }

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
  if (!error.empty()) fail(1, "cannot load the library " + escaped(text_of(path)) + ": " + escaped(error));
  if (!lib.save || !lib.load) fail(1, "the library " + escaped(text_of(path)) + " lacks ZA or OD");
  return lib;
}

// Where scratch folders go, and the variable that chose it, for messages.
std::string scratch_base_text() {
  for (const char* variable : {"TMPDIR", "TMP", "TEMP"})
    if (const char* value = std::getenv(variable); value && *value)
      return escaped(value) + " (from " + variable + ")";
  return "the system's temporary folder";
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
    if (ec) fail(1, "no folder for scratch files: " + scratch_base_text() + ": " + ec.message());
    for (int attempt = 0;; ++attempt) {
      path_ = base / ("quelbo-" + std::to_string(random()));
      if (fs::create_directory(path_, ec)) break;
      if (attempt == 100 || ec) fail(1, "cannot make a scratch folder in " + scratch_base_text() + ": " + ec.message());
    }
    fs::current_path(path_, ec);
    if (ec) {
      fs::remove(path_, ec);
      fail(1, "cannot work in the scratch folder: " + ec.message());
    }
  }
  ~Scratch() {
    if (!previous_.restore()) {
      note("cannot return to the working folder");
      std::_Exit(1);
    }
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
// key. The control key tells a refused key from a scratch folder that takes
// no files (a full disk, say).
std::optional<fs::path> store_name(const Library& lib, const Scratch& scratch, const std::string& key) {
  scratch.clear();
  lib.save(0.0, key.c_str());
  std::vector<fs::path> made = scratch.files();
  scratch.clear();
  if (made.size() == 1) return made[0];
  lib.save(0.0, CONTROL_KEY);
  made = scratch.files();
  scratch.clear();
  if (made.size() != 1) fail(1, "the scratch folder in " + scratch_base_text() + " takes no files (is it full?)");
  return std::nullopt;
}

// The shift that turns key bytes into name bytes, learnt from the name of a
// known key.
unsigned char name_shift(const Library& lib, const Scratch& scratch) {
  const auto name = store_name(lib, scratch, SHIFT_KEY);
  const auto bytes = name ? name_bytes(*name) : std::nullopt;
  if (!bytes || bytes->size() != 3) fail(1, std::string("the library gives no name for the key '") + SHIFT_KEY + "'");
  return static_cast<unsigned char>((*bytes)[0] - SHIFT_KEY[0]);
}

// Why the library refuses the key: the name bytes its save would use.
std::string refused_reason(const std::string& key, unsigned char shift) {
  const std::string name = name_of(key, shift);
  return "its file name " + why_name_is_refused(name, "'" + escaped(name) + "'");
}

std::string refusal(const Library& lib, const Scratch& scratch, const std::string& key) {
  return "the key '" + escaped(key) + "' is refused: " + refused_reason(key, name_shift(lib, scratch)) +
         "; saves under it write nothing (" + KEYS_THAT_WORK + ")";
}

// The name of key's file, or the failure that says why there is none.
fs::path key_file(const Library& lib, const Scratch& scratch, const std::string& key) {
  const auto name = store_name(lib, scratch, key);
  if (!name) fail(1, refusal(lib, scratch, key));
  return *name;
}

// What a save of value writes, as the library writes it.
std::string saved_bytes(const Library& lib, const Scratch& scratch, double value) {
  scratch.clear();
  lib.save(value, SHIFT_KEY);
  const std::vector<fs::path> made = scratch.files();
  const ReadResult r = made.size() == 1 ? read_regular(made[0], 4096) : ReadResult{};
  scratch.clear();
  if (r.status != Read::OK) fail(1, "cannot read back what the library saved in the scratch folder");
  return r.bytes;
}

// What a load reads from bytes: a copy under a key's name in the scratch
// folder, loaded.
double loaded_from(const Library& lib, const Scratch& scratch, const std::string& bytes) {
  const auto name = store_name(lib, scratch, SHIFT_KEY);
  if (!name) fail(1, std::string("the library gives no name for the key '") + SHIFT_KEY + "'");
  const std::string copy = bytes.substr(0, LOAD_LIMIT);
  std::FILE* f = open_for_writing(*name);
  const bool written = f && std::fwrite(copy.data(), 1, copy.size(), f) == copy.size();
  if (!f || std::fclose(f) != 0 || !written) fail(1, "cannot copy a file into the scratch folder");
  const double value = lib.load(SHIFT_KEY);
  scratch.clear();
  return value;
}

// The words a load sees in bytes.
std::vector<std::string> words_of(const std::string& bytes) {
  std::vector<std::string> words;
  std::string word;
  for (std::size_t i = 0; i < bytes.size() && i < LOAD_LIMIT; ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (ENDS_AT_1A && b == 0x1A) break;
    if (!is_load_space(b)) {
      word += static_cast<char>(b);
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

std::vector<std::string> lines_of(const std::string& bytes) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t at; (at = bytes.find('\n', start)) != std::string::npos; start = at + 1)
    lines.push_back(bytes.substr(start, at - start));
  if (start < bytes.size()) lines.push_back(bytes.substr(start));
  return lines;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// How `actual` departs from `reference`, a file as a save here writes it.
std::string differences(std::string actual, const std::string& reference) {
  std::vector<std::string> found;
  // A file written on the other system differs in its line ends alone.
  const bool crlf_here = reference.find('\r') != std::string::npos;
  const std::size_t ends = count_of(actual, "\n");
  if (!crlf_here && ends > 0 && count_of(actual, "\r\n") == ends) {
    actual = replaced(actual, "\r\n", "\n");
    found.push_back("CR LF line ends, as a Windows save writes them");
  } else if (crlf_here && ends > 0 && actual.find('\r') == std::string::npos) {
    actual = replaced(actual, "\n", "\r\n");
    found.push_back("LF line ends, as a Linux save writes them");
  }
  if (actual != reference) {
    if (actual.size() > reference.size() && actual.compare(0, reference.size(), reference) == 0) {
      const std::size_t extra = actual.size() - reference.size();
      found.push_back(std::to_string(extra) + " extra byte" + (extra > 1 ? "s" : "") + " after the last line");
    } else {
      const auto got = lines_of(actual), want = lines_of(reference);
      if (got.size() != want.size())
        found.push_back(std::to_string(got.size()) + " lines, not " + std::to_string(want.size()));
      std::string decoys;
      int differing = 0;
      for (std::size_t i = 0; i < want.size(); ++i) {
        if (i == VALUE_LINE || (i < got.size() && got[i] == want[i])) continue;
        decoys += (differing++ ? "," : "") + std::to_string(i + 1);
      }
      if (differing)
        found.push_back("decoy line" + std::string(differing > 1 ? "s " : " ") + decoys +
                        (differing > 1 ? " differ" : " differs"));
      if (got.size() <= VALUE_LINE || got[VALUE_LINE] != want[VALUE_LINE]) found.push_back("the value line differs");
      if (got.size() == want.size() && !differing && got[VALUE_LINE] == want[VALUE_LINE])
        found.push_back("the final line end differs");
    }
  }
  std::string text;
  for (const auto& f : found) text += (text.empty() ? "" : "; ") + f;
  return text;
}

// ---- The folder's value files -------------------------------------------------

// What lies under a key's name, as a host's load meets it.
enum class State {
  NONE,       // nothing a load reads: a load gives 0
  EXACT,      // exactly what a save of its value writes
  NOT_EXACT,  // a save's words, with other bytes between or after them
  NOT_VALUE,  // anything else a load reads a number from
};

struct Entry {
  std::string key;  // bytes
  fs::path file;    // the name in this folder
  double value = 0;
  State state = State::NONE;
  std::string how;      // NOT_EXACT: how it differs from a save
  bool carried = false;  // a name from another system: a load here reads another name
};

State state_of(const std::string& content, const std::string& reference) {
  if (content == reference) return State::EXACT;
  const auto words = words_of(content);
  return words.size() == VALUE_FILE_WORDS && words == words_of(reference) ? State::NOT_EXACT : State::NOT_VALUE;
}

// State, value and how it differs, of content under key's name.
void judge(const Library& lib, const Scratch& scratch, Entry& e, const std::string& content) {
  const std::string reference = saved_bytes(lib, scratch, e.value);
  e.state = state_of(content, reference);
  if (e.state != State::EXACT) e.how = differences(content, reference);
  if (e.carried)
    e.how = "a Windows file name: a load here reads " + shown_name(*store_name(lib, scratch, e.key)) +
            (e.how.empty() ? "" : "; " + e.how);
  if (e.carried && e.state == State::EXACT) e.state = State::NOT_EXACT;
}

// A name at which a load of some key reads a file, and what it reads.
struct Found {
  Entry entry;
  ReadResult read;
};

struct Folder {
  std::vector<Entry> entries;  // by name; NOT_VALUE only where a load gives a number other than 0
  std::vector<fs::path> temporary;
  std::vector<std::string> unreadable;  // messages
};

std::vector<fs::path> names_here() {
  if (working_folder_gone()) fail(1, "the working folder no longer exists");
  std::vector<fs::path> names;
  std::error_code ec;
  fs::directory_iterator it(".", ec), end;
  for (; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename());
  if (ec) fail(1, "cannot read the folder: " + ec.message());
  return names;
}

Folder read_folder(const Library& lib) {
  Folder folder;
  std::vector<Found> found;
  for (const fs::path& name : names_here()) {
    std::error_code ec;
    if (is_temporary_name(text_of(name))) {
      if (fs::is_regular_file(fs::symlink_status(name, ec))) folder.temporary.push_back(name);
      continue;
    }
    if (const auto bytes = name_bytes(name)) found.push_back({{*bytes, name, 0, State::NONE, "", false}, {}});
    if (const auto bytes = carried_name_bytes(name)) found.push_back({{*bytes, name, 0, State::NONE, "", true}, {}});
  }
  {
    Scratch scratch;  // which names a key gives: the library says
    const unsigned char shift = name_shift(lib, scratch);
    std::vector<Found> kept;
    for (Found& f : found) {
      const auto key = key_of(f.entry.key, shift);
      if (!key) continue;
      const auto name = store_name(lib, scratch, *key);
      if (!name || name_bytes(*name) != f.entry.key) continue;
      f.entry.key = *key;
      kept.push_back(f);
    }
    found.swap(kept);
  }
  for (Found& f : found) {
    f.read = read_regular(f.entry.file, LOAD_LIMIT + 1);
    if (f.read.status == Read::UNREADABLE)
      folder.unreadable.push_back("cannot read " + shown_name(f.entry.file) + " (key '" + escaped(f.entry.key) +
                                  "'): " + f.read.why);
    if (f.read.status == Read::OK && !f.entry.carried) f.entry.value = lib.load(f.entry.key.c_str());
  }
  {
    Scratch scratch;  // what a save of each value writes
    for (Found& f : found) {
      if (f.read.status != Read::OK) continue;
      if (f.entry.carried) f.entry.value = loaded_from(lib, scratch, f.read.bytes);
      judge(lib, scratch, f.entry, f.read.bytes);
      // A file no save wrote is a host's only where a load gives a number.
      if (f.entry.state == State::NOT_VALUE && (f.entry.value == 0 || f.entry.carried)) continue;
      folder.entries.push_back(f.entry);
    }
  }
  std::sort(folder.entries.begin(), folder.entries.end(),
            [](const Entry& a, const Entry& b) { return a.file < b.file; });
  std::sort(folder.temporary.begin(), folder.temporary.end());
  return folder;
}

// The one JSON form of an entry, for list, export and load: key and value,
// then what the caller asks for.
enum JsonFields { KEY_AND_VALUE = 0, FILE_AND_STATE = 1 };

std::string json_entry(const Entry& e, int fields) {
  std::string text = "{\"key\": " + json_string(escaped(e.key));
  if (fields & FILE_AND_STATE) text += ", \"file\": " + json_string(shown_name(e.file));
  text += ", \"value\": " + whole(e.value);
  if (fields & FILE_AND_STATE) {
    if (e.state == State::NONE) text += ", \"saved\": false";
    if (e.state == State::NOT_EXACT) text += ", \"exact\": false, \"differs\": " + json_string(e.how);
    if (e.state == State::NOT_VALUE) text += ", \"value_file\": false";
  }
  return text + "}";
}

std::string json_entries(const std::vector<Entry>& entries, int fields) {
  std::string text = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) text += (i ? ",\n  " : "\n  ") + json_entry(entries[i], fields);
  return text + (entries.empty() ? "]" : "\n]");
}

// The mark list puts after a value that is not exactly a save's.
std::string mark(const Entry& e) {
  if (e.state == State::NOT_EXACT) return " (not exact: " + e.how + ")";
  if (e.state == State::NOT_VALUE) return " (not a value file)";
  return "";
}

// Unreadable files: reported, and a failure unless the user skips them.
int report_unreadable(const Folder& folder, bool skip) {
  for (const std::string& message : folder.unreadable) note(message + (skip ? "; skipped" : ""));
  if (folder.unreadable.empty() || skip) return 0;
  note(std::to_string(folder.unreadable.size()) + " file" + (folder.unreadable.size() > 1 ? "s" : "") +
       " could not be read (--skip-unreadable leaves them out and exits 0)");
  return 1;
}

// ---- Saving and putting back ------------------------------------------------

// Why a save did not land: what the folder shows, else the disk.
std::string why_not_landed(const fs::path& name) {
  std::string why = write_problem(name);
  if (!why.empty()) return why;
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(name, ec);
  if (fs::is_directory(status)) return "a folder has the name " + shown_name(name);
  if (fs::exists(status) && !fs::is_regular_file(status)) return shown_name(name) + " is not a regular file";
  const fs::space_info space = fs::space(".", ec);
  return !ec && space.available < 4096 ? "the disk is full" : "the file system refused the write";
}

// A save whose file must then hold exactly what a save of the value writes
// (a missing file also loads as 0, so loading back proves nothing).
struct PlannedSave {
  std::string key;
  double value;
  fs::path name;
  std::string bytes;  // what the save writes
};

bool landed(const PlannedSave& s) {
  const ReadResult r = read_regular(s.name, s.bytes.size() + 1);
  return r.status == Read::OK && r.bytes == s.bytes;
}

PlannedSave plan_save(const Library& lib, const Scratch& scratch, const std::string& key, double value) {
  return {key, value, key_file(lib, scratch, key), saved_bytes(lib, scratch, value)};
}

std::string not_landed(const PlannedSave& s) {
  return "the value under '" + escaped(s.key) + "' did not land: " + why_not_landed(s.name);
}

// ---- Commands ----------------------------------------------------------------

using Args = std::vector<std::string>;

struct Call {
  std::set<std::string> options;
  Args args;
  bool has(const char* option) const { return options.count(option) != 0; }
};

int save_command(const Library& lib, const Call& call) {
  std::string why;
  const double value = *read_number(call.args[1], why);  // checked with the command line
  PlannedSave s;
  {
    Scratch scratch;
    s = plan_save(lib, scratch, call.args[0], value);
  }
  lib.save(value, s.key.c_str());
  if (!landed(s)) fail(1, not_landed(s));
  return 0;
}

// The entry for key's name, as a load meets it.
Entry entry_of(const Library& lib, const std::string& key, const fs::path& name) {
  Entry e{key, name, lib.load(key.c_str()), State::NONE, "", false};
  const ReadResult r = read_regular(name, LOAD_LIMIT + 1);
  if (r.status == Read::UNREADABLE) fail(1, "cannot read " + shown_name(name) + ": " + r.why);
  if (r.status != Read::OK) return e;
  Scratch scratch;
  judge(lib, scratch, e, r.bytes);
  return e;
}

int load_command(const Library& lib, const Call& call) {
  const std::string& key = call.args[0];
  fs::path name;
  {
    Scratch scratch;
    name = key_file(lib, scratch, key);
  }
  if (!call.has("--strict") && !call.has("--json")) {
    out(whole(lib.load(key.c_str())) + "\n");
    return 0;
  }
  const Entry e = entry_of(lib, key, name);
  if (call.has("--strict") && e.state == State::NONE) fail(1, "nothing is saved under '" + escaped(key) + "'");
  if (call.has("--strict") && e.state == State::NOT_VALUE)
    fail(1, shown_name(name) + " is not a value file (a load of '" + escaped(key) + "' gives " + whole(e.value) + ")");
  out(call.has("--json") ? json_entry(e, FILE_AND_STATE) + "\n" : whole(e.value) + "\n");
  return 0;
}

int where_command(const Library& lib, const Call& call) {
  Scratch scratch;
  const fs::path name = key_file(lib, scratch, call.args[0]);
  out((call.has("--raw") ? raw_name(name) : shown_name(name)) + "\n");
  return 0;
}

// Reads at most what a load reads plus one byte (enough to tell the file is
// longer than any value file), never anything but a regular file, and asks
// the library in a scratch folder.
int show_command(const Library& lib, const Call& call) {
  const std::string& file = call.args[0];
  const ReadResult r = read_regular(path_of(file), LOAD_LIMIT + 1);
  if (r.status != Read::OK) fail(1, "cannot show " + escaped(file) + ": " + r.why);
  double loaded;
  std::string reference;
  {
    Scratch scratch;
    loaded = loaded_from(lib, scratch, r.bytes);
    reference = saved_bytes(lib, scratch, loaded);
  }
  out(whole(loaded) + "\n" + escaped(file) + ": ");
  if (r.bytes == reference)
    out("exactly what a save of " + whole(loaded) + " writes\n");
  else
    out("not what a save of " + whole(loaded) + " writes: " + differences(r.bytes, reference) + "\n");
  return 0;
}

int list_command(const Library& lib, const Call& call) {
  const Folder folder = read_folder(lib);
  if (call.has("--json")) {
    std::string temporary;
    for (std::size_t i = 0; i < folder.temporary.size(); ++i)
      temporary += (i ? ", " : "") + json_string(shown_name(folder.temporary[i]));
    out("{\"values\": " + json_entries(folder.entries, FILE_AND_STATE) + ", \"temporary\": [" + temporary + "]}\n");
  } else {
    char line[512];
    std::snprintf(line, sizeof line, "%-16s %-16s %s\n", "KEY", "FILE", "VALUE");
    out(line);
    for (const Entry& e : folder.entries) {
      std::snprintf(line, sizeof line, "%-16s %-16s ", escaped(e.key).c_str(), shown_name(e.file).c_str());
      out(line + whole(e.value) + mark(e) + "\n");
    }
    for (const fs::path& t : folder.temporary) {
      std::snprintf(line, sizeof line, "%-16s %-16s ", "(temporary)", shown_name(t).c_str());
      out(line + std::string("left by a save that did not finish\n"));
    }
  }
  return report_unreadable(folder, call.has("--skip-unreadable"));
}

int export_command(const Library& lib, const Call& call) {
  const Folder folder = read_folder(lib);
  std::set<std::string> own_name;  // keys whose file a load here reads
  for (const Entry& e : folder.entries)
    if (!e.carried && e.state != State::NOT_VALUE) own_name.insert(e.key);
  std::vector<Entry> exported;
  std::size_t not_exact = 0;
  for (const Entry& e : folder.entries) {
    if (e.state == State::NOT_VALUE) {
      note("left out " + shown_name(e.file) + ": not a value file (a load of '" + escaped(e.key) + "' gives " +
           whole(e.value) + ")");
    } else if (e.carried && own_name.count(e.key)) {
      note("left out " + shown_name(e.file) + ": a Windows file name, and '" + escaped(e.key) +
           "' has a file of its own here");
    } else {
      exported.push_back(e);
      if (e.state == State::NOT_EXACT) ++not_exact;
    }
  }
  if (call.has("--json")) {
    out(json_entries(exported, KEY_AND_VALUE) + "\n");
  } else {
    for (const Entry& e : exported) out(escaped(e.key) + "\t" + whole(e.value) + "\n");
  }
  const int code = report_unreadable(folder, call.has("--skip-unreadable"));
  if (!flush_output().empty()) return 1;  // main says why; no count for an export that is not whole
  note("exported " + std::to_string(exported.size()) + " value" + (exported.size() == 1 ? "" : "s") +
       (not_exact ? " (" + std::to_string(not_exact) + " from a file that is not exactly a save's)" : ""));
  return code;
}

// An import line, checked: what export prints and nothing else.
struct ImportLine {
  int line;
  std::string key;
  double value;
};

// The key and value texts as export writes them: the key escaped exactly as
// escaped() writes it, the value a whole number in plain decimal.
ImportLine import_entry(int line, const std::string& key_text, const std::string& value_text) {
  const std::string where = "line " + std::to_string(line) + ": ";
  const auto key = unescaped(key_text);
  if (!key) fail(2, where + "a malformed \\xNN escape in the key");
  if (escaped(*key) != key_text)
    fail(2, where + "the key must be written as export writes it ('" + escaped(*key) + "')");
  std::string why;
  const auto value = read_number(value_text, why);
  if (!value || whole(*value) != value_text)
    fail(2, where + "the value must be a whole number within " + RANGE + ", written as export writes it, not '" +
                escaped(value_text) + "'");
  return {line, *key, *value};
}

// KEY<TAB>VALUE lines, each with its line end (LF, or CR LF as export writes
// on Windows). A last line without one is a cut file.
std::vector<ImportLine> parse_lines(const std::string& text) {
  std::vector<ImportLine> lines;
  int number = 0;
  for (std::size_t start = 0; start < text.size();) {
    ++number;
    const std::string where = "line " + std::to_string(number) + ": ";
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) fail(2, where + "no line end: the file is cut short");
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos || line.find('\t', tab + 1) != std::string::npos)
      fail(2, where + "expected KEY<TAB>VALUE, as export prints");
    lines.push_back(import_entry(number, line.substr(0, tab), line.substr(tab + 1)));
  }
  return lines;
}

// What export --json writes: an array of {"key": ..., "value": ...}.
class JsonReader {
 public:
  explicit JsonReader(const std::string& text) : text_(text) {}
  std::vector<ImportLine> entries() {
    std::vector<ImportLine> found;
    expect('[');
    if (peek() == ']') {
      ++at_;
    } else {
      for (;;) {
        found.push_back(entry());
        if (peek() == ',') {
          ++at_;
          continue;
        }
        expect(']');
        break;
      }
    }
    if (peek() != '\0') problem("text after the closing ']'");
    return found;
  }

 private:
  ImportLine entry() {
    expect('{');
    const int line = line_here();
    std::optional<std::string> key, value;
    for (;;) {
      const std::string member = string();
      expect(':');
      if (member == "key" && !key) {
        key = string();
      } else if (member == "value" && !value) {
        skip_space();
        const std::size_t start = at_;
        while (at_ < text_.size() && (std::isdigit(static_cast<unsigned char>(text_[at_])) || text_[at_] == '-')) ++at_;
        value = text_.substr(start, at_ - start);
      } else {
        problem("expected only \"key\" and \"value\", once each, as export --json writes");
      }
      if (peek() == ',') {
        ++at_;
        continue;
      }
      expect('}');
      break;
    }
    if (!key || !value) problem("an entry without \"key\" or \"value\"");
    return import_entry(line, *key, *value);
  }
  std::string string() {
    expect('"');
    std::string s;
    for (; at_ < text_.size() && text_[at_] != '"'; ++at_) {
      if (static_cast<unsigned char>(text_[at_]) < 0x20) problem("a control byte in a string");
      if (text_[at_] == '\\') {
        if (++at_ == text_.size() || (text_[at_] != '\\' && text_[at_] != '"' && text_[at_] != '/'))
          problem("a string escape export --json does not write");
      }
      s += text_[at_];
    }
    if (at_ == text_.size()) problem("the file ends inside a string: it is cut short");
    ++at_;
    return s;
  }
  void skip_space() {
    while (at_ < text_.size() && std::strchr(" \t\r\n", text_[at_]) && text_[at_] != '\0') ++at_;
  }
  char peek() {
    skip_space();
    return at_ < text_.size() ? text_[at_] : '\0';
  }
  void expect(char c) {
    if (peek() == c) {
      ++at_;
      return;
    }
    if (at_ == text_.size()) problem(std::string("the file ends before '") + c + "': it is cut short");
    problem(std::string("expected '") + c + "'");
  }
  int line_here() const { return 1 + static_cast<int>(std::count(text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(at_), '\n')); }
  [[noreturn]] void problem(const std::string& what) const {
    fail(2, "line " + std::to_string(line_here()) + ": " + what);
  }
  const std::string& text_;
  std::size_t at_ = 0;
};

std::string import_text(const Call& call) {
  const std::size_t limit = 64u << 20;
  if (call.args.empty() || call.args[0] == "-") {
    std::string text;
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, stdin)) > 0 && text.size() <= limit;) text.append(buf, n);
    if (std::ferror(stdin)) fail(1, std::string("cannot read standard input: ") + std::strerror(errno));
    if (text.size() > limit) fail(1, "standard input holds more than 64 MiB: no export is that large");
    return text;
  }
  const ReadResult r = read_regular(path_of(call.args[0]), limit + 1);
  if (r.status != Read::OK) fail(1, "cannot import " + escaped(call.args[0]) + ": " + r.why);
  if (r.bytes.size() > limit) fail(1, "cannot import " + escaped(call.args[0]) + ": more than 64 MiB, no export is that large");
  return r.bytes;
}

std::string lines_text(const std::vector<ImportLine>& lines, std::size_t count) {
  if (count == 1) return "line " + std::to_string(lines[0].line);
  return "lines " + std::to_string(lines[0].line) + "-" + std::to_string(lines[count - 1].line);
}

// Every line is checked (form, key, number, what its name holds) before the
// first save; a save that then fails puts back what the earlier ones changed.
int import_command(const Library& lib, const Call& call) {
  const std::string text = import_text(call);
  if (working_folder_gone()) fail(1, "the working folder no longer exists");
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  const std::vector<ImportLine> lines =
      first != std::string::npos && text[first] == '[' ? JsonReader(text).entries() : parse_lines(text);
  std::vector<PlannedSave> saves;
  {
    Scratch scratch;
    std::map<fs::path, int> line_of_name;
    for (const ImportLine& l : lines) {
      const auto name = store_name(lib, scratch, l.key);
      if (!name) fail(1, "line " + std::to_string(l.line) + ": " + refusal(lib, scratch, l.key) + "; nothing saved");
      if (const auto other = line_of_name.find(*name); other != line_of_name.end())
        fail(2, "line " + std::to_string(l.line) + ": '" + escaped(l.key) + "' names the same file as line " +
                    std::to_string(other->second) + " (only a key's first three bytes count)");
      line_of_name[*name] = l.line;
      saves.push_back({l.key, l.value, *name, saved_bytes(lib, scratch, l.value)});
    }
  }
  std::vector<Previous> previous;
  for (std::size_t i = 0; i < saves.size(); ++i) {
    const std::string where = "line " + std::to_string(lines[i].line) + ": ";
    const std::string shown = shown_name(saves[i].name);
    previous.push_back(remember(saves[i].name));
    switch (previous.back().kind) {
      case Previous::FOLDER: fail(1, where + "a folder has the name " + shown + "; nothing saved");
      case Previous::OTHER: fail(1, where + shown + " is not a regular file; nothing saved");
      case Previous::UNREADABLE:
        fail(1, where + "cannot read " + shown + " to put it back should the import fail: " + previous.back().why +
                    "; nothing saved");
      default: break;
    }
  }
  if (call.has("--dry-run")) {
    std::size_t changing = 0;
    for (std::size_t i = 0; i < saves.size(); ++i) {
      const Previous& p = previous[i];
      const bool same = p.kind == Previous::FILE && p.bytes == saves[i].bytes;
      std::string what = same ? "unchanged" : p.kind == Previous::NOTHING ? "new" : "changed";
      if (p.kind != Previous::NOTHING && !same) {
        const Entry e = entry_of(lib, saves[i].key, saves[i].name);
        what += " (was " + whole(e.value) +
                (e.state == State::NOT_EXACT ? ", not exact: " + e.how
                 : e.state == State::NOT_VALUE ? ", not a value file"
                                               : "") +
                ")";
      }
      changing += !same;
      out(escaped(saves[i].key) + "\t" + whole(saves[i].value) + "\t" + what + "\n");
    }
    if (!flush_output().empty()) return 1;  // main says why
    note("dry run: " + std::to_string(changing) + " of " + std::to_string(saves.size()) + " values would change; nothing saved");
    return 0;
  }
  for (std::size_t i = 0; i < saves.size(); ++i) {
    lib.save(saves[i].value, saves[i].key.c_str());
    if (landed(saves[i])) continue;
    std::string message = "line " + std::to_string(lines[i].line) + ": " + not_landed(saves[i]);
    std::string failed;
    for (std::size_t j = i + 1; j-- > 0;) {
      std::string why;
      if (!put_back(saves[j].name, previous[j], why))
        failed += "; could not put back line " + std::to_string(lines[j].line) + " (" + shown_name(saves[j].name) +
                  "): " + why;
    }
    if (i == 0 && failed.empty()) fail(1, message + "; nothing saved");
    if (failed.empty())
      fail(1, message + "; " + lines_text(lines, i) + (i == 1 ? " put back as it was" : " put back as they were") +
                  ": nothing saved");
    fail(1, message + failed);
  }
  return 0;
}

// Removes only a value file: what a load reads under the key's name and
// what a save wrote, exactly or not.
int remove_command(const Library& lib, const Call& call) {
  const std::string& key = call.args[0];
  fs::path name;
  {
    Scratch scratch;
    name = key_file(lib, scratch, key);
  }
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(name, ec))) {
    if (call.has("-f")) return 0;
    fail(1, "nothing is saved under '" + escaped(key) + "' (-f takes that as done)");
  }
  const ReadResult r = read_regular(name, LOAD_LIMIT + 1);
  if (r.status == Read::UNREADABLE)
    fail(1, "cannot read " + shown_name(name) + " to tell whether it is a value file: " + r.why + "; nothing removed");
  if (r.status != Read::OK) fail(1, shown_name(name) + " is not a value file (" + r.why + "); nothing removed");
  const Entry e = entry_of(lib, key, name);
  if (e.state == State::NOT_VALUE) fail(1, shown_name(name) + " is not a value file; nothing removed");
  if (!fs::remove(name, ec)) fail(1, "cannot remove " + shown_name(name) + ": " + ec.message());
  return 0;
}

// Leftovers of saves that were killed, older than a minute: a save in
// progress is never that old.
int tidy_command(const Library&, const Call&) {
  const auto now = fs::file_time_type::clock::now();
  int removed = 0, code = 0;
  for (const fs::path& name : names_here()) {
    std::error_code ec;
    if (!is_temporary_name(text_of(name)) || !fs::is_regular_file(fs::symlink_status(name, ec))) continue;
    const auto age = now - fs::last_write_time(name, ec);
    if (ec || age < std::chrono::minutes(1)) continue;
    if (fs::remove(name, ec)) {
      out("removed " + shown_name(name) + "\n");
      ++removed;
    } else {
      note("cannot remove " + shown_name(name) + ": " + ec.message());
      code = 1;
    }
  }
  out(std::to_string(removed) + " leftover temporary file" + (removed == 1 ? "" : "s") + " removed\n");
  return code;
}

// Checks that need no library, made with the command line.
void check_save(const Args& args) {
  std::string why;
  if (!read_number(args[1], why)) fail(2, why);
}

struct Option {
  const char* name;
  const char* help;
};

struct Command {
  const char* name;
  std::vector<Option> options;
  const char* operands;
  std::size_t min_args, max_args;
  void (*check)(const Args&);
  int (*run)(const Library&, const Call&);
  const char* help;
};

const Option SKIP_UNREADABLE = {"--skip-unreadable", "leave out files that cannot be read; exit 0"};

const Command COMMANDS[] = {
    {"save", {}, "KEY NUMBER", 2, 2, check_save, save_command,
     "save NUMBER under KEY; check the file holds what a save writes"},
    {"load",
     {{"--strict", "exit 1 when KEY has no value file"},
      {"--json", "print key, file, value and the file's state as JSON"}},
     "KEY", 1, 1, nullptr, load_command, "print the integer saved under KEY (0 when there is none)"},
    {"where", {{"--raw", "print the name's bytes as they stand, for a shell"}}, "KEY", 1, 1, nullptr, where_command,
     "print the name of KEY's file, as the file system holds it"},
    {"show", {}, "FILE", 1, 1, nullptr, show_command, "print what a load reads from FILE; compare FILE with a save"},
    {"list", {{"--json", "print it as JSON, for scripts"}, SKIP_UNREADABLE}, "", 0, 0, nullptr, list_command,
     "list every value file and leftover temporary file here"},
    {"remove", {{"-f", "exit 0 when KEY has no file"}}, "KEY", 1, 1, nullptr, remove_command,
     "remove KEY's value file, and never any other file"},
    {"export", {{"--json", "print a JSON array of {\"key\", \"value\"} instead"}, SKIP_UNREADABLE}, "", 0, 0, nullptr,
     export_command, "print every value here: KEY<TAB>VALUE lines, bytes as \\xNN"},
    {"import", {{"--dry-run", "check every line, print what would change, save nothing"}}, "[FILE|-]", 0, 1,
     nullptr, import_command, "save every line of FILE (- or none: stdin); all or nothing"},
    {"tidy", {}, "", 0, 0, nullptr, tidy_command, "remove temporary files of killed saves, over a minute old"},
};

// A help line: the head, then its text from column 39 (two spaces at least).
std::string help_line(const std::string& indent, const std::string& head, const std::string& text) {
  std::string line = indent + head;
  line.resize(std::max<std::size_t>(line.size() + 2, 39), ' ');
  return line + text + "\n";
}

std::string usage() {
  std::string text =
      "usage: quelbo [--library PATH] [--dir DIR] [--] COMMAND [COMMAND OPTIONS] [--] [ARGUMENTS]\n"
      "\n"
      "commands:\n";
  for (const Command& c : COMMANDS) {
    std::string head = c.name;
    for (const Option& o : c.options) head += std::string(" [") + o.name + "]";
    if (*c.operands) head += std::string(" ") + c.operands;
    text += help_line("  ", head, c.help);
    for (const Option& o : c.options) text += help_line("      ", o.name, o.help);
  }
  text += "\noptions (before the command):\n";
  text += help_line("  ", "--library PATH", "load this library instead of the one beside quelbo");
  text += help_line("  ", "--dir DIR", "work in DIR, as if started there (FILE arguments too)");
  text += help_line("  ", "--", "end the options");
  text += help_line("  ", "--help", "show this help");
  text += help_line("  ", "--version", "show the version and the library loaded");
  text += "\nexit codes:\n";
  text += help_line("  ", "0", "done");
  text += help_line("  ", "1", "a failure at run time, said on stderr");
  text += help_line("  ", "2", "a wrong command line or import file; nothing changed");
  text +=
      "\n"
      "A command's own options come right after it; \"--\" ends them, so a KEY may start with \"-\".\n"
      "save, show and tidy take no options: their arguments are taken as they stand.\n"
      "NUMBER is read as a host passes it (1234.7, -5, 1e3) and must lie within -2147483648..2147483647.\n"
      "KEY's bytes are taken as they stand; messages show bytes beyond printable ASCII as \\xNN.\n"
      "Keys of ASCII letters, digits, '_' and '-' always work; only a key's first three bytes count.\n";
  return text;
}

// The command's own options, right after it, then its arguments. "--" ends
// the options, unless the command would then lack an argument: then it is
// the argument itself (save -- 5 saves 5 under "--").
std::optional<Call> read_call(const Command& command, const Args& words) {
  Call call;
  std::size_t i = 0;
  for (; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--") {
      if (words.size() - i - 1 >= command.min_args) ++i;
      break;
    }
    if (command.options.empty() || word.size() < 2 || word[0] != '-') break;
    if (word == "-h" || word == "--help") return std::nullopt;
    const auto known = std::find_if(command.options.begin(), command.options.end(),
                                    [&](const Option& o) { return word == o.name; });
    if (known == command.options.end())
      fail(2, std::string(command.name) + ": unknown option '" + escaped(word) +
                  "' (see --help; a KEY that starts with '-' goes after '--')");
    call.options.insert(word);
  }
  call.args.assign(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
  if (call.args.size() < command.min_args)
    fail(2, std::string(command.name) + ": missing argument " + command.operands + " (see --help)");
  if (call.args.size() > command.max_args) fail(2, std::string(command.name) + ": too many arguments (see --help)");
  if (command.check) command.check(call.args);
  return call;
}

int run(const std::vector<std::string>& argv) {
  std::optional<fs::path> library_path;
  std::optional<std::string> folder;
  bool help = false, version = false;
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
      help = true;
    } else if (arg == "--version") {
      version = true;
    } else if (arg == "--library" || arg == "--dir") {
      if (i + 1 == argv.size()) fail(2, arg + " needs a value");
      if (arg == "--library")
        library_path = path_of(argv[++i]);
      else
        folder = argv[++i];
    } else if (arg.size() > 1 && arg[0] == '-') {
      fail(2, "unknown option " + escaped(arg) + " (see --help)");
    } else {
      break;
    }
  }
  if (help) {
    out(usage());
    return 0;
  }
  if (version) {
    out(std::string("quelbo ") + QUELBO_VERSION + "\n");
    out("library: " + escaped(load_library(library_path ? *library_path : default_library()).file) + "\n");
    return 0;
  }
  if (i == argv.size()) fail(2, "no command given (see --help)");
  const std::string& name = argv[i];
  const Command* command = nullptr;
  for (const Command& c : COMMANDS)
    if (name == c.name) command = &c;
  if (!command) fail(2, "unknown command '" + escaped(name) + "' (see --help)");
  // Everything about the command line is checked before anything is loaded,
  // saved or changed.
  const auto call = read_call(*command, Args(argv.begin() + static_cast<std::ptrdiff_t>(i) + 1, argv.end()));
  if (!call) {
    out(usage());
    return 0;
  }
  const Library lib = load_library(library_path ? *library_path : default_library());
  if (folder) {
    std::error_code ec;
    fs::current_path(path_of(*folder), ec);
    if (ec) fail(1, "cannot work in " + escaped(*folder) + ": " + ec.message());
  }
  return command->run(lib, *call);
}

}  // namespace

int main(int argc, char** argv) {
  prepare_process();
  int code;
  try {
    code = run(arguments(argc, argv));
  } catch (const Failure& f) {
    note(f.message);
    code = f.code;
  } catch (const std::exception& e) {
    note(escaped(e.what()));
    code = 1;
  }
  // Output that did not reach its file is a failure, whatever the command.
  const std::string why = finish_output();
  if (!why.empty()) {
    note("cannot write the output: " + why + "; it is not whole");
    if (code == 0) code = 1;
  }
  return code;
}
