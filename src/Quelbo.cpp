// SPDX-License-Identifier: Zlib
//
// Quelbo: keeps a whole number per short key in a disguised value file.
//
// The file's name is the key's first three bytes shifted by NAME_SHIFT; its
// eleventh line holds the number's decimal digits shifted by VALUE_SHIFT,
// between two fixed blocks of ten decoy lines. Nothing here keeps state.
//
// Map of this file (one translation unit, all of the library, with its
// declarations in Quelbo_internal.h, which the tool, the encoding test and
// the fuzzer share):
//   constants         the file format, fixed for all time (in the header)
//   encoding          nazwa, D_CB, O_CH, N_S, N_I, on fixed buffers
//   names             which store names are refused, on every platform, and
//                     a name as Windows writes it on a UTF-8-only volume
//   value file        the whole file a save writes, and the load's word scan
//   platform contract what each platform supplies, declared once in the
//                     header with how each piece fails
//   Windows, Linux    the two platform blocks, each defining the contract;
//                     any other system needs a block of its own
//   save, load        the two operations, written once over the contract
//   ZA, OD            the exported boundary
#define QUELBO_BUILDING
#include "Quelbo.h"
#include "Quelbo_internal.h"

QUELBO_INTERNAL_BEGIN

// ---- Encoding --------------------------------------------------------------

unsigned char shift_up(unsigned char b) { return static_cast<unsigned char>(b + VALUE_SHIFT); }
unsigned char shift_down(unsigned char b) { return static_cast<unsigned char>(b - VALUE_SHIFT); }

// The key's first three bytes, each raised by NAME_SHIFT. A key shorter than
// that is never read past its terminator; missing bytes count as zero.
void nazwa(const char* key, StoreName& out) {
  bool ended = false;
  for (int i = 0; i < 3; ++i) {
    const unsigned char b = ended ? 0 : static_cast<unsigned char>(key[i]);
    ended = ended || b == 0;
    out[i] = static_cast<char>(static_cast<unsigned char>(b + NAME_SHIFT));
  }
  out[3] = '\0';
}

// The texts these two shift are a few bytes long: a vectorised loop's set-up
// would cost more than the loop.
#if defined(__GNUC__) && !defined(__clang__)
#define QUELBO_SHORT_LOOP __attribute__((optimize("no-tree-vectorize")))
#else
#define QUELBO_SHORT_LOOP
#endif

// Adds the value shift to each of size bytes, in place.
QUELBO_SHORT_LOOP void D_CB(char* text, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(shift_up(static_cast<unsigned char>(text[i])));
}

// Removes the value shift from each of size bytes, in place.
QUELBO_SHORT_LOOP void O_CH(char* text, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(shift_down(static_cast<unsigned char>(text[i])));
}

// The scrambled decimal text of value into out (at least MAX_DECIMAL bytes);
// returns its length. No locale, no allocation.
std::size_t N_S(std::int32_t value, char* out) {
  char digits[10];
  std::size_t n = 0;
  std::uint32_t magnitude = value < 0 ? 0u - static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value);
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  std::size_t size = 0;
  if (value < 0) out[size++] = '-';
  while (n > 0) out[size++] = digits[--n];
  D_CB(out, size);
  return size;
}

std::int32_t scan_value(const DecimalScan& scan) {
  if (scan.negative) return static_cast<std::int32_t>(-scan.magnitude);
  return static_cast<std::int32_t>(scan.magnitude < INT32_MAX ? scan.magnitude : INT32_MAX);
}

// Feeds the next size bytes of a text to scan; gives the number that the
// text fed so far spells.
std::int32_t N_I(DecimalScan& scan, const char* text, std::size_t size) {
  constexpr std::int64_t CAP = std::int64_t{1} << 31;
  std::size_t i = 0;
  if (scan.stage == DecimalScan::LEADING) {
    while (i < size && is_space(static_cast<unsigned char>(text[i]))) ++i;
    if (i == size) return scan_value(scan);
    scan.stage = DecimalScan::DIGITS;
    if (text[i] == '+' || text[i] == '-') scan.negative = text[i++] == '-';
  }
  // The digits, in a loop of their own, on a local copy (text may alias
  // scan): every load converts a word here.
  if (scan.stage == DecimalScan::DIGITS) {
    std::int64_t magnitude = scan.magnitude;
    for (; i < size; ++i) {
      const unsigned digit = static_cast<unsigned char>(text[i]) - static_cast<unsigned>('0');
      if (digit > 9) {
        scan.stage = DecimalScan::DONE;
        break;
      }
      const std::int64_t grown = magnitude * 10 + digit;
      magnitude = grown < CAP ? grown : CAP;
    }
    scan.magnitude = magnitude;
  }
  return scan_value(scan);
}

// Truncation toward zero into 32 bits, read off the double's bits with
// integer arithmetic only: no floating-point instruction runs, so the host's
// rounding mode, precision, unmasked exceptions or a full x87 stack cannot
// change the result. NaN, infinities and everything outside the range give
// INT32_MIN.
std::int32_t truncate_value(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const bool negative = (bits >> 63) != 0;
  const int exponent = static_cast<int>((bits >> 52) & 0x7FF) - 1023;
  if (exponent == 1024) return INT32_MIN;  // NaN or infinity
  if (exponent < 0) return 0;              // |value| < 1
  if (exponent > 31) return INT32_MIN;     // |value| >= 2^32
  const std::uint64_t mantissa = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
  const std::uint64_t magnitude = mantissa >> (52 - exponent);
  if (negative) return magnitude <= (std::uint64_t{1} << 31) ? static_cast<std::int32_t>(0 - magnitude) : INT32_MIN;
  return magnitude <= INT32_MAX ? static_cast<std::int32_t>(magnitude) : INT32_MIN;
}

// ---- Names -----------------------------------------------------------------

// Three bytes as one number, for comparing a name with a device name in one
// step. Clearing bit 0x20 folds case: only 'c' and 'C' give 'C', and so on.
constexpr std::uint32_t packed(unsigned char a, unsigned char b, unsigned char c) {
  return a | (std::uint32_t{b} << 8) | (std::uint32_t{c} << 16);
}

bool is_device(const char* name) {
  const std::uint32_t folded = packed(static_cast<unsigned char>(name[0]), static_cast<unsigned char>(name[1]),
                                      static_cast<unsigned char>(name[2])) &
                               packed(0xDF, 0xDF, 0xDF);
  return folded == packed('C', 'O', 'N') || folded == packed('P', 'R', 'N') || folded == packed('A', 'U', 'X') ||
         folded == packed('N', 'U', 'L');
}

// The name as the file system sees it: up to its first zero byte. Every
// load and save asks, so it is written without a loop.
bool is_plain_file_name(const char* name) {
  const auto a = static_cast<unsigned char>(name[0]);
  const auto b = static_cast<unsigned char>(name[1]);
  const auto c = static_cast<unsigned char>(name[2]);
  if (a == 0) return false;
  const std::size_t size = b == 0 ? 1 : c == 0 ? 2 : 3;
  if (REFUSED_BYTES.has[a] || (size > 1 && REFUSED_BYTES.has[b]) || (size > 2 && REFUSED_BYTES.has[c])) return false;
  const unsigned char last = size == 1 ? a : size == 2 ? b : c;
  if (last == '.' || last == ' ') return false;  // also "." and ".."
  // A device name is ASCII throughout.
  return size < 3 || ((a | b | c) & 0x80) != 0 || !is_device(name);
}

