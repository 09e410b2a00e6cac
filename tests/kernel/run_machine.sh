#!/usr/bin/env bash
# SPDX-License-Identifier: Zlib
# Boots Debian's kernel (the one installed here, /boot/vmlinuz-VERSION) under
# qemu-system, emulated, with the built library, the quelbo tool and the
# test host inside, and keeps the case lines the machine writes as
# WORK/results.txt, which each case's test reads (check_result.sh).
#   initramfs: busybox as init, the needed modules, mkfs.vfat and mkfs.exfat
#              (initramfs_init.sh)
#   server:    the Debian root of server_root.sh on a virtio disk (written to
#              a throwaway overlay), mounted by an initrd of busybox
#              (server_initrd_init.sh); the run's files on a second disk, a
#              tar archive (server_init.sh)
# A machine that does not end within its bound fails; one that cannot run
# here is skipped (exit 77), and every case with it.
#
#   run_machine.sh initramfs|server WORK LIBRARY TOOL HOST SOURCE_DIR BOUND
set -euo pipefail
[ $# -eq 7 ] || { echo "usage: run_machine.sh initramfs|server WORK LIBRARY TOOL HOST SOURCE_DIR BOUND" >&2; exit 2; }
machine=$1 work=$2 library=$3 tool=$4 host=$5 source=$6 bound=$7
results=$work/results.txt
mkdir -p "$work"
rm -f "$results" "$work/results.raw" "$work/console.log"

skip() {
  echo "skip *: $*" >"$results"
  echo "$*"
  exit 77
}

[ "$(id -u)" = 0 ] || skip "needs root: Debian's kernel image and the machines' roots are root's"
command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 is not installed (apt-get install qemu-system-x86)"
kernel=$(printf '%s\n' /boot/vmlinuz-* | sort -V | tail -n 1)
version=${kernel#/boot/vmlinuz-}
if [ ! -f "$kernel" ] || [ ! -d "/lib/modules/$version" ]; then
  skip "no Debian kernel with its modules (apt-get install linux-image-amd64)"
fi
[ -r "$kernel" ] || skip "$kernel cannot be read"

# The modules named and all they need, as modprobe would load them, under
# DEST/lib/modules/VERSION with their index. Folders (under the modules'
# kernel/) given with --all come whole: the modules the kernel asks for by
# itself while running (crypto algorithms) are not named anywhere.
copy_modules() {
  local dest=$1 module path
  shift
  while [ "$1" = --all ]; do
    mkdir -p "$dest/lib/modules/$version/kernel/$(dirname "$2")"
    cp -r "/lib/modules/$version/kernel/$2" "$dest/lib/modules/$version/kernel/$2"
    shift 2
  done
  for module in "$@"; do
    modprobe -S "$version" --show-depends "$module" | while read -r word path _; do
      [ "$word" = insmod ] || continue
      mkdir -p "$dest$(dirname "$path")"
      cp "$path" "$dest$path"
    done
  done
  cp "/lib/modules/$version"/modules.{order,builtin,builtin.modinfo} "$dest/lib/modules/$version/"
  depmod -b "$dest" "$version"
}

# Programs and the libraries ldd names for them, at the same paths in DEST.
copy_programs() {
  local dest=$1 program library
  shift
  for program in "$@"; do
    for library in $(ldd "$program" | grep -o '/[^ ]*'); do
      mkdir -p "$dest$(dirname "$library")"
      cp -L "$library" "$dest$library"
    done
  done
}

# The programs under test, in one folder: the tool finds the library beside it.
copy_quelbo() {
  mkdir -p "$1"
  cp "$library" "$1/libQuelbo.so.1"
  cp "$tool" "$1/quelbo"
  cp "$host" "$1/kernel_host"
}

# Each machine's init, or its initrd's, is a static busybox.
busybox=$(command -v busybox || true)
if [ -z "$busybox" ] || ldd "$busybox" >/dev/null 2>&1; then
  skip "no static busybox (apt-get install busybox-static)"
fi

# The start of an initrd in $root: busybox, and INIT as its /init.
initrd_root() {
  root=$build/root
  mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,proc,sys,dev,tmp,mnt}
  # mktemp -d made it 0700: the mount's user must pass through it.
  chmod 0755 "$root"
  cp "$busybox" "$root/bin/busybox"
  cp "$1" "$root/init"
  chmod 0755 "$root/init"
}

# $root as the initrd the machine boots.
pack_initrd() {
  (cd "$root" && find . | cpio -o -H newc -R 0:0 --quiet) >"$build/initramfs.cpio"
  initrd=$build/initramfs.cpio
}

build=$(mktemp -d "$work/build.XXXXXX")
trap 'rm -rf "$build"' EXIT
drives=()
case $machine in
  initramfs)
    for program in mkfs.vfat mkfs.exfat; do
      command -v $program >/dev/null || skip "$program is not installed (apt-get install dosfstools exfatprogs)"
    done
    initrd_root "$source/initramfs_init.sh"
    cp "$(command -v mkfs.vfat)" "$(command -v mkfs.exfat)" "$root/sbin/"
    copy_programs "$root" "$(command -v mkfs.vfat)" "$(command -v mkfs.exfat)"
    copy_quelbo "$root/quelbo"
    copy_programs "$root" "$library" "$tool" "$host"
    copy_modules "$root" loop vfat exfat nls_cp437 nls_ascii nls_utf8
    pack_initrd
    append="console=ttyS0 quiet panic=-1"
    memory=1024
    ;;
  server)
    image=$(bash "$source/server_root.sh") || { status=$?; [ $status = 77 ] && skip "the server root cannot be made here"; exit $status; }
    # An initrd of our own: busybox and what reaches the root disk.
    initrd_root "$source/server_initrd_init.sh"
    copy_modules "$root" virtio_pci virtio_blk ext4
    pack_initrd
    disk=$build/disk
    mkdir -p "$disk"
    cp "$source/server_init.sh" "$disk/"
    copy_quelbo "$disk/quelbo"
    # The root's own libraries serve the programs; the modules are the
    # kernel's, put at /lib/modules by server_init.sh.
    copy_modules "$disk/modules" --all crypto --all arch/x86/crypto --all lib/crypto nfsd nfs nfsv3 nfsv4 cifs
    tar -C "$disk" -cf "$build/disk.tar" .
    drives=(-drive "file=$image,format=raw,if=virtio,snapshot=on"
            -drive "file=$build/disk.tar,format=raw,if=virtio,readonly=on")
    append="console=ttyS0 quiet panic=-1"
    memory=1536
    ;;
  *) echo "unknown machine $machine" >&2; exit 2 ;;
