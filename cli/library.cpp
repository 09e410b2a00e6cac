// SPDX-License-Identifier: Zlib
//
// quelbo: the library. Saves go through the library the tool loads (ZA), as
// any host's do, and are then checked. Everything the tool must know of the
// library (which name a key gives, what a save writes, what a load reads and
// how, what a save will not replace) comes from the library's own source,
// linked in as its internals (Quelbo_internal.h): one source of truth, and
// no file written to learn it.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Quelbo_internal.h"
#include "quelbo.h"

// The library's names as if they were declared here, outside the tool's
// namespace: where the tool has a name of its own, its own is meant.
using namespace quelbo::internal;

namespace quelbo {

const std::size_t LOAD_LIMIT = internal::LOAD_LIMIT;
const char* const KEYS_THAT_WORK = "keys of ASCII letters, digits, '_' and '-' always work";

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

// ---- Names ------------------------------------------------------------------------

std::string store_name(const std::string& key) {
  StoreName name;
  nazwa(key.c_str(), name);
  return std::string(name);  // up to a zero byte, as the file system sees it
}

bool is_refused(const std::string& name) { return name.size() > 3 || !is_plain_file_name(name.c_str()); }

std::optional<std::string> key_of(const std::string& name) {
  if (name.empty() || name.size() > 3 || is_refused(name)) return std::nullopt;
  std::string key;
  for (const unsigned char b : name) key += static_cast<char>(static_cast<unsigned char>(b - NAME_SHIFT));
  // A key's name ends at its first zero key byte; a shorter name is a key
  // of that many bytes whose next byte would be the zero.
  const std::size_t zero = key.find('\0');
  if (zero != std::string::npos) {
    if (key.find_first_not_of('\0', zero) != std::string::npos) return std::nullopt;
    key.resize(zero);
  } else if (name.size() < 3) {
    key += static_cast<char>(static_cast<unsigned char>(0 - NAME_SHIFT));
  }
  if (store_name(key) != name) return std::nullopt;
  return key;
}

std::vector<std::string> keys_folded_with(const std::string& name) {
  // A name byte's other case, as Windows holds it (U+00b): ASCII letters,
  // and Latin-1's from U+00C0 on but for the two signs U+00D7 and U+00F7.
  const auto other_case = [](unsigned char b) -> int {
    const unsigned char folded = static_cast<unsigned char>(b ^ 0x20);
    const bool ascii = (b | 0x20) >= 'a' && (b | 0x20) <= 'z';
    const bool latin = b >= 0xC0 && (b | 0x20) != 0xF7 && (b | 0x20) != 0xFF;
    return ascii || latin ? folded : -1;
  };
  std::vector<std::string> keys;
  for (unsigned flips = 1; flips < (1u << name.size()); ++flips) {
    std::string other = name;
    bool possible = true;
    for (std::size_t i = 0; i < name.size() && possible; ++i) {
      if (!(flips & (1u << i))) continue;
      const int b = other_case(static_cast<unsigned char>(name[i]));
      possible = b >= 0;
      if (possible) other[i] = static_cast<char>(b);
    }
    if (!possible) continue;
    if (const auto key = key_of(other)) keys.push_back(*key);
  }
  return keys;
}

std::string saved_bytes(double value) {
  char text[MAX_FILE];
  return std::string(text, compose_value_file(truncate_value(value), text));
}

bool is_temporary_name(const std::string& name) {
  const std::string prefix = TEMP_PREFIX, suffix = TEMP_SUFFIX;
  if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  const std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  // Saves name them with 16 hex digits; older builds used PID-COUNTER.
  const bool random_form = middle.size() == 16 && middle.find_first_not_of("0123456789abcdef") == std::string::npos;
  const bool old_form = middle.find_first_not_of("0123456789-") == std::string::npos && middle.front() != '-' &&
                        middle.back() != '-' && std::count(middle.begin(), middle.end(), '-') == 1;
  return random_form || old_form;
}

bool is_hidden_leftover_name(const std::string& name) {
  const std::string prefix = ".fuse_hidden";
  return name.size() == prefix.size() + 16 && name.compare(0, prefix.size(), prefix) == 0 &&
         name.find_first_not_of("0123456789abcdefABCDEF", prefix.size()) == std::string::npos;
}

namespace {

// Why the library refuses a store name: the words after "its file name".
// The library decides; this only explains, by the same rules.
std::string why_name_is_refused(const std::string& name, const std::string& shown) {
  if (name.empty()) return "would be empty";
  for (const unsigned char b : name)
    if (REFUSED_BYTES.has[b]) return shown + " would hold a byte file systems refuse";
  if (name == "." || name == "..") return "would be " + shown + ", a folder";
  if (name.back() == '.' || name.back() == ' ') return shown + " would end in a dot or a space";
  if (name.size() == 3 && is_device(name.c_str())) return shown + " would be a device name";
  return shown + " is refused";
}

}  // namespace

std::string key_file(const std::string& key) {
  const std::string name = store_name(key);
  if (is_refused(name)) fail(1, refusal(key));
  return taken_name(name);
}

std::string refusal(const std::string& key) {
  const std::string name = store_name(key);
  return "the key '" + escaped(key) + "' is refused: its file name " +
         why_name_is_refused(name, "'" + escaped(name) + "'") + "; saves under it write nothing (" + KEYS_THAT_WORK +
         ")";
}

// ---- Reading as a load reads --------------------------------------------------------

namespace {

// What a load reads from bytes: the word scan over a copy (it unscrambles
// in place).
double value_from(const std::string& bytes) {
  WordScan scan;
  char buf[4096];
  for (std::size_t at = 0; at < bytes.size() && at < internal::LOAD_LIMIT && !scan.ended; at += sizeof buf) {
    const std::size_t n =
        std::min(sizeof buf, std::min(bytes.size(), static_cast<std::size_t>(internal::LOAD_LIMIT)) - at);
    std::memcpy(buf, bytes.data() + at, n);
    scan_words(scan, buf, n);
  }
  return static_cast<double>(scan_value(scan.word));
}

// The words of bytes, as a load splits them, up to max.
std::vector<std::string> words_of(const std::string& bytes, std::size_t max) {
  std::vector<std::string> words;
  std::string word;
  for (std::size_t i = 0; i < bytes.size() && i < static_cast<std::size_t>(internal::LOAD_LIMIT) && words.size() < max;
       ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (ends_file(b)) break;
    if (!is_space(b)) {
      word += static_cast<char>(b);
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  if (!word.empty() && words.size() < max) words.push_back(word);
  return words;
}

constexpr std::size_t VALUE_FILE_WORDS = 2 * DECOY_LINES + 1;

State state_of(const std::string& bytes, double value) {
  const std::string reference = saved_bytes(value);
  if (bytes == reference) return State::EXACT;
  // A save's 21 words, whatever lies between them or after them (CR LF line
  // ends, an editor's final line end, bytes appended): a value file still.
  return words_of(bytes, VALUE_FILE_WORDS) == words_of(reference, VALUE_FILE_WORDS) ? State::NOT_EXACT
                                                                                    : State::NOT_VALUE;
}

// Reads an open regular file once, to LOAD_LIMIT + 1 bytes, into bytes
// (whose room is kept from file to file): to the end a read of 0 shows, or
// to size, the end the look at the open file saw (UINT64_MAX: none), however
// few bytes each read gives (a FUSE file system with direct I/O, a network
// share, gives fewer than asked before the end). A file that grew since
// that look gives more than size at once, and is read on to a read of 0.
// false when a read fails: the file cannot be read whole.
bool read_whole(File& file, std::string& bytes, std::uint64_t size = UINT64_MAX) {
  bytes.clear();
  char buf[4096];
  for (;;) {
    const std::size_t want = std::min(sizeof buf, static_cast<std::size_t>(internal::LOAD_LIMIT) + 1 - bytes.size());
    const long n = read_some(file, buf, want);
    if (n < 0) return false;
    if (n == 0) return true;
    bytes.append(buf, static_cast<std::size_t>(n));
    if (bytes.size() > static_cast<std::size_t>(internal::LOAD_LIMIT) || bytes.size() == size) return true;
  }
}

// As open_old, but on POSIX without touching the file's access time where
// the system lets the caller (its owner) ask so: reading back a file just
// saved must not make the next save's flush carry an inode update. The file
// just saved is opened at once, never through a link nor waiting, and
// looked at once open (the look open_old makes first would find what the
// save left); anything else there, or any failure, goes open_old's way.
void open_to_check(const std::string& name, Old& old) {
#ifdef O_NOATIME
  old.file.fd = retrying([&] { return ::open(name.c_str(), O_RDONLY | OLD_FLAGS | O_NOATIME); });
  if (old.file.open()) {
    Kind kind;
    if (look(old.file.fd, "", AT_EMPTY_PATH, kind)) {
      take_kind(old, kind);
      if (old.found == Found::REGULAR) return;
    }
    old.file.close();
    old.found = Found::NOTHING;
  }
#endif
  open_old(name.c_str(), old, Folder{});
}

// Opens name as a load opens it, and gives the size the look at the open
// file saw. A name the folder's listing showed as a regular file is opened
// at once, as a load opens a name its look found a regular file (the look
// would only repeat the listing, a system call a file); anything else there
// now, or any failure, goes the load's own way.
bool open_as_a_load(const char* name, File& file, std::uint64_t& size, bool listed_regular) {
#ifndef _WIN32
  if (listed_regular) {
    file.fd = retrying([&] { return ::open(name, LOAD_FLAGS | O_NOFOLLOW); });
    if (file.open() && type_and_size_of(file.fd, size) == S_IFREG) return true;
    file.close();
  }
#else
  (void)listed_regular;
#endif
  return open_for_load(name, file, &size);
}

}  // namespace

void read_like_a_load(const std::string& name, Reading& r, Named named) {
  r.status = Read::OK;
  r.why.clear();
  r.value = 0;
  r.state = State::NONE;
  File file;
  std::string opened = name;
#ifndef _WIN32
  // Any path: the load's rules hold in the file's own folder (links only
  // within that folder's file system).
  File folder;
  File back;
  if (named == Named::ANY_PATH && name.find('/') != std::string::npos) {
    const std::size_t slash = name.find_last_of('/');
    const std::string dir = slash == 0 ? "/" : name.substr(0, slash);
    opened = name.substr(slash + 1);
    back.fd = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (opened.empty() || back.fd < 0 || ::chdir(dir.c_str()) != 0) {
      r.status = opened.empty() ? Read::NOT_REGULAR : errno == ENOENT ? Read::ABSENT : Read::UNREADABLE;
      r.why = opened.empty() ? "not a regular file" : errno == ENOENT ? "no such file" : last_error_text();
      return;
    }
  }
  struct Return {
    File& back;
    ~Return() {
      if (back.open() && ::fchdir(back.fd) != 0) std::abort();
    }
  } returning{back};
#endif
  errno = 0;
  std::uint64_t size = UINT64_MAX;
  if (!open_as_a_load(opened.c_str(), file, size, named == Named::LISTED_FILE)) {
    const bool opened_then_refused = file.open();
    const AtName what = what_is_at(opened);
    if (what == AtName::NOTHING) {
      r.status = Read::ABSENT;
      r.why = "no such file";
    } else if (what != AtName::REGULAR_FILE && what != AtName::LINK) {
      r.status = Read::NOT_REGULAR;
      r.why = "not a regular file";
    } else if (what == AtName::LINK) {
      r.status = Read::NOT_REGULAR;
      r.why = "a link a load does not follow (to nothing, to no regular file, or off the folder's file system)";
    } else {
      r.status = opened_then_refused ? Read::NOT_REGULAR : Read::UNREADABLE;
      r.why = opened_then_refused ? "not a regular file" : last_error_text();
    }
    return;
  }
  if (!read_whole(file, r.bytes, size)) {
    r.status = Read::UNREADABLE;
    r.why = "cannot read it (" + last_error_text() + ")";
    r.bytes.clear();
    return;
  }
  r.value = value_from(r.bytes);
  r.state = state_of(r.bytes, r.value);
}

std::optional<FileId> file_a_load_reads(const std::string& name) {
  File file;
  if (!open_for_load(name.c_str(), file)) return std::nullopt;
  return id_of(file);
}

std::string how_it_differs(const Reading& r) { return differences(r.bytes, saved_bytes(r.value)); }

// ---- Saving ------------------------------------------------------------------------

namespace {

// The old file's bytes, read once from the open file open_old left.
bool read_old(Old& old, std::string& bytes) {
  if (!old.file.open()) return false;
  return read_whole(old.file, bytes) && bytes.size() <= static_cast<std::size_t>(internal::LOAD_LIMIT);
}

}  // namespace

SaveCheck check_save(const std::string& name, const std::string& bytes, bool absent) {
  SaveCheck c;
  if (absent) {
    const std::string problem = write_problem(name, true);
    if (!problem.empty()) return {SaveCheck::REFUSED, problem};
    return c;
  }
  Old old;
  open_old(name.c_str(), old, Folder{});
  switch (old.found) {
    case Found::PROTECTED: {
      const std::string shown = shown_name(name_path(name));
      const AtName what = what_is_at(name);
      if (what == AtName::FOLDER) return {SaveCheck::REFUSED, "a folder has the name " + shown};
      if (what == AtName::LINK_TO_FOLDER)
        return {SaveCheck::REFUSED, shown + " is a link to a folder, which a save leaves alone"};
      if (what == AtName::REGULAR_FILE) return {SaveCheck::REFUSED, "the file " + shown + " is read-only"};
      return {SaveCheck::REFUSED, "cannot look at " + shown};
    }
    case Found::OTHER:
      c.kind = SaveCheck::NOT_REGULAR;
      break;
    case Found::NOTHING:
      c.kind = SaveCheck::NEW;
      c.link = old.look_error == 0;  // the look found something: a link, replaced, never written through
      break;
    case Found::REGULAR: {
      if (holds_exactly(old, bytes.data(), bytes.size())) return {SaveCheck::UNCHANGED, ""};
      if (!read_access(name.c_str(), old, Folder{}))
        return {SaveCheck::REFUSED,
                "cannot read the access list of " + shown_name(name_path(name)) + " to carry it to the new file"};
      if (!may_write(name.c_str(), old, Folder{})) {
        return {SaveCheck::REFUSED, last_failure() == SystemError::READ_ONLY
                                        ? failure_text(SystemError::READ_ONLY)
                                        : "the file " + shown_name(name_path(name)) + " is not writable for you"};
      }
      c.kind = SaveCheck::CHANGED;
      break;
    }
  }
  const std::string problem = write_problem(name);
  if (!problem.empty()) return {SaveCheck::REFUSED, problem};
  return c;
}

namespace {

// Why a save that should have landed did not: the failing step tried again
// by the tool itself, with the library's own calls, on a temporary file of
// its own that it then removes.
std::string tried_again(const std::string& bytes) {
  Old none;
  TempName temp;
  File file;
  errno = 0;
  const Made made = make_temp(none, temp, file, Folder{});
  if (made != Made::MADE) return last_error_text();
  std::string why;
  if (!write_all(file, bytes.data(), bytes.size()) || !flush(file)) why = last_error_text();
  if (!file.close() && why.empty()) why = last_error_text();
  remove_temp(temp, Folder{});
  return why;
}

}  // namespace

std::string save_and_check(const Library& lib, const std::string& key, double value, const std::string& name,
                           const std::string& bytes, const Stamp& before, bool& unknown, bool new_file_suffices) {
  unknown = false;
  lib.save(value, key.c_str());
  // A file that was not there when the caller looked (another file, and
  // written since: FAT makes up a file's number afresh when it reads it
  // again), of the size the save writes: the library's rename of the file it
  // wrote whole. (Another program saving under the name meanwhile is not
  // told here; a put-back compares bytes, and leaves such a file alone.)
  if (new_file_suffices) {
    const Stamp after = stamp_of(name);
    if (after.regular && !(after.id == before.id) && after.modified_ns != before.modified_ns &&
        after.size == bytes.size())
      return "";
  }
  Old now;
  open_to_check(name, now);
  // The library's own comparison first (the size the file was looked at
  // with, then its bytes); a file read whole only to tell why not.
  if (now.found == Found::REGULAR && holds_exactly(now, bytes.data(), bytes.size())) return "";
  const std::string shown = shown_name(name_path(name));
  std::string held;
  if (now.found == Found::REGULAR && now.file.open()) {
    Old again;
    open_to_check(name, again);
    if (again.found == Found::REGULAR && again.file.open() && !read_whole(again.file, held)) {
      unknown = true;
      return "cannot read " + shown + " back to check it: " + last_error_text();
    }
    if (held == bytes) return "";
  } else if (now.found == Found::REGULAR) {
    // Written but not readable (mode 0200, say): the save replaced or
    // rewrote it, and it has the size of what the save writes.
    const std::string error = last_error_text();
    const Stamp after = stamp_of(name);
    if (after != before && after.size == bytes.size()) return "";
    if (after != before) {
      unknown = true;
      return "cannot read " + shown + " back to check it: " + error;
    }
  }
  if (stamp_of(name) != before) return "another program changed " + shown + " meanwhile";
  const SaveCheck again = check_save(name, bytes);
  if (again.kind == SaveCheck::UNCHANGED) return "";
  if (again.kind == SaveCheck::REFUSED) return again.why;
  const std::string why = tried_again(bytes);
  return why.empty() ? "the library wrote nothing, and the folder shows no reason" : why;
}

Previous remember(const std::string& name) {
  Old old;
  open_old(name.c_str(), old, Folder{});
  Previous p;
  if (old.found != Found::REGULAR) return p;
  p.existed = true;
  if (!read_old(old, p.bytes))
    fail(1, "cannot read " + shown_name(name_path(name)) + " to put it back should the import fail");
  return p;
}

std::string put_back(const std::string& name, const Previous& p, const std::string& ours) {
  // Still ours? Asked right before each step that changes the name; the file
  // it opens is closed on return (on Windows an open handle stops a rename).
  auto still_ours = [&] {
    Old now;
    open_old(name.c_str(), now, Folder{});
    std::string held;
    return now.found == Found::REGULAR && read_old(now, held) && held == ours;
  };
  const std::string changed = "another program saved under it after the import did, and its value stands";
  if (!p.existed) {
    if (!still_ours()) return changed;
    std::string why;
    return remove_file(name_path(name), why) ? "" : why;
  }
  // The import's file carries the old file's access (a save gave it that):
  // the put-back carries it on, as a save does, and never more, by the
  // library's own replace routine, which asks right before the rename.
  Old now;
  open_old(name.c_str(), now, Folder{});
  if (now.found != Found::REGULAR) return changed;
  if (!read_access(name.c_str(), now, Folder{})) return "cannot read its access list";
  now.file.close();
  const BeforeRename check{[](void* c) { return (*static_cast<decltype(still_ours)*>(c))(); }, &still_ours};
  errno = 0;
  const Replaced replaced =
      write_beside(now, name.c_str(), name.c_str(), p.bytes.data(), p.bytes.size(), Folder{}, &check);
  if (replaced == Replaced::DONE) return "";
  if (replaced == Replaced::STOPPED) return changed;
  if (replaced != Replaced::REFUSED) return last_error_text();
  // The folder refuses the new file: in place, as a save does, where a save may.
  if (!still_ours()) return changed;
  overwrite(name.c_str(), p.bytes.data(), p.bytes.size(), Folder{});
  Old after;
  open_old(name.c_str(), after, Folder{});
  std::string held;
  return read_old(after, held) && held == p.bytes
             ? ""
             : "the folder refuses the new file and it could not be written in place";
}

}  // namespace quelbo
