// Fixtures and the native programs for the package's tests.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import zlib from 'node:zlib';

import { crc32 } from '../../web/zip.js';

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

export function chunk(type, data) {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, 'latin1');
  Buffer.from(data).copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}

// An 8-bit RGB or RGBA image, unfiltered rows deflated by zlib at level 1:
// plenty for the optimizer to win. extra chunks go before IDAT.
export function makePng(width, height, { alpha = false, extra = [], pixel } = {}) {
  const channels = alpha ? 4 : 3;
  pixel ??= (x, y) => [(x * 7) & 255, (y * 5) & 255, ((x ^ y) * 3) & 255, 255];
  const rows = Buffer.alloc(height * (1 + width * channels));
  let i = 0;
  for (let y = 0; y < height; y++) {
    rows[i++] = 0;
    for (let x = 0; x < width; x++) {
      const p = pixel(x, y);
      for (let c = 0; c < channels; c++) rows[i++] = p[c];
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = alpha ? 6 : 2;
  return new Uint8Array(Buffer.concat([
    Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]),
    chunk('IHDR', ihdr),
    ...extra,
    chunk('IDAT', zlib.deflateSync(rows, { level: 1 })),
    chunk('IEND', Buffer.alloc(0)),
  ]));
}

// An animated PNG of two full-size frames: the default image is the first.
export function makeApng(width, height) {
  const png = Buffer.from(makePng(width, height));
  const ihdr = png.subarray(8, 33);
  const idat = png.subarray(33, png.length - 12);
  const frame = (sequence) => {
    const fc = Buffer.alloc(26);
    fc.writeUInt32BE(sequence, 0);
    fc.writeUInt32BE(width, 4);
    fc.writeUInt32BE(height, 8);
    fc.writeUInt16BE(1, 20);   // delay 1/10 s
    fc.writeUInt16BE(10, 22);
    return chunk('fcTL', fc);
  };
  const actl = Buffer.alloc(8);
  actl.writeUInt32BE(2, 0);
  const rows = Buffer.alloc(height * (1 + width * 3), 90);
  for (let y = 0; y < height; y++) rows[y * (1 + width * 3)] = 0;
  const second = zlib.deflateSync(rows, { level: 1 });
  const seq = Buffer.alloc(4);
  seq.writeUInt32BE(2, 0);
  return new Uint8Array(Buffer.concat([png.subarray(0, 8), ihdr, chunk('acTL', actl), frame(0), idat, frame(1),
    chunk('fdAT', Buffer.concat([seq, second])), chunk('IEND', Buffer.alloc(0))]));
}

// Text with repeats and variety, the same every run.
export function makeText(bytes) {
  const words = ['kolvex', 'deflate', 'block', 'huffman', 'match', 'length', 'distance', 'literal', 'tree'];
  let s = '';
  let seed = 12345;
  while (s.length < bytes) {
    seed = (seed * 1103515245 + 12345) & 0x7fffffff;
    s += words[seed % words.length] + (seed % 7 === 0 ? '.\n' : ' ');
  }
  return new Uint8Array(Buffer.from(s.slice(0, bytes)));
}

export function makeRandom(bytes, seed = 7) {
  const out = new Uint8Array(bytes);
  for (let i = 0; i < bytes; i++) {
    seed = (seed * 1103515245 + 12345) & 0x7fffffff;
    out[i] = seed >>> 16;
  }
  return out;
}

// The native programs: KOLVEX_PROGRAMS names their folder, else the
// repository's release or test build. Null when there are none.
export function nativePrograms() {
  const dirs = process.env.KOLVEX_PROGRAMS
    ? [process.env.KOLVEX_PROGRAMS]
    : ['release', 'test'].map((name) => path.join(root, 'build', name));
  for (const dir of dirs) {
    if (fs.existsSync(path.join(dir, 'kolvex')) && fs.existsSync(path.join(dir, 'kolvexpng'))) {
      return { kolvex: path.join(dir, 'kolvex'), kolvexpng: path.join(dir, 'kolvexpng') };
    }
  }
  return null;
}

export function tempDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'kolvex-js-'));
}

// The native kolvex program's output for the data and command-line options.
export function nativeCompress(programs, data, args) {
  return new Uint8Array(execFileSync(programs.kolvex, [...args, '-c', '-'], { input: data, maxBuffer: 1 << 30 }));
}

// The native kolvexpng program's output file for the data and options.
export function nativeOptimizePng(programs, data, args) {
  const dir = tempDir();
  try {
    fs.writeFileSync(path.join(dir, 'in.png'), data);
    execFileSync(programs.kolvexpng, [...args, '-y', path.join(dir, 'in.png'), path.join(dir, 'out.png')],
      { stdio: 'ignore' });
    return new Uint8Array(fs.readFileSync(path.join(dir, 'out.png')));
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}
