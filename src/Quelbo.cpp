// Quelbo: keeps a whole number per short key in a disguised value file.
//
// The file's name is the key's first three bytes shifted by NAME_SHIFT; its
// eleventh line holds the number's decimal digits shifted by VALUE_SHIFT,
// between two fixed blocks of ten decoy lines. Nothing here keeps state.
#define QUELBO_BUILDING
#include "Quelbo.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#endif

namespace {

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
constexpr std::size_t MAX_SCRAMBLED = 11;  // "-2147483648"
constexpr std::size_t MAX_FILE = 2 * DECOY_LINES * 3 + MAX_SCRAMBLED + 1;

bool is_space(unsigned char b) { return b == ' ' || (b >= '\t' && b <= '\r'); }

unsigned char shift_up(unsigned char b) { return static_cast<unsigned char>(b + VALUE_SHIFT); }
unsigned char shift_down(unsigned char b) { return static_cast<unsigned char>(b - VALUE_SHIFT); }

// ---- Name and number encoding ---------------------------------------------

// Store name: the key's first three bytes, each raised by NAME_SHIFT. A key
// shorter than that is never read past its terminator; missing bytes are 0.
std::string nazwa(const char* key) {
  std::string name(3, '\0');
  bool ended = false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const unsigned char b = ended ? 0 : static_cast<unsigned char>(key[i]);
    ended = ended || b == 0;
    name[i] = static_cast<char>(static_cast<unsigned char>(b + NAME_SHIFT));
  }
  return name;
}

std::string D_CB(std::string text) {
  for (char& c : text) c = static_cast<char>(shift_up(static_cast<unsigned char>(c)));
  return text;
}

// The whole-text forms of the load's steps; the load itself applies them a
// byte at a time (shift_down, scan_byte) so it never holds a word whole.
[[maybe_unused]] std::string O_CH(std::string text) {
  for (char& c : text) c = static_cast<char>(shift_down(static_cast<unsigned char>(c)));
  return text;
}

std::string N_S(std::int32_t value) { return D_CB(std::to_string(value)); }

// Decimal text to integer with atoi's grammar (white space, one sign,
// digits), fed a byte at a time so that a word of any length converts
// without being held whole. A digit run beyond 32 bits clamps to the nearest
// bound, where atoi itself would be undefined.
struct DecimalScan {
  enum Stage { LEADING, DIGITS, DONE } stage = LEADING;
  bool negative = false;
  std::int64_t magnitude = 0;  // capped at 2^31, enough to decide the clamp
};

void scan_byte(DecimalScan& scan, unsigned char b) {
  constexpr std::int64_t CAP = std::int64_t{1} << 31;
  if (scan.stage == DecimalScan::LEADING) {
    if (is_space(b)) return;
    scan.stage = DecimalScan::DIGITS;
    if (b == '+' || b == '-') {
      scan.negative = b == '-';
      return;
    }
  }
  if (scan.stage != DecimalScan::DIGITS) return;
  if (b >= '0' && b <= '9') {
    const std::int64_t grown = scan.magnitude * 10 + (b - '0');
    scan.magnitude = grown < CAP ? grown : CAP;
  } else {
    scan.stage = DecimalScan::DONE;
  }
}

std::int32_t scan_value(const DecimalScan& scan) {
  if (scan.negative) return static_cast<std::int32_t>(-scan.magnitude);
  return static_cast<std::int32_t>(scan.magnitude < INT32_MAX ? scan.magnitude : INT32_MAX);
}

[[maybe_unused]] std::int32_t N_I(std::string text) {
  DecimalScan scan;
  for (const char c : text) scan_byte(scan, static_cast<unsigned char>(c));
  return scan_value(scan);
}

// Truncation toward zero into 32 bits. NaN fails both comparisons; casting
// any double outside the range would be undefined, so it never happens.
std::int32_t truncate_value(double value) {
  if (!(value > -2147483649.0 && value < 2147483648.0)) return INT32_MIN;
  return static_cast<std::int32_t>(value);
}

// A store name must name a file in the current folder and nothing else: not
// another folder, a drive-relative path, a stream or a device. The name ends
// at its first zero byte, as the file system sees it.
bool is_plain_file_name(const std::string& name) {
  const std::string seen = name.substr(0, name.find('\0'));
  if (seen.empty()) return false;
  if (seen.find_first_of("/\\:") != std::string::npos) return false;
  if (seen.size() == 3) {
    std::string upper = seen;
    for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return false;
  }
  return true;
}

