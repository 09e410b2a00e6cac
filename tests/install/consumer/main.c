/* SPDX-License-Identifier: Zlib */
/* Links against the installed library and calls it directly. */
#include <stdio.h>

#include "Quelbo.h"

int main(void) {
  ZA(-4242.9, "consumer");
  printf("%.1f\n", OD("consumer"));
  return 0;
}
