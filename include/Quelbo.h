/* Quelbo: keep whole numbers on disk under short text keys.
 *
 * Both functions take and return plain doubles and NUL-terminated byte
 * strings, use the platform's default (cdecl) calling convention, keep no
 * state between calls, and never report an error: a failure gives 0.0.
 */
#ifndef QUELBO_H
#define QUELBO_H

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

/* Save: truncates value toward zero to a 32-bit integer (NaN, infinities
 * and out-of-range values become -2147483648) and stores it under the
 * first three bytes of key, in the current working directory.
 * Always returns 0.0. */
QUELBO_API double ZA(double value, const char *key);

/* Load: returns the integer saved under key, or 0.0 when there is none. */
QUELBO_API double OD(const char *key);

/* The same two functions as a host that loads the library at run time
 * looks them up by name (dlsym, GetProcAddress). */
typedef double (*QuelboSaveFn)(double value, const char *key);
typedef double (*QuelboLoadFn)(const char *key);

#ifdef __cplusplus
}
#endif

#endif /* QUELBO_H */
