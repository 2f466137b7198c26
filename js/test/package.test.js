// The package against the native programs, zlib and its own promises.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { test } from 'node:test';
import zlib from 'node:zlib';

import { compress, optimizePng, setWorkers, version } from '../index.js';
import {
  chunk, makeApng, makePng, makeRandom, makeText, nativeCompress, nativeOptimizePng, nativePrograms, root,
} from './helpers.js';

const programs = nativePrograms();
const noPrograms = programs ? false : 'no native kolvex and kolvexpng (build/release or KOLVEX_PROGRAMS)';

const inputs = {
  empty: new Uint8Array(0),
  byte: new Uint8Array([42]),
  text: makeText(20000),
  random: makeRandom(3000),
  runs: new Uint8Array(5000).map((_, i) => (i >> 9) & 1 ? 0 : 200),
};

// Each setting with the program's options that match it.
const compressSettings = [
  [{}, []],
  [{ format: 'zlib', iterations: 5 }, ['--zlib', '--i5']],
  [{ format: 'deflate', iterations: 1 }, ['--deflate', '--i1']],
  [{ best: true, iterations: 3 }, ['--best', '--i3']],
];

const inflaters = { gzip: zlib.gunzipSync, zlib: zlib.inflateSync, deflate: zlib.inflateRawSync };

test('compress output inflates back with zlib', async (t) => {
  for (const [options] of compressSettings) {
    for (const [name, data] of Object.entries(inputs)) {
      await t.test(`${name} ${JSON.stringify(options)}`, async () => {
        const out = await compress(data, options);
        assert.ok(out instanceof Uint8Array);
        assert.deepEqual(Buffer.from(inflaters[options.format ?? 'gzip'](out)), Buffer.from(data));
      });
    }
  }
});

test('compress gives the native program\'s bytes', { skip: noPrograms }, async (t) => {
  for (const [options, args] of compressSettings) {
    for (const [name, data] of Object.entries(inputs)) {
      await t.test(`${name} ${JSON.stringify(options)}`, async () => {
        assert.deepEqual(Buffer.from(await compress(data, options)),
          Buffer.from(nativeCompress(programs, data, args)));
      });
    }
  }
});

test('the splitting settings reach the engine', async () => {
  const data = Buffer.concat([makeText(30000), makeRandom(30000), makeText(30000)]);
  const sizes = [];
  for (const options of [{}, { blockSplitting: false }, { maxBlocks: 1 }]) {
    const out = await compress(data, { ...options, iterations: 1 });
    assert.deepEqual(zlib.gunzipSync(out), data);
    sizes.push(out.length);
  }
  assert.ok(sizes[0] < sizes[1] && sizes[0] < sizes[2], `sizes ${sizes}`);
});

const png = makePng(40, 30);
const pngWithText = makePng(20, 20, { alpha: true, extra: [chunk('tEXt', Buffer.from('Comment\0kept'))],
  pixel: (x, y) => (x < 10 ? [x * 20, y * 9, 0, 255] : [y, x, 3, 0]) });

const gama = Buffer.alloc(4);
gama.writeUInt32BE(100000, 0);
const pngWithColour = makePng(30, 20, { extra: [chunk('gAMA', gama)] });

const pngSettings = [
  [png, {}, []],
  [png, { quick: true }, ['-q']],
  [png, { iterations: 2, filters: '0me' }, ['--iterations=2', '--filters=0me']],
  [png, { best: true, iterations: 1 }, ['--best', '--iterations=1']],
  [pngWithText, { keepchunks: ['tEXt'] }, ['--keepchunks=tEXt']],
  [pngWithText, { lossyTransparent: true }, ['--lossy_transparent']],
  [makeApng(24, 16), {}, []],
  [pngWithColour, { keepcolor: true }, ['--keepcolor']],
  [pngWithColour, {}, []],
];

test('optimizePng gives the native program\'s file', { skip: noPrograms }, async (t) => {
  for (const [data, options, args] of pngSettings) {
    await t.test(JSON.stringify(options), async () => {
      const out = await optimizePng(data, options);
      assert.ok(out.length < data.length);
      assert.deepEqual(Buffer.from(out), Buffer.from(nativeOptimizePng(programs, data, args)));
    });
  }
});

test('a PNG that cannot be made smaller comes back as it was, unless alwaysKolvexify', async () => {
  // The codec's quick deflate cannot reach the engine's result.
  const small = Buffer.from(await optimizePng(png));
  const forced = Buffer.from(await optimizePng(small, { quick: true, alwaysKolvexify: true }));
  assert.ok(forced.length > small.length, `${forced.length} > ${small.length}`);
  assert.deepEqual(Buffer.from(await optimizePng(small, { quick: true })), small);
});

const signature = [137, 80, 78, 71, 13, 10, 26, 10];
const huge = Buffer.alloc(13);
huge.writeUInt32BE(60000, 0);
huge.writeUInt32BE(60000, 4);
huge[8] = 16;
huge[9] = 6;

// A header of 2000x2000 16-bit RGBA pixels with next to no image data.
const declared = Buffer.from(huge);
declared.writeUInt32BE(2000, 0);
declared.writeUInt32BE(2000, 4);
const large = new Uint8Array(Buffer.concat([Buffer.from(signature), chunk('IHDR', declared),
  chunk('IDAT', zlib.deflateSync(Buffer.alloc(100))), chunk('IEND', Buffer.alloc(0))]));

