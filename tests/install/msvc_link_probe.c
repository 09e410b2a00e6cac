/* SPDX-License-Identifier: Zlib */
/* Linked as the Microsoft toolchain links (clang in MSVC mode, lld-link),
 * against the ZIP's Quelbo.lib alone: no C runtime, so the entry point's
 * return is the exit code. A wrong name in the import library fails the
 * link; a wrong import name fails the load. */
#include "Quelbo.h"

int _fltused; /* what MSVC-mode code using doubles expects of a C runtime */

int entry(void) {
  ZA(1234.7, "msvc");
  return OD("msvc") == 1234.0 ? 0 : 3;
}