esac

# Pinned to the cores this run may use; the snapshot overlay goes to WORK.
cpus=$(awk '/^Cpus_allowed_list:/ { print $2 }' /proc/self/status)
echo "booting $kernel ($machine machine) on cores $cpus, for $bound s at most"
start=$(date +%s)
status=0
TMPDIR=$build timeout --kill-after=10 "$bound" taskset -c "$cpus" \
  qemu-system-x86_64 -accel tcg -m $memory -smp 2 -nic none -no-reboot -display none -monitor none \
    -serial "file:$work/console.log" -serial "file:$work/results.raw" \
    -kernel "$kernel" -initrd "$initrd" "${drives[@]}" -append "$append" || status=$?
seconds=$(($(date +%s) - start))
touch "$work/results.raw" "$work/console.log"
tr -d '\r' <"$work/results.raw" >"$results"
cat "$results"
if [ $status = 124 ] || [ $status = 137 ]; then
  echo "the machine did not end within $bound s; the console's last lines:"
  tail -n 30 "$work/console.log"
  exit 1
elif [ $status != 0 ] || ! grep -qx 'machine done' "$results"; then
  echo "the machine stopped before its end (qemu status $status); the console's last lines:"
  tail -n 30 "$work/console.log"
  exit 1
fi
echo "the $machine machine ran for $seconds s"
