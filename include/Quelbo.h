/* SPDX-License-Identifier: Zlib
 *
 * Quelbo: keep whole numbers on disk under short text keys.
 *
 * This header is the contract: everything a host can rely on is written
 * above the two functions. Both take and return plain doubles and
 * NUL-terminated byte strings, use the platform's default C calling
 * convention (cdecl on 32-bit x86), keep no state between calls, and never
 * report an error.
 *
 * Keys and files
 *   Only the first three bytes of a key count: "keyA" and "keyB" share one
 *   value, and the later save wins. The value lives in a file in the host
 *   process's current working directory, named by those three bytes each
 *   raised by 0x40 (on Windows, each name byte b is the character U+00b,
 *   whatever the code page). A key shorter than three bytes is never read
 *   past its terminating zero. Keys of ASCII letters, digits, '_' and '-'
 *   always work, on every platform. A key whose name would hold a byte that
 *   Windows refuses in file names (0x01 to 0x1F, " * / : < > ? \ |), end in
 *   a dot or a space, be "." or "..", or be CON, PRN, AUX or NUL in any case,
 *   is refused on every platform: its save writes nothing, its load gives 0.0.
 *
 * Threads and processes
 *   Calls from any number of threads and processes need no locking: a load
 *   running during a save sees the old value or the new one, never a mix
 *   (except in a folder that refuses new files; see README.md).
 *
 * Floating point
 *   The host's floating-point state (rounding, precision, unmasked
 *   exceptions, the x87 stack) changes nothing, and no floating-point
 *   exception is raised. On 32-bit x86 declare both results as double even
 *   when you ignore ZA's: a double result comes back on the x87 stack, and a
 *   caller that does not pop it breaks its own arithmetic.
 */
#ifndef QUELBO_H
#define QUELBO_H

/* The release this header belongs to; the build takes its version from here. */
#define QUELBO_VERSION_MAJOR 1
#define QUELBO_VERSION_MINOR 1
#define QUELBO_VERSION_PATCH 0
#define QUELBO_VERSION "1.1.0"

#if defined(_WIN32)
#  if defined(QUELBO_BUILDING)
#    define QUELBO_API __declspec(dllexport)
#  else
#    define QUELBO_API __declspec(dllimport)
#  endif
#elif defined(QUELBO_BUILDING)
#  define QUELBO_API __attribute__((visibility("default")))
#else
#  define QUELBO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Save: truncates value toward zero to a 32-bit integer (7.9 gives 7, -7.9
 * gives -7; NaN, infinities and everything whose truncation lies outside
 * -2147483648..2147483647 give -2147483648) and stores it under key.
 *
 * Always returns 0.0, whether or not the value could be stored. A null key
 * does nothing. The previous value survives any failed or interrupted save.
 * A file the caller may not write (permissions, a read-only file system or
 * attribute) is left unchanged. A save that would write the bytes already
 * there writes nothing, and the file's modification time stays as it was.
 * A replaced file keeps its permission bits (POSIX) or attributes (Windows).
 * Export ordinal 1. */
QUELBO_API double ZA(double value, const char *key);

/* Load: returns the integer saved under key, exactly, as a double; 0.0 when
 * there is none, so a missing value and a stored 0 look alike. A null key
 * gives 0.0. Only a regular file is read (a link to one counts), at most its
 * first 1 MiB, without ever blocking: anything else at the name gives 0.0 at
 * once. A load never creates, changes or removes a file. Export ordinal 2. */
QUELBO_API double OD(const char *key);

/* The same two functions as a host that loads the library at run time
 * looks them up by name (dlsym, GetProcAddress). */
typedef double (*QuelboSaveFn)(double value, const char *key);
typedef double (*QuelboLoadFn)(const char *key);

#ifdef __cplusplus
}
#endif

#endif /* QUELBO_H */
