#!/bin/sh
# SPDX-License-Identifier: Zlib
# The power-cut test must catch a save that renames its temporary file over
# the store file without flushing it first. This builds the library from a
# copy of src/Quelbo.cpp with that flush taken out (the working tree is never
# touched), runs the test against it, and succeeds only if the test fails.
#
#   mutation_check.sh CXX SOURCE_DIR SCRATCH_DIR POWER_CUT_TEST [TEST OPTIONS...]
#
# The test's own options follow (--fixtures, and --seconds, --states, --only
# to change the run); --library and --work are given here.
set -eu
cxx=$1 source=$2 scratch=$3 test=$4
shift 4
rm -rf "$scratch"
mkdir -p "$scratch"
sed 's/ || !flush(file))/)/' "$source/src/Quelbo.cpp" > "$scratch/Quelbo.cpp"
if cmp -s "$source/src/Quelbo.cpp" "$scratch/Quelbo.cpp"; then
  echo "the mutation no longer applies: src/Quelbo.cpp has no '|| !flush(file))' in its save" >&2
  exit 1
fi
echo "the save without its flush:"
diff "$source/src/Quelbo.cpp" "$scratch/Quelbo.cpp" || true
"$cxx" -std=c++17 -O2 -fPIC -shared -fvisibility=hidden -D_FILE_OFFSET_BITS=64 -I"$source/include" \
  -Wl,--version-script="$source/src/Quelbo.map" -o "$scratch/libQuelbo.so" "$scratch/Quelbo.cpp"
status=0
"$test" "$@" --library "$scratch/libQuelbo.so" --work "$scratch/work" || status=$?
case $status in
  1) echo "the power-cut test failed against the save without its flush, as it must" ;;
  0) echo "the power-cut test PASSED against the save without its flush: it no longer catches that fault" >&2
     exit 1 ;;
  *) echo "the power-cut test could not run ($status)" >&2
     exit "$status" ;;
esac
