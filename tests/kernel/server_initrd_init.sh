#!/bin/busybox sh
# SPDX-License-Identifier: Zlib
# /init of the server machine's initrd: loads what reaches the root disk
# (virtio, ext4), mounts it and hands over to its /sbin/quelbo-machine with
# /dev, /proc, /sys and a /run as a Debian initrd leaves them. Our own
# rather than Debian's: that one is made by the machine's own initramfs
# settings, which may leave virtio out, and making it costs a CI install
# minutes.
/bin/busybox mount -t proc proc /proc
/bin/busybox --install -s
export PATH=/sbin:/bin:/usr/sbin:/usr/bin
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
fail() {
  echo "server initrd: $*" >/dev/console
  echo "FAIL *: server initrd: $*" >/dev/ttyS1
  poweroff -f
}
for module in virtio_pci virtio_blk ext4; do
  modprobe $module || fail "modprobe $module failed"
done
# The disk appears once its driver has probed it.
tries=0
until [ -b /dev/vda ]; do
  tries=$((tries + 1))
  [ $tries -le 100 ] || fail "no /dev/vda"
  sleep 0.1
done
mkdir -p /root
mount -t ext4 -o rw /dev/vda /root || fail "the root disk did not mount"
mount -t tmpfs -o nodev,noexec,nosuid,mode=0755 tmpfs /root/run
for fs in dev proc sys; do mount --move /$fs /root/$fs; done
exec switch_root /root /sbin/quelbo-machine
