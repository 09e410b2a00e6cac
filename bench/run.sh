#!/bin/sh
# SPDX-License-Identifier: Zlib
# Builds the benchmark and runs it twice: in a tmpfs folder (/dev/shm), where
# any cost above the system calls shows most, and in a folder on disk
# (QUELBO_BENCH_DISK, by default the build folder). Extra arguments go to
# Google Benchmark.
set -e
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build --preset default --target quelbo_bench >/dev/null
for dir in /dev/shm "${QUELBO_BENCH_DISK:-$PWD/build/default}"; do
  QUELBO_BENCH_DIR="$dir" build/default/bench/quelbo_bench --benchmark_color=false "$@"
  rm -rf "$dir/quelbo-bench"
done
