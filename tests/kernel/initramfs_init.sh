#!/bin/busybox sh
# SPDX-License-Identifier: Zlib
# /init of the initramfs machine: vfat as desktops mount USB sticks (and as
# an fstab line with iocharset=utf8 mounts it) and the kernel's exFAT, each
# on an image in RAM on a loop device; the test host runs every case there
# as root and as the mount's user (uid 1000). Result lines go to the second
# serial port, which the host side keeps as the results file.
/bin/busybox mount -t proc proc /proc
/bin/busybox --install -s
export PATH=/sbin:/bin:/usr/sbin:/usr/bin
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
umask 022
results=/dev/ttyS1
result() { echo "$*" >$results; }

# utf8=1 without iocharset takes the default iocharset, ascii: its module
# must be there, or the mount fails.
for module in loop vfat exfat nls_cp437 nls_ascii nls_utf8; do
  modprobe $module || result "FAIL *: modprobe $module failed"
done

host() { /quelbo/kernel_host --library /quelbo/libQuelbo.so.1 --tool /quelbo/quelbo "$@" >$results; }

# volume DRIVER MKFS TYPE OPTIONS MODE SECONDS: a new file system of 64 MiB
# mounted at /mnt/DRIVER with OPTIONS, and the cases run there as root and
# as uid 1000, the saver and the loader side by side for SECONDS; files
# there all have MODE and belong to uid 1000.
volume() {
  driver=$1 mkfs=$2 type=$3 options=$4 mode=$5 seconds=$6
  echo "== $driver: mount -t $type -o $options" >/dev/console
  truncate -s 64M /tmp/$driver.img
  if ! out=$($mkfs /tmp/$driver.img 2>&1); then result "FAIL $driver: $mkfs failed: $out"; return; fi
  mkdir -p /mnt/$driver
  if ! out=$(mount -t $type -o loop,$options /tmp/$driver.img /mnt/$driver 2>&1); then
    result "FAIL $driver: mount -t $type -o $options failed: $out"
    return
  fi
  mkdir /mnt/$driver/root /mnt/$driver/user
  host --label $driver.root --folder /mnt/$driver/root --utf8-names --mode $mode --owner 1000 --seconds $seconds
  host --label $driver.user --folder /mnt/$driver/user --user 1000:1000 --utf8-names --mode $mode --owner 1000 --seconds $seconds
  umount /mnt/$driver || result "FAIL $driver: umount failed"
  rm -f /tmp/$driver.img
}

# fmask is the mounting process's umask (022); showexec then drops x from
# every file that is not a program. With flush a save takes about 0.1 s
# here, so the saver gets longer to replace the file often enough.
volume vfat mkfs.vfat vfat uid=1000,gid=1000,shortname=mixed,utf8=1,showexec,flush 0644 5
volume vfat_iocharset mkfs.vfat vfat uid=1000,gid=1000,iocharset=utf8 0755 2
volume exfat mkfs.exfat exfat uid=1000,gid=1000,iocharset=utf8,errors=remount-ro 0755 2

result "machine done"
sync
poweroff -f
