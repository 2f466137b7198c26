// Type-checked by types.test.js: the declarations accept what the package
// takes and refuse what it rejects.
import { compress, optimizePng, setWorkers, version, type KolvexError } from '../index.js';

const data = new Uint8Array(10);
const gz: Promise<Uint8Array> = compress(data, { format: 'zlib', iterations: 5, best: true, blockSplitting: false,
  maxBlocks: 3, signal: new AbortController().signal });
const png: Promise<Uint8Array> = optimizePng(data, { quick: true, keepchunks: ['tEXt'], filters: '0me',
  lossyTransparent: true, lossy8bit: true, iterations: 2, best: false, alwaysKolvexify: true, keepcolor: true,
  maxMemory: 100, onProgress: (fraction: number) => void fraction });
const v: string = version;
setWorkers(2);
gz.catch((e: KolvexError) => e.code === 'OUT_OF_MEMORY');
void png;
void v;

// @ts-expect-error an unknown format
compress(data, { format: 'zip' });
// @ts-expect-error an unknown option
compress(data, { level: 9 });
// @ts-expect-error a string is no data
optimizePng('file.png');
