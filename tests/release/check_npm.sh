#!/usr/bin/env bash
# SPDX-License-Identifier: Zlib
# The release's npm package as a user installs it.
#   check_npm.sh install TGZ SOURCE WORK TOOLS
#     A fresh project (examples/node-package) npm-installs the packed file
#     (koffi from the registry, or npm's cache), which must carry the four
#     platforms' libraries; where TOOLS (tests/release/node-tools) are
#     installed, tsc checks index.d.ts against tests/release/node_types.ts.
#   check_npm.sh run PLATFORM DIST VERSION SOURCE WORK NODE WINE
#     In that project, under the platform's NODE (under qemu-user for
#     linux-arm64, under WINE for win32): tests/release/node_keys.js (what it
#     loads, the bad-input table), then the example host, whose files must
#     be byte for byte what the x86-64 tarball's quelbo saves (every Linux
#     architecture writes the same files), or on Windows what the ZIP's
#     quelbo.exe of that architecture imports from the tool's export of them.
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }
what=$1
shift

case $what in
install)
  tgz=$1 source=$2 work=$3 tools=$4
  project=$work/project
  rm -rf "$work"
  mkdir -p "$project"
  cp "$source/examples/node-package/package.json" "$source/examples/node-package/host.js" "$project/"
  (cd "$project" && npm install --no-audit --no-fund --prefer-offline "$tgz") || fail "npm install $tgz"
  for platform in linux-x64/libQuelbo.so.1 linux-arm64/libQuelbo.so.1 win32-ia32/Quelbo.dll win32-x64/Quelbo.dll; do
    [ -f "$project/node_modules/quelbo/prebuilds/$platform" ] || fail "the package lacks prebuilds/$platform"
  done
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

  # The tool's files for the examples' keys and values.
  (cd "$dir/tool" && "$tool" save hiscore 1234.7 && "$tool" save lives 3 &&
   "$tool" save "$(printf '\351t\351')" -42.9 && "$tool" save A-_ 2147483647) || fail "the tool's saves"
  if [ -n "$wine" ]; then
    (cd "$dir/tool" && "$tool" export >"$dir/export.txt" && rm -f -- * &&
     "$wine" "$dir/unpacked/$windows/bin/quelbo.exe" import "$dir/export.txt" >"$dir/import.out" 2>&1) ||
      { cat "$dir/import.out"; fail "quelbo.exe import"; }
  fi
  diff -r "$dir/tool" "$dir/host" || fail "$platform: the host's files differ from the tool's"
  echo "ok: $platform: the same $(ls "$dir/tool" | wc -l) files as quelbo, byte for byte"
  ;;
*) fail "install or run, not '$what'" ;;
esac
