#!/bin/sh
# SPDX-License-Identifier: Zlib
# init of the server machine (run from the test disk by /sbin/quelbo-machine,
# see server_root.sh): the kernel's NFS server and client over 127.0.0.1
# (NFSv3 and NFSv4.2) and samba with the kernel's cifs client (SMB 3.1.1,
# default options), each with a second mount of the same folder as another
# client; the test host runs every case there as root and as uid 1000.
# Result lines go to the second serial port, which the host side keeps as
# the results file.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
here=/quelbo
results=/dev/ttyS1
result() { echo "$*" >$results; }
say() { echo "== $*" >/dev/console; }
host() { $here/quelbo/kernel_host --library $here/quelbo/libQuelbo.so.1 --tool $here/quelbo/quelbo "$@" >$results; }
# Networked cases: the saver and the loader side by side for 20 s.
seconds=20

mkdir -p /lib/modules
mount --bind $here/modules/lib/modules /lib/modules
for module in nfsd nfs nfsv3 nfsv4 cifs; do
  modprobe $module || result "FAIL *: modprobe $module failed"
done
ip link set lo up
hostname quelbo
useradd -u 1000 -U -M -s /bin/sh quelbo

# The NFS server, with its grace periods (in which no file may be opened
# anew) cut to the least the kernel takes; the cases start after them.
say "NFS server"
mkdir -p /srv/quelbo/nfs /var/lib/nfs/v4recovery /run/rpcbind
mount -t nfsd nfsd /proc/fs/nfsd
echo 10 >/proc/fs/nfsd/nfsv4leasetime
echo 10 >/proc/fs/nfsd/nfsv4gracetime
echo 10 >/proc/sys/fs/nfs/nlm_grace_period
echo '/srv/quelbo/nfs 127.0.0.1(rw,sync,no_subtree_check,no_root_squash)' >/etc/exports
for driver in nfs3 nfs4_2; do
  mkdir -p /srv/quelbo/nfs/$driver/root /srv/quelbo/nfs/$driver/user
  chown 1000:1000 /srv/quelbo/nfs/$driver/user
done
if ! rpcbind || ! rpc.statd --no-notify || ! exportfs -ra || ! rpc.mountd || ! rpc.nfsd 4; then
  result "FAIL nfs3: the NFS server did not start"
  result "FAIL nfs4_2: the NFS server did not start"
fi
nfs_started=$(date +%s)

# Samba: a user and a share of the test's own.
say "samba"
mkdir -p /srv/quelbo/smb/root /srv/quelbo/smb/user
chown -R 1000:1000 /srv/quelbo/smb
cat >/etc/samba/smb.conf <<'EOF'
[global]
  server role = standalone server
  map to guest = never
  disable netbios = yes
  smb ports = 445
  load printers = no
  printing = bsd
  printcap name = /dev/null
  disable spoolss = yes
  log level = 0
[quelbo]
  path = /srv/quelbo/smb
  read only = no
  valid users = quelbo
EOF
printf 'Quelbo-1\nQuelbo-1\n' | smbpasswd -a -s quelbo >/dev/null
smbd -D

# mount_share DRIVER MOUNT TYPE SOURCE OPTIONS: tried for 30 s, as a server
# may still be starting.
mount_share() {
  mkdir -p "$2"
  for _ in $(seq 30); do
    out=$(mount -t "$3" -o "$5" "$4" "$2" 2>&1) && return 0
    sleep 1
  done
  result "FAIL $1: mount -t $3 -o $5 $4 failed: $out"
  return 1
}

# SMB 3.1.1 with default options as root mounts it (files of uid 0, mode
# 0755), and with uid=1000,gid=1000 for the user; each is the other's
# second client.
say "SMB 3.1.1"
credentials=username=quelbo,password=Quelbo-1
if mount_share smb3 /mnt/smb3 cifs //127.0.0.1/quelbo $credentials &&
   mount_share smb3 /mnt/smb3_user cifs //127.0.0.1/quelbo $credentials,uid=1000,gid=1000; then
  grep " /mnt/smb3 " /proc/mounts | grep -q "vers=3.1.1" ||
    result "FAIL smb3: not SMB 3.1.1: $(grep " /mnt/smb3 " /proc/mounts)"
  host --label smb3.root --folder /mnt/smb3/root --loader-folder /mnt/smb3_user/root \
       --server-folder /srv/quelbo/smb/root --utf8-names --mode 0755 --owner 0 --seconds $seconds
  host --label smb3.user --user 1000:1000 --folder /mnt/smb3_user/user --loader-folder /mnt/smb3/user \
       --server-folder /srv/quelbo/smb/user --utf8-names --mode 0755 --owner 1000 --seconds $seconds
fi

# NFS: each version mounted twice (nosharecache: a cache of its own, as on
# another machine); names are the raw bytes, and mode and ACL are checked
# where the server keeps them.
while [ $(($(date +%s) - nfs_started)) -le 11 ]; do sleep 1; done
for driver in nfs3 nfs4_2; do
  case $driver in nfs3) version=3 ;; nfs4_2) version=4.2 ;; esac
  say "NFS $version"
  if mount_share $driver /mnt/$driver nfs 127.0.0.1:/srv/quelbo/nfs vers=$version &&
     mount_share $driver /mnt/${driver}_other nfs 127.0.0.1:/srv/quelbo/nfs vers=$version,nosharecache; then
    host --label $driver.root --folder /mnt/$driver/$driver/root --loader-folder /mnt/${driver}_other/$driver/root \
         --server-folder /srv/quelbo/nfs/$driver/root --seconds $seconds
    host --label $driver.user --user 1000:1000 --folder /mnt/$driver/$driver/user \
         --loader-folder /mnt/${driver}_other/$driver/user --server-folder /srv/quelbo/nfs/$driver/user --seconds $seconds
  fi
done

result "machine done"
sync
echo o >/proc/sysrq-trigger
sleep 30
