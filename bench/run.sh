#!/bin/sh
# SPDX-License-Identifier: Zlib
# Builds the benchmark and runs it in three folders:
#   - tmpfs (/dev/shm), where any cost above the system calls shows most and
#     a flush costs nothing;
#   - ext4 on a loop image held in tmpfs (as root, where mkfs.ext4 and
#     unshare exist): the file system's own work for a flush (its journal
#     commit) without a device's latency, the same on every run;
#   - a folder on disk (QUELBO_BENCH_DISK, by default the build folder),
#     where a flush waits for the device, as it does for a host.
# Each run prints its folder's file system. QUELBO_BENCH_BUILD is the build
# folder (default build/default). Extra arguments go to Google Benchmark.
set -e
cd "$(dirname "$0")/.."
build=${QUELBO_BENCH_BUILD:-build/default}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON >/dev/null
cmake --build "$build" --target quelbo_bench >/dev/null
bench=$PWD/$build/bench/quelbo_bench

run_in() {
  dir=$1
  shift
  echo "== $dir ($(findmnt -n -o FSTYPE -T "$dir" 2>/dev/null | head -n 1))"
  QUELBO_BENCH_DIR="$dir" "$bench" --benchmark_color=false "$@"
  rm -rf "$dir/quelbo-bench"
}

run_in /dev/shm "$@"

if [ "$(id -u)" = 0 ] && command -v mkfs.ext4 >/dev/null && command -v unshare >/dev/null; then
  image=$(mktemp /dev/shm/quelbo-bench-ext4.XXXXXX)
  folder=$(mktemp -d)
  # Room for the crowded-folder runs' 100,000 files.
  truncate -s 2G "$image"
  mkfs.ext4 -q -F -N 250000 "$image"
  # A private mount namespace: the mount, and the loop device under it, go
  # away when the run ends, however it ends.
  unshare -m --propagation private sh -c '
    mount -o loop "$1" "$2" || exit 1
    dir=$2 bench=$3
    shift 3
    echo "== $dir (ext4 on a loop image in tmpfs)"
    QUELBO_BENCH_DIR="$dir" "$bench" --benchmark_color=false "$@"' \
    sh "$image" "$folder" "$bench" "$@" || status=$?
  rm -f "$image"
  rmdir "$folder"
  [ "${status:-0}" = 0 ] || exit "$status"
else
  echo "== ext4 on a loop image: not run (it needs root, mkfs.ext4 and unshare)"
fi

run_in "${QUELBO_BENCH_DISK:-$PWD/$build}" "$@"
