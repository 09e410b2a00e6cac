# SPDX-License-Identifier: Zlib
"""Keep whole numbers on disk under short keys, with the Quelbo library.

    import quelbo
    quelbo.save("hiscore", 1234.7)   # stores 1234
    quelbo.load("hiscore")           # 1234

The contract, in short (Quelbo's header, Quelbo.h, has it whole):

- Only the first three bytes of a key count: "keyA" and "keyB" share one
  value, and the later save wins. A str key is passed as its UTF-8 bytes;
  pass bytes to choose the bytes yourself (b"\\xe9t\\xe9" for "été" in
  Latin-1). Keys of ASCII letters, digits, "_" and "-" always work. A key
  whose file name would be refused on some platform is refused everywhere:
  its save writes nothing, its load gives 0. That includes a str key with
  an accented letter among its first three bytes, as a rule: the UTF-8 lead
  byte of most (0xC2 to 0xDF) names a control character.
- Values live in files in the process's current working folder, one file per
  key (its name is the key's first three bytes, each raised by 0x40).
- A value is truncated toward zero to a 32-bit integer: 42.99 is stored as
  42, -42.99 as -42. NaN, the infinities and anything whose truncation lies
  outside -2147483648..2147483647 are stored as -2147483648.
- Nothing is reported: a save that cannot write (a read-only file or folder,
  a refused name) returns like one that can, and a missing value loads as 0,
  exactly as a stored 0 does.
- Only wrong arguments raise, before the library is called: TypeError for a
  key that is neither str nor bytes or a value that is not a real number,
  ValueError for a key holding a NUL byte (C would cut it short there, and
  save under another key) or a str key that cannot be encoded as UTF-8.

The library inside this package is loaded by its path in the package's own
folder, never from the system's library search path.
"""
import ctypes as _ctypes
import math as _math
import numbers as _numbers
import os as _os
import sys as _sys
from typing import List as _List, Union as _Union

__all__ = ["save", "load", "Key", "Value"]

# The release writes the version in (release/release_wheel.cmake).
__version__ = "@QUELBO_VERSION@"

Key = _Union[str, bytes, bytearray]
"""A key: str (passed as UTF-8) or bytes (passed as they are)."""

Value = _Union[int, float, _numbers.Real]
"""A value: any real number (int, float, bool, fractions.Fraction, ...).

int and float are named besides numbers.Real for type checkers, which do
not count them as numbers.Real.
"""

# Each wheel carries its platform's library: Linux (x86-64, aarch64) or
# Windows (x86, x64; the DLL carries its own runtime).
_NAME = "Quelbo.dll" if _sys.platform == "win32" else "libQuelbo.so.1"
# By full path: a bare name would search the system's library folders and
# could pick up another copy of the library.
_lib = _ctypes.CDLL(_os.path.join(_os.path.dirname(_os.path.abspath(__file__)), _NAME))
# Both results are doubles; ctypes would otherwise read an int from the wrong
# register (and on 32-bit x86 leave the double on the x87 stack).
_lib.ZA.argtypes = [_ctypes.c_double, _ctypes.c_char_p]
_lib.ZA.restype = _ctypes.c_double
_lib.OD.argtypes = [_ctypes.c_char_p]
_lib.OD.restype = _ctypes.c_double

_LOWEST = -(2**31)
_HIGHEST = 2**31 - 1


def __dir__() -> _List[str]:
    return sorted(__all__ + ["__version__"])


def _key_bytes(key: Key) -> bytes:
    if isinstance(key, str):
        try:
            data = key.encode("utf-8")
        except UnicodeEncodeError as error:  # lone surrogates
            raise ValueError(f"key {key!r} cannot be encoded as UTF-8") from error
    elif isinstance(key, (bytes, bytearray)):
        data = bytes(key)
    else:
        raise TypeError(f"a key is str or bytes, not {type(key).__name__}")
    if b"\0" in data:
        raise ValueError(f"key {key!r} holds a NUL byte, which would end it there")
    return data


def _whole_part(value: Value) -> float:
    """value truncated toward zero, exactly, as the double the library stores
    as it is; NaN for what the library stores as -2147483648."""
    if isinstance(value, float):
        return value  # the library truncates a double exactly itself
    # A Fraction or a large int is truncated here, exactly: through float()
    # 0.99999999999999999999 would become 1.0 and be stored as 1.
    try:
        whole = _math.trunc(value)
    except (ValueError, OverflowError):  # NaN or an infinity of another type
        return _math.nan
    return float(whole) if _LOWEST <= whole <= _HIGHEST else _math.nan


def save(key: Key, value: Value) -> None:
    """Save value, truncated toward zero to a 32-bit integer, under key.

    The file is written in the current working folder; only the key's first
    three bytes name it. NaN, infinities and values whose truncation lies
    outside -2147483648..2147483647 are stored as -2147483648. A value that
    is not a float is truncated exactly, never rounded through a float
    first: Fraction(99999999999999999999, 10**20) is stored as 0. Returns
    None whether or not the value could be stored: the library reports
    nothing (a file or folder that may not be written is left as it was; a
    key whose file name would be refused saves nothing).

    Raises TypeError if key is not str or bytes or value is not a real
    number (int, float, bool, fractions.Fraction, ...), ValueError if key
    holds a NUL byte or does not encode as UTF-8.
    """
    data = _key_bytes(key)
    if not isinstance(value, _numbers.Real):
        raise TypeError(f"a value is a real number, not {type(value).__name__}")
    _lib.ZA(_whole_part(value), data)


def load(key: Key) -> int:
    """The integer saved under key in the current working folder, or 0.

    A missing value, an unreadable file and a stored 0 all load as 0. Only
    the key's first three bytes count.

    Raises TypeError if key is not str or bytes, ValueError if it holds a
    NUL byte or does not encode as UTF-8.
    """
    return int(_lib.OD(_key_bytes(key)))
