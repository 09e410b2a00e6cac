#!/usr/bin/env bash
# SPDX-License-Identifier: Zlib
# The Debian packages of one architecture, installed with dpkg -i in a clean
# Debian 12 root (debian_root.sh) as a user installs them.
#   amd64: libquelbo1, libquelbo-dev and quelbo install; ldconfig knows the
#     library; quelbo runs; README's project builds against the installed
#     package with find_package and with pkg-config (which names no system
#     folder), and runs; README's host builds as its Debian route says and
#     runs with libquelbo1 alone, and without it exits 1 saying why;
#     everything removes cleanly.
#   arm64 (the root's foreign architecture; its programs run under
#     qemu-user): libquelbo1 and libquelbo-dev install beside the amd64 ones
#     (Multi-Arch: same), quelbo:arm64 installs and runs; and the arm64
#     packages state the system dependencies dpkg-shlibdeps found for amd64.
#
#   check_deb.sh ARCH ROOT DIST VERSION
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
arch=$1 root=$2 dist=$3 version=$4
deb() { echo "${1}_${version}-1_$2.deb"; }  # the package file's name, in DIST and in the root's /tmp/debs
in_root() { unshare --mount --pid --fork --mount-proc="$root/proc" chroot "$root" "$@"; }
fail() { echo "FAIL: $*" >&2; exit 1; }
expect() {  # expect WHAT EXPECTED COMMAND...: the command's output must be EXPECTED
  local what=$1 expected=$2 out
  shift 2
  out=$("$@") || fail "$what: '$*' failed: $out"
  [ "$out" = "$expected" ] || fail "$what: '$*' printed '$out', expected '$expected'"
  echo "ok: $what: $out"
}

[ "$(id -u)" = 0 ] || { echo "needs root: chroot and dpkg -i" >&2; exit 77; }
[ -x "$root/usr/bin/dpkg" ] || fail "no Debian root at $root"
mkdir -p "$root/tmp/debs"
cp "$dist"/*.deb "$root/tmp/debs/"

case $arch in
amd64)
  in_root dpkg -i "/tmp/debs/$(deb libquelbo1 amd64)" "/tmp/debs/$(deb libquelbo-dev amd64)" "/tmp/debs/$(deb quelbo amd64)"
  for file in /usr/lib/x86_64-linux-gnu/libQuelbo.so.1 /usr/lib/x86_64-linux-gnu/libQuelbo.so /usr/include/Quelbo.h \
              /usr/lib/x86_64-linux-gnu/cmake/Quelbo/QuelboConfig.cmake /usr/lib/x86_64-linux-gnu/pkgconfig/Quelbo.pc \
              /usr/bin/quelbo /usr/share/doc/libquelbo1/copyright /usr/share/doc/quelbo/copyright \
              /usr/share/man/man1/quelbo.1.gz; do
    [ -e "$root$file" ] || fail "not installed: $file"
  done
  # (/lib is /usr/lib on Debian 12, and ldconfig may name either.)
  in_root ldconfig -p | grep -E 'libQuelbo\.so\.1 \(libc6,x86-64\) => (/usr)?/lib/x86_64-linux-gnu/libQuelbo\.so\.1' >/dev/null ||
    fail "ldconfig does not know libQuelbo.so.1"
  echo "ok: installed, and ldconfig knows libQuelbo.so.1"
  ;;
arm64)
  in_root dpkg -i "/tmp/debs/$(deb libquelbo1 amd64)" "/tmp/debs/$(deb libquelbo-dev amd64)" \
                  "/tmp/debs/$(deb libquelbo1 arm64)" "/tmp/debs/$(deb libquelbo-dev arm64)" "/tmp/debs/$(deb quelbo arm64)"
  expect "installed" "libquelbo-dev:amd64 libquelbo-dev:arm64 libquelbo1:amd64 libquelbo1:arm64 quelbo:arm64" \
    in_root sh -c "dpkg-query -W -f '\${Package}:\${Architecture}\n' 'libquelbo*' quelbo | sort | tr '\n' ' ' | sed 's/ \$//'"
  [ -e "$root/usr/lib/aarch64-linux-gnu/libQuelbo.so.1" ] || fail "not installed: /usr/lib/aarch64-linux-gnu/libQuelbo.so.1"
  for package in libquelbo1 libquelbo-dev quelbo; do
    expect "$package:arm64 depends as on amd64" "$(dpkg-deb -f "$dist/$(deb $package amd64)" Depends)" \
      dpkg-deb -f "$dist/$(deb $package arm64)" Depends
  done
  ;;
*) fail "unknown architecture $arch" ;;
esac

expect "quelbo:$arch --version" "quelbo $version" in_root sh -c 'quelbo --version | head -n 1'
in_root sh -c 'mkdir -p /tmp/values && cd /tmp/values && quelbo save hiscore 1234.7'
expect "quelbo:$arch save, then load" 1234 in_root sh -c 'cd /tmp/values && quelbo load hiscore'
[ "$arch" = amd64 ] || exit 0  # what follows needs the root's own architecture

# README's own project, built as its "linked against Quelbo" route says, and
# its host as its Debian route says.
rm -rf "$root/tmp/readme"
cmake -DREADME="$here/../../README.md" -DOUT="$root/tmp/readme" "-DNAMES=main.c|CMakeLists.txt|host.c|debian.sh" \
  -P "$here/extract_snippets.cmake"
in_root sh -c 'cmake -S /tmp/readme -B /tmp/readme/build >/dev/null && cmake --build /tmp/readme/build >/dev/null' ||
  fail "README's project did not build with find_package(Quelbo)"
expect "README's project built with find_package" "hiscore: 1234" in_root sh -c 'cd /tmp/values && /tmp/readme/build/myapp'
expect "pkg-config --modversion" "$version" in_root pkg-config --modversion Quelbo
in_root sh -c 'cc -o /tmp/pc_consumer /tmp/readme/main.c $(pkg-config --cflags --libs Quelbo)' ||
  fail "README's main.c did not build with pkg-config"
expect "README's main.c built with pkg-config" "hiscore: 1234" in_root sh -c 'cd /tmp/values && /tmp/pc_consumer'
expect "pkg-config names no system folder" "-lQuelbo" in_root sh -c 'echo $(pkg-config --cflags --libs Quelbo)'

# README's host: built where libquelbo-dev is installed, then run where only
# libquelbo1 is, and where none is.
expect "README's host.c and debian.sh" "hiscore: 1234" in_root sh -c 'cd /tmp/readme && sh -e debian.sh'
in_root dpkg -r quelbo libquelbo-dev
expect "README's host with libquelbo1 alone" "hiscore: 1234" in_root sh -c 'cd /tmp/readme && ./host'
in_root dpkg -r libquelbo1
[ ! -e "$root/usr/lib/x86_64-linux-gnu/libQuelbo.so.1" ] || fail "libQuelbo.so.1 is left after dpkg -r"
echo "ok: removed"
expect "README's host without libquelbo1" \
  $'cannot load Quelbo: libQuelbo.so.1: cannot open shared object file: No such file or directory\nexit 1' \
  in_root sh -c 'cd /tmp/readme; ./host 2>&1; echo "exit $?"'
