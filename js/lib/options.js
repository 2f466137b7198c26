// The callers' options, checked on the calling thread and turned into the
// plain numbers and strings that the module's entries take, so that a wrong
// option rejects at once, before any worker starts.

// The value that leaves a setting at the library's default.
export const UNSET = -2147483648;

// The libraries' statuses by number, as the codes of the errors thrown.
export const STATUS_CODES = [
  'OK',
  'INVALID_ARGUMENT',
  'OUT_OF_MEMORY',
  'PNG_DECODE_ERROR',
  'PNG_UNSUPPORTED',
  'PNG_VERIFY_FAILED',
  'BUFFER_TOO_SMALL',
  'CANCELLED',
];

export function kolvexError(code, message) {
  const error = new Error(message);
  error.name = 'KolvexError';
  error.code = code;
  return error;
}

function invalid(message) {
  return kolvexError('INVALID_ARGUMENT', message);
}

function int(options, name) {
  const v = options[name];
  if (v === undefined) return UNSET;
  if (!Number.isInteger(v) || v <= UNSET || v > 2147483647) {
    throw invalid(`option ${name} must be an integer, not ${String(v)}`);
  }
  return v;
}

function flag(options, name) {
  const v = options[name];
  if (v === undefined) return UNSET;
  if (typeof v !== 'boolean') throw invalid(`option ${name} must be true or false, not ${String(v)}`);
  return v ? 1 : 0;
}

function text(options, name) {
  const v = options[name];
  if (v === undefined || v === null) return null;
  if (typeof v !== 'string' || v.includes('\0')) throw invalid(`option ${name} must be a string`);
  return v;
}

function checkNames(options, known) {
  if (options === undefined || options === null) return {};
  if (typeof options !== 'object') throw invalid('options must be an object');
  for (const name of Object.keys(options)) {
    if (!known.includes(name)) throw invalid(`unknown option ${name}`);
  }
  return options;
}

export function checkData(data) {
  if (!(data instanceof Uint8Array)) throw invalid('data must be a Uint8Array');
}

const FORMATS = { gzip: 0, zlib: 1, deflate: 2 };
const COMMON = ['signal', 'onProgress'];

function progress(options) {
  const f = options.onProgress;
  if (f !== undefined && typeof f !== 'function') throw invalid('option onProgress must be a function');
  return f ? 1 : 0;
}

// [format, iterations, blockSplitting, maxBlocks, best, progress]
export function compressArgs(options) {
  const o = checkNames(options, ['format', 'iterations', 'best', 'blockSplitting', 'maxBlocks', ...COMMON]);
  const format = o.format === undefined ? 'gzip' : o.format;
  if (!Object.hasOwn(FORMATS, format)) {
    throw invalid(`option format must be "gzip", "zlib" or "deflate", not ${String(format)}`);
  }
  return [FORMATS[format], int(o, 'iterations'), flag(o, 'blockSplitting'), int(o, 'maxBlocks'), flag(o, 'best'),
    progress(o)];
}

// [[quick, iterationsSmall, iterationsLarge, lossyTransparent, lossy8bit, best, keepcolor, maxMemory,
//   progress], [filters, keepchunks], alwaysKolvexify]
export function optimizePngArgs(options) {
  const o = checkNames(options, ['quick', 'best', 'iterations', 'lossyTransparent', 'lossy8bit', 'filters',
    'keepchunks', 'keepcolor', 'maxMemory', 'alwaysKolvexify', ...COMMON]);
  const iterations = int(o, 'iterations');
  let keepchunks = o.keepchunks;
  if (Array.isArray(keepchunks)) {
    if (!keepchunks.every((name) => typeof name === 'string')) throw invalid('option keepchunks must hold strings');
    keepchunks = keepchunks.join(',');
  }
  return [
    [flag(o, 'quick'), iterations, iterations, flag(o, 'lossyTransparent'), flag(o, 'lossy8bit'), flag(o, 'best'),
      flag(o, 'keepcolor'), int(o, 'maxMemory'), progress(o)],
    [text(o, 'filters'), text({ keepchunks }, 'keepchunks')],
    flag(o, 'alwaysKolvexify') === 1,
  ];
}
