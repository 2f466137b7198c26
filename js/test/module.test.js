// The WebAssembly module itself: C++ exceptions are caught inside it, so
// memory running out is a status and the instance goes on working.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { test } from 'node:test';
import zlib from 'node:zlib';

import createKolvexModule from '../dist/kolvex_wasm.js';
import { makeText } from './helpers.js';

const UNSET = -2147483648;

test('running out of memory inside the engine gives KOLVEX_OUT_OF_MEMORY, then the instance still works', async () => {
  const wasm = await WebAssembly.compile(fs.readFileSync(new URL('../dist/kolvex_wasm.wasm', import.meta.url)));
  const m = await createKolvexModule({
    instantiateWasm(imports, done) {
      WebAssembly.instantiate(wasm, imports).then((inst) => done(inst, wasm));
      return {};
    },
  });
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
