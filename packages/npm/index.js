// SPDX-License-Identifier: Zlib
// Quelbo for Node.js: the library prebuilt for this platform, loaded from
// this package's own folder through koffi. index.d.ts states the contract.
'use strict';
const path = require('path');
const koffi = require('koffi');

// Only the platforms whose library a test runs (natively, under qemu-user
// or under Wine) are carried.
const prebuilt = {
  'linux-x64': 'libQuelbo.so.1',
  'linux-arm64': 'libQuelbo.so.1',
  'win32-ia32': 'Quelbo.dll',
  'win32-x64': 'Quelbo.dll',
};
const platform = `${process.platform}-${process.arch}`;
if (!Object.prototype.hasOwnProperty.call(prebuilt, platform)) {
  throw new Error(`quelbo: no library for ${platform} in this package ` +
                  `(it carries ${Object.keys(prebuilt).join(', ')})`);
}
// By full path: a bare name would search the system's library folders and
// could load another copy of the library.
const lib = koffi.load(path.join(__dirname, 'prebuilds', platform, prebuilt[platform]));
// cdecl, and both results as doubles: on 32-bit x86 a result declared void
// would stay on the x87 stack. Keys go as bytes, not as koffi strings, so
// that a Buffer's bytes pass as they are.
const ZA = lib.func('__cdecl', 'ZA', 'double', ['double', 'const uint8_t *']);
const OD = lib.func('__cdecl', 'OD', 'double', ['const uint8_t *']);

// Node's own argument errors, with their codes.
function argError(code, message) {
  const error = new TypeError(message);
  error.code = code;
  return error;
}

// The key's bytes with the terminating zero the library reads up to.
function keyBytes(key) {
  let bytes;
  if (typeof key === 'string') {
    // A lone surrogate has no UTF-8 form; Buffer.from would put U+FFFD in
    // its place, and save under another key.
    if (/\p{Surrogate}/u.test(key)) {
      throw argError('ERR_INVALID_ARG_VALUE', 'The key holds a lone surrogate, which has no UTF-8 form');
    }
    bytes = Buffer.from(key, 'utf8');
  } else if (key instanceof Uint8Array) {
    bytes = Buffer.from(key);
  } else {
    throw argError('ERR_INVALID_ARG_TYPE',
                   `The key must be a string, Buffer or Uint8Array, not ${key === null ? 'null' : typeof key}`);
  }
  if (bytes.includes(0)) {
    // C reads a key up to its first zero: the rest would be cut off.
    throw argError('ERR_INVALID_ARG_VALUE', 'The key holds a NUL byte, which would end it there');
  }
  return Buffer.concat([bytes, Buffer.from([0])]);
}

function save(key, value) {
  const bytes = keyBytes(key);
  if (typeof value !== 'number') {
    throw argError('ERR_INVALID_ARG_TYPE', `The value must be a number, not ${value === null ? 'null' : typeof value}`);
  }
  ZA(value, bytes);
}

function load(key) {
  return OD(keyBytes(key));
}

module.exports = { save, load };
