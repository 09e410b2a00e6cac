// SPDX-License-Identifier: Zlib
// The quelbo npm package as installed in a project: what it loads, what a
// key is, and the errors a Node.js user expects for bad input. Run in an
// empty folder: node node_keys.js PROJECT PLATFORM (the platform this
// Node.js must be, as process.platform-process.arch).
'use strict';
const fs = require('fs');
const path = require('path');

const [project, platform] = process.argv.slice(2);
const failures = [];
function check(what, ok) {
  console.log(`${ok ? 'ok' : 'FAIL'}: ${what}`);
  if (!ok) failures.push(what);
}
check(`this Node.js is for ${platform}`, `${process.platform}-${process.arch}` === platform);
const quelbo = require(require.resolve('quelbo', { paths: [project] }));

const packageDir = path.dirname(require.resolve('quelbo/package.json', { paths: [project] }));
check(`the package comes from the project (${packageDir})`,
      packageDir === path.join(path.resolve(project), 'node_modules', 'quelbo'));
if (process.platform === 'linux') {
  // The library mapped from the package's folder only, never one found on
  // the system's search path.
  const mapped = new Set(fs.readFileSync('/proc/self/maps', 'utf8').split('\n')
    .filter((line) => line.includes('libQuelbo')).map((line) => line.slice(line.indexOf('/'))));
  const own = path.join(fs.realpathSync(packageDir), 'prebuilds', `linux-${process.arch}`, 'libQuelbo.so.1');
  check(`the library is the package's: ${[...mapped]}`, mapped.size === 1 && mapped.has(own));
}

// Bad input throws before the library is called, so nothing is written.
const bad = [
  ['a number key', () => quelbo.save(123, 1), 'ERR_INVALID_ARG_TYPE'],
  ['undefined as key', () => quelbo.load(undefined), 'ERR_INVALID_ARG_TYPE'],
  ['null as key', () => quelbo.load(null), 'ERR_INVALID_ARG_TYPE'],
  ['an array key', () => quelbo.load([97, 98, 99]), 'ERR_INVALID_ARG_TYPE'],
  ['a string value', () => quelbo.save('abc', '12'), 'ERR_INVALID_ARG_TYPE'],
  ['a bigint value', () => quelbo.save('abc', 12n), 'ERR_INVALID_ARG_TYPE'],
  ['no value', () => quelbo.save('abc'), 'ERR_INVALID_ARG_TYPE'],
  ['a NUL in a string key', () => quelbo.save('a\0c', 1), 'ERR_INVALID_ARG_VALUE'],
  ['a NUL in a Buffer key', () => quelbo.load(Buffer.from([0x61, 0x62, 0])), 'ERR_INVALID_ARG_VALUE'],
  ['a lone surrogate', () => quelbo.save('\ud800ab', 1), 'ERR_INVALID_ARG_VALUE'],
];
for (const [what, call, code] of bad) {
  let caught = null;
  try {
    call();
  } catch (error) {
    caught = error;
  }
  check(`${what}: ${caught}`, caught instanceof TypeError && caught.code === code);
}
check('bad input wrote nothing', fs.readdirSync('.').length === 0);

// What goes through: a string key is its UTF-8 bytes, a Uint8Array is
// bytes, only three bytes count, a missing value is 0, values are truncated.
const good = [
  ['a string key is sent as UTF-8', '日本', 5, Buffer.from('日', 'utf8'), 5],
  // é's UTF-8 lead byte C3 names the control character 03: refused, so the
  // save writes nothing and says nothing.
  ['a refused name saves nothing', 'été', 5, 'été', 0],
  ['a Uint8Array key is bytes', new Uint8Array([0x6b, 0x65, 0x79]), 6, 'key', 6],
  ['only three bytes count', 'cntA', 7, 'cntB', 7],
  ['truncated toward zero', 'neg', -7.9, 'neg', -7],
  ['NaN is out of range', 'nan', NaN, 'nan', -2147483648],
  ['Infinity is out of range', 'inf', Infinity, 'inf', -2147483648],
];
for (const [what, key, value, loadKey, expected] of good) {
  quelbo.save(key, value);
  const loaded = quelbo.load(loadKey);
  check(`${what}: ${loaded}`, loaded === expected);
}
check('a missing value loads as 0', quelbo.load('zzz') === 0);
check(`one file per saved name: ${fs.readdirSync('.').length}`, fs.readdirSync('.').length === good.length - 1);

if (process.platform === 'linux') {
  // Where the system's glibc is older than the library asks for, loading
  // fails, and require says so plainly: shown with koffi failing as it does
  // there and a report of glibc 2.27 (a root that old is not at hand).
  const koffi = require(require.resolve('koffi', { paths: [packageDir] }));
  const { load } = koffi;
  const { getReport } = process.report;
  koffi.load = () => { throw new Error("version `GLIBC_2.28' not found"); };
  process.report.getReport = () => ({ header: { glibcVersionRuntime: '2.27' } });
  const entry = require.resolve('quelbo', { paths: [project] });
  delete require.cache[entry];
  let message = '';
  try {
    require(entry);
  } catch (error) {
    message = error.message;
  }
  koffi.load = load;
  process.report.getReport = getReport;
  check(`a glibc older than 2.28 is refused: ${message}`,
        message.startsWith(`quelbo: the library for ${platform} needs glibc 2.28 or later; this system has glibc 2.27`));
}

console.log(`${failures.length} failed`);
process.exit(failures.length ? 1 : 0);
