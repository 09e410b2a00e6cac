#!/usr/bin/env bash
# SPDX-License-Identifier: Zlib
# A Python wheel of the release as a user installs it: a fresh venv and
# pip install --no-index of the wheel (pip itself refuses a wheel whose tag
# does not fit the machine); then the module's checks and bad-input table
# (tests/release/python_keys.py), and the example host over the package,
# whose files must be byte for byte what the quelbo of the release tarball
# of that architecture writes (tests/examples/check_example.cmake).
#   check_wheel.sh DIST VERSION ARCH SOURCE WORK native PYTHON
#   check_wheel.sh DIST VERSION ARCH SOURCE WORK root ROOT
#   check_wheel.sh DIST VERSION ARCH SOURCE WORK windows PYTHON
# native: with this machine's PYTHON. root: in the Debian root made by
# debian_root.sh, with its python3 (the arm64 one, under qemu-user); WORK
# then lies in the root. windows (ARCH win32 or win_amd64): no Python for
# Windows runs here, so PYTHON's pip installs the wheel for that platform
# into a folder, as pip on Windows would take it by its tag; it must hold
# the ZIP's DLL of that architecture, and the module must load that DLL by
# its path when it runs on Windows (shown with sys.platform set so).
set -euo pipefail
dist=$1 version=$2 arch=$3 source=$4 work=$5 how=$6 where=$7
fail() { echo "FAIL: $*" >&2; exit 1; }
case $arch in
win*) wheels=("$dist/quelbo-$version-py3-none-$arch.whl") ;;
*) wheels=("$dist/quelbo-$version-py3-none-manylinux_"*"_$arch.whl") ;;
esac
[ ${#wheels[@]} = 1 ] && [ -f "${wheels[0]}" ] || fail "no one wheel in $dist for $arch: ${wheels[*]}"
wheel=${wheels[0]}
# Nothing of this machine's pip set-up (an index, a folder of wheels) counts.
unset "${!PIP_@}"
export PIP_CONFIG_FILE=/dev/null

if [ "$how" = windows ]; then
  rm -rf "$work"
  mkdir -p "$work/zip"
  "$where" -m pip install --no-index --no-deps --disable-pip-version-check --no-cache-dir --only-binary=:all: \
    --platform "$arch" --target "$work/target" "$wheel" || fail "pip refused $(basename "$wheel") for $arch"
  case $arch in win32) folder=x86 ;; *) folder=x64 ;; esac
  (cd "$work/zip" && cmake -E tar xf "$dist/Quelbo-$version-windows.zip" "$folder/bin/Quelbo.dll")
  cmp "$work/zip/$folder/bin/Quelbo.dll" "$work/target/quelbo/Quelbo.dll" || fail "the wheel's DLL is not the ZIP's $folder one"
  [ ! -e "$work/target/quelbo/libQuelbo.so.1" ] || fail "the $arch wheel carries the Linux library"
  # The module as it starts on Windows: it must ask for its own DLL by path.
  PYTHONPATH="$work/target" "$where" -c '
import ctypes, sys
asked = []
class Library:
    def __init__(self, path, *args, **kwargs):
        asked.append(path)
        self.ZA = self.OD = lambda *a: 0.0
sys.platform = "win32"
ctypes.CDLL = Library
import quelbo
print(asked[0])
sys.exit(asked != [sys.argv[1]])' "$work/target/quelbo/Quelbo.dll" || fail "on Windows the module does not load its own Quelbo.dll"
  echo "ok: pip takes $(basename "$wheel") for $arch; it holds the ZIP's $folder DLL, which the module loads by its path"
  exit 0
fi

rm -rf "$work"
mkdir -p "$work/keys" "$work/tool"
tar -C "$work/tool" -xzf "$dist/Quelbo-$version-linux-$arch.tar.gz"
tool=$(echo "$work"/tool/*/bin/quelbo)
cp "$wheel" "$source/tests/release/python_keys.py" "$source/examples/python_package_host.py" "$work/"
case $how in
native)
  root= in_root=() venv_options=()
  python=$where
  pip=(-m pip)
  ;;
root)
  [ "$(id -u)" = 0 ] || { echo "needs root: chroot" >&2; exit 77; }
  root=$(realpath "$where")
  case $work in "$root"/*) ;; *) fail "WORK ($work) is not in the root ($root)" ;; esac
  in_root=(unshare --mount --pid --fork --mount-proc="$root/proc" chroot "$root")
  python=python3
  # Debian's venv with pip (python3-venv) cannot be installed for a foreign
  # architecture: the venv is made without pip, and Debian's pip wheel
  # (python3-pip-whl) runs as pip in it.
  venv_options=(--without-pip)
  pip=("$(cd "$root" && echo usr/share/python-wheels/pip-*.whl | sed 's|^|/|')/pip")
  ;;
*) fail "native or root, not '$how'" ;;
esac
# Commands run in a folder of WORK, named as seen from where they run.
inside=${work#"$root"}
run() { "${in_root[@]}" sh -c 'cd "$0" && exec "$@"' "$@"; }

run "$inside" "$python" -c 'import platform, sys; print("Python", sys.version.split()[0], "on", platform.machine())'
run "$inside" "$python" -m venv "${venv_options[@]}" "$inside/venv" || fail "no venv (apt-get install python3-venv)"
run "$inside" "$inside/venv/bin/python" "${pip[@]}" install --no-index --disable-pip-version-check --no-cache-dir \
  "$inside/$(basename "$wheel")" || fail "pip did not install $(basename "$wheel")"
run "$inside/keys" "$inside/venv/bin/python" "$inside/python_keys.py" "$version"
# The hints, as a project checked with mypy uses them (this machine's mypy,
# over the venv's packages).
if [ "$how" = native ] && command -v mypy >/dev/null; then
  cp "$source/tests/release/python_types.py" "$work/"
  mypy --strict --warn-unused-ignores --no-incremental --python-executable "$work/venv/bin/python" "$work/python_types.py" ||
    fail "mypy: the module's hints"
  echo "ok: the hints checked by mypy --strict"
elif [ "$how" = native ]; then
  echo "the hints were not checked: mypy is not installed (apt-get install mypy)"
fi

# The tag fits the library: manylinux_2_N for the newest GLIBC_2.N its
# symbols ask for (read here from the symbol table), or the 2.17 base.
library=$(echo "$work"/venv/lib/python3*/site-packages/quelbo/libQuelbo.so.1)
needs=$(readelf --dyn-syms -W "$library" | grep -o '@GLIBC_2\.[0-9]*' | cut -d. -f2 | sort -n | tail -n 1)
[ "${needs:-0}" -ge 17 ] || needs=17
tag=$(basename "$wheel" | sed -n 's/.*-manylinux_2_\([0-9]*\)_[a-z0-9_]*\.whl$/\1/p')
[ "$tag" = "$needs" ] || fail "$(basename "$wheel"): the library's symbols ask for GLIBC_2.$needs"
echo "ok: manylinux_2_$tag: the newest glibc symbol the library asks for is of 2.$needs"
# check_example runs the host in WORK/NAME: here the folder named host.
host="$(printf '%s;' "${in_root[@]}")sh;-c;cd $inside/host && exec $inside/venv/bin/python $inside/python_package_host.py"
cmake -DNAME=host -DWORK="$work" -DTOOL="$tool" "-DHOST_COMMAND=$host" -P "$source/tests/examples/check_example.cmake"
