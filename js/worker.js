// One worker of the pool: one instance of the WebAssembly module, one call at
// a time on this thread. Runs as a Node worker_threads worker and as a
// module Web Worker.
import createKolvexModule from './dist/kolvex_wasm.js';

const isNode = typeof process === 'object' && typeof process.versions?.node === 'string';
const port = isNode ? (await import('node:worker_threads')).parentPort : globalThis;

// A worker whose memory has grown past this is ended after its call: the
// memory of a WebAssembly instance never shrinks.
const KEEP_MEMORY = 256 << 20;

let instance = null;

async function start(wasmModule) {
  return createKolvexModule({
    instantiateWasm(imports, done) {
      WebAssembly.instantiate(wasmModule, imports).then((inst) => done(inst, wasmModule));
      return {};
    },
    print() {},
    printErr() {},
  });
}

function cString(m, text) {
  if (text === null) return 0;
  const bytes = new TextEncoder().encode(text);
  const p = m._malloc(bytes.length + 1);
  if (!p) return -1;
  m.HEAPU8.set(bytes, p);
  m.HEAPU8[p + bytes.length] = 0;
  return p;
}

function readCString(m, p) {
  let end = p;
  while (m.HEAPU8[end] !== 0) end++;
  return new TextDecoder().decode(m.HEAPU8.subarray(p, end));
}

// Progress goes to the caller as a fraction in steps of at least
// PROGRESS_STEP, so it never falls (the PNG optimizer's total grows as it
// adds candidates), and it reaches 1 only when the call is done.
const PROGRESS_STEP = 0.01;
const BELOW_DONE = 0.99;

function watchProgress(m, id) {
  let last = -1;
  const report = (fraction) => {
    if (fraction < last + PROGRESS_STEP && fraction !== 1) return;
    last = fraction;
    port.postMessage({ id, progress: fraction });
  };
  m.onProgress = (done, total) => report(total > 0 ? Math.min(BELOW_DONE, done / total) : 0);
  return () => report(1);
}

// Runs one entry: the input copied into the module's heap, the result copied
// out and released. Returns [status, bytes, codec error].
function call(m, op, data, args) {
  const owned = [];
  const alloc = (n) => {
    const p = m._malloc(n);
    if (p) owned.push(p);
    return p;
  };
  try {
    const input = alloc(Math.max(data.length, 1));
    const result = alloc(12);
    if (!input || !result) return [2, null, 0];
    m.HEAPU8.set(data, input);
    let status;
    if (op === 'compress') {
      status = m._kolvex_wasm_compress(...args, input, data.length, result, result + 4);
    } else {
      const [numbers, strings] = args;
      const pointers = strings.map((s) => cString(m, s));
      for (const p of pointers) if (p > 0) owned.push(p);
      if (pointers.includes(-1)) return [2, null, 0];
      new DataView(m.HEAPU8.buffer).setInt32(result + 8, 0, true);
      status = m._kolvex_wasm_optimize_png(...numbers, ...pointers, input, data.length, result, result + 4,
        result + 8);
    }
    if (status !== 0) {
      return [status, null, op === 'compress' ? 0 : new DataView(m.HEAPU8.buffer).getInt32(result + 8, true)];
    }
    const view = new DataView(m.HEAPU8.buffer);
    const out = view.getUint32(result, true);
    const size = view.getUint32(result + 4, true);
    const bytes = m.HEAPU8.slice(out, out + size);
    m._kolvex_free(out);
    return [0, bytes, 0];
  } finally {
    for (const p of owned) m._free(p);
  }
}

const listen = (handler) => {
  if (isNode) port.on('message', handler);
  else port.addEventListener('message', (event) => handler(event.data));
};

listen(async (message) => {
  if (message.type === 'init') {
    instance = start(message.module);
    return;
  }
  const { id, op, data, args } = message;
  try {
    const m = await instance;
    const done = watchProgress(m, id);
    const [status, bytes, codecError] = call(m, op, data, args);
    if (status === 0) done();
    const recycle = m.HEAPU8.length > KEEP_MEMORY;
    if (status === 0) {
      port.postMessage({ id, status, bytes, recycle }, [bytes.buffer]);
    } else {
      let message = readCString(m, m._kolvex_status_text(status));
      if (codecError) message += `: ${readCString(m, m._kolvexpng_codec_error_text(codecError))}`;
      port.postMessage({ id, status, message, recycle });
    }
  } catch (error) {
    // The instance may be in any state after a trap: the pool ends this worker.
    port.postMessage({ id, status: -1, message: String(error?.message ?? error), recycle: true });
  }
});
