/* SPDX-License-Identifier: Zlib */
/* A shared library without ZA or OD, for quelbo to refuse. */
int quelbo_test_unrelated(void) { return 0; }
