// SPDX-License-Identifier: Zlib
//
// quelbo: a command-line host for the Quelbo library. What its files share.
//
// Map of the tool:
//   quelbo.h          these declarations
//   main.cpp          the command table, --help, the command line, main
//   read_commands.cpp load, where, show, list, export: they write nothing
//   write_commands.cpp save, import, remove, tidy
//   formats.cpp       escaping, JSON, numbers, the import formats, how a file
//                     departs from a save's
//   library.cpp       the library: loaded for saves (ZA, OD), and its
//                     internals linked in for its rules (names, the file
//                     format, what a load reads, what a save replaces)
//   posix.cpp, windows.cpp  the platform parts, one chosen by the build,
//                     with the library's rules that differ by platform
#ifndef QUELBO_TOOL_H
#define QUELBO_TOOL_H

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Quelbo.h"

namespace quelbo {

namespace fs = std::filesystem;

namespace internal {
struct File;  // an open file, as the library has it (Quelbo_internal.h)
}

// ---- Failures and output (main.cpp) -------------------------------------------

// Exit codes: 1 for a failure at run time, 2 for a command line (or an
// import file) that is wrong.
struct Failure {
  int code;
  std::string message;
};
[[noreturn]] void fail(int code, const std::string& message);

// A message beside the output, on stderr, at the start of a line (a
// progress line there is wiped first); the one failure that ends a command
// goes through fail().
void note(const std::string& message);
void clear_progress();

// Everything for standard output goes through out(); flush_output() gives the
// reason the output is not whole, or "".
void out(const std::string& text);
std::string flush_output();

// Progress on stderr for a long import or export, shown only on a terminal
// and only once the work has run for a second; none for a null doing. Wiped
// when it ends and before any message, so a message or a summary is never
// glued to it and is the last line.
class Progress {
 public:
  Progress(const char* doing, std::size_t total);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  void step();

