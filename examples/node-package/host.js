// SPDX-License-Identifier: Zlib
// A host in Node.js over the quelbo npm package, which carries the library
// for linux-x64, linux-arm64, win32-ia32 and win32-x64.
// usage, from the top of a checkout after cmake --workflow --preset release
// (or --preset packages), the package installed beside this file:
//   npm install --no-save --prefix examples/node-package build/release/dist/quelbo-VERSION.tgz
//   node examples/node-package/host.js
// or in your own project: npm install quelbo-VERSION.tgz, then node host.js.
// Saves the four example values in the current folder, loads them back and
// exits 1 if any differs.
'use strict';
let quelbo;
try {
  quelbo = require('quelbo');
} catch (error) {
  if (error.code !== 'MODULE_NOT_FOUND' || !/'quelbo'/.test(error.message)) throw error;
  console.error(`quelbo is not installed beside ${__filename}: npm install --no-save --prefix ${__dirname} ` +
                'quelbo-VERSION.tgz (from the release)');
  process.exit(2);
}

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
