# SPDX-License-Identifier: Zlib
# Sourced by the scripts that fetch from the Debian archive. The project
# names no archive host: a machine whose apt uses a local mirror or a proxy
# must be able to run them, so the address and keyring are the machine's own.
#
#   apt_archive    sets archive (the URI) and keyring (its Signed-By file,
#                  empty where the source names none) from the first "deb"
#                  source whose suites hold this system's release, else the
#                  first "deb" source; returns 1 where there is none.
#   debian_root_kept KEPT SUITE INCLUDE FINISH
#                  makes the file KEPT once, unless it is there: a minbase
#                  root of SUITE with INCLUDE (debootstrap from that
#                  archive) in WORK/root of a folder beside KEPT, then
#                  FINISH WORK, which leaves what to keep as WORK/kept.
#                  One maker at a time: a run that finds another making
#                  KEPT (.ci/run makes the roots ahead) waits for it and
#                  takes its work. Needs root.
apt_archive() {
  local codename line
  codename=$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}")
  # One line a source, "URI<TAB>KEYRING<TAB>SUITES", from both formats:
  # deb822 stanzas (*.sources) and one-line entries (sources.list, *.list).
  line=$(
    {
      for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        awk 'function out() { if (types ~ /(^| )deb( |$)/ && uris != "") print uris "\t" key "\t" suites
                              types = uris = key = suites = "" }
             /^#/ { next }
             /^[ \t]*$/ { out(); next }
             { v = $0; sub(/^[^:]*:[ \t]*/, "", v)
               if ($1 == "Types:") types = v; else if ($1 == "URIs:") { split(v, u, " "); uris = u[1] }
               else if ($1 == "Suites:") suites = v; else if ($1 == "Signed-By:") key = v }
             END { out() }' "$f"
      done
      for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] || continue
        awk '$1 != "deb" { next }
             { key = ""; i = 2
               if ($2 ~ /^\[/) { for (; i <= NF; i++) { if ($i ~ /^(\[)?signed-by=/) { key = $i; sub(/.*signed-by=/, "", key); sub(/\]$/, "", key) }
                                                        if ($i ~ /\]$/) { i++; break } } }
               print $i "\t" key "\t" $(i + 1) }' "$f"
      done
    } | awk -F'\t' -v want="$codename" 'first == "" { first = $0 }
          want != "" && (" " $3 " ") ~ (" " want " ") { print; found = 1; exit }
          END { if (!found && first != "") print first }')
  [ -n "$line" ] || return 1
  archive=${line%%$'\t'*}
  line=${line#*$'\t'}
  keyring=${line%%$'\t'*}
}

debian_root_kept() {
  local kept=$1 suite=$2 include=$3 finish=$4
  mkdir -p "$(dirname "$kept")"
  exec 9>"$kept.lock"
  flock 9
  if [ ! -f "$kept" ]; then
    (
      work=$(mktemp -d "$kept.XXXXXX")
      # Whatever debootstrap left mounted in the root goes before the root does.
      trap 'grep -o " $work/[^ ]*" /proc/mounts | sort -r | xargs -r -n1 umount -l 2>/dev/null || true; rm -rf "$work"' EXIT
      apt_archive || { echo "no deb source in this machine's apt sources" >&2; exit 1; }
      echo "debootstrap $suite from $archive into $work (once; kept as $kept)" >&2
      debootstrap --variant=minbase ${keyring:+--keyring="$keyring"} --include="$include" "$suite" "$work/root" \
        "$archive" >"$work/debootstrap.log" 2>&1 || { tail -n 30 "$work/debootstrap.log" >&2; exit 1; }
      "$finish" "$work"
      mv "$work/kept" "$kept"
    )
  fi
}
