// SPDX-License-Identifier: Zlib
//
// Windows rules that Wine does not enforce, by fault injection: the rename
// and sleep functions that Quelbo.dll imports are replaced, in its import
// address table, by versions that act as Windows documents:
// - MoveFileExW refuses a target that has open handles, or the read-only
//   attribute, with ERROR_ACCESS_DENIED;
// - the POSIX-semantics rename by handle (FileRenameInfoEx) replaces a
//   target that has open handles, but not a read-only one;
// - another opener may hold the target for a moment (sharing violations).
// Sleep is counted, so that retries are seen without timing anything.
// FlushFileBuffers is watched: at each flush a tidy-like open of the
// temporary file (sharing nothing) is tried, which the save's own handle
// must refuse.
// CreateFileW may be followed, once a rename was refused (so the open is the
// in-place write's), by another user removing the store name's link at once;
// and a load's open of the store file (reading only) may meet sharing
// violations, as while another opener holds it sharing nothing.
// The rules act only while a case has switched them on.
#ifndef QUELBO_WINDOWS_RULES_H
#define QUELBO_WINDOWS_RULES_H

#include <windows.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "cases/quelbo_cases.h"
#include "windows/threads.h"

namespace windows_rules {

namespace qc = quelbo_cases;

struct State {
  std::atomic<bool> active{false};
  std::atomic<int> held{0};               // handles open on the store file
  std::atomic<bool> posix_offered{true};  // as on Windows 10 1709 and later
  std::atomic<int> busy_attempts{0};      // the next renames meet a sharing violation
  std::atomic<DWORD> fail_with{0};        // every rename fails with this error
  std::atomic<int> moves{0}, posix_renames{0}, sleeps{0};
  std::atomic<DWORD> slept_ms{0};
  std::atomic<bool> unlink_after_open{false};  // the in-place open's name is removed at once
  std::atomic<int> unlinked{0};
  std::atomic<int> busy_opens{0};  // the next loads' opens meet a sharing violation
  std::atomic<int> flushes{0}, temps_seen{0}, temps_open_to_tidy{0};
};

inline State state;

inline decltype(&MoveFileExW) real_move = nullptr;
inline decltype(&SetFileInformationByHandle) real_set_info = nullptr;
inline decltype(&Sleep) real_sleep = nullptr;
inline decltype(&CreateFileW) real_create = nullptr;
inline decltype(&FlushFileBuffers) real_flush = nullptr;

constexpr auto FILE_RENAME_INFO_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// What Windows answers before a rename is even tried, or 0.
inline DWORD refusal(const std::wstring& target) {
  if (const DWORD error = state.fail_with.load()) return error;
  if (state.busy_attempts.fetch_sub(1) > 0) return ERROR_SHARING_VIOLATION;
  const DWORD attributes = GetFileAttributesW(target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) return ERROR_ACCESS_DENIED;
  return 0;
}

inline BOOL WINAPI move(LPCWSTR from, LPCWSTR to, DWORD flags) {
  if (!state.active) return real_move(from, to, flags);
  ++state.moves;
  DWORD error = refusal(to);
  if (!error && state.held > 0) error = ERROR_ACCESS_DENIED;
  if (error) {
    SetLastError(error);
    return FALSE;
  }
  return real_move(from, to, flags);
}

inline BOOL WINAPI set_info(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size) {
  if (!state.active || kind != FILE_RENAME_INFO_EX) return real_set_info(file, kind, info, size);
  ++state.posix_renames;
  if (!state.posix_offered) {
    SetLastError(ERROR_INVALID_PARAMETER);  // what Wine 8 answers
    return FALSE;
  }
  auto* rename = static_cast<FILE_RENAME_INFO*>(info);
  const std::wstring target(rename->FileName, rename->FileNameLength / sizeof(WCHAR));
  if (const DWORD error = refusal(target)) {
    SetLastError(error);
    return FALSE;
  }
  // Open handles do not stop this rename. Wine's plain rename by handle
  // refuses a target that a load holds at that instant, so it is tried
  // until the load lets go: the library sees no refusal, as on Windows.
  std::vector<char> plain(size);
  std::memcpy(plain.data(), info, size);
  auto* classic = reinterpret_cast<FILE_RENAME_INFO*>(plain.data());
  classic->Flags = 0;
  classic->ReplaceIfExists = TRUE;
  for (int attempt = 0;; ++attempt) {
    if (real_set_info(file, FileRenameInfo, plain.data(), size)) return TRUE;
    const DWORD error = GetLastError();
    if (attempt == 100000 || (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION)) return FALSE;
    real_sleep(0);
  }
}

inline void WINAPI sleep(DWORD ms) {
  if (state.active) {
    ++state.sleeps;
    state.slept_ms += ms;
  }
  real_sleep(ms);
}

inline HANDLE WINAPI create(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD how,
                            DWORD flags, HANDLE model) {
  if (state.active && access == GENERIC_READ && name == qc::native_name(qc::PLAIN_NAME) &&
      state.busy_opens.fetch_sub(1) > 0) {
    SetLastError(ERROR_SHARING_VIOLATION);
    return INVALID_HANDLE_VALUE;
  }
  const HANDLE h = real_create(name, access, share, security, how, flags, model);
  if (state.active && state.unlink_after_open && h != INVALID_HANDLE_VALUE && (access & GENERIC_WRITE) &&
      (state.moves > 0 || state.posix_renames > 0) && name == qc::native_name(qc::PLAIN_NAME) && DeleteFileW(name))
    ++state.unlinked;
  return h;
}

// What `quelbo tidy` does before it removes a temporary file: open it sharing
// nothing. A save holds its own open until the rename, so that must fail.
inline BOOL WINAPI flush(HANDLE file) {
  if (state.active) {
    ++state.flushes;
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW(L".quelbo-*.tmp", &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        ++state.temps_seen;
        const HANDLE tidy = real_create(found.cFileName, GENERIC_READ | DELETE, 0, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (tidy != INVALID_HANDLE_VALUE) {
          ++state.temps_open_to_tidy;
          CloseHandle(tidy);
        }
      } while (FindNextFileW(search, &found));
      FindClose(search);
    }
  }
  return real_flush(file);
}

// Points module's import of `name` at replacement; returns the original.
inline void* patch_import(HMODULE module, const char* name, void* replacement) {
  auto* base = reinterpret_cast<BYTE*>(module);
  const auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  for (auto* dll = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); dll->Name; ++dll) {
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + dll->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + dll->FirstThunk);
    for (; names->u1.AddressOfData; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const auto* by_name = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), name) != 0) continue;
      DWORD protection;
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &protection);
      void* original = reinterpret_cast<void*>(slots->u1.Function);
      slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, protection, &protection);
      return original;
    }
  }
  return nullptr;
}

