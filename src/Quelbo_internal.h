// SPDX-License-Identifier: Zlib
//
// Quelbo's internals, declared for the project's own programs beside the
// library: the quelbo tool, the encoding test and the fuzzer. They are built
// with QUELBO_INTERNALS and link src/Quelbo.cpp compiled the same way. Hosts
// use Quelbo.h alone; this header is not installed.
//
// The library's own build includes this as part of its one source file, in
// an unnamed namespace, so that the optimizer sees everything as internal and
// only ZA and OD are exported. With QUELBO_INTERNALS the same names live in
// quelbo::internal, and ZA and OD are left out: the tool loads the built
// library for saves, as any host does.
//
// Map of this header (src/Quelbo.cpp defines what it declares):
//   constants         the file format, fixed for all time
//   encoding          nazwa, D_CB, O_CH, N_S, N_I
//   names             which store names are refused; a name as Windows
//                     writes it
//   value file        the whole file a save writes, and the load's word scan
//   platform contract what each platform supplies, declared once, with how
//                     each piece fails
//   platform parts    each platform's own types, and the calls of its own
//                     that the tool uses beside the contract
//   save and load     the one replace routine, and the two operations
#ifndef QUELBO_INTERNAL_H
#define QUELBO_INTERNAL_H

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <ntsecapi.h>  // RtlGenRandom
#elif defined(__linux__)
#include <fcntl.h>
#include <linux/openat2.h>  // RESOLVE_NO_XDEV
#include <sched.h>
#include <sys/file.h>  // flock
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>  // statfs: how a folder's file system takes names
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>
#else
// The Linux block leans on what only Linux has (O_PATH, AT_EMPTY_PATH, statx,
// getrandom, openat2, ACLs as extended attributes, leases, statfs's FUSE
// magic): another system needs a platform block of its own, not a rebuild.
#error "Quelbo has platform blocks for Windows and Linux only: this system needs a port"
#endif

// The library's build: an unnamed namespace, as if this header were part of
// its source file. The internals' build: a namespace the programs that use
// them name.
#if defined(QUELBO_INTERNALS)
#define QUELBO_INTERNAL_BEGIN \
  namespace quelbo {          \
  namespace internal {
#define QUELBO_INTERNAL_END \
  }                         \
  }
#elif defined(QUELBO_BUILDING)
#define QUELBO_INTERNAL_BEGIN namespace {
#define QUELBO_INTERNAL_END }
#else
#error "Quelbo_internal.h is for the library's own source and for programs built with QUELBO_INTERNALS"
#endif

QUELBO_INTERNAL_BEGIN

// ---- Constants -------------------------------------------------------------

// Fixed for all time: every build must read every other build's files.
constexpr unsigned char NAME_SHIFT = 0x40;
constexpr unsigned char VALUE_SHIFT = 0x31;
// Decoy bases. Every decoy byte stays within printable ASCII, so each decoy
// line reads back as exactly one word.
constexpr unsigned char DECOY_P = 0x6B;
constexpr unsigned char DECOY_Q = 0x51;
constexpr unsigned char DECOY_R = 0x47;
constexpr unsigned char DECOY_S = 0x6D;

constexpr int DECOY_LINES = 10;
constexpr int VALUE_WORD = DECOY_LINES + 1;
constexpr std::size_t MAX_DECIMAL = 11;  // "-2147483648"

// How a line ends on disk. Windows' text mode stores CR LF; the library
// writes that form itself, so that what it compares and writes is the disk's.
#ifdef _WIN32
constexpr char LINE_END[] = "\r\n";
#else
constexpr char LINE_END[] = "\n";
#endif
constexpr std::size_t LINE_END_SIZE = sizeof LINE_END - 1;
constexpr std::size_t DECOY_BLOCK = DECOY_LINES * (2 + LINE_END_SIZE);
constexpr std::size_t MAX_FILE = 2 * DECOY_BLOCK + MAX_DECIMAL + LINE_END_SIZE;

// A load reads at most this much of a file; what lies beyond counts as the
// end. A save writes at most MAX_FILE bytes, so only a hand-made or hostile
// file is ever cut short, and none can stall the host.
constexpr long LOAD_LIMIT = 1L << 20;

constexpr bool is_space(unsigned char b) { return b == ' ' || (b >= '\t' && b <= '\r'); }

// ---- Encoding --------------------------------------------------------------
// The four conversions work on fixed buffers of the caller's and allocate
// nothing; save and load call them directly.

