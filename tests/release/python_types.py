# SPDX-License-Identifier: Zlib
# The module's hints as a project checked with mypy --strict uses them: what
# must pass, and what must not (each line marked "type: ignore[...]" is an
# error, or --warn-unused-ignores fails the check).
import fractions

from quelbo import Key, Value, load, save

key: Key = "hiscore"
save(key, 1234.7)
save(b"A-_", -1)
save(bytearray(b"abc"), fractions.Fraction(7, 2))  # every real number the docs name
save("abc", True)
value: Value = load("hiscore")
whole: int = load("hiscore")

save(123, 1)  # type: ignore[arg-type]
save("abc", "12")  # type: ignore[arg-type]
save("abc", 1j)  # type: ignore[arg-type]
text: str = load("abc")  # type: ignore[assignment]