template <typename Fn>
void patch(HMODULE dll, const char* name, Fn replacement, Fn& original) {
  original = reinterpret_cast<Fn>(patch_import(dll, name, reinterpret_cast<void*>(replacement)));
}

inline bool installed() { return real_move && real_set_info && real_sleep && real_create && real_flush; }

inline void install(HMODULE dll) {
  patch(dll, "MoveFileExW", &move, real_move);
  patch(dll, "SetFileInformationByHandle", &set_info, real_set_info);
  patch(dll, "Sleep", &sleep, real_sleep);
  patch(dll, "CreateFileW", &create, real_create);
  patch(dll, "FlushFileBuffers", &flush, real_flush);
}

// Switches the rules on for the life of the object, from a clean count.
struct Active {
  Active() {
    state.held = 0;
    state.posix_offered = true;
    state.busy_attempts = 0;
    state.fail_with = 0;
    state.moves = state.posix_renames = state.sleeps = 0;
    state.slept_ms = 0;
    state.unlink_after_open = false;
    state.unlinked = 0;
    state.busy_opens = 0;
    state.flushes = state.temps_seen = state.temps_open_to_tidy = 0;
    state.active = true;
  }
  ~Active() { state.active = false; }
};

// Handles on the store file, as loads hold it, for MoveFileExW's rule. Only
// counted: a real one would also stop Wine's own rename below.
struct Held {
  Held() { ++state.held; }
  ~Held() { --state.held; }
};

// What Windows tells of the file at name (all zero where none can be opened).
inline BY_HANDLE_FILE_INFORMATION file_information(const std::string& name) {
  BY_HANDLE_FILE_INFORMATION info{};
  const HANDLE h =
      CreateFileW(qc::native_name(name).c_str(), FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    if (!GetFileInformationByHandle(h, &info)) info = {};
    CloseHandle(h);
  }
  return info;
}

