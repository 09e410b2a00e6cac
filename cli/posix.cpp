// SPDX-License-Identifier: Zlib
//
// quelbo: the platform parts, POSIX. Paths and names are bytes.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "Quelbo_internal.h"
#include "quelbo.h"

namespace quelbo {

// The runtime name, as its SONAME; libQuelbo.so is for linking.
const char* const LIBRARY_FILE = "libQuelbo.so.1";

// A write past a file-size limit fails with EFBIG and is reported like any
// other failed write, instead of ending the tool with no word.
void prepare_process() {
  std::signal(SIGXFSZ, SIG_IGN);
  catch_interrupts();
}

// ---- Interrupts ----------------------------------------------------------------------

namespace {

volatile std::sig_atomic_t interrupt_way = static_cast<int>(Interrupts::END);
volatile std::sig_atomic_t kept_signal = 0;
const int INTERRUPTS[] = {SIGINT, SIGTERM, SIGHUP};

[[noreturn]] void end_by(int signal_number) {
  std::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
  ::_exit(128 + signal_number);  // not reached: the signal ends the process
}

// Only what is safe in a signal handler: a flag, write, signal, raise.
void on_interrupt(int signal_number) {
  const auto way = static_cast<Interrupts>(interrupt_way);
  if (way == Interrupts::END) end_by(signal_number);
  if (way == Interrupts::PUTTING_BACK) {
    static const char said[] = "quelbo: interrupted again: ignored until what the import saved is put back\n";
    (void)!::write(STDERR_FILENO, said, sizeof said - 1);
  }
  if (kept_signal == 0) kept_signal = signal_number;
}

}  // namespace

// Restarted system calls: a save under way finishes its steps (the library
// retries what an interrupt cuts short anyway).
void catch_interrupts() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const int s : INTERRUPTS) sigaddset(&action.sa_mask, s);
  for (const int s : INTERRUPTS) {
    struct sigaction previous {};
    // An interrupt the tool's parent ignores (nohup, a background job of a
    // shell without job control) stays ignored.
    if (::sigaction(s, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    ::sigaction(s, &action, nullptr);
  }
}

Interrupts take_interrupts(Interrupts how) {
  const auto previous = static_cast<Interrupts>(interrupt_way);
  interrupt_way = static_cast<int>(how);
  if (how == Interrupts::END && kept_signal != 0) end_by(kept_signal);
  return previous;
}

int interruption() { return kept_signal == 0 ? 0 : 128 + kept_signal; }

std::string interruption_name() {
  return kept_signal == SIGINT ? "SIGINT" : kept_signal == SIGTERM ? "SIGTERM" : kept_signal == SIGHUP ? "SIGHUP" : "";
}

void interruption_handled() { kept_signal = 0; }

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

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

std::int64_t now_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::optional<std::string> name_bytes(const fs::path& name) { return name.string(); }

// A folder copied from Windows, or one on a file system that takes only
// UTF-8 names, holds each name byte b as the character U+00b in UTF-8: the
// name's bytes, when the name is such a form and differs from them.
std::optional<std::string> carried_name_bytes(const fs::path& name) {
  const std::string text = name.string();
  std::string out;
  bool beyond_ascii = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size() &&
               (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
      out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(text[++i]) & 0x3F));
      beyond_ascii = true;
    } else {
      return std::nullopt;
    }
  }
  if (!beyond_ascii) return std::nullopt;
  return out;
}

fs::path name_path(const std::string& bytes) { return fs::path(bytes); }
std::string shown_name(const fs::path& name) { return escaped(name.string()); }
std::string raw_name(const fs::path& name) { return name.string(); }

bool working_folder_gone() {
  struct stat here;
  return ::stat(".", &here) != 0 || here.st_nlink == 0;
}

std::vector<Listed> names_here() {
  if (working_folder_gone()) fail(1, "the working folder no longer exists");
  std::vector<Listed> names;
  DIR* dir = ::opendir(".");
  if (!dir) fail(1, std::string("cannot read the folder: ") + std::strerror(errno));
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // A folder is no value file, and is never looked at: it may be a mount
    // point of a file system that stopped answering.
    if (entry->d_type != DT_DIR) names.push_back({entry->d_name, entry->d_type == DT_REG});
    errno = 0;
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) fail(1, std::string("cannot read the folder: ") + std::strerror(error));
  return names;
}

