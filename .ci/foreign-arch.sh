#!/usr/bin/env bash
# SPDX-License-Identifier: Zlib
# Programs built for another architecture (32-bit x86 on a 64-bit x86
# machine included), run the way this machine can: by the kernel itself, or
# by qemu-user through binfmt_misc. Some x86-64 kernels run no 32-bit code at
# all, and the machines the tests run on change between runs, so every suite
# asks here how its programs run and says so.
#
#   foreign-arch.sh how PROGRAM [ARG...]
#       Runs PROGRAM ARG... once; if it succeeds, says how it ran: "qemu-user
#       VERSION (binfmt_misc entry NAME)" when qemu-user's entry for its
#       architecture is enabled (the kernel consults those before its own
#       loaders), else "native". Changes nothing; exits 1 with the reason
#       when the program cannot run here.
#   foreign-arch.sh enable [ARCH...]
#       As root: for each architecture of cmake/architectures.txt (by its
#       Debian name or the table's; none named: every one but this machine's
#       own), builds runs_here_probe.c statically and runs it.
#       Where it cannot run, registers qemu-user for it with binfmt_misc
#       (flag F: the interpreter is opened once, now) and probes again. The
#       qemu-user is Debian 13's (10.x): Debian 12's 7.2 crashes when a
#       32-bit Windows program under Wine starts threads. It comes from the
#       archive this machine's apt uses (its address and keyring), checked by
#       apt against the archive's signed index; nothing is installed from
#       that suite.
set -euo pipefail

. "$(dirname "$0")/apt_archive.sh"
binfmt=/proc/sys/fs/binfmt_misc
cache=/var/cache/quelbo/qemu-user
table=$(dirname "$0")/../cmake/architectures.txt

die() { echo "foreign-arch: $*" >&2; exit 1; }

# The binfmt_misc entry that claims the file $1, if any: qemu-user's for
# the architecture of its ELF machine (the table's machine column), where it
# is registered and enabled.
claiming_entry() {
  local machine entry
  machine=$(readelf -h "$1" 2>/dev/null | sed -n 's/^ *Machine: *//p')
  entry=qemu-$(awk -F' *[|] *' -v m="$machine" \
    '!/^#/ && m != "" && index(m, $6) { print $5; exit }' "$table")
  [ "$(sed -n 1p "$binfmt/$entry" 2>/dev/null)" = enabled ] && echo "$entry"
}

how() {
  local program=$1 out entry interpreter version
  shift
  [ -f "$program" ] || die "$program: no such file"
  # Through bash's exec: a plain exec falls back to sh on "Exec format error"
  # and reports a shell syntax error instead.
  if ! out=$(timeout 120 bash -c 'exec "$0" "$@"' "$program" "$@" 2>&1); then
    out=${out%%$'\n'*}
    echo "$program cannot run on this machine: ${out:-no output} (bash .ci/run, as root, registers qemu-user for it)" >&2
    return 1
  fi
  entry=$(claiming_entry "$program") || { echo native; return 0; }
  interpreter=$(sed -n 's/^interpreter //p' "$binfmt/$entry")
  version=$("$interpreter" --version 2>/dev/null | sed -n '1s/^qemu-[^ ]* version \([^ ]*\).*/qemu-user \1/p' || true)
  echo "${version:-$interpreter} (binfmt_misc entry $entry)"
}

# An architecture, by its Debian name or the table's: sets qemu (qemu's name
# for it) and compiler (the C compiler that builds the probe).
arch_table() {
  local row
  row=$(awk -F' *[|] *' -v a="$1" '!/^#/ && ($1 == a || $2 == a) { print $5 "|" $8; exit }' "$table")
  [ -n "$row" ] || die "unknown architecture $1"
  qemu=${row%%|*} compiler=${row#*|}
}

# Debian 13's qemu-user, unpacked once into the cache.
fetch_qemu() {
  local existing work opts deb version
  existing=$(ls -d "$cache"/*/usr/bin 2>/dev/null | head -n1 || true)
  [ -z "$existing" ] || { echo "$existing"; return 0; }
  work=$(mktemp -d)
  mkdir -p "$work/lists/partial" "$work/archives/partial"
  apt_archive || die "no deb source in this machine's apt sources"
  echo "deb ${keyring:+[signed-by=$keyring] }$archive trixie main" >"$work/sources.list"
  opts=(-q -o "Dir::Etc::SourceList=$work/sources.list" -o Dir::Etc::SourceParts=/dev/null
        -o "Dir::State::Lists=$work/lists" -o "Dir::Cache::Archives=$work/archives"
        -o APT::Architecture=amd64 -o APT::Architectures=amd64)
  apt-get "${opts[@]}" update >&2
  (cd "$work" && apt-get "${opts[@]}" download qemu-user >&2)
  deb=$(ls "$work"/qemu-user_*.deb)
  # No colon (the epoch): binfmt_misc separates its fields with colons.
  version=$(dpkg-deb -f "$deb" Version | sed 's/^[0-9]*://')
  mkdir -p "$cache/$version"
  dpkg-deb -x "$deb" "$cache/$version"
  rm -rf "$work"
  echo "$cache/$version/usr/bin"
}

# Registers qemu-$1 (qemu's name for the architecture).
register() {
  local name=qemu-$1 bin conf
  bin=$(fetch_qemu)
  conf=$bin/../share/qemu/binfmt.d/$name.conf
  [ -f "$conf" ] || die "$conf is missing"
  [ -r "$binfmt/status" ] || mount -t binfmt_misc binfmt_misc "$binfmt"
  [ ! -e "$binfmt/$name" ] || echo -1 >"$binfmt/$name"
  # The package's own magic and mask; our static interpreter, flag F.
  awk -F: -v interp="$bin/$name" 'BEGIN { OFS = ":" } NR == 1 { $7 = interp; $8 = "F"; printf "%s", $0 }' "$conf" >"$binfmt/register"
}

enable() {
  local arch probe_dir qemu compiler how_now
  probe_dir=$(mktemp -d)
  trap 'rm -rf "$probe_dir"' RETURN
  [ $# -gt 0 ] || set -- $(awk -F' *[|] *' -v own="$(dpkg --print-architecture)" '!/^#/ && $2 != own { print $2 }' "$table")
  for arch in "$@"; do
    arch_table "$arch"
    $compiler -static -o "$probe_dir/probe-$arch" "$(dirname "$0")/../cmake/runs_here_probe.c" ||
      die "$arch: cannot build the probe with $compiler"
    if ! how_now=$(how "$probe_dir/probe-$arch" 2>/dev/null); then
      [ "$(id -u)" = 0 ] || die "$arch programs cannot run here, and registering qemu-user needs root"
      register "$qemu"
      how_now=$(how "$probe_dir/probe-$arch") || die "$arch programs still cannot run under qemu-user"
    fi
    echo "$arch programs run: $how_now"
  done
}

case ${1:-} in
  how) shift; [ $# -ge 1 ] || die "usage: foreign-arch.sh how PROGRAM [ARG...]"; how "$@" ;;
  enable) shift; enable "$@" ;;
  *) die "usage: foreign-arch.sh how PROGRAM [ARG...] | enable [ARCH...]" ;;
esac
