#!/bin/sh
# SPDX-License-Identifier: Zlib
# Every C and C++ file of the checkout is laid out as .clang-format says,
# by clang-format 14, which the layout was made with (other versions break
# lines otherwise). Skipped (77), with the reason, where that cannot be told.
#   check_format.sh SOURCE_DIR
cd "$1" || exit 1
command -v clang-format >/dev/null || { echo "clang-format is not installed (apt-get install clang-format)"; exit 77; }
version=$(clang-format --version | sed -n 's/.*version \([0-9]*\)\..*/\1/p')
[ "$version" = 14 ] || { echo "clang-format $version lays code out otherwise than clang-format 14"; exit 77; }
git rev-parse --git-dir >/dev/null 2>&1 || { echo "not a git checkout: no list of the tree's files"; exit 77; }
git ls-files -z '*.c' '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
