#!/bin/sh
# SPDX-License-Identifier: Zlib
# The power-cut test must catch a save that renames its temporary file over
# the store file without flushing it first. This builds the library from a
# copy of the source with that flush taken out (the working tree is never
# touched), runs the test against it, and succeeds only if the test fails.
#
#   mutation_check.sh SOURCE_DIR SCRATCH_DIR POWER_CUT_TEST [TEST OPTIONS...]
#
# The test's own options follow (--fixtures, and --seconds, --states, --only
# to change the run); --library and --work are given here.
set -eu
source=$1 scratch=$2 test=$3
shift 3
rm -rf "$scratch"
mkdir -p "$scratch/source"
# The tracked source as it stands, built as every other tree is
# (tests/build_tree.cmake), with the library's own flags.
git -C "$source" ls-files -z | (cd "$source" && xargs -0 sh -c 'for f; do [ ! -f "$f" ] || cp --parents "$f" "$0"; done' "$scratch/source")
sed -i 's/ || !flush(file))/)/' "$scratch/source/src/Quelbo.cpp"
echo "the save without its flush:"
if diff "$source/src/Quelbo.cpp" "$scratch/source/src/Quelbo.cpp"; then
  echo "the mutation no longer applies: src/Quelbo.cpp has no '|| !flush(file))' in its save" >&2
  exit 1
fi
cmake -DSOURCE="$scratch/source" -DBINARY="$scratch/build" -DOPTIONS=-DBUILD_TESTING=OFF -DTARGET=Quelbo \
  -DLOG="$scratch/build" -P "$source/tests/build_tree.cmake"
status=0
"$test" "$@" --library "$scratch/build/libQuelbo.so" --work "$scratch/work" || status=$?
case $status in
  1) echo "the power-cut test failed against the save without its flush, as it must" ;;
  0) echo "the power-cut test PASSED against the save without its flush: it no longer catches that fault" >&2
     exit 1 ;;
  *) echo "the power-cut test could not run ($status)" >&2
     exit "$status" ;;
esac
