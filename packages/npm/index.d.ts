// SPDX-License-Identifier: Zlib
/**
 * Quelbo: keep whole numbers on disk under short keys.
 *
 * - Only the first three bytes of a key count: "keyA" and "keyB" share one
 *   value, and the later save wins. A string key is passed as its UTF-8
 *   bytes, so "été" is five bytes and names another file than
 *   Buffer.from([0xe9, 0x74, 0xe9]); pass a Buffer to choose the bytes.
 * - Values live in files in the process's current working folder
 *   (process.cwd()), one file per key.
 * - A value is truncated toward zero to a 32-bit integer (42.99 is stored as
 *   42, -42.99 as -42); NaN, the infinities and anything whose truncation
 *   lies outside -2147483648..2147483647 are stored as -2147483648.
 * - Nothing is reported: a save that cannot write (a read-only file or
 *   folder, a refused name) returns like one that can, and a missing value
 *   loads as 0, exactly as a stored 0 does.
 * - Only wrong arguments throw, before the library is called: a TypeError
 *   with code ERR_INVALID_ARG_TYPE for a key that is not a string, Buffer or
 *   Uint8Array or a value that is not a number; a TypeError with code
 *   ERR_INVALID_ARG_VALUE for a key holding a NUL byte (C would cut it short
 *   there) or a string key with a lone surrogate (it has no UTF-8 form).
 *
 * The package carries the library for linux-x64, linux-arm64, win32-ia32 and
 * win32-x64 and loads it from its own folder; elsewhere require() throws, as
 * it does on Linux with a glibc older than 2.28, naming both versions.
 */

/** A key: a string (sent as UTF-8) or bytes (sent as they are). */
export type Key = string | Uint8Array;

/**
 * Saves value, truncated toward zero to a 32-bit integer, under key, in the
 * current working folder. Returns nothing, whether or not it could be
 * stored.
 */
export function save(key: Key, value: number): void;

/**
 * The integer saved under key in the current working folder, or 0 (also for
 * a missing value or an unreadable file).
 */
export function load(key: Key): number;