// A store name: up to three bytes and a terminating zero. A name byte that
// comes out as zero ends the name there, as the file system sees it.
using StoreName = char[4];

// The key's store name; the value shift, and its undoing, in place; a value's
// scrambled decimal text into out (at least MAX_DECIMAL bytes), its length
// returned. Their names are the file format's own, fixed with it by the files
// already on disk.
void nazwa(const char* key, StoreName& out);
void D_CB(char* text, std::size_t size);
void O_CH(char* text, std::size_t size);
std::size_t N_S(std::int32_t value, char* out);

// Decimal text to integer with atoi's grammar (white space, one sign,
// digits). N_I is fed a text a piece at a time, so that a word of any length
// converts without being held whole. A digit run beyond 32 bits clamps to the
// nearest bound, where atoi itself would be undefined.
struct DecimalScan {
  enum Stage { LEADING, DIGITS, DONE } stage = LEADING;
  bool negative = false;
  std::int64_t magnitude = 0;  // capped at 2^31, enough to decide the clamp
};

std::int32_t scan_value(const DecimalScan& scan);
std::int32_t N_I(DecimalScan& scan, const char* text, std::size_t size);

// A double truncated toward zero into 32 bits; INT32_MIN for NaN, the
// infinities and everything out of range.
std::int32_t truncate_value(double value);

// ---- Names -----------------------------------------------------------------

// One set of refused names on every platform, so that a key behaves the same
// everywhere: a store name must name a plain file in the current folder and
// nothing else. Refused are the bytes Windows refuses in a file name (0x01 to
// 0x1F and " * / : < > ? \ |), a name ending in a dot or a space, the names
// "." and "..", and the devices CON, PRN, AUX and NUL in any case.
constexpr bool refused_byte(unsigned char b) {
  return (b >= 0x01 && b <= 0x1F) || b == '"' || b == '*' || b == '/' || b == ':' || b == '<' || b == '>' || b == '?' ||
         b == '\\' || b == '|';
}

struct ByteSet {
  bool has[256];
};

constexpr ByteSet refused_bytes() {
  ByteSet set{};
  for (int b = 0; b < 256; ++b) set.has[b] = refused_byte(static_cast<unsigned char>(b));
  return set;
}

constexpr ByteSet REFUSED_BYTES = refused_bytes();

// Whether three bytes are a device name (CON, PRN, AUX, NUL, in any case),
// and whether a store name names a plain file, as every platform takes it.
bool is_device(const char* name);
bool is_plain_file_name(const char* name);

// A store name as Windows writes it on a volume whose names are Unicode
// (exFAT, NTFS): each byte b is the character U+00b, which the Linux drivers
// of such volumes (exfat-fuse, ntfs-3g) give in UTF-8: b itself below 0x80,
// two bytes from 0x80 on. Where such a driver refuses a store name's own
// bytes as not UTF-8, save and load use this form, so that one stick or
// shared partition holds the same files for the Windows DLL and for Linux.
struct StoredName {
  char text[2 * 3 + 1];
};

void as_windows_writes(const char* name, StoredName& out);

// ---- Value file ------------------------------------------------------------

// The ten decoy lines before the value line, and the ten after it.
struct DecoyBlock {
  char bytes[DECOY_BLOCK];
};

constexpr DecoyBlock decoy_block(unsigned char first, unsigned char second) {
  DecoyBlock block{};
  std::size_t n = 0;
  for (int i = 0; i < DECOY_LINES; ++i) {
    block.bytes[n++] = static_cast<char>(static_cast<unsigned char>(first + i));
    block.bytes[n++] = static_cast<char>(static_cast<unsigned char>(second + i));
    for (std::size_t e = 0; e < LINE_END_SIZE; ++e) block.bytes[n++] = LINE_END[e];
  }
  return block;
}

constexpr DecoyBlock LEADING_DECOYS = decoy_block(DECOY_P, DECOY_Q);
constexpr DecoyBlock TRAILING_DECOYS = decoy_block(DECOY_R, DECOY_S);

// The whole value file, as it lies on disk; its size is returned.
std::size_t compose_value_file(std::int32_t value, char (&out)[MAX_FILE]);

// Windows' text mode ends a file at the byte 0x1A; the reader keeps that.
#ifdef _WIN32
constexpr bool END_OF_FILE_BYTE = true;
#else
constexpr bool END_OF_FILE_BYTE = false;
#endif

