"""A host in Python: loads Quelbo with ctypes and calls both functions.

usage: python3 python_host.py [PATH-TO-LIBRARY]
"""
import ctypes
import sys

path = sys.argv[1] if len(sys.argv) > 1 else "./libQuelbo.so"  # "Quelbo.dll" on Windows
# CDLL: the C calling convention (cdecl), as the library exports its functions.
quelbo = ctypes.CDLL(path)

quelbo.ZA.argtypes = [ctypes.c_double, ctypes.c_char_p]
quelbo.ZA.restype = ctypes.c_double
quelbo.OD.argtypes = [ctypes.c_char_p]
quelbo.OD.restype = ctypes.c_double

quelbo.ZA(1234.7, b"hiscore")  # keys are bytes; only the first three count
loaded = quelbo.OD(b"hiscore")
missing = quelbo.OD(b"no such key")
print(f"saved 1234.7 under 'hiscore', loaded {loaded}; a missing key loads {missing}")
