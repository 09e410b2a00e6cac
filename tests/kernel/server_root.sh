#!/usr/bin/env bash
# SPDX-License-Identifier: Zlib
# The server machine's root file system: a small Debian root (minbase, plus
# the NFS server, samba and the cifs mount helper) as an ext4 disk image,
# booted by Debian's own kernel and our initrd. Made once with debootstrap from
# the archive this machine's apt uses (.ci/apt_archive.sh) and kept in
# /var/cache/quelbo under a name made from what it holds; prints its path.
# The image holds no kernel modules and none of the programs under test:
# those come on a second disk each run, so the image serves any build and
# any kernel. Needs root.
#
#   server_root.sh        prints the image's path, making it first if needed
set -euo pipefail
suite=$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}")
suite=${suite:-bookworm}
include=nfs-kernel-server,samba,cifs-utils,kmod,iproute2
# init= of the machine: the second disk is a tar archive of the run's files,
# unpacked where programs may run (the initrd mounts /run noexec).
stub='#!/bin/sh
mkdir -p /quelbo && mount -t tmpfs tmpfs /quelbo && tar -xf /dev/vdb -C /quelbo && exec /quelbo/server_init.sh
echo "the test disk could not be read" >&2'
cache_dir=/var/cache/quelbo
recipe="$suite $include $stub"
image=$cache_dir/kernel-server-root-$(printf '%s' "$recipe" | sha256sum | cut -c1-12).img

[ "$(id -u)" = 0 ] || { echo "needs root: debootstrap and a root file system's owners" >&2; exit 77; }
for tool in debootstrap mkfs.ext4; do
  command -v $tool >/dev/null || { echo "$tool is not installed (apt-get install debootstrap e2fsprogs)" >&2; exit 77; }
done

# The root as an ext4 image, with the stub as the machine's init.
finish() {
  chroot "$1/root" apt-get clean
  rm -rf "$1/root/var/lib/apt/lists/"*
  printf '%s\n' "$stub" >"$1/root/sbin/quelbo-machine"
  chmod 0755 "$1/root/sbin/quelbo-machine"
  # Room for the servers' state and the shares' files; sparse, so it costs
  # only what the root holds.
  mkfs.ext4 -q -F -L quelbo-root -d "$1/root" "$1/kept" 2G >&2
}
. "$(dirname "$0")/../../.ci/apt_archive.sh"
debian_root_kept "$image" "$suite" "$include" finish
echo "$image"