// The load's word scan, fed the file a piece at a time: words are runs of
// bytes other than white space, and the eleventh is the value. Each run is
// unscrambled in the reader's own buffer (O_CH) and fed to the conversion
// (N_I): only the conversion of the current word is kept, never the word.
struct WordScan {
  DecimalScan word;
  int words = 0;
  bool in_word = false;
  bool ended = false;  // the eleventh word is complete, or the file ended
};

constexpr bool ends_file(unsigned char b) { return END_OF_FILE_BYTE && b == 0x1A; }

// The bytes that end a word, in one table: the scan looks at every byte of
// the value word.
constexpr ByteSet word_ends() {
  ByteSet set{};
  for (int b = 0; b < 256; ++b)
    set.has[b] = is_space(static_cast<unsigned char>(b)) || ends_file(static_cast<unsigned char>(b));
  return set;
}

constexpr ByteSet WORD_ENDS = word_ends();

// Feeds size more bytes of a file to scan (unscrambling them in place).
void scan_words(WordScan& scan, char* bytes, std::size_t size);

// ---- Platform contract -----------------------------------------------------
// What each platform supplies: the declarations below, which both platform
// blocks define exactly (a definition that strays from its declaration
// leaves the declared one undefined, and the build fails), with how each
// fails written once, here. Nothing is opened before the name has been
// looked at: only a regular file is ever opened (the open itself neither
// follows a link nor blocks, should the name change between the look and the
// open), and it is looked at again once open.
//
// On Linux every call that a signal can interrupt (EINTR) is retried, except
// close, which Linux completes whatever it reports, so a retry could close
// another thread's new descriptor. No call blocks on a FIFO or a device, and
// none allocates but read_access, for an ACL larger than any usual one. The
// only pauses are Windows' replace and the loads' wait for another program
// (open_for_load), both bounded by Patience, below.

constexpr char TEMP_PREFIX[] = ".quelbo-";
constexpr char TEMP_SUFFIX[] = ".tmp";
constexpr std::size_t TEMP_RANDOM_DIGITS = 16;
constexpr std::size_t TEMP_NAME_SIZE = sizeof TEMP_PREFIX - 1 + TEMP_RANDOM_DIGITS + sizeof TEMP_SUFFIX;
// A temporary file's name: TEMP_PREFIX, 16 hex digits (the store name's own,
// or from the system's random source), TEMP_SUFFIX.
using TempName = char[TEMP_NAME_SIZE];
constexpr int TEMP_ATTEMPTS = 8;

// An open file, closed when its scope ends; open() and close() (false when
// the close reports lost data).
struct File;

// The folder a save works in. A save holds it from its start to its end
// (hold_folder), so that a host thread that changes the working folder
// meanwhile (a file dialog may) cannot split it: the temporary file made in
// one folder and renamed in another. A Folder{} is the working folder at each
// call. Every call below that takes one names files within it.
struct Folder;

// Holds the working folder in handle; false when it cannot be held, and the
// save then writes nothing.
bool hold_folder(Folder& folder, File& handle);

// Whether the folder takes new names but lets none be renamed or removed
// (Linux: the append-only attribute), where a temporary file would stay for
// good: the save then writes in place or nothing. Asked only before a write.
bool keeps_every_name(const Folder& folder);

// What a save found at the store name: NOTHING (absent, or a link: replaced,
// never written through); PROTECTED (the save writes nothing: a folder or a
// junction, or what could not be looked at, among it a name the file system
// refused, whose error Old's look_error keeps; on Windows also a file with
// the read-only attribute or one the caller may not open for writing);
// REGULAR (a regular file, open for reading where it may be read: one that
// may not is rewritten by every save); OTHER (anything else a rename may
// replace: a FIFO, a device, a socket; on Windows a file another opener
// holds).
enum class Found { NOTHING, PROTECTED, REGULAR, OTHER };

// Old: `found`, `file` (the REGULAR file, open, or closed), `look_error`
// (why the look at the name failed: ENOENT where nothing is there, on Linux
// also a refusal; 0 when something is there), `size` (a
// REGULAR file's size when looked at), and the access a replacement carries:
// a regular file's own (Linux its permission bits, group and access ACL;
// Windows its attributes, also of a file another opener holds); anything
// else's replacement gets the defaults.
struct Old;

