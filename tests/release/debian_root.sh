#!/usr/bin/env bash
# SPDX-License-Identifier: Zlib
# A clean Debian 12 root for trying the packages as a user would: minbase,
# plus what a consumer build needs (a C compiler, make, cmake, pkg-config),
# plus arm64 as a foreign architecture with the run-time libraries the arm64
# packages depend on, and Python for the aarch64 wheel with Debian's pip
# wheel (its programs run under qemu-user through binfmt_misc; nothing of
# amd64 in the root needs Python, so the arm64 one is the root's only one).
# Made once with debootstrap from the archive this machine's apt uses
# (.ci/apt_archive.sh) and kept in /var/cache/quelbo as a tarball named
# after what it holds; later runs unpack that.
#
# With --debian11: a Debian 11 root instead (glibc 2.31, older than this
# machine's), minbase with Python and its venv, where the wheel and the npm
# package must install and run as they do here.
#
# With --amd64: the Debian 12 root without arm64 (for this machine's
# packages alone, where nothing of arm64 is tried).
#
#   debian_root.sh [--debian11|--amd64] ROOT...    makes each ROOT (removed first); needs root
#   debian_root.sh [--debian11|--amd64]            only makes the kept tarball (.ci/run, ahead)
set -euo pipefail
release=12 suite=bookworm
include=gcc,libc6-dev,make,cmake,pkgconf
foreign=(libc6:arm64 libstdc++6:arm64 libgcc-s1:arm64 python3:arm64 python3-pip-whl)
case ${1:-} in
--debian11)
  shift
  release=11 suite=bullseye
  include=python3,python3-venv
  foreign=()
  ;;
--amd64)
  shift
  foreign=()
  ;;
esac
cache_dir=/var/cache/quelbo
recipe="$suite $include ${foreign[*]}"
cache=$cache_dir/debian$release-root-$(printf '%s' "$recipe" | sha256sum | cut -c1-12).tar

[ "$(id -u)" = 0 ] || { echo "needs root: debootstrap, chroot and dpkg -i" >&2; exit 77; }
for tool in debootstrap unshare chroot; do
  command -v $tool >/dev/null || { echo "$tool is not installed (apt-get install debootstrap)" >&2; exit 77; }
done

# In the root: its own /proc, so that programs there find themselves
# (/proc/self/exe), gone with the process.
in_root() { unshare --mount --pid --fork --mount-proc="$1/proc" chroot "$@"; }

# The root as a tarball, with the foreign packages.
finish() {
  if [ ${#foreign[@]} -gt 0 ]; then
    in_root "$1/root" dpkg --add-architecture arm64
    in_root "$1/root" apt-get update -q >/dev/null
    in_root "$1/root" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${foreign[@]}" >/dev/null
  fi
  in_root "$1/root" apt-get clean
  rm -rf "$1/root/var/lib/apt/lists/"*
  tar -C "$1/root" --numeric-owner --one-file-system -cf "$1/kept" .
}
. "$(dirname "$0")/../../.ci/apt_archive.sh"
debian_root_kept "$cache" "$suite" "$include" finish
echo "Debian $release root kept as $cache"

for root in "$@"; do
  rm -rf "$root"
  mkdir -p "$root"
  tar -C "$root" --numeric-owner -xf "$cache"
  echo "Debian $release root in $root (from $cache)"
done
