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

# One maker at a time: a run that finds another making this root (.ci/run
# makes them ahead, beside the first tests) waits for it and takes its work.
mkdir -p "$cache_dir"
exec 9>"$cache.lock"
flock 9
if [ ! -f "$cache" ]; then
  work=$(mktemp -d "$cache_dir/root.XXXXXX")
  # Whatever debootstrap left mounted in the root goes before the root does.
  cleanup() {
    grep -o " $work/[^ ]*" /proc/mounts | sort -r | xargs -r -n1 umount -l 2>/dev/null || true
    rm -rf "$work"
  }
  trap cleanup EXIT
  . "$(dirname "$0")/../../.ci/apt_archive.sh"
  apt_archive || { echo "no deb source in this machine's apt sources" >&2; exit 1; }
  echo "debootstrap $suite from $archive into $work (once; kept as $cache)"
  debootstrap --variant=minbase ${keyring:+--keyring="$keyring"} --include="$include" "$suite" "$work/root" "$archive" >"$work/debootstrap.log" 2>&1 ||
    { tail -n 30 "$work/debootstrap.log" >&2; exit 1; }
  if [ ${#foreign[@]} -gt 0 ]; then
    in_root "$work/root" dpkg --add-architecture arm64
    in_root "$work/root" apt-get update -q >/dev/null
    in_root "$work/root" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${foreign[@]}" >/dev/null
  fi
  in_root "$work/root" apt-get clean
  rm -rf "$work/root/var/lib/apt/lists/"*
  tar -C "$work/root" --numeric-owner --one-file-system -cf "$work/root.tar" .
  mv "$work/root.tar" "$cache"
fi

for root in "$@"; do
  rm -rf "$root"
  mkdir -p "$root"
  tar -C "$root" --numeric-owner -xf "$cache"
  echo "Debian $release root in $root (from $cache)"
done