// The file system type of the working folder where it is one that another
// machine may share or that a daemon serves (FUSE, NFS, SMB): its name as
// the mount table gives it (fuse.sshfs, nfs4, cifs), else "".
std::string shared_file_system() {
  struct statfs here;
  if (::statfs(".", &here) != 0) return "";
  const auto type = static_cast<unsigned long>(here.f_type);
  const bool shared =
      type == 0x65735546UL || type == 0x6969UL || type == 0xFE534D42UL || type == 0xFF534D42UL || type == 0x517BUL;
  if (!shared) return "";
  // The mount holding the folder: the longest mount point that leads to it.
  std::error_code ec;
  const std::string folder = fs::current_path(ec).string();
  std::ifstream table("/proc/self/mountinfo");
  std::string line, best_point, best_type = "a network or FUSE file system";
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point, field;
    fields >> id >> parent >> device >> root >> point;
    while (fields >> field && field != "-") {
    }
    std::string fs_type;
    fields >> fs_type;
    const bool leads = folder == point ||
                       (folder.compare(0, point.size(), point) == 0 && (point == "/" || folder[point.size()] == '/'));
    if (leads && point.size() >= best_point.size()) {
      best_point = point;
      best_type = fs_type;
    }
  }
  return best_type;
}

SystemError last_failure() {
  switch (errno) {
    case ENOSPC:
      return SystemError::DISK_FULL;
    case EDQUOT:
      return SystemError::QUOTA_USED_UP;
    case EROFS:
      return SystemError::READ_ONLY;
    case EIO:
      return SystemError::INPUT_OUTPUT;
    case EFBIG:
      return SystemError::FILE_TOO_BIG;
    default:
      return SystemError::OTHER;
  }
}

std::string system_error_text() { return std::strerror(errno); }

// Why a save under this name may not land, from what anyone can see: the
// folder's owner and mode, the file's permission and link count. A save
// replaces the file through a temporary file and a rename; where it cannot,
// it writes a regular single-link file in place, and only in a folder where
// no other user than root may rename or remove names (owned by the saver or
// root and writable by no one else, or sticky).
std::string write_problem(const std::string& name_text, bool absent) {
  // The folder as the command's first question found it: an import asks for
  // every line, and the folder's owner and mode stand meanwhile (a save that
  // then fails all the same is put back).
  static const struct FolderFacts {
    struct stat here {};
    bool gone, can_create;
    int create_error;
    uid_t me;
  } folder = [] {
    FolderFacts f{};
    f.gone = ::stat(".", &f.here) != 0 || f.here.st_nlink == 0;
    f.can_create = ::faccessat(AT_FDCWD, ".", W_OK | X_OK, AT_EACCESS) == 0;
    f.create_error = f.can_create ? 0 : errno;
    f.me = ::geteuid();
    return f;
  }();
  const char* name = name_text.c_str();
  const struct stat& here = folder.here;
  if (folder.gone) return "the working folder no longer exists";
  const std::string shown = shown_name(name_text);
  struct stat st;
  const bool exists = !absent && ::lstat(name, &st) == 0;
  const bool regular = exists && S_ISREG(st.st_mode);
  if (exists && S_ISDIR(st.st_mode)) return "a folder has the name " + shown;
  if (regular && ::faccessat(AT_FDCWD, name, W_OK, AT_EACCESS) != 0)
    return errno == EROFS ? failure_text(SystemError::READ_ONLY) : "the file " + shown + " is not writable for you";
  const uid_t me = folder.me;
  const bool can_create = folder.can_create;
  if (!can_create && folder.create_error == EROFS) return failure_text(SystemError::READ_ONLY);
  const bool sticky = (here.st_mode & S_ISVTX) != 0;
  // In a sticky folder only the owner of a name (or of the folder) may
  // replace it.
  const bool can_replace = can_create && !(exists && sticky && me != 0 && st.st_uid != me && here.st_uid != me);
  if (can_replace) return "";
  const std::string refused =
      can_create ? "the file " + shown + " belongs to another user in a sticky folder, so it cannot be replaced"
                 : "the folder refuses new files";
  if (!regular) return refused;
  if (st.st_nlink > 1) return refused + ", and " + shown + " has other hard links, so it is not written in place";
  if (!sticky && (here.st_mode & (S_IWGRP | S_IWOTH)))
    return refused + ", and the folder is writable by others and not sticky, so " + shown + " is not written in place";
  if (here.st_uid != me && here.st_uid != 0)
    return refused + ", and the folder belongs to another user" + (sticky ? "" : " and is not sticky") + ", so " +
           shown + " is not written in place";
  return "";
}

