// The WebAssembly module itself: C++ exceptions are caught inside it, so
// memory running out is a status and the instance goes on working.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { test } from 'node:test';
import zlib from 'node:zlib';

import createKolvexModule from '../dist/kolvex_wasm.js';
import { call } from '../lib/call.js';
import { compressArgs, optimizePngArgs } from '../lib/options.js';
import { makePng, makeText } from './helpers.js';

const UNSET = -2147483648;

async function instance() {
  const wasm = await WebAssembly.compile(fs.readFileSync(new URL('../dist/kolvex_wasm.wasm', import.meta.url)));
  return createKolvexModule({
    instantiateWasm(imports, done) {
      WebAssembly.instantiate(wasm, imports).then((inst) => done(inst, wasm));
      return {};
    },
  });
}

test('running out of memory inside the engine gives KOLVEX_OUT_OF_MEMORY, then the instance still works', async () => {
  const m = await instance();
  const data = makeText(100000);
  const input = m._malloc(data.length);
  const result = m._malloc(8);
  m.HEAPU8.set(data, input);
  const compress = () => m._kolvex_wasm_compress(0, 1, UNSET, UNSET, UNSET, 0, input, data.length, result, result + 4);

  // Take every block the heap can still give, down to small ones.
  const filler = [];
  for (let size = 1 << 28; size >= 64;) {
    const p = m._malloc(size);
    if (p) filler.push(p);
    else size >>= 1;
  }
  assert.equal(compress(), 2);
  for (const p of filler) m._free(p);

  assert.equal(compress(), 0);
  const view = new DataView(m.HEAPU8.buffer);
  const out = view.getUint32(result, true);
  const size = view.getUint32(result + 4, true);
  assert.deepEqual(zlib.gunzipSync(m.HEAPU8.slice(out, out + size)), Buffer.from(data));
  m._kolvex_free(out);
});

// An input near 2 GiB puts what is allocated after it above 2 GiB, where the
// module's addresses come out negative; here blocks never touched (so never
// resident) take the heap there first.
test('a call works with its buffers above 2 GiB of the heap', async () => {
  const m = await instance();
  for (let taken = 0; taken < 2 ** 31;) {
    const size = 512 << 20;
    assert.notEqual(m._malloc(size), 0);
    taken += size;
  }
  const text = makeText(3000);
  const [status, bytes] = call(m, 'compress', text, compressArgs({ iterations: 1 }));
  assert.equal(status, 0);
  assert.deepEqual(zlib.gunzipSync(bytes), Buffer.from(text));
  const [numbers, strings] = optimizePngArgs({ quick: true, keepchunks: ['tEXt'], filters: '0' });
  const [pngStatus, png] = call(m, 'optimizePng', makePng(8, 8), [numbers, strings]);
  assert.equal(pngStatus, 0);
  assert.deepEqual([...png.subarray(0, 4)], [137, 80, 78, 71]);
});
