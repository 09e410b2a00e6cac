// SPDX-License-Identifier: Zlib
// A host in Node.js over the quelbo npm package, which carries the library
// for linux-x64, linux-arm64, win32-ia32 and win32-x64.
// usage: npm install quelbo-VERSION.tgz && node host.js
// Saves the four example values in the current folder, loads them back and
// exits 1 if any differs.
'use strict';
const quelbo = require('quelbo');

const examples = [
  ['hiscore', 1234.7, 1234],
  ['lives', 3, 3],
  // A string key is sent as UTF-8; a Buffer chooses the bytes: "été" in Latin-1.
  [Buffer.from([0xe9, 0x74, 0xe9]), -42.9, -42],
  ['A-_', 2147483647, 2147483647],
];

let failed = false;
for (const [key, value, expected] of examples) {
  quelbo.save(key, value);
  const loaded = quelbo.load(key);
  console.log(`${typeof key === 'string' ? key : key.toString('hex')}: saved ${value}, loaded ${loaded}`);
  failed = failed || loaded !== expected;
}
const missing = quelbo.load('no such key');
console.log(`a missing key loads ${missing}`);
process.exit(failed || missing !== 0 ? 1 : 0);