// A save holds an exclusive lock on its temporary file until its rename; a
// killed save's lock went with it. A file that cannot be opened to ask is
// taken as held.
bool temporary_in_use(const fs::path& name) {
  int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) fd = ::open(name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno != ENOENT;
  int locked;
  do locked = ::flock(fd, LOCK_EX | LOCK_NB);
  while (locked != 0 && errno == EINTR);
  const bool held = locked != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

namespace {

// The file system's own time, from a file of the tool's own made for it
// (the folder may live on a machine whose clock differs); the tool's clock
// where the folder takes no new files.
std::int64_t file_system_now_ns() {
  static std::int64_t now = 0;
  if (now != 0) return now;
  timespec clock{};
  ::clock_gettime(CLOCK_REALTIME, &clock);
  now = static_cast<std::int64_t>(clock.tv_sec) * 1000000000 + clock.tv_nsec;
  char probe[] = ".quelbo-clock-XXXXXX";
  const HeldInterrupts held;  // the probe never stays
  const int fd = ::mkstemp(probe);
  if (fd < 0) return now;
  struct stat st;
  if (::fstat(fd, &st) == 0) now = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  ::close(fd);
  ::unlink(probe);
  return now;
}

}  // namespace

bool older_than_a_minute(const fs::path& name) {
  struct stat st;
  if (::lstat(name.c_str(), &st) != 0) return false;
  const std::int64_t modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return file_system_now_ns() - modified >= std::int64_t{60} * 1000000000;
}

bool remove_file(const fs::path& name, std::string& why) {
  if (::unlink(name.c_str()) == 0 || errno == ENOENT) return true;
  why = std::strerror(errno);
  return false;
}

Stamp stamp_of(const std::string& name) {
  struct stat st;
  if (::lstat(name.c_str(), &st) != 0) return {};
  return {{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)},
          static_cast<std::uint64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
          S_ISREG(st.st_mode) && st.st_nlink == 1};
}

bool new_file_shows_landing() { return shared_file_system().empty(); }

// ---- The library's rules that differ by platform --------------------------------------

std::string taken_name(const std::string& name, bool* absent) {
  // Where the file system refuses the name's bytes or keeps names as Unicode
  // (vfat, exFAT, NTFS, SMB), the library uses the name as Windows writes it
  // there, and so does the tool: by the library's own rule.
  const bool found = internal::type_of(AT_FDCWD, name.c_str(), AT_SYMLINK_NOFOLLOW) != 0;
  const int error = errno;
  if (absent) *absent = false;
  // The folder's file system, looked up once: a command stays in one folder.
  static const internal::NameRules rules = internal::name_rules(internal::Folder{});
  if (!found && internal::windows_form_wanted(internal::Folder{}, name.c_str(), error, &rules)) {
    internal::StoredName stored;
    internal::as_windows_writes(name.c_str(), stored);
    return stored.text;
  }
  if (absent) *absent = !found && error == ENOENT;
  return name;
}

bool folder_folds_case() { return internal::name_rules(internal::Folder{}).unicode; }

AtName what_is_at(const std::string& name) {
  const int saved = errno;  // callers explain an earlier failure with it
  const mode_t type = internal::type_of(AT_FDCWD, name.c_str(), AT_SYMLINK_NOFOLLOW);
  const bool absent = type == 0 && errno == ENOENT;
  AtName what = absent            ? AtName::NOTHING
                : type == S_IFREG ? AtName::REGULAR_FILE
                : type == S_IFDIR ? AtName::FOLDER
                : type == S_IFLNK ? AtName::LINK
                                  : AtName::OTHER;
  if (type == S_IFLNK && internal::link_target_type(internal::Folder{}, name.c_str()) == S_IFDIR)
    what = AtName::LINK_TO_FOLDER;
  errno = saved;
  return what;
}

FileId id_of(internal::File& file) {
  struct stat st;
  if (::fstat(file.fd, &st) != 0) return {};
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace quelbo