const failures = [
  ['a truncated PNG', () => optimizePng(png.subarray(0, 60)), 'PNG_DECODE_ERROR'],
  ['text given as a PNG', () => optimizePng(makeText(500)), 'PNG_DECODE_ERROR'],
  ['an animation of no frames', () => optimizePng(new Uint8Array(Buffer.concat([Buffer.from(signature),
    chunk('IHDR', Buffer.from(png.subarray(16, 29))), chunk('acTL', Buffer.alloc(8)),
    Buffer.from(png.subarray(33))]))), 'PNG_DECODE_ERROR'],
  ['an image too large for memory', () => optimizePng(new Uint8Array(Buffer.concat([Buffer.from(signature),
    chunk('IHDR', huge), chunk('IDAT', zlib.deflateSync(Buffer.alloc(100))), chunk('IEND', Buffer.alloc(0))]))),
  'OUT_OF_MEMORY'],
  ['an image above maxMemory', () => optimizePng(large, { maxMemory: 1 }), 'OUT_OF_MEMORY'],
  ['the same image within the default limit', () => optimizePng(large), 'PNG_DECODE_ERROR'],
  ['a negative maxMemory', () => optimizePng(png, { maxMemory: -1 }), 'INVALID_ARGUMENT'],
  ['onProgress that is no function', () => compress(inputs.text, { onProgress: 1 }), 'INVALID_ARGUMENT'],
  ['no iterations', () => compress(inputs.text, { iterations: 0 }), 'INVALID_ARGUMENT'],
  ['an unknown format', () => compress(inputs.text, { format: 'zip' }), 'INVALID_ARGUMENT'],
  ['an unknown option', () => compress(inputs.text, { level: 9 }), 'INVALID_ARGUMENT'],
  ['a string for a number', () => compress(inputs.text, { iterations: '5' }), 'INVALID_ARGUMENT'],
  ['a string as data', () => compress('text'), 'INVALID_ARGUMENT'],
  ['an unknown filter', () => optimizePng(png, { filters: 'x' }), 'INVALID_ARGUMENT'],
  ['a bad chunk name', () => optimizePng(png, { keepchunks: 'tEXt,,gAMA' }), 'INVALID_ARGUMENT'],
];

test('failures reject with an Error whose code names the status', async (t) => {
  for (const [name, call, code] of failures) {
    await t.test(name, async () => {
      await assert.rejects(call(), (error) => {
        assert.ok(error instanceof Error);
        assert.equal(error.code, code);
        assert.ok(error.message.length > 0);
        return true;
      });
    });
  }
});

test('a decoding error says what the codec found', async () => {
  await assert.rejects(optimizePng(png.subarray(0, 60)),
    (error) => /^not a PNG image that can be decoded: ./.test(error.message));
});

test('onProgress sees the call move up, reaching 1 only at the end', async (t) => {
  const calls = [
    ['compress', (onProgress) => compress(makeText(200000), { iterations: 3, onProgress })],
    ['optimizePng', (onProgress) => optimizePng(png, { best: true, onProgress })],
  ];
  for (const [name, call] of calls) {
    await t.test(name, async () => {
      const seen = [];
      await call((fraction) => seen.push(fraction));
      assert.ok(seen.length > 0);
      assert.ok(seen.every((f, i) => f >= 0 && f <= 1 && (i === 0 || f >= seen[i - 1])), seen.join(' '));
      assert.equal(seen.indexOf(1), seen.length - 1, seen.join(' '));
    });
  }
});

test('calls at once on a small pool each get their own result, and the callers keep their buffers', async () => {
  setWorkers(2);
  try {
    const data = Object.values(inputs);
    const copies = data.map((d) => Buffer.from(d));
    const expected = [];
    for (const d of data) expected.push(Buffer.from(await compress(d, { iterations: 2 })));
    const together = await Promise.all([...data, ...data].map((d) => compress(d, { iterations: 2 })));
    together.forEach((out, i) => assert.deepEqual(Buffer.from(out), expected[i % data.length]));
    data.forEach((d, i) => assert.deepEqual(Buffer.from(d), copies[i]));
  } finally {
    setWorkers();
  }
});

test('an aborted call rejects with the signal\'s reason and the pool goes on', async () => {
  setWorkers(1);
  try {
    const controller = new AbortController();
    const long = compress(makeText(400000), { iterations: 100000, signal: controller.signal });
    const queued = compress(inputs.text, { signal: controller.signal });
    controller.abort(new Error('stop'));
    await assert.rejects(long, /stop/);
    await assert.rejects(queued, /stop/);
    await assert.rejects(compress(inputs.text, { signal: AbortSignal.abort() }), { name: 'AbortError' });
    assert.deepEqual(zlib.gunzipSync(await compress(inputs.byte)), Buffer.from([42]));
  } finally {
    setWorkers();
  }
});

test('version is the libraries\' version', () => {
  const cmake = fs.readFileSync(`${root}/CMakeLists.txt`, 'utf8');
  assert.equal(version, /project\(kolvex VERSION (\S+)/.exec(cmake)[1]);
});