enum class Made { MADE, REFUSED, FAILED };
// NAME_REFUSED: the file system refused the store name's bytes at the rename
// (an error no other cause gives, or a refusal while the temporary file is
// still there); GONE: the temporary file itself is gone (another machine's
// tidy took it); STOPPED: the caller's check before the rename said no.
enum class Replaced { DONE, REFUSED, FAILED, GONE, NAME_REFUSED, STOPPED };

// Asked right before the rename, by a caller that must know the name still
// holds what it left there (the tool's put-back of an import); a save asks
// nothing.
struct BeforeRename {
  bool (*still_ours)(void* context);
  void* context;
};

// Carrying access: a file system may refuse a step (chown, the ACL, chmod) or
// return 0 and ignore it. The one rule: the temporary file is then looked at
// as it stands, and the save goes on if it gives no one more access than the
// old file did; only where it would give more does the save write nothing.
// Nothing is narrowed on a guess: a refused chown narrows the group's bits
// only where the file's group is not already the old file's, and a file left
// narrower only because it was made for its owner alone (the chmod that was
// to widen it refused or ignored) is made again with the old file's bits
// from the start (RECREATE), not saved narrower.
enum class Carried { DONE, RECREATE, WIDER };

// Whether a save or load of store name should use the name as Windows writes
// it (as_windows_writes), given how the look at the name failed (error): the
// file system refused the name's bytes (EILSEQ, EINVAL, EOVERFLOW), or the
// name is missing on a folder whose file system keeps names as Unicode
// (vfat, exFAT, NTFS, SMB), or missing on FUSE where the Windows form is
// there. Never for a name without bytes from 0x80 on, whose forms agree.
bool windows_form_wanted(const Folder& folder, const char* name, int error);

// Pauses the calling thread for ms milliseconds (0: gives up the rest of its
// time slice). Called only through Patience.
void pause_for(unsigned ms);

// The one bound on waiting for another program: pauses growing from 0 to
// 512 ms, about a second in all. wait() pauses once and says true, or says
// false once about a second has passed.
struct Patience {
  unsigned waited = 0;
  unsigned next = 0;
  bool wait() {
    if (waited >= 1000) return false;
    pause_for(next);
    waited += next;
    next = next == 0 ? 1 : next * 2;
    return true;
  }
};

// Opens what a load of store name reads, for reading, only if it is a
// regular file. A link to one counts on Linux, but not one leading off the
// folder's file system where the system can tell (openat2; without it, a
// plain look and open); on Windows no link or junction counts. Where
// windows_form_wanted says so, the name as Windows writes it is opened
// instead. An open that another program holds off (Linux: a lease on the
// file, as file servers take, being broken; a file replaced under a network
// client's look or open, ESTALE; Windows: another opener sharing no reading)
// is tried again with Patience's pauses, about a second in all. false for
// anything else, any failure, or a hold that outlasts the wait. size, where
// given, gets the opened file's size as the look at it found it, or
// UINT64_MAX where that look gives none (on Windows always).
bool open_for_load(const char* name, File& file, std::uint64_t* size = nullptr);

// Reads up to size bytes: the count, 0 at the end, negative on an error:
// READ_STALE where a network client finds the file it opened replaced by
// another machine (Linux: ESTALE), so that it may be opened again.
constexpr long READ_STALE = -2;
long read_some(File& file, char* buf, std::size_t size);

// Looks at what lies at name without following a link, opens it only if it
// is a regular file (for reading; on Windows for reading and writing, which
// fires no change event there) and fills old (a fresh Old). A regular file
// held off by another program's lease is waited for, as a load waits.
void open_old(const char* name, Old& old, const Folder& folder);

// Whether the caller may write a REGULAR store file (permission bits, ACLs,
// a read-only mount), as the system decides; asked only when the save would
// change the file.
bool may_write(const char* name, const Old& old, const Folder& folder);

// Reads what a REGULAR old file's replacement must carry beyond its
// permission or attributes (Linux: the access ACL, of any size the file
// system takes: a fixed buffer holds the usual ones, and only a larger one
// is sized and read into memory of its own); false when that cannot be read
// whole, and the save then writes nothing.
bool read_access(const char* name, Old& old, const Folder& folder);

// Creates a new temporary file in the folder, exclusively, never through a
// link: for a REGULAR old file readable by its owner alone (Linux, unless
// carry_access asked for the old file's bits from the start; carry_access
// then gives it the old file's access, so that it is never, at any instant,
// open to anyone the old file was not), else with the defaults; on Windows
// with old's attributes. Held until the rename, so that `quelbo tidy` never
// removes it: Linux an exclusive flock on it, Windows the handle itself,
// which shares no writing. Given the store name, it tries that name's own
// temporary name first (own_temp_name), so that a load can tell a save of
// it under way; on a name clash it tries random names. REFUSED when the
// folder refuses new files (the in-place fallback may follow), FAILED on any
// other failure.
Made make_temp(const Old& old, TempName& temp, File& file, const Folder& folder, const char* name = nullptr);