 private:
  const char* doing_;
  std::size_t total_, done_ = 0;
  std::int64_t start_;
  bool shown_ = false, terminal_;
};

using Args = std::vector<std::string>;

struct Call {
  std::set<std::string> options;
  Args args;
  std::string dir;  // --dir as given, "" without it
  bool has(const char* option) const { return options.count(option) != 0; }
  // A FILE argument as the path it was looked for (under --dir when it is
  // relative), escaped for a message.
  std::string named(const std::string& file) const;
};

// ---- Formats (formats.cpp) -------------------------------------------------------

// Bytes outside printable ASCII, and the backslash, as \xNN; and back.
std::string escaped(const std::string& bytes);
std::optional<std::string> unescaped(const std::string& text);
std::string json_string(const std::string& text);

extern const char* const RANGE;  // "-2147483648..2147483647"
// The one number grammar, for save and import: the whole text a number as
// strtod reads one, finite, truncating into the 32-bit range.
std::optional<double> read_number(const std::string& text, std::string& why);
// A whole number as export prints it.
std::string whole(double value);

// How actual departs from reference, a file as a save here writes it.
std::string differences(std::string actual, const std::string& reference);

// An import line, checked: what export prints and nothing else.
struct ImportLine {
  int line;
  std::string key;
  double value;
};
// KEY<TAB>VALUE lines, or the JSON array export --json writes.
std::vector<ImportLine> parse_import(const std::string& text);

// ---- The library (library.cpp) ----------------------------------------------------

struct Library {
  QuelboSaveFn save = nullptr;
  QuelboLoadFn load = nullptr;
  std::string file;  // the file the system loaded, for --version
};
fs::path default_library();
Library load_library(const fs::path& path);

// The library's own rules, from its source.
extern const std::size_t LOAD_LIMIT;  // the most a load reads of a file
extern const char* const KEYS_THAT_WORK;
std::string store_name(const std::string& key);  // as the file system sees it
bool is_refused(const std::string& name);
// The key whose store name is name, if any key's is.
std::optional<std::string> key_of(const std::string& name);
// The other keys whose store names differ from name only in the case of
// ASCII or Latin-1 letters: where names fold case, they share its file.
std::vector<std::string> keys_folded_with(const std::string& name);
// What a save of value writes, byte for byte.
std::string saved_bytes(double value);
// Why the library refuses key, in a sentence.
std::string refusal(const std::string& key);
// The name of key's file as the file system holds it, or the failure that
// says why the library refuses the key.
std::string key_file(const std::string& key);
bool is_temporary_name(const std::string& name);
// A file a FUSE mount renamed aside because a process on it held the file
// while a save replaced it (.fuse_hidden and 16 hex digits); it stays when
// that client dies.
bool is_hidden_leftover_name(const std::string& name);

// A file read once by a load's rules: looked at first, only a regular file
// opened (on POSIX a link only within the folder's file system), at most
// LOAD_LIMIT + 1 bytes read. The value and the judgement come from the same
// bytes, so a save meanwhile cannot split them.
enum class Read { OK, ABSENT, NOT_REGULAR, UNREADABLE };
enum class State {
  NONE,       // nothing a load reads: a load gives 0
  EXACT,      // exactly what a save of its value writes
  NOT_EXACT,  // a save's 21 words, with other bytes between or after them
  NOT_VALUE,  // anything else a load reads a number from
};
struct FileId {
  std::uint64_t device = 0, inode = 0;
  bool operator==(const FileId& o) const { return device == o.device && inode == o.inode; }
};
struct Reading {
  Read status = Read::ABSENT;
  std::string bytes;  // OK: what was read (kept between calls for its room)
  std::string why;    // not OK: why
  double value = 0;
  State state = State::NONE;
};
// What read_like_a_load is given: a store name; one that the folder's
// listing showed as a regular file; any path, read in its own folder.
enum class Named { STORE_NAME, LISTED_FILE, ANY_PATH };
void read_like_a_load(const std::string& name, Reading& r, Named named = Named::STORE_NAME);
// The file a load of a store name (or of any name in the folder) opens, if
// it opens one.
std::optional<FileId> file_a_load_reads(const std::string& name);
// How r's bytes depart from a save's (NOT_EXACT, NOT_VALUE).
std::string how_it_differs(const Reading& r);

// What a save of bytes under name would meet, as the library decides it.
struct SaveCheck {
  enum Kind { NEW, UNCHANGED, CHANGED, NOT_REGULAR, REFUSED } kind = NEW;
  std::string why;    // REFUSED
  bool link = false;  // NEW: a link is at the name, which the save replaces
};
// absent: a look has just found nothing under name (taken_name's), which
// is not looked at again.
SaveCheck check_save(const std::string& name, const std::string& bytes, bool absent = false);

struct Stamp;
// A save through the loaded library, then the truth about it: "" when the
// file now holds the bytes (or, where the caller may not read it, a new file
// of their size), else what happened; unknown when the file could not be
// read back to tell. before: the name's stamp when the caller last looked,
// to tell another program's change from the save's. new_file_suffices:
// where new_file_shows_landing(), a new file of the bytes' size shows the
// save landed, without reading it back (an import's thousands of saves).
std::string save_and_check(const Library& lib, const std::string& key, double value, const std::string& name,
                           const std::string& bytes, const Stamp& before, bool& unknown,
                           bool new_file_suffices = false);

// What a name held before an import changed it.
struct Previous {
  bool existed = false;
  std::string bytes;
};
Previous remember(const std::string& name);
// Puts back what name held, if name still holds exactly ours (what the
// import saved): through the library's own steps, so the file keeps the
// access a save gives it. "" when done; else why not.
std::string put_back(const std::string& name, const Previous& p, const std::string& ours);

// ---- Platform (posix.cpp, windows.cpp) ----------------------------------------------

// The library's rules where each platform has its own, by the library's own
// platform part (Quelbo_internal.h).
// The name the file system holds for a store name: itself, or where the
// file system refuses its bytes or keeps names as Unicode, the name as
// Windows writes it. absent, where given: whether the look that chose the
// name found nothing under it.
std::string taken_name(const std::string& name, bool* absent = nullptr);
// Whether the working folder's file system folds the case of names (FAT,
// exFAT, NTFS, SMB; on Windows always).
bool folder_folds_case();
// Whatever sits at name, never followed off the folder's file system.
enum class AtName { NOTHING, REGULAR_FILE, FOLDER, LINK, LINK_TO_FOLDER, OTHER };
AtName what_is_at(const std::string& name);
// The identity of a file the library's calls opened.
FileId id_of(internal::File& file);

extern const char* const LIBRARY_FILE;
void prepare_process();
std::vector<std::string> arguments(int argc, char** argv);
fs::path path_of(const std::string& utf8);
std::string text_of(const fs::path& path);
fs::path own_folder();
Library open_library(const fs::path& path, std::string& error);
bool stderr_is_terminal();
std::int64_t now_ms();  // a steady clock

// A file name as the library names files (POSIX: its bytes; Windows: each
// character below U+0100 as a byte), and one carried over from the other
// system (each byte b as the character U+00b, in UTF-8).
std::optional<std::string> name_bytes(const fs::path& name);
std::optional<std::string> carried_name_bytes(const fs::path& name);
// A name from the library's bytes, for the file-system calls of the tool.
fs::path name_path(const std::string& bytes);
std::string shown_name(const fs::path& name);  // for messages and lists
std::string raw_name(const fs::path& name);    // where --raw

// Interrupts (POSIX: SIGINT, SIGTERM, SIGHUP; Windows: Ctrl-C, Ctrl-Break,
// the console closed). END, the default: one ends the tool at once, as it
// would without the tool (nothing it makes is then under way). HOLD: one is
// kept, and the code that holds it stops at its next step; set back to END
// with one kept, the tool ends by it then. PUTTING_BACK: as HOLD, and a
// further one is said on stderr to be ignored.
enum class Interrupts { END, HOLD, PUTTING_BACK };
void catch_interrupts();
Interrupts take_interrupts(Interrupts how);  // the way it replaces
// The exit code of the interrupt kept (130 for SIGINT, 143 SIGTERM, 129
// SIGHUP), 0 for none; its name; and done with it (its holder said what
// happened and exits with that code).
int interruption();
std::string interruption_name();
void interruption_handled();
// Holds interrupts for its life: a save, a put-back, a file of the tool's
// own, that must not be cut off half-way.
class HeldInterrupts {
 public:
  explicit HeldInterrupts(Interrupts how = Interrupts::HOLD) : previous_(take_interrupts(how)) {}
  ~HeldInterrupts() { take_interrupts(previous_); }
  HeldInterrupts(const HeldInterrupts&) = delete;
  HeldInterrupts& operator=(const HeldInterrupts&) = delete;