// The whole value file, as the library writes it (line ends as line feeds).
std::size_t compose_value_file(std::int32_t value, char (&out)[MAX_FILE]) {
  std::size_t n = 0;
  auto decoys = [&](unsigned char first, unsigned char second) {
    for (int i = 0; i < DECOY_LINES; ++i) {
      out[n++] = static_cast<char>(static_cast<unsigned char>(first + i));
      out[n++] = static_cast<char>(static_cast<unsigned char>(second + i));
      out[n++] = '\n';
    }
  };
  decoys(DECOY_P, DECOY_Q);
  for (const char c : N_S(value)) out[n++] = c;
  out[n++] = '\n';
  decoys(DECOY_R, DECOY_S);
  return n;
}

// ---- Files ----------------------------------------------------------------
// Plain descriptors of the C runtime: no stream layer, one write per save.
// On Windows they are opened in text mode, so the runtime writes CR LF and
// reads through CR LF and the end-of-file byte 0x1A.
//
// A save writes the whole file under a temporary name in the same folder and
// then renames it over the store file, so a failed or interrupted save keeps
// the previous value and a concurrent load sees the old file or the new one,
// never an empty or partial one. The temporary name is longer than any store
// name, and holds the process and thread, so concurrent savers never share one.

constexpr std::size_t TEMP_NAME_SIZE = 64;

#ifdef _WIN32
constexpr int TEMP_FLAGS = _O_WRONLY | _O_CREAT | _O_EXCL | _O_TEXT | _O_NOINHERIT;
constexpr int IN_PLACE_FLAGS = _O_WRONLY | _O_CREAT | _O_TEXT | _O_NOINHERIT;

int open_for_writing(const char* name, int flags) { return _open(name, flags, _S_IREAD | _S_IWRITE); }

// Shares delete access, so a save may rename over the file while it is read.
int open_for_reading(const char* name) {
  HANDLE h = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return -1;
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_TEXT);
  if (fd < 0) CloseHandle(h);
  return fd;
}

long read_some(int fd, char* buf, std::size_t size) { return _read(fd, buf, static_cast<unsigned>(size)); }
long write_some(int fd, const char* buf, std::size_t size) {
  return _write(fd, buf, static_cast<unsigned>(size));
}
bool close_file(int fd) { return _close(fd) == 0; }
void remove_file(const char* name) { _unlink(name); }
// Ends the file at the current position (past the CR LF text mode wrote).
void cut_here(int fd) { _chsize(fd, _lseek(fd, 0, SEEK_CUR)); }

void make_temp_name(char (&out)[TEMP_NAME_SIZE]) {
  std::snprintf(out, sizeof out, ".quelbo-%lu-%lu.tmp", static_cast<unsigned long>(GetCurrentProcessId()),
                static_cast<unsigned long>(GetCurrentThreadId()));
}

// Windows refuses the replace while another process holds the file without
// delete sharing; such holds are brief, so try again for a moment. Sets
// errno to EACCES when refused, for the caller's fallback.
bool replace_file(const char* from, const char* to) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING)) return true;
    const DWORD error = GetLastError();
    if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) {
      errno = EIO;
      return false;
    }
    Sleep(attempt < 10 ? 0 : 1);
  }
  errno = EACCES;
  return false;
}
#else
// No O_TRUNC on the temporary file and no following of links on either open:
// a save never writes through a link into its target.
constexpr int TEMP_FLAGS = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
constexpr int IN_PLACE_FLAGS = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;

// A system call interrupted by a signal before it did anything is retried.
template <typename Call>
auto retrying(Call call) {
  decltype(call()) result;
  do result = call();
  while (result < 0 && errno == EINTR);
  return result;
}

int open_for_writing(const char* name, int flags) {
  return retrying([&] { return ::open(name, flags, 0666); });
}

int open_for_reading(const char* name) {
  return retrying([&] { return ::open(name, O_RDONLY | O_CLOEXEC); });
}

long read_some(int fd, char* buf, std::size_t size) {
  return static_cast<long>(retrying([&] { return ::read(fd, buf, size); }));
}

