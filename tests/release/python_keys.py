# SPDX-License-Identifier: Zlib
"""The quelbo module as installed in a venv: what it loads, what a key is,
and the errors a Python user expects for bad input. Run in an empty folder,
with the release's version as the argument.
"""
import fractions
import math
import os
import sys

import quelbo

failures = []


def check(what, ok):
    print(("ok: " if ok else "FAIL: ") + what)
    if not ok:
        failures.append(what)


# Installed in this venv, and the library mapped from the package's folder
# only, never one found on the system's search path.
package = os.path.dirname(os.path.realpath(quelbo.__file__))
check(f"the module comes from the venv ({package})",
      package.startswith(os.path.realpath(sys.prefix) + os.sep))
with open("/proc/self/maps") as maps:
    mapped = {line.split(None, 5)[5].strip() for line in maps if "libQuelbo" in line}
check(f"the library is the package's: {sorted(mapped)}",
      mapped == {os.path.join(package, "libQuelbo.so.1")})
check("py.typed is installed", os.path.isfile(os.path.join(package, "py.typed")))
check(f"__version__ is the release's: {quelbo.__version__}", quelbo.__version__ == sys.argv[1])
public = ["Key", "Value", "__version__", "load", "save"]
check(f"dir(quelbo) holds the public names only: {dir(quelbo)}", dir(quelbo) == public)

# Bad input raises before the library is called, so nothing is written.
BAD = [
    ("an int key", lambda: quelbo.save(123, 1), TypeError),
    ("None as key", lambda: quelbo.load(None), TypeError),
    ("a list key", lambda: quelbo.load([1, 2, 3]), TypeError),
    ("a str value", lambda: quelbo.save("abc", "12"), TypeError),
    ("None as value", lambda: quelbo.save("abc", None), TypeError),
    ("a complex value", lambda: quelbo.save("abc", 1j), TypeError),
    ("a NUL in a str key", lambda: quelbo.save("a\0c", 1), ValueError),
    ("a NUL in a bytes key", lambda: quelbo.load(b"ab\0"), ValueError),
    ("a NUL first", lambda: quelbo.load("\0"), ValueError),
    ("a lone surrogate", lambda: quelbo.save("\ud800ab", 1), ValueError),
]
for what, call, error in BAD:
    try:
        call()
        raised = None
    except Exception as caught:  # noqa: BLE001 (the type is the check)
        raised = caught
    check(f"{what}: {type(raised).__name__}: {raised}", type(raised) is error)
check("bad input wrote nothing", os.listdir(".") == [])

# What goes through: a str key is its UTF-8 bytes, bytearray is bytes, only
# three bytes count, a missing value is 0, and values are truncated; an int
# too large for a double is out of range all the same.
GOOD = [
    ("a str key is sent as UTF-8", "日本", 5, "日".encode("utf-8"), 5),
    # é's UTF-8 lead byte C3 names the control character 03: refused, so the
    # save writes nothing and says nothing.
    ("a refused name saves nothing", "été", 5, "été", 0),
    ("a bytearray key is bytes", bytearray(b"key"), 6, b"key", 6),
    ("only three bytes count", "cntA", 7, "cntB", 7),
    ("truncated toward zero", "neg", -7.9, "neg", -7),
    ("a Fraction is a real number", "frc", fractions.Fraction(7, 2), "frc", 3),
    # Truncated exactly, never rounded through a float first (both would
    # round up to the next whole number as a double).
    ("a Fraction just below 1 is 0", "fr1", fractions.Fraction(10**20 - 1, 10**20), "fr1", 0),
    ("a Fraction just below 2**31 is in range", "fr2", 2**31 - fractions.Fraction(1, 10**20), "fr2", 2**31 - 1),
    ("True is 1", "boo", True, "boo", 1),
    ("NaN is out of range", "nan", math.nan, "nan", -2147483648),
    ("an int beyond a double", "big", 10**400, "big", -2147483648),
]
for what, key, value, load_key, expected in GOOD:
    quelbo.save(key, value)
    loaded = quelbo.load(load_key)
    check(f"{what}: {loaded}", loaded == expected and type(loaded) is int)
check("a missing value loads as 0", quelbo.load("zzz") == 0)
check(f"one file per saved name: {len(os.listdir('.'))}", len(os.listdir(".")) == len(GOOD) - 1)  # all but the refused one

print(f"{len(failures)} failed")
sys.exit(1 if failures else 0)
