// SPDX-License-Identifier: Zlib
// index.d.ts as a TypeScript project uses it: what must compile, and what
// must not (each @ts-expect-error line is an error, or tsc fails).
import { save, load, Key } from 'quelbo';

const key: Key = 'hiscore';
save(key, 1234.7);
save(new Uint8Array([0x41, 0x2d, 0x5f]), -1);
const value: number = load('hiscore');
const nothing: void = save('lives', value);

// @ts-expect-error a number is no key
save(123, 1);
// @ts-expect-error a string is no value
save('abc', '12');
// @ts-expect-error a value is needed
save('abc');
// @ts-expect-error load gives a number
const text: string = load('abc');

export { nothing, text };
