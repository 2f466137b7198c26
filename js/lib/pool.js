// The workers: started as calls come, at most one call each, up to the pool's
// size; calls beyond that wait in order. The WebAssembly module is compiled
// once and handed to every worker.

const isNode = typeof process === 'object' && typeof process.versions?.node === 'string';
const workerUrl = new URL('../worker.js', import.meta.url);
const wasmUrl = new URL('../dist/kolvex_wasm.wasm', import.meta.url);

let compiled = null;

function compile() {
  compiled ??= (async () => {
    if (isNode) {
      const { readFile } = await import('node:fs/promises');
      return WebAssembly.compile(await readFile(wasmUrl));
    }
    const response = await fetch(wasmUrl);
    if (!response.ok) throw new Error(`${wasmUrl} could not be loaded (${response.status})`);
    return WebAssembly.compile(await response.arrayBuffer());
  })();
  compiled.catch(() => {
    compiled = null;
  });
  return compiled;
}

async function defaultSize() {
  if (isNode) {
    const os = await import('node:os');
    return os.availableParallelism?.() ?? os.cpus().length;
  }
  return globalThis.navigator?.hardwareConcurrency || 4;
}

// A worker with the same small surface in Node and in browsers.
class Thread {
  static async start(wasmModule, onMessage, onFailure) {
    const thread = new Thread();
    if (isNode) {
      const { Worker } = await import('node:worker_threads');
      thread.worker = new Worker(workerUrl);
      thread.worker.on('message', onMessage);
      thread.worker.on('error', onFailure);
      thread.worker.on('exit', (code) => onFailure(new Error(`worker exited with code ${code}`)));
    } else {
      thread.worker = new Worker(workerUrl, { type: 'module' });
      thread.worker.onmessage = (event) => onMessage(event.data);
      thread.worker.onerror = (event) => {
        event.preventDefault?.();
        onFailure(new Error(event.message || 'worker failed'));
      };
    }
    thread.worker.postMessage({ type: 'init', module: wasmModule });
    return thread;
  }

  post(message, transfer) {
    this.worker.postMessage(message, transfer);
  }

  // An idle worker does not keep Node's event loop alive.
  busy(yes) {
    if (isNode) {
      if (yes) this.worker.ref();
      else this.worker.unref();
    }
  }

  end() {
    if (isNode) this.worker.removeAllListeners('exit');
    this.worker.terminate();
  }
}

export class Pool {
  constructor(size) {
    this.size = size;
    this.idle = [];
    this.running = 0;
    this.waiting = [];
    this.nextId = 1;
  }

  // Runs a task { op, data, args, signal }; resolves with the worker's reply.
  run(task) {
    return new Promise((resolve, reject) => {
      const job = { ...task, resolve, reject };
      if (task.signal) {
        if (task.signal.aborted) return reject(task.signal.reason);
        job.onAbort = () => this.abort(job);
        task.signal.addEventListener('abort', job.onAbort, { once: true });
      }
      this.waiting.push(job);
      this.pump();
    });
  }

  async pump() {
    while (this.waiting.length > 0) {
      if (this.size === undefined) this.size = Math.max(1, await defaultSize());
      if (this.idle.length === 0 && this.running >= this.size) return;
      const job = this.waiting.shift();
      if (!job) return;
      this.running++;
      job.started = true;
      let thread = this.idle.pop();
      try {
        thread ??= await this.spawn();
      } catch (error) {
        this.running--;
        this.finish(job, null);
        job.reject(error);
        continue;
      }
      if (job.done) {
        // Aborted while the worker started.
        this.running--;
        this.release(thread, false);
        continue;
      }
      job.thread = thread;
      thread.job = job;
      thread.busy(true);
      const id = this.nextId++;
      job.id = id;
      try {
        thread.post({ id, op: job.op, data: job.data, args: job.args }, [job.data.buffer]);
      } catch (error) {
        this.failed(thread, error);
      }
    }
  }

  async spawn() {
    const wasmModule = await compile();
    let thread = null;
    thread = await Thread.start(
      wasmModule,
      (reply) => this.reply(thread, reply),
      (error) => this.failed(thread, error),
    );
    return thread;
  }

  reply(thread, reply) {
    const job = thread.job;
    if (!job || reply.id !== job.id) return;
    if (reply.progress !== undefined) {
      job.onProgress?.(reply.progress);
      return;
    }
    thread.job = null;
    this.running--;
    this.finish(job, thread);
    this.release(thread, reply.recycle);
    job.resolve(reply);
    this.pump();
  }

  failed(thread, error) {
    const job = thread?.job;
    if (thread) {
      thread.job = null;
      this.release(thread, true);
    }
    if (job) {
      this.running--;
      this.finish(job, null);
      job.reject(error);
    }
    this.pump();
  }

  // A call cannot be interrupted inside the module: its worker is ended.
  abort(job) {
    if (job.done) return;
    const reason = job.signal.reason;
    if (!job.started) {
      this.waiting.splice(this.waiting.indexOf(job), 1);
    } else if (job.thread) {
      const thread = job.thread;
      thread.job = null;
      this.running--;
      this.release(thread, true);
    }
    this.finish(job, null);
    job.reject(reason);
    this.pump();
  }

  finish(job) {
    job.done = true;
    if (job.onAbort) job.signal.removeEventListener('abort', job.onAbort);
  }

  release(thread, end) {
    if (end) {
      thread.end();
      this.idle = this.idle.filter((t) => t !== thread);
      return;
    }
    thread.busy(false);
    this.idle.push(thread);
  }

  // Ends every idle worker; busy ones finish their calls first.
  close() {
    for (const thread of this.idle) thread.end();
    this.idle = [];
  }
}
