#!/usr/bin/env bash
# SPDX-License-Identifier: Zlib
# A Python wheel of the release as a user installs it: a fresh venv and
# pip install --no-index of the wheel (pip itself refuses a wheel whose tag
# does not fit the machine); then the module's checks and bad-input table
# (tests/release/python_keys.py), and the example host over the package,
# whose files must be byte for byte what the quelbo tool writes
# (tests/examples/check_example.cmake).
#   check_wheel.sh WHEEL SOURCE TARBALL WORK native PYTHON
#   check_wheel.sh WHEEL SOURCE TARBALL WORK root ROOT
# WHEEL may be a pattern that names one file; the tool is the release
# tarball's (of the wheel's architecture: run under qemu-user where needed).
# native: with this machine's PYTHON. root: in the Debian root made by
# debian_root.sh, with its python3 (the arm64 one, under qemu-user); WORK
# then lies in the root.
set -euo pipefail
source=$2 tarball=$3 work=$4 how=$5 where=$6
fail() { echo "FAIL: $*" >&2; exit 1; }
wheels=($1)
[ ${#wheels[@]} = 1 ] && [ -f "${wheels[0]}" ] || fail "no one wheel is '$1'"
wheel=${wheels[0]}
# Nothing of this machine's pip set-up (an index, a folder of wheels) counts.
unset "${!PIP_@}"
export PIP_CONFIG_FILE=/dev/null

rm -rf "$work"
mkdir -p "$work/keys" "$work/tool"
tar -C "$work/tool" -xzf "$tarball"
tool=$(echo "$work"/tool/*/bin/quelbo)
cp "$wheel" "$source/tests/release/python_keys.py" "$source/examples/python_package_host.py" "$work/"
case $how in
native)
  inside=$work
  run() { (cd "$1" && shift && "$@"); }
  python=$where
  host="$work/venv/bin/python;$work/python_package_host.py"
  ;;
root)
  [ "$(id -u)" = 0 ] || { echo "needs root: chroot" >&2; exit 77; }
  root=$(realpath "$where")
  case $work in "$root"/*) ;; *) fail "WORK ($work) is not in the root ($root)" ;; esac
  inside=${work#"$root"}
  run() { unshare --mount --pid --fork --mount-proc="$root/proc" chroot "$root" sh -c 'cd "$0" && exec "$@"' "$@"; }
  python=python3
  host="unshare;--mount;--pid;--fork;--mount-proc=$root/proc;chroot;$root;sh;-c;cd $inside/host \
&& exec $inside/venv/bin/python $inside/python_package_host.py"
  ;;
*) fail "native or root, not '$how'" ;;
esac

run "$inside" "$python" -c 'import platform, sys; print("Python", sys.version.split()[0], "on", platform.machine())'
if [ "$how" = native ]; then
  run "$inside" "$python" -m venv "$inside/venv" || fail "no venv (apt-get install python3-venv)"
  pip=("$inside/venv/bin/pip")
else
  # Debian's venv with pip (python3-venv) cannot be installed for a foreign
  # architecture: the venv is made without pip, and Debian's pip wheel
  # (python3-pip-whl) runs as pip in it.
  run "$inside" "$python" -m venv --without-pip "$inside/venv"
  pip=("$inside/venv/bin/python" "$(cd "$root" && echo usr/share/python-wheels/pip-*.whl | sed 's|^|/|')/pip")
fi
run "$inside" "${pip[@]}" install --no-index --disable-pip-version-check --no-cache-dir \
  "$inside/$(basename "$wheel")" || fail "pip did not install $(basename "$wheel")"
run "$inside/keys" "$inside/venv/bin/python" "$inside/python_keys.py"

# The tag fits the library: manylinux_2_N for the newest GLIBC_2.N its
# symbols ask for (read here from the symbol table), or the 2.17 base.
library=$(echo "$work"/venv/lib/python3*/site-packages/quelbo/libQuelbo.so.1)
needs=$(readelf --dyn-syms -W "$library" | grep -o '@GLIBC_2\.[0-9]*' | cut -d. -f2 | sort -n | tail -n 1)
[ "${needs:-0}" -ge 17 ] || needs=17
tag=$(basename "$wheel" | sed -n 's/.*-manylinux_2_\([0-9]*\)_[a-z0-9_]*\.whl$/\1/p')
[ "$tag" = "$needs" ] || fail "$(basename "$wheel"): the library's symbols ask for GLIBC_2.$needs"
echo "ok: manylinux_2_$tag: the newest glibc symbol the library asks for is of 2.$needs"
# check_example runs the host in WORK/NAME: here the folder named host.
cmake -DNAME=host -DWORK="$work" -DTOOL="$tool" "-DHOST_COMMAND=$host" -P "$source/tests/examples/check_example.cmake"
