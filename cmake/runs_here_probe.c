/* SPDX-License-Identifier: Zlib */
/* Runs only where this machine runs programs of its architecture: it makes
   one system call and succeeds. */
#include <unistd.h>

int main(void) { return getppid() > 0 ? 0 : 1; }
