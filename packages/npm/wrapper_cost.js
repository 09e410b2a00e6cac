// SPDX-License-Identifier: Zlib
// What the package's own JavaScript adds to a load, against the bare koffi
// call, the faster of its two forms (a string, and the key's bytes ready): node wrapper_cost.js PROJECT, where
// PROJECT has the package and koffi installed (check_npm.sh install makes
// one). Not packed: a measurement for whoever changes index.js.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');

const project = path.resolve(process.argv[2] || '.');
const packageDir = path.dirname(require.resolve('quelbo/package.json', { paths: [project] }));
const quelbo = require(require.resolve('quelbo', { paths: [project] }));
const koffi = require(require.resolve('koffi', { paths: [packageDir] }));
const platform = `${process.platform}-${process.arch}`;
const file = process.platform === 'win32' ? 'Quelbo.dll' : 'libQuelbo.so.1';
const lib = koffi.load(path.join(packageDir, 'prebuilds', platform, file));
const ODbytes = lib.func('__cdecl', 'OD', 'double', ['const uint8_t *']);
const ODtext = lib.func('__cdecl', 'OD', 'double', ['const char *']);

process.chdir(fs.mkdtempSync(path.join(os.tmpdir(), 'quelbo-cost-')));
quelbo.save('hiscore', 1234);
const key = Buffer.from('hiscore\0');
const runs = 200000;
// Rounds alternate, so that a slower spell of the machine counts against both.
function round(call) {
  const start = process.hrtime.bigint();
  for (let i = 0; i < runs; ++i) call();
  return Number(process.hrtime.bigint() - start) / runs;
}
const bytes = [], text = [], wrapped = [];
for (let r = 0; r < 15; ++r) {
  bytes.push(round(() => ODbytes(key)));
  text.push(round(() => ODtext('hiscore')));
  wrapped.push(round(() => quelbo.load('hiscore')));
}
const median = (values) => values.sort((a, b) => a - b)[values.length >> 1];
const [b, w] = [Math.min(median(bytes), median(text)), median(wrapped)];
console.log(`bare koffi call ${b.toFixed(0)} ns, quelbo.load ${w.toFixed(0)} ns: ` +
            `${(100 * (w - b) / b).toFixed(1)}% more`);