void as_windows_writes(const char* name, StoredName& out) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < 3 && name[i] != '\0'; ++i) {
    const auto b = static_cast<unsigned char>(name[i]);
    if (b < 0x80) {
      out.text[n++] = static_cast<char>(b);
    } else {
      out.text[n++] = static_cast<char>(0xC0 | (b >> 6));
      out.text[n++] = static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  out.text[n] = '\0';
}

// ---- Value file ------------------------------------------------------------

// The whole value file, as it lies on disk.
std::size_t compose_value_file(std::int32_t value, char (&out)[MAX_FILE]) {
  std::memcpy(out, LEADING_DECOYS.bytes, DECOY_BLOCK);
  std::size_t n = DECOY_BLOCK;
  n += N_S(value, out + n);
  for (std::size_t e = 0; e < LINE_END_SIZE; ++e) out[n++] = LINE_END[e];
  std::memcpy(out + n, TRAILING_DECOYS.bytes, DECOY_BLOCK);
  return n + DECOY_BLOCK;
}

// The word scan (WordScan) over the next size bytes.
void scan_words(WordScan& scan, char* bytes, std::size_t size) {
  std::size_t i = 0;
  // A file as a save writes it starts with the leading decoy block: ten whole
  // words, each ended by white space, so the scan may step over them at once.
  if (scan.words == 0 && !scan.in_word && size > DECOY_BLOCK &&
      std::memcmp(bytes, LEADING_DECOYS.bytes, DECOY_BLOCK) == 0) {
    scan.words = DECOY_LINES;
    i = DECOY_BLOCK;
  }
  while (i < size) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (ends_file(b)) {
      scan.ended = true;
      return;
    }
    if (is_space(b)) {
      if (scan.in_word && ++scan.words == VALUE_WORD) {
        scan.ended = true;
        return;
      }
      scan.in_word = false;
      ++i;
      continue;
    }
    if (!scan.in_word) scan.word = DecimalScan{};
    scan.in_word = true;
    const std::size_t start = i;
    while (i < size && !WORD_ENDS.has[static_cast<unsigned char>(bytes[i])]) ++i;
    O_CH(bytes + start, i - start);
    N_I(scan.word, bytes + start, i - start);
  }
}

// ---- Platform contract: the temporary file's name --------------------------

// The temporary name for 64 random bits.
// Eight nibbles, one to a byte, as lower-case hex digits, on whole words: a
// save makes a name each time, and a loop per digit cost it a tenth of its
// instructions.
std::uint64_t hex_digits(std::uint32_t nibbles) {
  std::uint64_t x = nibbles;
  x = (x | (x << 16)) & 0x0000FFFF0000FFFFull;
  x = (x | (x << 8)) & 0x00FF00FF00FF00FFull;
  x = (x | (x << 4)) & 0x0F0F0F0F0F0F0F0Full;
  const std::uint64_t letters = ((x + 0x0606060606060606ull) >> 4) & 0x0101010101010101ull;  // 1 where a..f
  return x + 0x3030303030303030ull + letters * ('a' - '0' - 10);
}

// A store name's own temporary name: its bytes in the low digits. A save
// takes it first, so that a load that finds the name missing can look for
// a save of it under way with one look, in a folder of any size.
std::uint64_t own_temp_bits(const char* name);

void temp_name(std::uint64_t random, TempName& out) {
  constexpr std::size_t PREFIX = sizeof TEMP_PREFIX - 1;
  std::memcpy(out, TEMP_PREFIX, PREFIX);
  const std::uint64_t high = hex_digits(static_cast<std::uint32_t>(random >> 32));
  const std::uint64_t low = hex_digits(static_cast<std::uint32_t>(random));
  std::memcpy(out + PREFIX, &high, 8);
  std::memcpy(out + PREFIX + 8, &low, 8);
  std::memcpy(out + PREFIX + TEMP_RANDOM_DIGITS, TEMP_SUFFIX, sizeof TEMP_SUFFIX);
}

std::uint64_t own_temp_bits(const char* name) {
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < 3 && name[i] != '\0'; ++i)
    bits |= std::uint64_t{static_cast<unsigned char>(name[i])} << (8 * i);
  return bits;
}

// ---- Platform blocks: Windows, then Linux ---------------------------------

#ifdef _WIN32

// Each name byte b as the code unit U+00b (WideName).
WideName widen(const char* name) {
  WideName wide{};
  for (std::size_t i = 0; i + 1 < TEMP_NAME_SIZE && name[i] != '\0'; ++i)
    wide.text[i] = static_cast<wchar_t>(static_cast<unsigned char>(name[i]));
  return wide;
}

// The working folder at each call (Folder): nothing to hold.
bool hold_folder(Folder&, File&) { return true; }
bool keeps_every_name(const Folder&) { return false; }

// Name byte b is always the character U+00b here (widen).
bool windows_form_wanted(const Folder&, const char*, int) { return false; }

void pause_for(unsigned ms) { Sleep(ms); }

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Whether the reparse point at name is a link (a symbolic link, a junction:
// a name for something elsewhere) rather than a file a filter serves, such as
// a cloud placeholder or a deduplicated file. Found without opening it.
bool is_link(const WideName& wide) {
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW(wide.text, &found);
  if (search == INVALID_HANDLE_VALUE) return true;
  FindClose(search);
  return IsReparseTagNameSurrogate(found.dwReserved0);
}

// Looked at first, without opening anything: a folder, a device or a link
// (which might lead to a pipe, a device or a share that does not answer)
// gives nothing. A plain file is opened without following a link, should
// one appear meanwhile. Loads share delete access, so that a save may replace
// the file meanwhile; another opener that shares no reading (a sharing
// violation) is waited for, as a save waits in replace.
bool open_for_load(const char* name, File& file, std::uint64_t* size) {
  if (size) *size = UINT64_MAX;  // a reader reads to a read of 0
  const WideName wide = widen(name);
  const DWORD attributes = GetFileAttributesW(wide.text);
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0)
    return false;
  const bool reparse = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (reparse && is_link(wide)) return false;
  for (Patience patience;;) {
    file.handle = CreateFileW(wide.text, GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                              reparse ? FILE_ATTRIBUTE_NORMAL : FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file.open()) return GetFileType(file.handle) == FILE_TYPE_DISK;
    if (GetLastError() != ERROR_SHARING_VIOLATION || !patience.wait()) return false;
  }
}

long read_some(File& file, char* buf, std::size_t size) {
  DWORD n = 0;
  if (!ReadFile(file.handle, buf, static_cast<DWORD>(size), &n, nullptr)) return -1;
  return static_cast<long>(n);
}

constexpr DWORD CARRIED_ATTRIBUTES =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// The read-only attribute is looked at here rather than left to the open or
// the rename: not every system refuses those for a read-only file.
void open_old(const char* name, Old& old, const Folder&) {
  const WideName wide = widen(name);
  old.file.handle = CreateFileW(wide.text, GENERIC_READ | GENERIC_WRITE, SHARE_ALL, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (!old.file.open()) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) {
      old.look_error = ENOENT;
      return;
    }
    // Held by another opener without write sharing: it may still be replaced.
    const DWORD attributes = error == ERROR_SHARING_VIOLATION ? GetFileAttributesW(wide.text) : INVALID_FILE_ATTRIBUTES;
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
      old.found = Found::PROTECTED;
      return;
    }
    old.found = Found::OTHER;
    old.attributes = attributes & CARRIED_ATTRIBUTES;
    return;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(old.file.handle, &info)) {
    old.found = Found::PROTECTED;
    return;
  }
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) {
    old.found = Found::PROTECTED;
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    old.found = Found::NOTHING;  // a link: replaced, never written through
  } else {
    old.found = Found::REGULAR;
    old.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    old.attributes = info.dwFileAttributes & CARRIED_ATTRIBUTES;
  }
  if (old.found != Found::REGULAR) old.file.close();
}

