// SPDX-License-Identifier: Zlib
//
// quelbo: the platform parts, Windows. Paths and arguments are UTF-8 text
// inside the tool; they come from the wide command line and go to the wide
// functions, so that any folder works whatever the code page. File names are
// UTF-16 there, and a store name's byte b is the character U+00b.
// The library's internals bring <windows.h>, lean and without min and max.
#include "Quelbo_internal.h"
#include <shellapi.h>  // CommandLineToArgvW
#include <io.h>

#include <cstdio>

#include "quelbo.h"

namespace quelbo {

const char* const LIBRARY_FILE = "Quelbo.dll";

void prepare_process() { catch_interrupts(); }

// ---- Interrupts ----------------------------------------------------------------------

namespace {

// The console calls its handler on a thread of its own.
volatile LONG interrupt_way = static_cast<LONG>(Interrupts::END);
volatile LONG kept_event = -1;

// Exit codes as a POSIX shell gives them: Ctrl-C and Ctrl-Break as SIGINT,
// a closed console as SIGHUP.
int code_of(LONG event) { return event < 0 ? 0 : event == CTRL_CLOSE_EVENT ? 129 : 130; }

BOOL WINAPI on_interrupt(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  const auto way = static_cast<Interrupts>(interrupt_way);
  if (way == Interrupts::END) return FALSE;  // the default: the process ends
  if (way == Interrupts::PUTTING_BACK) {
    static const char said[] = "quelbo: interrupted again: ignored until what the import saved is put back\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), said, sizeof said - 1, &written, nullptr);
  }
  InterlockedCompareExchange(&kept_event, static_cast<LONG>(event), -1);
  return TRUE;
}

}  // namespace

void catch_interrupts() { SetConsoleCtrlHandler(on_interrupt, TRUE); }

Interrupts take_interrupts(Interrupts how) {
  const auto previous = static_cast<Interrupts>(InterlockedExchange(&interrupt_way, static_cast<LONG>(how)));
  if (how == Interrupts::END && kept_event >= 0) ExitProcess(static_cast<UINT>(code_of(kept_event)));
  return previous;
}

int interruption() { return code_of(kept_event); }
std::string interruption_name() {
  return kept_event < 0                   ? ""
         : kept_event == CTRL_CLOSE_EVENT ? "the console closing"
         : kept_event == CTRL_C_EVENT     ? "Ctrl-C"
                                          : "Ctrl-Break";
}
void interruption_handled() { InterlockedExchange(&kept_event, -1); }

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

bool stderr_is_terminal() { return _isatty(_fileno(stderr)) != 0; }
std::int64_t now_ms() { return static_cast<std::int64_t>(GetTickCount64()); }

// Each character below U+0100 is one byte; a name with any other character
// is none of the library's.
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

fs::path name_path(const std::string& bytes) {
  std::wstring wide;
  for (const unsigned char b : bytes) wide += static_cast<wchar_t>(b);
  return fs::path(wide);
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

std::string raw_name(const fs::path& name) { return name.u8string(); }

// Windows does not let a working folder be removed.
bool working_folder_gone() { return false; }

std::vector<Listed> names_here() {
  std::vector<Listed> names;
  std::error_code ec;
  fs::directory_iterator it(".", ec), end;
  for (; !ec && it != end; it.increment(ec)) names.push_back({it->path().filename(), false});
  if (ec) fail(1, "cannot read the folder: " + ec.message());
  return names;
}

// Network folders on Windows are the system's own business (SMB): nothing
// to say.
std::string shared_file_system() { return ""; }

SystemError last_failure() {
  switch (GetLastError()) {
    case ERROR_ACCESS_DENIED:
      return SystemError::ACCESS_DENIED;
    case ERROR_SHARING_VIOLATION:
      return SystemError::IN_USE;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return SystemError::DISK_FULL;
    case ERROR_WRITE_PROTECT:
      return SystemError::READ_ONLY;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return SystemError::NO_SUCH_FILE;
    default:
      return SystemError::OTHER;
  }
}

std::string system_error_text() { return "error " + std::to_string(GetLastError()); }

std::string write_problem(const std::string& name, bool) {
  const DWORD attributes = GetFileAttributesW(name_path(name).wstring().c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
    return "the file " + shown_name(name_path(name)) + " is read-only";
  return "";
}

// A save holds its temporary file open, sharing no delete, until its rename.
bool temporary_in_use(const fs::path& name) {
  const HANDLE h =
      CreateFileW(name.wstring().c_str(), DELETE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError() != ERROR_FILE_NOT_FOUND;
  CloseHandle(h);
  return false;
}

bool older_than_a_minute(const fs::path& name) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(name.wstring().c_str(), GetFileExInfoStandard, &data)) return false;
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  const auto ticks = [](const FILETIME& t) { return (ULONGLONG{t.dwHighDateTime} << 32) | t.dwLowDateTime; };
  return ticks(now) >= ticks(data.ftLastWriteTime) + 60ull * 10000000ull;
}

bool remove_file(const fs::path& name, std::string& why) {
  if (DeleteFileW(name.wstring().c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND) return true;
  why = last_error_text();
  return false;
}

Stamp stamp_of(const std::string& name) {
  const HANDLE h = CreateFileW(name_path(name).wstring().c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  BY_HANDLE_FILE_INFORMATION info;
  Stamp s;
  if (GetFileInformationByHandle(h, &info)) {
    s.id = {info.dwVolumeSerialNumber, (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
    s.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    s.modified_ns = static_cast<std::int64_t>((std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                                              info.ftLastWriteTime.dwLowDateTime) *
                    100;
  }
  CloseHandle(h);
  return s;
}

bool new_file_shows_landing() { return false; }

// ---- The library's rules that differ by platform --------------------------------------

// Name byte b is always the character U+00b here: one form of each name.
std::string taken_name(const std::string& name, bool* absent) {
  if (absent) *absent = false;  // not looked at
  return name;
}

bool folder_folds_case() { return true; }

AtName what_is_at(const std::string& name) {
  const DWORD attributes = GetFileAttributesW(internal::widen(name.c_str()).text);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? AtName::NOTHING : AtName::OTHER;
  }
  const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) && internal::is_link(internal::widen(name.c_str())))
    return folder ? AtName::LINK_TO_FOLDER : AtName::LINK;
  if (folder) return AtName::FOLDER;
  return (attributes & FILE_ATTRIBUTE_DEVICE) ? AtName::OTHER : AtName::REGULAR_FILE;
}

FileId id_of(internal::File& file) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file.handle, &info)) return {};
  return {info.dwVolumeSerialNumber, (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

}  // namespace quelbo
