// kolvex for Node.js and browsers: the compressor and the PNG optimizer in
// WebAssembly, each call on a worker of a small pool so that the calling
// thread never waits.
import { Pool } from './lib/pool.js';
import { STATUS_CODES, checkData, compressArgs, kolvexError, optimizePngArgs } from './lib/options.js';

export { version } from './dist/version.js';

let pool = new Pool();

async function run(op, data, args, options) {
  // The worker takes a copy, so the caller's buffer stays usable.
  const reply = await pool.run({ op, data: new Uint8Array(data), args, signal: options?.signal,
    onProgress: options?.onProgress });
  if (reply.status === 0) return reply.bytes;
  const code = reply.status > 0 ? STATUS_CODES[reply.status] ?? `STATUS_${reply.status}` : 'INTERNAL_ERROR';
  throw kolvexError(code, reply.message);
}

export async function compress(data, options) {
  checkData(data);
  const args = compressArgs(options);
  return run('compress', data, args, options);
}

export async function optimizePng(data, options) {
  checkData(data);
  const [numbers, strings, alwaysKolvexify] = optimizePngArgs(options);
  const result = await run('optimizePng', data, [numbers, strings], options);
  // As the kolvexpng program writes it: the original where it was smaller.
  return !alwaysKolvexify && result.length > data.length ? new Uint8Array(data) : result;
}

// Sets how many workers may run at once (default: the cores) and ends the idle
// ones, e.g. before a Node program that used the package exits on its own.
export function setWorkers(count) {
  if (count !== undefined && (!Number.isInteger(count) || count < 1)) {
    throw kolvexError('INVALID_ARGUMENT', 'the count of workers must be a positive integer');
  }
  pool.close();
  pool = new Pool(count);
}