 private:
  Interrupts previous_;
};

bool working_folder_gone();
// The working folder's file system where another machine may share it or a
// daemon serves it (fuse.sshfs, nfs4, cifs...), else "".
std::string shared_file_system();
// A name in the working folder, and whether the folder's listing showed a
// regular file there (false where the listing does not say).
struct Listed {
  fs::path name;
  bool regular = false;
};
// The working folder's names but its folders (which are never looked at);
// fails when they cannot be read.
std::vector<Listed> names_here();

// The last system error, as the tool tells it apart.
enum class SystemError {
  DISK_FULL,
  QUOTA_USED_UP,
  READ_ONLY,
  INPUT_OUTPUT,
  FILE_TOO_BIG,
  ACCESS_DENIED,
  IN_USE,
  NO_SUCH_FILE,
  OTHER
};
SystemError last_failure();
// The system's own words for the last error (for OTHER).
std::string system_error_text();
// A failure as a sentence ("the disk is full", ...): every such sentence is
// made here (formats.cpp).
std::string failure_text(SystemError failure);
// The last system error as a sentence.
std::string last_error_text();
// Why a save under this name cannot land, from what anyone can see (the
// folder's and the file's owner and mode); "" when nothing shows. absent:
// a look has just found nothing under name.
std::string write_problem(const std::string& name, bool absent = false);
// Whether a temporary file is held by a save in progress (tested without
// waiting); its age by the file system's clock.
bool temporary_in_use(const fs::path& name);
// What tells one state of a name from another: its file's identity, size
// and modification time; all zero for nothing.
struct Stamp {
  FileId id;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  bool regular = false;  // a regular file with one name (POSIX; not compared)
  bool operator==(const Stamp& o) const { return id == o.id && size == o.size && modified_ns == o.modified_ns; }
  bool operator!=(const Stamp& o) const { return !(*this == o); }
};
Stamp stamp_of(const std::string& name);
// Whether, in the working folder, a new regular file of the size a save
// writes, standing where the library's save renamed one over the name, shows
// that the save landed: the library renames only a file it wrote whole and
// flushed. So on the kernel's own file systems; not where a FUSE daemon or
// a server stores what it is given (FUSE, NFS, SMB), nor on Windows, where
// any folder may be a share: there the file is read back.
bool new_file_shows_landing();
bool older_than_a_minute(const fs::path& name);
bool remove_file(const fs::path& name, std::string& why);

// ---- Commands (read_commands.cpp, write_commands.cpp) -----------------------------

int load_command(const Library& lib, const Call& call);
int where_command(const Library& lib, const Call& call);
int show_command(const Library& lib, const Call& call);
int list_command(const Library& lib, const Call& call);
int export_command(const Library& lib, const Call& call);
int save_command(const Library& lib, const Call& call);
int import_command(const Library& lib, const Call& call);
int remove_command(const Library& lib, const Call& call);
int tidy_command(const Library& lib, const Call& call);

}  // namespace quelbo

#endif