// Gives the temporary file the old file's access, before any data goes in,
// under the rule above. Linux: its group, then its access ACL, or where it
// had none a minimal one from its permission bits (which removes an ACL the
// folder's default ACL gave the new file), or where the file system keeps or
// takes no ACLs the bits alone, looked at afterwards. Windows nothing more
// (the attributes came with the create).
Carried carry_access(File& file, Old& old);

// Writes all size bytes, in one call where the system takes them; false on
// any failure.
bool write_all(File& file, const char* text, std::size_t size);

// Waits until what was written to file is on the storage device (the data
// and what is needed to read it back, not the times); false when the system
// reports that it may not be.
bool flush(File& file);

// Renames temporary file temp (open as file) over store name in one atomic
// step and closes it: held until the rename (its lock goes with the
// close, which comes after; the flush has vouched for the data). DONE,
// REFUSED (the folder or another opener refuses it; the in-place fallback
// may follow), NAME_REFUSED, GONE or FAILED (a close that reports lost data
// among them). On Windows a refusal that may pass (another opener holding
// the target for a moment, as scanners do) is retried with Patience's
// pauses.
Replaced replace(File& file, const TempName& temp, const char* name, const Folder& folder);

// Removes a temporary file of this call's own making; failures are ignored,
// and the error that made the caller give up is kept for it to report.
void remove_temp(const TempName& temp, const Folder& folder);

// Writes text over store name from its start, then cuts it to size bytes and
// flushes it, only if name is a regular file with one link that name still
// names once open (and, on Windows, not read-only). Linux: only in a folder
// where no other user than root can rename or remove names (owned by the
// caller or root, and not writable by others, or sticky). Windows: the file
// is held without delete sharing, so none of its names can go meanwhile.
// Failures are silent, and a write cut short leaves what it wrote.
void overwrite(const char* name, const char* text, std::size_t size, const Folder& folder);

// ---- Platform parts: Windows, then Linux ----------------------------------
// The contract's types as each platform has them, and the calls of its own
// that the tool uses beside the contract's; src/Quelbo.cpp's platform blocks
// define them.

#ifdef _WIN32

// File names go through the wide functions with a fixed mapping: name byte b
// is the UTF-16 code unit U+00b, so the process's code page never decides
// which file a key names.
struct WideName {
  wchar_t text[TEMP_NAME_SIZE];
};

WideName widen(const char* name);

struct File {
  HANDLE handle = INVALID_HANDLE_VALUE;
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { close(); }
  bool open() const { return handle != INVALID_HANDLE_VALUE; }
  bool close() {
    const bool closed = !open() || CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
    return closed;
  }
};

struct Old {
  File file;
  Found found = Found::NOTHING;
  int look_error = 0;  // ENOENT where nothing is there; Windows takes every name byte
  std::uint64_t size = 0;
  DWORD attributes = 0;  // carried to the replacement
};

// Windows' working folder is the process's too, but its calls here take
// names alone: the folder is the working folder at each call.
struct Folder {};

// Whether the reparse point at name is a link rather than a file a filter
// serves.
bool is_link(const WideName& wide);

#else  // Linux

// A system call interrupted by a signal before it did anything is retried.
template <typename Call>
auto retrying(Call call) {
  decltype(call()) result;
  do result = call();
  while (result < 0 && errno == EINTR);
  return result;
}

struct File {
  int fd = -1;
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { close(); }
  bool open() const { return fd >= 0; }
  bool close() {
    const bool closed = fd < 0 || ::close(fd) == 0;
    fd = -1;
    return closed;
  }
};

// The access ACL as the kernel stores it: a 4-byte header (version 2) and 8
// bytes an entry (tag, permission, id; little-endian). The fixed buffer holds
// 64 entries, far more than files usually have; a larger ACL (ext4 takes
// several hundred entries, XFS thousands) is read into memory of its own.
// Old's acl_name tells the kind by its address: one object in every unit.
inline constexpr char ACL_ATTRIBUTE[] = "system.posix_acl_access";
// NFSv4 shows no POSIX ACL but its own, an opaque list the server keeps:
// carried as it stands where the POSIX one is not offered.
inline constexpr char NFS4_ACL_ATTRIBUTE[] = "system.nfs4_acl";
constexpr std::size_t ACL_BUFFER = 4 + 8 * 64;
constexpr std::size_t ACL_LARGEST = 65536;  // the most any extended attribute holds

