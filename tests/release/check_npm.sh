#!/usr/bin/env bash
# SPDX-License-Identifier: Zlib
# The release's npm package as a user installs it.
#   check_npm.sh install TGZ SOURCE WORK TOOLS PLATFORM...
#     A fresh project (examples/node-package) npm-installs the packed file
#     (koffi from the registry, or npm's cache), which must carry the
#     libraries of exactly those platforms; where TOOLS (tests/release/node-tools) are
#     installed, tsc checks index.d.ts against tests/release/node_types.ts.
#   check_npm.sh run PLATFORM DIST VERSION SOURCE WORK NODE WINE
#     In that project, under the platform's NODE (under qemu-user for
#     linux-arm64, under WINE for win32): tests/release/node_keys.js (what it
#     loads, the bad-input table), then the example host, whose files must
#     be byte for byte what the x86-64 tarball's quelbo saves (every Linux
#     architecture writes the same files), or on Windows what the ZIP's
#     quelbo.exe of that architecture imports from the tool's export of them.
#   check_npm.sh root ROOT DIST VERSION SOURCE WORK NODE
#     The same for linux-x64 in ROOT (the Debian 11 root of debian_root.sh,
#     whose glibc is older than this machine's), with the installed project
#     and NODE (Node.js for linux-x64 from tests/release/node-tools) copied in.
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }
# The tool's files for the examples' keys and values, into FOLDER.
tool_saves() {
  (cd "$1" && "$2" save hiscore 1234.7 && "$2" save lives 3 &&
   "$2" save "$(printf '\351t\351')" -42.9 && "$2" save A-_ 2147483647) || fail "the tool's saves"
}
what=$1
shift

case $what in
install)
  tgz=$1 source=$2 work=$3 tools=$4
  shift 4
  project=$work/project
  rm -rf "$work"
  mkdir -p "$project"
  cp "$source/examples/node-package/package.json" "$source/examples/node-package/host.js" "$project/"
  (cd "$project" && npm install --no-audit --no-fund --prefer-offline "$tgz") || fail "npm install $tgz"
  for platform in "$@"; do
    case $platform in win32-*) file=Quelbo.dll ;; *) file=libQuelbo.so.1 ;; esac
    [ -f "$project/node_modules/quelbo/prebuilds/$platform/$file" ] || fail "the package lacks prebuilds/$platform/$file"
  done
  carried=$(cd "$project/node_modules/quelbo/prebuilds" && echo *)
  [ "$carried" = "$(printf '%s\n' "$@" | sort | xargs)" ] || fail "the package carries $carried, not $*"
  [ -f "$project/node_modules/koffi/package.json" ] || fail "koffi was not installed"
  echo "ok: installed $(basename "$tgz") with koffi $(node -p "require('$project/node_modules/koffi/package.json').version")"
  if [ -f "$tools/node_modules/typescript/package.json" ]; then
    cp "$source/tests/release/node_types.ts" "$project/"
    (cd "$project" && node "$tools/node_modules/typescript/bin/tsc" --noEmit --strict --module commonjs \
       --moduleResolution node node_types.ts) || fail "tsc: index.d.ts"
    echo "ok: index.d.ts checked by tsc"
  else
    echo "index.d.ts not checked: TypeScript is not installed (npm ci --force --prefix tests/release/node-tools)"
  fi
  ;;
