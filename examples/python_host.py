# SPDX-License-Identifier: Zlib
"""A host in Python: loads Quelbo with ctypes and calls both functions.

usage: python3 python_host.py PATH-TO-LIBRARY
Saves the four example values in the current folder, loads them back and
exits 1 if any differs.
"""
import ctypes
import sys

path = sys.argv[1] if len(sys.argv) > 1 else "./libQuelbo.so"  # "Quelbo.dll" on Windows
# CDLL: the C calling convention (cdecl), as the library exports its functions.
quelbo = ctypes.CDLL(path)

quelbo.ZA.argtypes = [ctypes.c_double, ctypes.c_char_p]
# The trap: without restype, ctypes reads an int result from the wrong
# register and the loaded value is garbage. Both results are doubles.
quelbo.ZA.restype = ctypes.c_double
quelbo.OD.argtypes = [ctypes.c_char_p]
quelbo.OD.restype = ctypes.c_double

# Keys are bytes, passed as they stand (c_char_p adds the terminating zero).
# A str would be refused here; never encode text to get a key unless every
# host of these files encodes it the same way.
EXAMPLES = [
    (b"hiscore", 1234.7, 1234.0),
    (b"lives", 3.0, 3.0),
    (b"\xe9t\xe9", -42.9, -42.0),  # bytes above 0x7F: "été" in Latin-1
    (b"A-_", 2147483647.0, 2147483647.0),
]

failed = False
for key, value, expected in EXAMPLES:
    quelbo.ZA(value, key)
    loaded = quelbo.OD(key)
    print(f"{key!r}: saved {value}, loaded {loaded}")
    failed = failed or loaded != expected
missing = quelbo.OD(b"no such key")
print(f"a missing key loads {missing}")
sys.exit(1 if failed or missing != 0.0 else 0)