std::uint64_t random_bits() {
  std::uint64_t bits = 0;
  if (!RtlGenRandom(&bits, sizeof bits)) {
    // Never seen; the exclusive create still keeps names apart.
    bits = (std::uint64_t{GetCurrentProcessId()} << 32) ^ GetCurrentThreadId() ^ GetTickCount64();
  }
  return bits;
}

Made make_temp(const Old& old, TempName& temp, File& file, const Folder&, const char* name) {
  for (int attempt = 0; attempt < TEMP_ATTEMPTS; ++attempt) {
    temp_name(attempt == 0 && name ? own_temp_bits(name) : random_bits(), temp);
    // DELETE access and delete sharing let the file be renamed while open;
    // read sharing lets loads open it as soon as it has its new name.
    file.handle = CreateFileW(widen(temp).text, GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              CREATE_NEW, old.attributes ? old.attributes : FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file.open()) return Made::MADE;
    const DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED) return Made::REFUSED;
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return Made::FAILED;
  }
  return Made::FAILED;
}

bool write_all(File& file, const char* text, std::size_t size) {
  while (size > 0) {
    DWORD n = 0;
    if (!WriteFile(file.handle, text, static_cast<DWORD>(size), &n, nullptr) || n == 0) return false;
    text += n;
    size -= n;
  }
  return true;
}

bool flush(File& file) { return FlushFileBuffers(file.handle) != 0; }

// The replace that works while loads hold the target (Windows 10 1709 and
// later, on NTFS): a rename by handle with POSIX semantics.
bool posix_rename(File& temp, const char* name) {
  struct {
    DWORD flags;
    HANDLE root;
    DWORD length;
    WCHAR name[4];
  } info = {};
  static_assert(offsetof(decltype(info), name) == offsetof(FILE_RENAME_INFO, FileName), "FILE_RENAME_INFO layout");
  const WideName wide = widen(name);
  std::size_t n = 0;
  while (wide.text[n] != 0) ++n;
  std::memcpy(info.name, wide.text, n * sizeof(WCHAR));
  info.flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  info.length = static_cast<DWORD>(n * sizeof(WCHAR));
  constexpr auto FILE_RENAME_INFO_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
  return SetFileInformationByHandle(temp.handle, FILE_RENAME_INFO_EX, &info, sizeof info) != 0;
}

// A refusal that may pass (another opener holding the target for a moment,
// as scanners and indexers do) is retried with Patience's pauses; the
// POSIX-semantics rename is tried first, and where the system does not
// offer it, MoveFileExW.
Replaced replace(File& file, const TempName& temp, const char* name, const Folder&) {
  for (Patience patience;;) {
    DWORD error;
    if (file.open()) {
      if (posix_rename(file, name)) return file.close() ? Replaced::DONE : Replaced::FAILED;
      error = GetLastError();
      if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) {
        // Not offered here (older systems, other file systems): rename by name.
        if (!file.close()) return Replaced::FAILED;
        continue;
      }
    } else {
      if (MoveFileExW(widen(temp).text, widen(name).text, MOVEFILE_REPLACE_EXISTING)) return Replaced::DONE;
      error = GetLastError();
    }
    if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) return Replaced::FAILED;
    if (!patience.wait()) return Replaced::REFUSED;
  }
}

void remove_temp(const TempName& temp, const Folder&) {
  const DWORD error = GetLastError();
  DeleteFileW(widen(temp).text);
  SetLastError(error);
}

// open_old has opened the file for writing already.
bool may_write(const char*, const Old&, const Folder&) { return true; }

// The attributes are given at creation; the file's security is the folder's
// (see Quelbo.h).
bool read_access(const char*, Old&, const Folder&) { return true; }
Carried carry_access(File&, Old&) { return Carried::DONE; }