run)
  platform=$1 dist=$2 version=$3 source=$4 work=$5 node=$6 wine=$7
  skip() { echo "$1: the npm package was not tried on $platform"; exit 77; }
  [ -f "$node" ] || skip "Node.js for $platform is not installed (npm ci --force --prefix tests/release/node-tools)"
  case $platform in win32-*) [ -x "$wine" ] || skip "Wine (wine, wine64 and wine32:i386) is not installed" ;; *) wine= ;; esac
  project=$work/project
  [ -d "$project/node_modules/quelbo" ] || fail "no installed project in $work (check_npm.sh install)"
  dir=$work/$platform
  rm -rf "$dir"
  mkdir -p "$dir/keys" "$dir/host" "$dir/tool" "$dir/unpacked"
  tar -C "$dir/unpacked" -xzf "$dist/Quelbo-$version-linux-x86_64.tar.gz"
  tool=$(echo "$dir"/unpacked/*/bin/quelbo)
  [ -z "$wine" ] || (cd "$dir/unpacked" && cmake -E tar xf "$dist/Quelbo-$version-windows.zip")
  case $platform in win32-ia32) windows=x86 ;; *) windows=x64 ;; esac  # the ZIP's folder of that platform
  # Under Wine, Node.js cannot write to a pipe: its output goes to FOLDER.out.
  in_node() {
    local folder=$1 rc=0
    shift
    (cd "$folder" && ${wine:+"$wine"} "$node" "$@" >"$folder.out" 2>&1) || rc=$?
    cat "$folder.out"
    return $rc
  }
  in_node "$dir/keys" "$source/tests/release/node_keys.js" "$project" "$platform" || fail "$platform: node_keys.js"
  in_node "$dir/host" "$project/host.js" || fail "$platform: the example host"

  tool_saves "$dir/tool" "$tool"
  if [ -n "$wine" ]; then
    (cd "$dir/tool" && "$tool" export >"$dir/export.txt" && rm -f -- * &&
     "$wine" "$dir/unpacked/$windows/bin/quelbo.exe" import "$dir/export.txt" >"$dir/import.out" 2>&1) ||
      { cat "$dir/import.out"; fail "quelbo.exe import"; }
  fi
  diff -r "$dir/tool" "$dir/host" || fail "$platform: the host's files differ from the tool's"
  echo "ok: $platform: the same $(ls "$dir/tool" | wc -l) files as quelbo, byte for byte"
  ;;
root)
  root=$(realpath "$1") dist=$2 version=$3 source=$4 work=$5 node=$6
  skip() { echo "$1: the npm package was not tried in $root"; exit 77; }
  [ "$(id -u)" = 0 ] || skip "needs root: chroot"
  [ -f "$node" ] || skip "Node.js for linux-x64 is not installed (npm ci --force --prefix tests/release/node-tools)"
  [ -d "$work/project/node_modules/quelbo" ] || fail "no installed project in $work (check_npm.sh install)"
  inside=/tmp/npm-linux-x64
  dir=$root$inside
  rm -rf "$dir"
  mkdir -p "$dir/keys" "$dir/host" "$dir/tool" "$dir/bin"
  cp -a "$work/project" "$dir/project"
  cp "$node" "$dir/bin/node"
  cp "$source/tests/release/node_keys.js" "$dir/"
  tar -C "$dir" -xzf "$dist/Quelbo-$version-linux-x86_64.tar.gz"
  in_root() { unshare --mount --pid --fork --mount-proc="$root/proc" chroot "$root" sh -c 'cd "$0" && exec "$@"' "$@"; }
  in_root "$inside" "$inside/bin/node" -p \
    '`Node.js ${process.version} on glibc ${process.report.getReport().header.glibcVersionRuntime}`'
  in_root "$inside/keys" "$inside/bin/node" "$inside/node_keys.js" "$inside/project" linux-x64 || fail "node_keys.js in $root"
  in_root "$inside/host" "$inside/bin/node" "$inside/project/host.js" || fail "the example host in $root"
  tool_saves "$dir/tool" "$(echo "$dir"/Quelbo-*/bin/quelbo)"
  diff -r "$dir/tool" "$dir/host" || fail "in $root: the host's files differ from the tool's"
  echo "ok: linux-x64 in $root: the same $(ls "$dir/tool" | wc -l) files as quelbo, byte for byte"
  ;;
*) fail "install, run or root, not '$what'" ;;
esac
