#!/usr/bin/env node
// The WebAssembly module against the native programs on one thread: the same
// inputs and default settings, best of a few runs each, and the ratio of
// the times. The module is timed in this process after one warm-up call (so
// compiling it is left out); the programs as whole runs with --threads=1.
// Every result is checked to be the native program's bytes.
//
//   node bench/wasm.mjs [--programs DIR] [--runs N] [FILE|DIR]...
//
// DIR for --programs holds kolvex and kolvexpng (default build/release); the
// module is the one of js/dist (npm --prefix js run build).
// Without files, the generated corpus of bench/make_corpus.pl is used (the
// text, source, binary and image inputs, and its PNG files).
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const args = process.argv.slice(2);
let programs = path.join(root, 'build', 'release');
const moduleDir = path.join(root, 'js', 'dist');
let runs = 3;
const inputs = [];
while (args.length) {
  const a = args.shift();
  if (a === '--programs') programs = path.resolve(args.shift());
  else if (a === '--runs') runs = Number(args.shift());
  else inputs.push(a);
}

const UNSET = -2147483648;
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kolvex-bench-'));
try {
  if (inputs.length === 0) {
    execFileSync('perl', [path.join(root, 'bench', 'make_corpus.pl'), path.join(work, 'corpus')]);
    execFileSync('perl', [path.join(root, 'bench', 'make_corpus.pl'), '--png', path.join(work, 'png')]);
    inputs.push(path.join(work, 'corpus'), path.join(work, 'png'));
  }
  const files = inputs.flatMap((p) => (fs.statSync(p).isDirectory()
    ? fs.readdirSync(p).sort().map((n) => path.join(p, n)).filter((f) => fs.statSync(f).size > 0)
    : [p]));

  const createKolvexModule = (await import(pathToFileURL(path.join(moduleDir, 'kolvex_wasm.js')))).default;
  const wasm = await WebAssembly.compile(fs.readFileSync(path.join(moduleDir, 'kolvex_wasm.wasm')));
  const m = await createKolvexModule({
    instantiateWasm(imports, done) {
      WebAssembly.instantiate(wasm, imports).then((inst) => done(inst, wasm));
      return {};
    },
  });

  const isPng = (data) => data[0] === 0x89 && data[1] === 0x50;
  function wasmRun(data) {
    const input = m._malloc(data.length);
    const result = m._malloc(8);
    m.HEAPU8.set(data, input);
    const status = isPng(data)
      ? m._kolvex_wasm_optimize_png(UNSET, UNSET, UNSET, UNSET, UNSET, UNSET, UNSET, UNSET, 0, 0, 0, input,
        data.length, result, result + 4, 0)
      : m._kolvex_wasm_compress(0, UNSET, UNSET, UNSET, UNSET, 0, input, data.length, result, result + 4);
    if (status !== 0) throw new Error(`status ${status}`);
    const view = new DataView(m.HEAPU8.buffer);
    const out = view.getUint32(result, true);
    const bytes = m.HEAPU8.slice(out, out + view.getUint32(result + 4, true));
    m._kolvex_free(out);
    m._free(input);
    m._free(result);
    // The program keeps the original PNG where it was smaller.
    return isPng(data) && bytes.length > data.length ? data : bytes;
  }
  function nativeRun(file, data) {
    if (!isPng(data)) {
      return execFileSync(path.join(programs, 'kolvex'), ['--threads=1', '-c', file], { maxBuffer: 1 << 30 });
    }
    const out = path.join(work, 'out.png');
    execFileSync(path.join(programs, 'kolvexpng'), ['--threads=1', '-y', file, out], { stdio: 'ignore' });
    return fs.readFileSync(out);
  }
  function best(f) {
    let fastest = Infinity;
    let result;
    for (let i = 0; i < runs; i++) {
      const t = process.hrtime.bigint();
      result = f();
      fastest = Math.min(fastest, Number(process.hrtime.bigint() - t) / 1e6);
    }
    return [fastest, result];
  }

  console.log('file                     bytes   native ms     wasm ms   wasm/native');
  let nativeSum = 0;
  let wasmSum = 0;
  for (const file of files) {
    const data = new Uint8Array(fs.readFileSync(file));
    wasmRun(data);
    const [tn, native] = best(() => nativeRun(file, data));
    const [tw, mine] = best(() => wasmRun(data));
    if (Buffer.compare(Buffer.from(native), Buffer.from(mine)) !== 0) {
      throw new Error(`${file}: the module's bytes differ from the program's`);
    }
    nativeSum += tn;
    wasmSum += tw;
    console.log(`${path.basename(file).padEnd(20)} ${String(data.length).padStart(9)} ${tn.toFixed(1).padStart(11)}`
      + ` ${tw.toFixed(1).padStart(11)} ${(tw / tn).toFixed(2).padStart(13)}`);
  }
  console.log(`${'all'.padEnd(30)} ${nativeSum.toFixed(1).padStart(11)} ${wasmSum.toFixed(1).padStart(11)}`
    + ` ${(wasmSum / nativeSum).toFixed(2).padStart(13)}`);
} finally {
  fs.rmSync(work, { recursive: true, force: true });
}