struct Old {
  File file;
  Found found = Found::NOTHING;
  int look_error = 0;  // why the look at the name failed
  std::uint64_t size = 0;
  mode_t mode = 0;                       // permission bits, carried to the replacement
  mode_t create_mode = 0;                // a temporary file's bits at creation
  uid_t owner = 0;                       // for the check of the permission bits beside the system's
  gid_t group = 0;                       // carried where the saver may give it
  bool acls = true;                      // whether the file system keeps ACLs
  const char* acl_name = ACL_ATTRIBUTE;  // which kind it keeps
  std::size_t acl_size = 0;              // 0: the file has no access ACL
  char* acl = buffer;                    // the access ACL, carried as it is
  char buffer[ACL_BUFFER];
  std::unique_ptr<char[]> large;  // only for an ACL that does not fit the buffer
};

struct Folder {
  int fd = AT_FDCWD;
};

// One look at a file, by name or by descriptor.
struct Kind {
  bool regular = false;
  bool folder = false;
  bool link = false;
  mode_t mode = 0;  // permission bits with the sticky bit
  bool single_link = false;
  dev_t device = 0;
  ino_t inode = 0;
  uid_t owner = 0;
  gid_t group = 0;
  std::uint64_t size = 0;
};

// A look at name within folder descriptor dir (flags as for fstatat;
// AT_EMPTY_PATH with "" looks at dir itself), and the file type alone
// (S_IFREG, S_IFLNK, ...; 0 when the look fails).
bool look(int dir, const char* name, int flags, Kind& kind);
mode_t type_of(int dir, const char* name, int flags);
// The type of an open file and its size (UINT64_MAX where the look gives none).
mode_t type_and_size_of(int fd, std::uint64_t& size);

// What the link at name leads to (its type; 0 when it leads nowhere it may).
mode_t link_target_type(const Folder& folder, const char* name);

// What a folder's file system does with names, by its type: asked only when
// a name is missing or refused, never on a save's or load's usual path.
//   unicode: it keeps names as Unicode and refuses, or changes, bytes that are
//     not UTF-8: vfat (ENOENT at the look, EINVAL at the create or rename),
//     exFAT (EOVERFLOW), SMB through the kernel's client (ENOENT at the
//     rename), NTFS (ntfs3 stores them as %XX escapes, which Windows does not
//     read back). Windows writes a name's byte b there as U+00b.
//   fuse: FUSE, whose driver's rules cannot be told from the type.
//   shared: other machines may be replacing its files, so that a name can be
//     missing for a moment (FUSE replaces a file in two steps; an NFS or SMB
//     client between the server's rename and its own caches).
//   client: the kernel's NFS or SMB client, which keeps a name's absence for
//     a while (a negative entry, trusted until the folder is seen to change).
struct NameRules {
  bool unicode = false;
  bool fuse = false;
  bool shared = false;
  bool client = false;
};

NameRules name_rules(const Folder& folder);

// windows_form_wanted with the folder's rules already known (known; null:
// looked up where needed), for a caller that asks of many names in one
// folder.
bool windows_form_wanted(const Folder& folder, const char* name, int error, const NameRules* known);

// How an old file is opened: never through a link, never waiting.
constexpr int OLD_FLAGS = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
// How a load opens what it reads (O_NONBLOCK: should the name turn into a
// FIFO between the look and the open, the open must not wait for a writer).
constexpr int LOAD_FLAGS = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// What a look found, into a fresh Old.
void take_kind(Old& old, const Kind& kind);

#endif

// ---- Save and load ---------------------------------------------------------

// Whether the old file holds exactly text, as read from its open file.
bool holds_exactly(Old& old, const char* text, std::size_t size);

// The one replace routine, of saves and of the tool's put-back (check: asked
// right before the rename; a save asks nothing).
Replaced write_beside(Old& old, const char* name, const char* at, const char* text, std::size_t size,
                      const Folder& folder, const BeforeRename* check = nullptr);

// The two operations behind ZA and OD; a key is never null here.
void save(double value, const char* key);
double load(const char* key);

QUELBO_INTERNAL_END

#endif
