// SPDX-License-Identifier: Zlib
// A host in Node.js: loads Quelbo with koffi and calls both functions.
// usage: node node_host.js PATH-TO-LIBRARY   (after npm ci in this folder)
// Saves the four example values in the current folder, loads them back and
// exits 1 if any differs.
'use strict';
const koffi = require('koffi');

const quelbo = koffi.load(process.argv[2] || './libQuelbo.so'); // 'Quelbo.dll' on Windows

// __cdecl is the platform's default for plain C functions; both results are
// doubles (on 32-bit x86 a result declared void would stay on the x87 stack).
// The key is declared as a pointer to bytes, not as a string: koffi would
// send a JavaScript string as UTF-8, so "été" would become five bytes and
// save to another file than a host that passes the three bytes E9 74 E9.
const ZA = quelbo.func('__cdecl', 'ZA', 'double', ['double', 'const uint8_t *']);
const OD = quelbo.func('__cdecl', 'OD', 'double', ['const uint8_t *']);

// A key: its bytes and the terminating zero, which a Buffer does not carry.
const key = (bytes) => Buffer.concat([Buffer.from(bytes), Buffer.from([0])]);

const examples = [
  [key('hiscore'), 1234.7, 1234],
  [key('lives'), 3, 3],
  [key([0xe9, 0x74, 0xe9]), -42.9, -42], // bytes above 0x7F: "été" in Latin-1
  [key('A-_'), 2147483647, 2147483647],
];

let failed = false;
for (const [k, value, expected] of examples) {
  ZA(value, k);
  const loaded = OD(k);
  console.log(`${k.subarray(0, -1).toString('hex')}: saved ${value}, loaded ${loaded}`);
  failed = failed || loaded !== expected;
}
const missing = OD(key('no such key'));
console.log(`a missing key loads ${missing}`);
process.exit(failed || missing !== 0 ? 1 : 0);