// The store file's index: a replace gives a new one, an in-place write keeps it.
inline ULONGLONG file_index() {
  const BY_HANDLE_FILE_INFORMATION info = file_information(qc::PLAIN_NAME);
  return (ULONGLONG{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
}

// A case runs in a new folder whose store file holds 1, saved before the
// rules are switched on for it (see run).
struct Case {
  const char* name;
  void (*body)(const qc::Library&, const qc::Fail&);
};

inline std::string count(const char* what, long n) { return std::string(what) + " " + std::to_string(n); }

inline const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"rules: saves land atomically while loads hold the file",
       [](const qc::Library& lib, const qc::Fail& fail) {
         Held held;
         std::atomic<bool> saving{true};
         std::atomic<int> bad{0};
         // Enough saves that loads meet each step; the loaders' spinning
         // slows the one saver on a busy machine (every call goes through
         // the one wineserver), so not many more.
         constexpr unsigned SAVES = 60;
         run_threads(3, [&](unsigned t) {
           if (t == 0) {
             for (unsigned i = 1; i <= SAVES; ++i) lib.save(qc::KNOWN[i % qc::KNOWN.size()], qc::PLAIN_KEY);
             saving = false;
           } else {
             while (saving) {
               const double v = lib.load(qc::PLAIN_KEY);
               if (!qc::is_known(v) && bad++ < 3) fail("a load saw " + qc::describe(v));
             }
           }
         });
         if (bad) fail(count("loads that saw no saved value:", bad));
         if (lib.load(qc::PLAIN_KEY) != qc::KNOWN[SAVES % qc::KNOWN.size()]) fail("the last save did not land");
         if (state.moves || state.sleeps) fail(count("fell back to MoveFileExW or waited; moves", state.moves));
       }},
      {"rules: without the POSIX rename, MoveFileExW replaces",
       [](const qc::Library& lib, const qc::Fail& fail) {
         state.posix_offered = false;
         lib.save(2.0, qc::PLAIN_KEY);
         if (lib.load(qc::PLAIN_KEY) != 2.0) fail("the save did not land");
         if (state.moves != 1) fail(count("MoveFileExW calls:", state.moves));
       }},
      {"rules: brief sharing violations are retried and pass",
       [](const qc::Library& lib, const qc::Fail& fail) {
         const ULONGLONG before = file_index();
         state.busy_attempts = 5;
         lib.save(2.0, qc::PLAIN_KEY);
         if (lib.load(qc::PLAIN_KEY) != 2.0) fail("the save did not land");
         if (file_index() == before) fail("written in place instead of replaced");
         if (state.sleeps != 5) fail(count("pauses:", state.sleeps));
       }},
      {"rules: a replace refused for good ends in place after about a second",
       [](const qc::Library& lib, const qc::Fail& fail) {
         const ULONGLONG before = file_index();
         state.posix_offered = false;
         {
           Held held;
           lib.save(2.0, qc::PLAIN_KEY);
         }
         if (lib.load(qc::PLAIN_KEY) != 2.0) fail("the save was dropped");
         if (file_index() != before) fail("replaced although refused");
         if (state.slept_ms < 500 || state.slept_ms > 1100) fail(count("waited in all (ms):", state.slept_ms));
       }},
      {"rules: a read-only store file is refused at once",
       [](const qc::Library& lib, const qc::Fail& fail) {
         const std::wstring name = qc::native_name(qc::PLAIN_NAME);
         SetFileAttributesW(name.c_str(), FILE_ATTRIBUTE_READONLY);
         lib.save(2.0, qc::PLAIN_KEY);
         SetFileAttributesW(name.c_str(), FILE_ATTRIBUTE_NORMAL);
         if (lib.load(qc::PLAIN_KEY) != 1.0) fail("a read-only file was changed");
         if (state.moves || state.posix_renames || state.sleeps) fail("a refused save tried to rename or waited");
       }},
      {"rules: the in-place write never reaches a file whose other link was the store name",
       [](const qc::Library& lib, const qc::Fail& fail) {
         // The store name is a second link to a file kept elsewhere; the
         // moment the in-place write has opened it, another user removes the
         // link at the name, leaving one link: the file elsewhere must not
         // be written.
         const std::wstring name = qc::native_name(qc::PLAIN_NAME);
         if (!CreateHardLinkW(L"elsewhere", name.c_str(), nullptr)) return fail("could not make a hard link");
         std::string before, after;
         qc::read_file("elsewhere", before);
         state.posix_offered = false;
         state.unlink_after_open = true;
         {
           Held held;
           lib.save(2.0, qc::PLAIN_KEY);
         }
         qc::read_file("elsewhere", after);
         DeleteFileW(L"elsewhere");
         if (after != before) fail("the file elsewhere was written");
         if (state.unlinked) fail("the link at the name could be removed while the in-place write held the file");
       }},
      {"rules: a load waits for brief sharing violations and reads the value",
       [](const qc::Library& lib, const qc::Fail& fail) {
         state.busy_opens = 5;
         if (lib.load(qc::PLAIN_KEY) != 1.0) fail("the load gave up");
         if (state.sleeps != 5) fail(count("pauses:", state.sleeps));
       }},
      {"rules: a load held off for good gives 0.0 after about a second",
       [](const qc::Library& lib, const qc::Fail& fail) {
         state.busy_opens = 1000;
         if (lib.load(qc::PLAIN_KEY) != 0.0) fail("a load read a file it could not open");
         if (state.slept_ms < 500 || state.slept_ms > 1100) fail(count("waited in all (ms):", state.slept_ms));
       }},
      {"rules: a load waits for another opener that shares nothing (a real handle)",
       [](const qc::Library& lib, const qc::Fail& fail) {
         // Wine's server enforces sharing: held by another handle that
         // shares nothing, as an editor or a backup may, until the load has
         // paused for it twice (or 5 s have gone: a load that never waits
         // has given its answer by then). Not a fixed time: a thread may
         // start late on a busy machine.
         const HANDLE held = CreateFileW(qc::native_name(qc::PLAIN_NAME).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
         if (held == INVALID_HANDLE_VALUE) return fail("could not hold the store file");
         std::atomic<double> loaded{-1.0};
         run_threads(2, [&](unsigned t) {
           if (t == 0) {
             for (int waited = 0; state.sleeps < 2 && loaded == -1.0 && waited < 5000; waited += 10) real_sleep(10);
             CloseHandle(held);
           } else {
             loaded = lib.load(qc::PLAIN_KEY);
           }
         });
         if (loaded != 1.0) fail("the load gave " + qc::describe(loaded) + ", not the value, once the holder let go");
         if (state.sleeps == 0) fail("the load did not wait");
       }},
      {"rules: a save holds its temporary file through its flush (tidy cannot take it)",
       [](const qc::Library& lib, const qc::Fail& fail) {
         for (int i = 2; i < 6; ++i) lib.save(i, qc::PLAIN_KEY);
         if (state.flushes != 4) fail(count("flushes:", state.flushes));
         if (state.temps_seen != 4) fail(count("temporary files seen at the flushes:", state.temps_seen));
         if (state.temps_open_to_tidy)
           fail(count("temporary files tidy could open during a flush:", state.temps_open_to_tidy));
         if (lib.load(qc::PLAIN_KEY) != 5.0) fail("the saves did not land");
       }},
      {"rules: a failed replace keeps the old value",
       [](const qc::Library& lib, const qc::Fail& fail) {
         state.fail_with = ERROR_DISK_FULL;
         lib.save(2.0, qc::PLAIN_KEY);
         if (lib.load(qc::PLAIN_KEY) != 1.0) fail("the old value was lost");
         if (state.sleeps) fail("a failure that cannot pass was retried");
       }},
  };
  return all;
}

// Runs one case: with the rules in Quelbo.dll's imports, in a new folder
// whose store file holds 1 (one of KNOWN), saved before the rules are
// switched on; whatever the case did, the store file alone is left.
inline void run(const Case& c, const qc::Library& lib, const qc::Fail& fail) {
  if (!installed())
    return fail(
        "MoveFileExW, SetFileInformationByHandle, Sleep, CreateFileW or FlushFileBuffers is not among Quelbo.dll's "
        "imports");
  qc::ScratchFolder here;
  lib.save(1.0, qc::PLAIN_KEY);
  Active rules;
  c.body(lib, fail);
  if (qc::entries_here() != 1) fail("a temporary file, or another, was left beside the store file");
}

}  // namespace windows_rules

#endif  // QUELBO_WINDOWS_RULES_H
