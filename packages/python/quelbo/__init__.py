# SPDX-License-Identifier: Zlib
"""Keep whole numbers on disk under short keys, with the Quelbo library.

    import quelbo
    quelbo.save("hiscore", 1234.7)   # stores 1234
    quelbo.load("hiscore")           # 1234

The contract, in short (README.md of Quelbo has it whole):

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
import ctypes
import math
import numbers
import os
from typing import Union

__all__ = ["save", "load", "Key"]

Key = Union[str, bytes, bytearray]
"""A key: str (passed as UTF-8) or bytes (passed as they are)."""

# Only Linux wheels carry the library (README.md of Quelbo says why).
_NAME = "libQuelbo.so.1"
# By full path: a bare name would search the system's library folders and
# could pick up another copy of the library.
_lib = ctypes.CDLL(os.path.join(os.path.dirname(os.path.abspath(__file__)), _NAME))
# Both results are doubles; ctypes would otherwise read an int from the wrong
# register (and on 32-bit x86 leave the double on the x87 stack).
_lib.ZA.argtypes = [ctypes.c_double, ctypes.c_char_p]
_lib.ZA.restype = ctypes.c_double
_lib.OD.argtypes = [ctypes.c_char_p]
_lib.OD.restype = ctypes.c_double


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


def save(key: Key, value: float) -> None:
    """Save value, truncated toward zero to a 32-bit integer, under key.

    The file is written in the current working folder; only the key's first
    three bytes name it. NaN, infinities and values whose truncation lies
    outside -2147483648..2147483647 are stored as -2147483648. Returns None
    whether or not the value could be stored: the library reports nothing (a
    file or folder that may not be written is left as it was; a key whose
    file name would be refused saves nothing).

    Raises TypeError if key is not str or bytes or value is not a real
    number (int, float, bool, fractions.Fraction, ...), ValueError if key
    holds a NUL byte or does not encode as UTF-8.
    """
    data = _key_bytes(key)
    if not isinstance(value, numbers.Real):
        raise TypeError(f"a value is a real number, not {type(value).__name__}")
    try:
        number = float(value)
    except OverflowError:  # an int beyond a double's range: out of range all the same
        number = math.nan
    _lib.ZA(number, data)


def load(key: Key) -> int:
    """The integer saved under key in the current working folder, or 0.

    A missing value, an unreadable file and a stored 0 all load as 0. Only
    the key's first three bytes count.

    Raises TypeError if key is not str or bytes, ValueError if it holds a
    NUL byte or does not encode as UTF-8.
    """
    return int(_lib.OD(_key_bytes(key)))