// Opened again, and looked at again, since the name may have changed hands.
// Without delete sharing: while it is held no one can remove or rename any
// of the file's names, so one link now is one link during the write.
void overwrite(const char* name, const char* text, std::size_t size, const Folder&) {
  File file;
  file.handle = CreateFileW(widen(name).text, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  BY_HANDLE_FILE_INFORMATION info;
  if (!file.open() || !GetFileInformationByHandle(file.handle, &info) || info.nNumberOfLinks != 1 ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
    return;
  LARGE_INTEGER start = {};
  if (SetFilePointerEx(file.handle, start, nullptr, FILE_BEGIN) && write_all(file, text, size) &&
      SetEndOfFile(file.handle))
    flush(file);
}

#else  // Linux

void pause_for(unsigned ms) {
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  if (ms == 0) {
    ::sched_yield();
    return;
  }
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

Kind kind_from(const struct stat& st) {
  Kind kind;
  kind.regular = S_ISREG(st.st_mode);
  kind.folder = S_ISDIR(st.st_mode);
  kind.link = S_ISLNK(st.st_mode);
  kind.mode = st.st_mode & 07777;
  kind.single_link = st.st_nlink == 1;
  kind.device = st.st_dev;
  kind.inode = st.st_ino;
  kind.owner = st.st_uid;
  kind.group = st.st_gid;
  kind.size = static_cast<std::uint64_t>(st.st_size);
  return kind;
}

// The older look, where statx is missing (kernels before 4.11) or refused (a
// sandbox). On 64-bit systems the kernel's stat is the C library's, and the
// system call itself keeps the library off glibc 2.33's fstatat symbol, so
// that it loads on systems as old as glibc 2.28.
int stat_at(int dir, const char* name, struct stat* st, int flags) {
#if defined(SYS_newfstatat) && (defined(__x86_64__) || defined(__aarch64__))
  return static_cast<int>(::syscall(SYS_newfstatat, dir, name, st, flags));
#else
  return ::fstatat(dir, name, st, flags);
#endif
}

// statx where the system has it: 32-bit glibc's fstat converts a whole
// 64-bit-time stat structure, several times the cost of the call itself.
// flags as for fstatat; AT_EMPTY_PATH with "" looks at descriptor dir.
bool look(int dir, const char* name, int flags, Kind& kind) {
#ifdef STATX_TYPE
  struct statx sx;
  constexpr unsigned WANTED = STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_UID | STATX_GID | STATX_INO | STATX_SIZE;
  if (retrying([&] { return ::statx(dir, name, flags, WANTED, &sx); }) == 0) {
    kind.regular = S_ISREG(sx.stx_mode);
    kind.folder = S_ISDIR(sx.stx_mode);
    kind.link = S_ISLNK(sx.stx_mode);
    kind.mode = sx.stx_mode & 07777;
    kind.single_link = sx.stx_nlink == 1;
    kind.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    kind.inode = static_cast<ino_t>(sx.stx_ino);
    kind.owner = sx.stx_uid;
    kind.group = sx.stx_gid;
    kind.size = sx.stx_size;
    return true;
  }
  if (errno != ENOSYS && errno != EPERM) return false;
#endif
  struct stat st;
  if (retrying([&] { return stat_at(dir, name, &st, flags); }) != 0) return false;
  kind = kind_from(st);
  return true;
}

// The file type by the older call, where statx is missing (kernels before
// 4.11) or refused (a sandbox): apart, so that a load's usual path sets up
// no room for it.
__attribute__((noinline)) mode_t type_by_stat(int dir, const char* name, int flags) {
  struct stat st;
  return retrying([&] { return stat_at(dir, name, &st, flags); }) == 0 ? st.st_mode & S_IFMT : 0;
}

// The file type alone (S_IFREG, S_IFLNK, ...), or 0 when the look fails:
// all a load needs, at the least cost.
mode_t type_of(int dir, const char* name, int flags) {
#ifdef STATX_TYPE
  struct statx sx;
  if (retrying([&] { return ::statx(dir, name, flags, STATX_TYPE, &sx); }) == 0) return sx.stx_mode & S_IFMT;
  if (errno != ENOSYS && errno != EPERM) return 0;
#endif
  return type_by_stat(dir, name, flags);
}

// For a reader that stops at the end the look saw, not at a read of 0.
mode_t type_and_size_of(int fd, std::uint64_t& size) {
  size = UINT64_MAX;
#ifdef STATX_TYPE
  struct statx sx;
  if (retrying([&] { return ::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_SIZE, &sx); }) == 0) {
    if (sx.stx_mask & STATX_SIZE) size = sx.stx_size;
    return sx.stx_mode & S_IFMT;
  }
  if (errno != ENOSYS && errno != EPERM) return 0;
#endif
  return type_by_stat(fd, "", AT_EMPTY_PATH);
}

// Opens name with openat2, its links held to the folder's file system, so a
// link planted onto a mount that stopped answering cannot stall the host;
// -1 with ENOSYS where the system has no openat2.
int open_within_file_system(int dir, const char* name, int flags) {
#if defined(SYS_openat2) && defined(RESOLVE_NO_XDEV)
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_NO_XDEV;
  return static_cast<int>(retrying([&] { return ::syscall(SYS_openat2, dir, name, &how, sizeof how); }));
#else
  (void)dir;
  (void)name;
  (void)flags;
  errno = ENOSYS;
  return -1;
#endif
}

// What the link at name leads to (its type; 0 when it leads nowhere it may),
// looked at without opening it (O_PATH). Where openat2 is missing (ENOSYS)
// or refused (EPERM from a sandbox), a plain look.
mode_t link_target_type(const Folder& folder, const char* name) {
  File path;
  path.fd = open_within_file_system(folder.fd, name, O_PATH | O_CLOEXEC);
  if (path.open()) return type_of(path.fd, "", AT_EMPTY_PATH);
  if (errno != ENOSYS && errno != EPERM) return 0;
  return type_of(folder.fd, name, 0);
}

// Opens what the link at name leads to if that is a regular file, under the
// same rules as the look.
int open_through_link(const char* name) {
  if (link_target_type(Folder{}, name) != S_IFREG) {
    errno = ENOENT;
    return -1;
  }
  const int fd = open_within_file_system(AT_FDCWD, name, LOAD_FLAGS);
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return fd;
  return retrying([&] { return ::open(name, LOAD_FLAGS); });
}

NameRules name_rules(const Folder& folder) {
  constexpr std::uint32_t FUSE = 0x65735546, NFS = 0x6969, VFAT = 0x4d44, EXFAT = 0x2011BAB0, NTFS = 0x5346544e,
                          NTFS3 = 0x7366746e, CIFS = 0xFF534D42, SMB2 = 0xFE534D42, SMB1 = 0x517B;
  struct statfs fs;
  const int done = folder.fd == AT_FDCWD ? retrying([&] { return ::statfs(".", &fs); })
                                         : retrying([&] { return ::fstatfs(folder.fd, &fs); });
  NameRules rules;
  if (done != 0) return rules;
  // f_type is a signed word on 32-bit systems: compared as its 32 bits.
  const auto type = static_cast<std::uint32_t>(fs.f_type);
  const bool smb = type == CIFS || type == SMB2 || type == SMB1;
  rules.unicode = smb || type == VFAT || type == EXFAT || type == NTFS || type == NTFS3;
  rules.fuse = type == FUSE;
  rules.client = smb || type == NFS;
  rules.shared = rules.client || rules.fuse;
  return rules;
}

// Whether the Windows form of a name differs from the name: only a byte from
// 0x80 on is written differently.
bool has_high_bytes(const char* name) {
  for (std::size_t i = 0; i < 3 && name[i] != '\0'; ++i)
    if (static_cast<unsigned char>(name[i]) >= 0x80) return true;
  return false;
}

// The errors by which file systems refuse a name's bytes themselves.
bool refuses_bytes(int error) { return error == EILSEQ || error == EINVAL || error == EOVERFLOW; }

// On FUSE the driver's rules cannot be told from the type (fusefat's look
// gives ENOENT, exfat-fuse's EILSEQ): the Windows form counts where it is.
bool windows_form_wanted(const Folder& folder, const char* name, int error, const NameRules* known) {
  if (!has_high_bytes(name)) return false;
  if (refuses_bytes(error)) return true;
  if (error != ENOENT) return false;
  const NameRules rules = known ? *known : name_rules(folder);
  if (rules.unicode) return true;
  if (!rules.fuse) return false;
  StoredName stored;
  as_windows_writes(name, stored);
  return type_of(folder.fd, stored.text, AT_SYMLINK_NOFOLLOW) != 0;
}

bool windows_form_wanted(const Folder& folder, const char* name, int error) {
  return windows_form_wanted(folder, name, error, nullptr);
}

// How long a load looks again for a name missing on a shared folder while a
// save may be under way: pauses of 1, 2, 4, ... 64 ms, 127 ms in all, a few
// round trips of a slow network.
constexpr unsigned MISSING_PAUSE_MAX = 64;

// Has a network client ask the server about the working folder again
// (AT_STATX_FORCE_SYNC), and with it the names the client holds as missing,
// which another machine's replace may have left there (an NFS client keeps
// such an entry until it sees the folder change, by default up to half a
// minute).
void refresh_folder() {
#ifdef AT_STATX_FORCE_SYNC
  struct statx sx;
  (void)retrying([&] { return ::statx(AT_FDCWD, ".", AT_STATX_FORCE_SYNC, STATX_TYPE | STATX_MTIME, &sx); });
#endif
}

// Whether a save of store name may be under way in the working folder: its
// own temporary file is there (one look, whatever the folder holds), or the
// name at is there by now: the save's rename may have landed between the
// look at the name and the look at the temporary file. A network client
// (client) asks the server afresh before that second look.
bool save_under_way(const char* name, const char* at, bool client) {
  TempName temp;
  temp_name(own_temp_bits(name), temp);
  if (type_of(AT_FDCWD, temp, AT_SYMLINK_NOFOLLOW) != 0 || errno != ENOENT) return true;
  if (client) refresh_folder();
  return type_of(AT_FDCWD, at, AT_SYMLINK_NOFOLLOW) != 0;
}

// Looks, opens, looks again. A concurrent save may put another regular file
// at the name between the looks: whichever regular file the open finds is
// read, so a load never fails for that. The open does not wait (O_NONBLOCK):
// where a lease is held on the file (by a file server, for an oplock or a
// delegation), it fails with EWOULDBLOCK and the holder is asked to let go;
// a network client whose name was replaced under it gives ESTALE. Either way
// the load looks and opens again, with Patience's pauses.
bool open_for_load(const char* name, File& file, std::uint64_t* size) {
  const Folder here;
  StoredName stored;
  const char* at = name;
  unsigned missing_pause = 1;
  bool refreshed = false;
  for (Patience patience;;) {
    const mode_t type = type_of(AT_FDCWD, at, AT_SYMLINK_NOFOLLOW);
    const bool looked_there = type != 0;
    if (type == S_IFREG) {
      file.fd = retrying([&] { return ::open(at, LOAD_FLAGS | O_NOFOLLOW); });
    } else if (type == S_IFLNK) {
      file.fd = open_through_link(at);
    } else if (type != 0) {
      return false;
    } else {
      const int error = errno;
      if (at == name && windows_form_wanted(here, name, error)) {
        as_windows_writes(name, stored);
        at = stored.text;
        continue;
      }
      if (error != ENOENT && error != ESTALE) return false;
      errno = error;
    }
    if (file.open()) {
      const mode_t opened = size ? type_and_size_of(file.fd, *size) : type_of(file.fd, "", AT_EMPTY_PATH);
      if (opened == S_IFREG) return true;
      if (opened != 0 || errno != ESTALE) return false;
      file.close();
      errno = ESTALE;
    }
    // A FUSE file system replaces a file some process there holds open in
    // two steps (it sets the old file aside, then renames the new one over
    // the name), and an NFS or SMB client may miss a name another machine
    // is replacing: a name missing for that moment is looked for again, where
    // the look had just found it (the open went to a server that had not yet
    // the new file) or the name's own temporary file shows that a save may
    // be under way. A truly missing name costs one look more.
    if (errno == ENOENT) {
      const NameRules rules = missing_pause > MISSING_PAUSE_MAX ? NameRules{} : name_rules(here);
      if (rules.client && !refreshed) {
        refreshed = true;
        refresh_folder();
        at = name;
        continue;
      }
      if (!rules.shared || (!looked_there && !save_under_way(name, at, rules.client))) return false;
      pause_for(missing_pause);
      missing_pause *= 2;
      refreshed = false;  // each look after a pause asks the server afresh
      at = name;
      continue;
    }
    if ((errno != EWOULDBLOCK && errno != ESTALE) || !patience.wait()) return false;
    at = name;
  }
}

long read_some(File& file, char* buf, std::size_t size) {
  const long n = static_cast<long>(retrying([&] { return ::read(file.fd, buf, size); }));
  return n < 0 && errno == ESTALE ? READ_STALE : n;
}

void take_kind(Old& old, const Kind& kind) {
  if (kind.folder) {
    old.found = Found::PROTECTED;
  } else if (kind.link) {
    old.found = Found::NOTHING;  // replaced, never written through
  } else if (kind.regular) {
    old.found = Found::REGULAR;
    old.size = kind.size;
    old.mode = kind.mode & 0777;
    old.create_mode = old.mode & S_IRWXU;
    old.owner = kind.owner;
    old.group = kind.group;
  } else {
    old.found = Found::OTHER;
  }
}

// Only a regular file is opened, and for reading only: a save that changes
// nothing must not even look like a writer to the file system (no
// close-after-write event for watchers). Anything else is judged by the look.
// An open held off by a lease (EWOULDBLOCK) is tried again, as a load does:
// otherwise the file could not be compared, and a save of the same value
// would replace it.
void open_old(const char* name, Old& old, const Folder& folder) {
  const mode_t type = type_of(folder.fd, name, AT_SYMLINK_NOFOLLOW);
  Kind kind;
  if (type == S_IFREG) {
    for (Patience patience;;) {
      old.file.fd = retrying([&] { return ::openat(folder.fd, name, O_RDONLY | OLD_FLAGS); });
      if (old.file.open() || errno != EWOULDBLOCK || !patience.wait()) break;
    }
    if (!old.file.open() && (errno == ENOENT || errno == ELOOP)) {  // gone, or a link now: replaced
      old.look_error = errno == ENOENT ? ENOENT : 0;
      return;
    }
    // Unreadable (perhaps still writable): what the name holds.
    const bool seen =
        old.file.open() ? look(old.file.fd, "", AT_EMPTY_PATH, kind) : look(folder.fd, name, AT_SYMLINK_NOFOLLOW, kind);
    if (!seen) kind.folder = true;  // unknown: left alone
  } else if (type == 0) {
    old.look_error = errno;
    if (errno != ENOENT) old.found = Found::PROTECTED;
    return;
  } else {
    // A link to a folder stands, as a folder does (Windows cannot put a file
    // in place of one); any other link is replaced, never written through.
    kind.link = type == S_IFLNK;
    kind.folder = type == S_IFDIR || (kind.link && link_target_type(folder, name) == S_IFDIR);
  }
  take_kind(old, kind);
  if (old.found != Found::REGULAR) old.file.close();
}

// Whether the caller belongs to group, by the system's own list of its
// groups, however long: a stack buffer holds the usual ones.
bool caller_in_group(gid_t group) {
  if (::getegid() == group) return true;
  gid_t few[64];
  int n = ::getgroups(64, few);
  const gid_t* groups = few;
  std::unique_ptr<gid_t[]> many;
  for (int attempt = 0; n < 0 && errno == EINVAL && attempt < 4; ++attempt) {
    const int size = ::getgroups(0, nullptr);
    if (size <= 0) break;
    many.reset(new (std::nothrow) gid_t[static_cast<std::size_t>(size)]);
    if (!many) return false;
    n = ::getgroups(size, many.get());
    groups = many.get();
  }
  for (int i = 0; i < n; ++i)
    if (groups[i] == group) return true;
  return false;
}

// Whether the permission bits let the caller (not root) write a file of
// owner and group: the owner's bits for its owner, the group's for a member
// of its group, the others' for anyone else.
bool bits_let_write(mode_t mode, uid_t owner, gid_t group) {
  const uid_t caller = ::geteuid();
  if (caller == 0) return true;
  if (caller == owner) return (mode & S_IWUSR) != 0;
  return (mode & (caller_in_group(group) ? S_IWGRP : S_IWOTH)) != 0;
}

// The kernel decides (mode, ACLs, a read-only mount): by descriptor where the
// system can ask that way, else by name. Where the file has no ACL, its
// permission bits must agree too: a mount may answer the system's check
// without checking (a FUSE file system without default_permissions).
bool may_write(const char* name, const Old& old, const Folder& folder) {
  bool allowed = false;
  if (old.file.open()) {
    allowed = retrying([&] { return ::faccessat(old.file.fd, "", W_OK, AT_EACCESS | AT_EMPTY_PATH); }) == 0;
    if (!allowed && errno != EINVAL && errno != ENOSYS) return false;
  }
  if (!allowed) allowed = retrying([&] { return ::faccessat(folder.fd, name, W_OK, AT_EACCESS); }) == 0;
  if (!allowed) return false;
  if (old.acl_size == 0 && !bits_let_write(old.mode, old.owner, old.group)) {
    errno = EACCES;
    return false;
  }
  return true;
}

// A name within a held folder as a path the *xattr calls take, which have no
// form relative to a descriptor: through the folder's entry in /proc.
struct FolderPath {
  char text[sizeof "/proc/self/fd/" + 10 + 1 + 3];
};

const char* path_within(const Folder& folder, const char* name, FolderPath& path) {
  if (folder.fd == AT_FDCWD) return name;
  char digits[10];
  std::size_t n = 0;
  for (auto fd = static_cast<unsigned>(folder.fd); n == 0 || fd != 0; fd /= 10)
    digits[n++] = static_cast<char>('0' + fd % 10);
  std::size_t at = 0;
  for (const char* p = "/proc/self/fd/"; *p; ++p) path.text[at++] = *p;
  while (n > 0) path.text[at++] = digits[--n];
  path.text[at++] = '/';
  for (std::size_t i = 0; i < 3 && name[i] != '\0'; ++i) path.text[at++] = name[i];
  path.text[at] = '\0';
  return path.text;
}

// The old file's access ACL, read before the save lets go of it (by name if
// it could not be opened). false when it has one that cannot be read whole:
// a replacement must not take access away.
bool read_access(const char* name, Old& old, const Folder& folder) {
  FolderPath path;
  const char* named = old.file.open() ? name : path_within(folder, name, path);
  auto get = [&](char* into, std::size_t size) {
    return retrying([&] {
      return old.file.open() ? ::fgetxattr(old.file.fd, old.acl_name, into, size)
                             : ::lgetxattr(named, old.acl_name, into, size);
    });
  };
  ssize_t n = get(old.buffer, sizeof old.buffer);
  if (n < 0 && (errno == ENOTSUP || errno == EOPNOTSUPP)) {
    old.acl_name = NFS4_ACL_ATTRIBUTE;
    n = get(old.buffer, sizeof old.buffer);
    if (n < 0 && errno != ERANGE) {
      old.acl_name = ACL_ATTRIBUTE;
      errno = EOPNOTSUPP;
    }
  }
  // Larger than the buffer: sized, then read whole into memory of its own
  // (it may grow between the two calls: then sized again).
  for (int attempt = 0; n < 0 && errno == ERANGE && attempt < 4; ++attempt) {
    const ssize_t size = get(nullptr, 0);
    if (size <= 0 || static_cast<std::size_t>(size) > ACL_LARGEST) return false;
    old.large.reset(new (std::nothrow) char[static_cast<std::size_t>(size)]);
    if (!old.large) return false;
    old.acl = old.large.get();
    n = get(old.acl, static_cast<std::size_t>(size));
  }
  if (n >= 0) {
    old.acl_size = static_cast<std::size_t>(n);
    return true;
  }
  old.acls = errno != ENOTSUP && errno != EOPNOTSUPP;
  return errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP || errno == ENOENT;
}

std::uint64_t random_bits() {
  std::uint64_t bits = 0;
  if (retrying([&] { return ::getrandom(&bits, sizeof bits, GRND_NONBLOCK); }) != sizeof bits) {
    // Only before the system's random source is ready, or on kernels without
    // it; the exclusive create still keeps names apart.
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    bits = (static_cast<std::uint64_t>(::getpid()) << 32) ^ static_cast<std::uint64_t>(now.tv_nsec) ^
           (static_cast<std::uint64_t>(now.tv_sec) << 20) ^ reinterpret_cast<std::uintptr_t>(&now);
  }
  return bits;
}

// The two refusals that let a save write in place, told from any other
// failure a file system reports as EACCES or EPERM (a full disk or a refused
// rename on a network share): the folder refuses the caller new files, by
// the system's check or by its permission bits (which a FUSE mount may not
// check); a sticky folder keeps another user's file from being replaced.
bool folder_refuses_new_files(const Folder& folder) {
  Kind seen;
  if (retrying([&] { return ::faccessat(folder.fd, ".", W_OK | X_OK, AT_EACCESS); }) != 0) return true;
  if (!look(folder.fd, ".", 0, seen)) return false;
  return !bits_let_write(seen.mode, seen.owner, seen.group);
}

bool sticky_folder_keeps(const Folder& folder, const char* name) {
  Kind seen, file;
  const uid_t caller = ::geteuid();
  return caller != 0 && look(folder.fd, ".", 0, seen) && (seen.mode & S_ISVTX) != 0 && seen.owner != caller &&
         look(folder.fd, name, AT_SYMLINK_NOFOLLOW, file) && file.owner != caller;
}

// Held as a descriptor that names nothing but the folder (O_PATH): every call
// of the save then names files within it.
bool hold_folder(Folder& folder, File& handle) {
  handle.fd = retrying([&] { return ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC); });
  folder.fd = handle.open() ? handle.fd : AT_FDCWD;
  return handle.open();
}

bool keeps_every_name(const Folder& folder) {
#ifdef STATX_ATTR_APPEND
  struct statx sx;
  return retrying([&] { return ::statx(folder.fd, "", AT_EMPTY_PATH, 0, &sx); }) == 0 &&
         (sx.stx_attributes & sx.stx_attributes_mask & STATX_ATTR_APPEND) != 0;
#else
  (void)folder;
  return false;
#endif
}

// Replacing a regular file: created for its owner alone, with at most the
// old owner's bits (the group is still the saver's, and a default ACL of the
// folder gives named entries nothing under a mode without group bits); it
// gets the old file's access from carry_access, before any data goes in. A
// new file gets the defaults (the umask, the folder's default ACL).
//
// The exclusive lock, not waited for, is taken the moment the file exists:
// a file just made exclusively can be held only by someone who opened it by
// name since, and a save then leaves that name and takes another.
Made make_temp(const Old& old, TempName& temp, File& file, const Folder& folder, const char* name) {
  const mode_t mode = old.found == Found::REGULAR ? old.create_mode : 0666;
  for (int attempt = 0; attempt < TEMP_ATTEMPTS; ++attempt) {
    temp_name(attempt == 0 && name ? own_temp_bits(name) : random_bits(), temp);
    file.fd =
        retrying([&] { return ::openat(folder.fd, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode); });
    if (file.open()) {
      // A file system without locks (ENOLCK, EINVAL) still saves, unheld.
      if (retrying([&] { return ::flock(file.fd, LOCK_EX | LOCK_NB); }) == 0 || errno != EWOULDBLOCK) return Made::MADE;
      file.close();
      (void)retrying([&] { return ::unlinkat(folder.fd, temp, 0); });
      continue;
    }
    if ((errno == EACCES || errno == EPERM) && folder_refuses_new_files(folder)) return Made::REFUSED;
    if (errno != EEXIST) return Made::FAILED;
  }
  return Made::FAILED;
}

// ACL entry tags, and where an entry's permission lies.
constexpr unsigned ACL_USER_OBJ = 0x01;
constexpr unsigned ACL_GROUP_OBJ = 0x04;
constexpr unsigned ACL_MASK = 0x10;
constexpr unsigned ACL_OTHER = 0x20;

unsigned acl_tag(const char* entry) {
  return static_cast<unsigned char>(entry[0]) | (static_cast<unsigned>(static_cast<unsigned char>(entry[1])) << 8);
}

// The ACL that says what mode says and nothing more: the kernel stores it as
// the permission bits alone, removing any access ACL the file has.
constexpr unsigned char MINIMAL_ACL[4 + 8 * 3] = {
    2,
    0,
    0,
    0,  // version
    ACL_USER_OBJ,
    0,
    0,
    0,
    0xFF,
    0xFF,
    0xFF,
    0xFF,  // owner
    ACL_GROUP_OBJ,
    0,
    0,
    0,
    0xFF,
    0xFF,
    0xFF,
    0xFF,  // owning group
    ACL_OTHER,
    0,
    0,
    0,
    0xFF,
    0xFF,
    0xFF,
    0xFF,  // others
};

std::size_t minimal_acl(mode_t mode, char* out) {
  std::memcpy(out, MINIMAL_ACL, sizeof MINIMAL_ACL);
  out[4 + 2] = static_cast<char>((mode >> 6) & 7);
  out[12 + 2] = static_cast<char>((mode >> 3) & 7);
  out[20 + 2] = static_cast<char>(mode & 7);
  return sizeof MINIMAL_ACL;
}

// Where the old file's group cannot be given, the saver's group has no more
// than others: its bits and the ACL's owning-group entry are cut to others'.
void narrow_group(Old& old) {
  old.mode &= static_cast<mode_t>(~S_IRWXG | ((old.mode & S_IRWXO) << 3));
  if (old.acl_name != ACL_ATTRIBUTE) {
    // An NFSv4 list cannot be cut here: the bits alone, looked at.
    old.acls = false;
    old.acl_size = 0;
    return;
  }
  char* other = nullptr;
  char* group = nullptr;
  for (std::size_t at = 4; at + 8 <= old.acl_size; at += 8) {
    if (acl_tag(old.acl + at) == ACL_OTHER) other = old.acl + at;
    if (acl_tag(old.acl + at) == ACL_GROUP_OBJ) group = old.acl + at;
  }
  if (other && group) group[2] = static_cast<char>(group[2] & other[2]);
}

// The permission bits that give no one more than the old file did, for a
// file without an ACL: where the old file had one, its owning group's entry
// limited by its mask (the mask alone shows in its group bits).
mode_t bits_without_acl(const Old& old) {
  mode_t group = (old.mode >> 3) & 7, mask = 7;
  for (std::size_t at = 4; old.acl_name == ACL_ATTRIBUTE && at + 8 <= old.acl_size; at += 8) {
    if (acl_tag(old.acl + at) == ACL_GROUP_OBJ) group = static_cast<unsigned char>(old.acl[at + 2]) & 7;
    if (acl_tag(old.acl + at) == ACL_MASK) mask = static_cast<unsigned char>(old.acl[at + 2]) & 7;
  }
  return (old.mode & 0707) | ((group & mask) << 3);
}

// The old file's group first (the saver may give only a group it belongs
// to), then its ACL, which sets the permission bits too, or else a minimal
// ACL (the bits, and no ACL a default ACL may have given the new file), or
// where the file system keeps or takes no ACLs the bits alone. A set ACL is
// the kernel's own work; anything else is looked at as it then stands.
Carried carry_access(File& file, Old& old) {
  if (old.found != Found::REGULAR) return Carried::DONE;
  if (retrying([&] { return ::fchown(file.fd, static_cast<uid_t>(-1), old.group); }) != 0) {
    Kind made;
    if (!look(file.fd, "", AT_EMPTY_PATH, made)) return Carried::WIDER;
    if (made.group != old.group) narrow_group(old);
  }
  bool acl_refused = false;
  if (old.acls) {
    if (old.acl_size == 0) old.acl = old.buffer;
    const std::size_t size = old.acl_size > 0 ? old.acl_size : minimal_acl(old.mode, old.acl);
    if (retrying([&] { return ::fsetxattr(file.fd, old.acl_name, old.acl, size, 0); }) == 0) return Carried::DONE;
    acl_refused = errno != ENOTSUP && errno != EOPNOTSUPP;
  }
  const mode_t wanted = bits_without_acl(old);
  (void)retrying([&] { return ::fchmod(file.fd, wanted); });
  Kind now;
  if (!look(file.fd, "", AT_EMPTY_PATH, now)) return Carried::WIDER;
  // An ACL the folder's default ACL gave the file, which could not be
  // replaced, may name anyone: wider than the bits can tell. (A file without
  // one gives ENODATA; any such ACL is larger than the buffer.)
  char extra[sizeof MINIMAL_ACL];
  if (acl_refused &&
      (retrying([&] { return ::fgetxattr(file.fd, ACL_ATTRIBUTE, extra, sizeof extra); }) >= 0 || errno == ERANGE))
    return Carried::WIDER;
  // The group's bits reach the old file's group only where the file has it.
  const mode_t allowed = now.group == old.group ? wanted : (wanted & 0707) | ((wanted & 07) << 3);
  const mode_t bits = now.mode & 0777;
  if ((bits & ~allowed) != 0) return Carried::WIDER;
  // Narrower only as it was made (the chmod refused or ignored): made again.
  if (bits != allowed && old.create_mode != allowed && (bits & ~old.create_mode) == 0) {
    old.create_mode = allowed;
    return Carried::RECREATE;
  }
  return Carried::DONE;
}

bool write_all(File& file, const char* text, std::size_t size) {
  while (size > 0) {
    const auto n = retrying([&] { return ::write(file.fd, text, size); });
    if (n <= 0) return false;
    text += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A file system that offers no flush at all (EINVAL) has nothing to wait for.
bool flush(File& file) {
  return retrying([&] { return ::fdatasync(file.fd); }) == 0 || errno == EINVAL;
}

// Renamed while still open and locked, then closed: its lock ends after the
// rename, as the tidy protocol needs. A rename that fails while the temporary
// file is still there was refused; ENOENT means it is gone only if it is.
// A file server may refuse to replace a file another client holds open
// (EACCES, or EBUSY for a sharing violation), and the SMB client then takes
// the old name away itself, to go when that client closes it: on a shared
// folder such a rename is tried again with Patience's pauses, so that the
// new file, not nothing, takes the name once the other client lets go.
Replaced replace(File& file, const TempName& temp, const char* name, const Folder& folder) {
  const auto try_rename = [&] {
    return retrying([&] { return ::renameat(folder.fd, temp, folder.fd, name); }) == 0 ? 0 : errno;
  };
  const auto held_open = [](int error) { return error == EACCES || error == EBUSY; };
  int error = try_rename();
  if (held_open(error) && name_rules(folder).shared && !sticky_folder_keeps(folder, name))
    for (Patience patience; held_open(error) && patience.wait();) error = try_rename();
  if (error == 0) return file.close() ? Replaced::DONE : Replaced::FAILED;
  file.close();
  if (refuses_bytes(error) && has_high_bytes(name)) return Replaced::NAME_REFUSED;
  if (error == ENOENT || error == EPERM) {
    const bool there = type_of(folder.fd, temp, AT_SYMLINK_NOFOLLOW) != 0;
    if (error == ENOENT && !there) return Replaced::GONE;
    if (there && has_high_bytes(name) && (error == ENOENT || !sticky_folder_keeps(folder, name)))
      return Replaced::NAME_REFUSED;
  }
  return (error == EACCES || error == EPERM) && sticky_folder_keeps(folder, name) ? Replaced::REFUSED
                                                                                  : Replaced::FAILED;
}

void remove_temp(const TempName& temp, const Folder& folder) {
  const int error = errno;
  (void)retrying([&] { return ::unlinkat(folder.fd, temp, 0); });
  errno = error;
}

// Whether no other user than root can rename or unlink names here: the
// folder belongs to the saver or to root, and either no one else may write
// it or it is sticky (others may unlink only their own entries). Elsewhere
// a name may be swapped for a hard link to another file between any check
// and the write.
bool folder_closed_to_others(const Folder& folder) {
  Kind seen;
  if (!look(folder.fd, ".", 0, seen)) return false;
  const uid_t saver = ::geteuid();
  return (seen.owner == saver || seen.owner == 0) &&
         ((seen.mode & S_ISVTX) != 0 || (seen.mode & (S_IWGRP | S_IWOTH)) == 0);
}

// Looked at, opened for writing, and looked at again, since the name may
// have changed hands since open_old: the descriptor must be the file that
// the name named, regular and with no other name, when it was looked at.
void overwrite(const char* name, const char* text, std::size_t size, const Folder& folder) {
  if (!folder_closed_to_others(folder)) return;
  Kind named, opened;
  if (!look(folder.fd, name, AT_SYMLINK_NOFOLLOW, named) || !named.regular || !named.single_link) return;
  File file;
  file.fd = retrying([&] { return ::openat(folder.fd, name, O_WRONLY | OLD_FLAGS); });
  if (!file.open() || !look(file.fd, "", AT_EMPTY_PATH, opened) || !opened.regular || !opened.single_link ||
      opened.device != named.device || opened.inode != named.inode)
    return;
  const auto n = retrying([&] { return ::pwrite(file.fd, text, size, 0); });
  if (n == static_cast<ssize_t>(size) && retrying([&] { return ::ftruncate(file.fd, static_cast<off_t>(size)); }) == 0)
    (void)flush(file);
}

#endif

// ---- Save and load ---------------------------------------------------------

// Reads what the old file holds and tells whether it is exactly text: the
// size it was looked at with, then every byte, however few each read gives
// (a FUSE file system may give fewer than asked before the end). A file the
// caller may not read cannot be seen to hold it: it is rewritten.
bool holds_exactly(Old& old, const char* text, std::size_t size) {
  if (!old.file.open() || old.size != size) return false;
  char held[MAX_FILE];
  for (std::size_t got = 0; got < size;) {
    const long n = read_some(old.file, held + got, size - got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return std::memcmp(held, text, size) == 0;
}

// The one replace routine, of saves and of the tool's put-back: writes text
// beside the store file as a temporary file (store name's own first) with
// the old file's access, flushes it, asks check (if any) and renames it over
// name at. A temporary file gone at the rename (another machine's tidy,
// which cannot see a lock taken here), or one left narrower than the old
// file only as it was made, starts over, a few times. Whatever it made and
// could not rename, it removes.
Replaced write_beside(Old& old, const char* name, const char* at, const char* text, std::size_t size,
                      const Folder& folder, const BeforeRename* check) {
  for (int attempt = 0; attempt < TEMP_ATTEMPTS; ++attempt) {
    TempName temp;
    File file;
    const Made made = make_temp(old, temp, file, folder, name);
    if (made != Made::MADE) return made == Made::REFUSED ? Replaced::REFUSED : Replaced::FAILED;
    const Carried carried = carry_access(file, old);
    if (carried != Carried::DONE || !write_all(file, text, size) || !flush(file)) {
      file.close();
      remove_temp(temp, folder);
      if (carried == Carried::RECREATE) continue;
      return Replaced::FAILED;
    }
    if (check && !check->still_ours(check->context)) {
      file.close();
      remove_temp(temp, folder);
      return Replaced::STOPPED;
    }
    const Replaced replaced = replace(file, temp, at, folder);
    if (replaced == Replaced::GONE) continue;
    if (replaced != Replaced::DONE) remove_temp(temp, folder);
    return replaced;
  }
  return Replaced::FAILED;
}

// A save writes the whole file under a temporary name in the same folder,
// flushes it to the device and renames it over the store file, so a failed
// or interrupted save, or a power cut at any moment, keeps the previous value
// (the rename may reach the disk before the data unless the data was
// flushed first), and a concurrent load sees the old file or the new one. A
// file that already holds exactly these bytes is left alone. The replacement
// carries the old file's access (permission, group, ACL; on Windows its
// attributes). Where the folder refuses new files or the replace (a sticky
// folder, for another user's file, or an append-only one), a regular
// single-link store file is overwritten in place, if no one else can swap
// names in the folder: new text over old in one write, then cut to length,
// so that a load meanwhile still finds a complete value line. Where the file
// system refuses the store name's bytes, at the look or at the rename, or
// keeps names as Unicode, the save uses the name as Windows writes it.
void save(double value, const char* key) {
  StoreName name;
  nazwa(key, name);
  if (!is_plain_file_name(name)) return;
  char text[MAX_FILE];
  const std::size_t size = compose_value_file(truncate_value(value), text);

  Folder folder;
  File holder;
  if (!hold_folder(folder, holder)) return;
  StoredName stored;
  const char* at = name;  // the name the file system takes
  for (;;) {
    const bool other_form_left = at == name;
    Old old;
    open_old(at, old, folder);
    if (other_form_left && (old.found == Found::NOTHING || old.found == Found::PROTECTED) &&
        windows_form_wanted(folder, name, old.look_error)) {
      as_windows_writes(name, stored);
      at = stored.text;
      continue;
    }
    if (old.found == Found::PROTECTED) return;
    if (old.found == Found::REGULAR &&
        (holds_exactly(old, text, size) || !read_access(at, old, folder) || !may_write(at, old, folder)))
      return;
    // Done with the old file: the in-place fallback opens it again for
    // writing, and on Windows an open handle, ours included, stops the rename.
    old.file.close();
    const Replaced replaced =
        keeps_every_name(folder) ? Replaced::REFUSED : write_beside(old, name, at, text, size, folder);
    if (replaced == Replaced::NAME_REFUSED && other_form_left) {
      as_windows_writes(name, stored);
      at = stored.text;
      continue;
    }
    if (replaced == Replaced::REFUSED && old.found == Found::REGULAR) overwrite(at, text, size, folder);
    return;
  }
}

// One open and read of what a load of store name reads: the value, and
// 0 or more, or READ_STALE, or another negative count where it failed.
long load_once(const char* name, std::int32_t& value, char* buf, std::size_t size) {
  File file;
  if (!open_for_load(name, file)) return -1;
  WordScan scan;
  for (long total = 0; !scan.ended && total < LOAD_LIMIT;) {
    const long n = read_some(file, buf, size);
    if (n < 0) return n;
    if (n == 0) break;
    scan_words(scan, buf, static_cast<std::size_t>(n));
    total += n;
  }
  value = scan_value(scan.word);
  return 0;
}

// A file replaced by another machine while a network client reads it
// (READ_STALE) is opened again, with Patience's pauses; any other I/O error
// is a failed load, not a short file.
double load(const char* key) {
  StoreName name;
  nazwa(key, name);
  if (!is_plain_file_name(name)) return 0.0;
  char buf[4096];
  // Whole buffers reach the bound exactly.
  static_assert(LOAD_LIMIT % sizeof buf == 0, "the read bound is a whole number of buffers");
  std::int32_t value = 0;
  Patience patience;
  long done;
  do done = load_once(name, value, buf, sizeof buf);
  while (done == READ_STALE && patience.wait());
  return done < 0 ? 0.0 : static_cast<double>(value);
}

QUELBO_INTERNAL_END

// The internals' build (QUELBO_INTERNALS) leaves the entry points out: the
// tool loads the built library for saves, and exports nothing itself.
#ifndef QUELBO_INTERNALS
// A C caller cannot survive an exception: any failure inside gives 0.0.
extern "C" QUELBO_API double ZA(double value, const char* key) {
  if (key == nullptr) return 0.0;
  try {
    save(value, key);
  } catch (...) {
  }
  return 0.0;
}

extern "C" QUELBO_API double OD(const char* key) {
  if (key == nullptr) return 0.0;
  try {
    return load(key);
  } catch (...) {
    return 0.0;
  }
}
#endif
