// One worker of the pool: one instance of the WebAssembly module, one call at
// a time on this thread. Runs as a Node worker_threads worker and as a
// module Web Worker.
import createKolvexModule from './dist/kolvex_wasm.js';
import { call, readCString } from './lib/call.js';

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