long write_some(int fd, const char* buf, std::size_t size) {
  return static_cast<long>(retrying([&] { return ::write(fd, buf, size); }));
}

bool close_file(int fd) { return ::close(fd) == 0; }
void remove_file(const char* name) { ::unlink(name); }
// Ends the file at the current position.
void cut_here(int fd) {
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  if (end >= 0) (void)::ftruncate(fd, end);
}

void make_temp_name(char (&out)[TEMP_NAME_SIZE]) {
#ifdef __linux__
  const unsigned long thread = static_cast<unsigned long>(::gettid());
#else
  const unsigned long thread = static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(pthread_self()));
#endif
  std::snprintf(out, sizeof out, ".quelbo-%lu-%lu.tmp", static_cast<unsigned long>(::getpid()), thread);
}

bool replace_file(const char* from, const char* to) { return ::rename(from, to) == 0; }
#endif

// Closes its descriptor when the call's scope ends, on every path.
struct OpenFile {
  int fd;
  explicit OpenFile(int descriptor) : fd(descriptor) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() { close(); }
  bool close() {
    const bool closed = fd < 0 || close_file(fd);
    fd = -1;
    return closed;
  }
};

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const long n = write_some(fd, data, size);
    if (n <= 0) return false;
    // A text-mode runtime may count the CRs it added: never step past the end.
    if (static_cast<std::size_t>(n) >= size) return true;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Only a refusal to create or replace falls back to writing in place: a full
// disk or a size limit would fail in place too, part-way through the old file.
bool refused(int error) { return error == EACCES || error == EPERM; }

// Where the temporary file cannot be made or cannot replace the store file,
// the store file is overwritten in place. It is not emptied first: the new
// text is written over the old in one write, and only then is the file cut
// to the new length, so a load meanwhile still finds a complete value line
// (anything after the eleventh word is never read).
void write_in_place(const char* name, const char* text, std::size_t size) {
  OpenFile file(open_for_writing(name, IN_PLACE_FLAGS));
  if (file.fd >= 0 && write_all(file.fd, text, size)) cut_here(file.fd);
}

void save(double value, const char* key) {
  const std::string name = nazwa(key);
  if (!is_plain_file_name(name)) return;
  char text[MAX_FILE];
  const std::size_t size = compose_value_file(truncate_value(value), text);

  char temp[TEMP_NAME_SIZE];
  make_temp_name(temp);
  OpenFile file(open_for_writing(temp, TEMP_FLAGS));
  if (file.fd < 0 && errno == EEXIST) {
    // Left by a process that died mid-save with our process and thread ids.
    remove_file(temp);
    file.fd = open_for_writing(temp, TEMP_FLAGS);
  }
  if (file.fd < 0) {
    // A folder that refuses new files may still hold a writable store file.
    if (refused(errno)) write_in_place(name.c_str(), text, size);
    return;
  }
  const bool complete = write_all(file.fd, text, size) && file.close();
  if (complete && replace_file(temp, name.c_str())) return;
  const int error = errno;
  file.close();
  remove_file(temp);
  if (complete && refused(error)) write_in_place(name.c_str(), text, size);
}

// Reads words until the eleventh; with fewer, the last one counts. Only the
// conversion of the current word is kept, never the word itself.
double load(const char* key) {
  const std::string name = nazwa(key);
  if (!is_plain_file_name(name)) return 0.0;
  OpenFile file(open_for_reading(name.c_str()));
  if (file.fd < 0) return 0.0;
  DecimalScan word;
  int words = 0;
  bool in_word = false;
  char buf[4096];
  for (;;) {
    const long n = read_some(file.fd, buf, sizeof buf);
    if (n < 0) return 0.0;  // an I/O error is a failed load, not a short file
    if (n == 0) break;
    for (long i = 0; i < n; ++i) {
      const auto b = static_cast<unsigned char>(buf[i]);
      if (is_space(b)) {
        if (in_word && ++words == VALUE_WORD) return scan_value(word);
        in_word = false;
      } else {
        if (!in_word) word = DecimalScan{};
        in_word = true;
        scan_byte(word, shift_down(b));
      }
    }
  }
  return scan_value(word);
}

}  // namespace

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
