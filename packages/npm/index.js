// SPDX-License-Identifier: Zlib
// Quelbo for Node.js: the library prebuilt for this platform, loaded from
// this package's own folder through koffi. index.d.ts states the contract.
'use strict';
const fs = require('fs');
const path = require('path');
const koffi = require('koffi');

// prebuilds/PLATFORM holds the library of each platform carried: only those
// whose library a test runs (natively, under qemu-user or under Wine); a
// package of one machine's own (cmake --workflow --preset packages) carries
// that machine's alone.
const platform = `${process.platform}-${process.arch}`;
const library = path.join(__dirname, 'prebuilds', platform,
                          process.platform === 'win32' ? 'Quelbo.dll' : 'libQuelbo.so.1');
if (!fs.existsSync(library)) {
  throw new Error(`quelbo: no library for ${platform} in this package ` +
                  `(it carries ${fs.readdirSync(path.join(__dirname, 'prebuilds')).join(', ')})`);
}
// The Linux libraries ask for glibc symbols of 2.28 at most (Debian 10,
// Ubuntu 18.10, RHEL 8 and later); the release checks that as it packs them.
const GLIBC = '2.28';

// The glibc this process runs on, or '' where there is none (musl).
function glibcVersion() {
  const header = process.report.getReport().header;
  return header.glibcVersionRuntime || '';
}

function olderThan(version, least) {
  const [a, b] = version.split('.').map(Number);
  const [c, d] = least.split('.').map(Number);
  return a < c || (a === c && b < d);
}

// By full path: a bare name would search the system's library folders and
// could load another copy of the library.
let lib;
try {
  lib = koffi.load(library);
} catch (error) {
  // Only where loading fails is the system asked (a report costs
  // milliseconds), to say what is missing rather than which symbol.
  if (process.platform === 'linux') {
    const glibc = glibcVersion();
    if (!glibc || olderThan(glibc, GLIBC)) {
      throw new Error(`quelbo: the library for ${platform} needs glibc ${GLIBC} or later; ` +
                      `this system has ${glibc ? `glibc ${glibc}` : 'no glibc (musl?)'} (${error.message})`);
    }
  }
  throw error;
}
// cdecl, and both results as doubles: on 32-bit x86 a result declared void
// would stay on the x87 stack. koffi sends a string key as its UTF-8 bytes
// with a terminating zero, and a Buffer's bytes as they are.
const ZA = lib.func('__cdecl', 'ZA', 'double', ['double', 'const char *']);
const OD = lib.func('__cdecl', 'OD', 'double', ['const char *']);

// Node's own argument errors, with their codes.
function argError(code, message) {
  const error = new TypeError(message);
  error.code = code;
  return error;
}

// A lone surrogate has no UTF-8 form: it would be sent as U+FFFD, and save
// under another key. isWellFormed is Node.js 20's; older ones test a pattern.
const wellFormed = typeof String.prototype.isWellFormed === 'function'
  ? (text) => text.isWellFormed()
  : (text) => !/\p{Surrogate}/u.test(text);

// The key as the library reads it: a string as it is (koffi ends it), other
// bytes with the terminating zero the library reads up to. Every call pays
// for this, so it allocates only for a Uint8Array.
function keyArg(key) {
  if (typeof key === 'string') {
    // C reads a key up to its first zero: the rest would be cut off.
    if (key.includes('\0')) {
      throw argError('ERR_INVALID_ARG_VALUE', 'The key holds a NUL byte, which would end it there');
    }
    if (!wellFormed(key)) {
      throw argError('ERR_INVALID_ARG_VALUE', 'The key holds a lone surrogate, which has no UTF-8 form');
    }
    return key;
  }
  if (key instanceof Uint8Array) {
    if (key.includes(0)) {
      throw argError('ERR_INVALID_ARG_VALUE', 'The key holds a NUL byte, which would end it there');
    }
    const bytes = Buffer.allocUnsafe(key.length + 1);
    bytes.set(key);
    bytes[key.length] = 0;
    return bytes;
  }
  throw argError('ERR_INVALID_ARG_TYPE',
                 `The key must be a string, Buffer or Uint8Array, not ${key === null ? 'null' : typeof key}`);
}

function save(key, value) {
  const arg = keyArg(key);
  if (typeof value !== 'number') {
    throw argError('ERR_INVALID_ARG_TYPE', `The value must be a number, not ${value === null ? 'null' : typeof value}`);
  }
  ZA(value, arg);
}

function load(key) {
  return OD(keyArg(key));
}

module.exports = { save, load };
