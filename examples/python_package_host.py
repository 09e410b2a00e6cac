# SPDX-License-Identifier: Zlib
"""A host in Python over the quelbo package, which carries the library.

usage: pip install quelbo-VERSION-py3-none-PLATFORM.whl
       python3 python_package_host.py
Saves the four example values in the current folder, loads them back and
exits 1 if any differs.
"""
import sys

import quelbo

EXAMPLES = [
    ("hiscore", 1234.7, 1234),
    ("lives", 3, 3),
    # A str key is sent as UTF-8; bytes choose the bytes: "été" in Latin-1.
    (b"\xe9t\xe9", -42.9, -42),
    ("A-_", 2147483647, 2147483647),
]

failed = False
for key, value, expected in EXAMPLES:
    quelbo.save(key, value)
    loaded = quelbo.load(key)
    print(f"{key!r}: saved {value}, loaded {loaded}")
    failed = failed or loaded != expected
missing = quelbo.load("no such key")
print(f"a missing key loads {missing}")
sys.exit(1 if failed or missing != 0 else 0)
