/** The libraries' version, "major.minor.patch". */
export const version: string;

/** The codes of the errors that calls reject with. */
export type KolvexErrorCode =
  | 'INVALID_ARGUMENT'
  | 'OUT_OF_MEMORY'
  | 'PNG_DECODE_ERROR'
  | 'PNG_UNSUPPORTED'
  | 'PNG_VERIFY_FAILED'
  | 'INTERNAL_ERROR';

/** What compress and optimizePng reject with (an AbortSignal's reason aside). */
export interface KolvexError extends Error {
  name: 'KolvexError';
  code: KolvexErrorCode;
}

export interface CallOptions {
  /** Aborting rejects the call with the signal's reason and ends its worker. */
  signal?: AbortSignal;
  /** Called now and then with the part done, from 0 up to 1 once the call is done; it never falls. */
  onProgress?: (fraction: number) => void;
}

export interface CompressOptions extends CallOptions {
  /** The container (default "gzip"). */
  format?: 'gzip' | 'zlib' | 'deflate';
  /** Optimal-parsing iterations per block, at least 1 (default 15). */
  iterations?: number;
  /** Also try costlier encodings and keep the smallest (default false). */
  best?: boolean;
  /** Cut the input into several blocks where that is smaller (default true). */
  blockSplitting?: boolean;
  /** Most blocks per part when splitting; 0 means no limit (default 15). */
  maxBlocks?: number;
}

export interface OptimizePngOptions extends CallOptions {
  /** The PNG codec's own quick deflate instead of the engine (default false). */
  quick?: boolean;
  /** Also try costlier candidates and keep the smallest (default false). */
  best?: boolean;
  /** Engine iterations for every image (default 15 below 200000 bytes of image data, else 5). */
  iterations?: number;
  /** The colour of fully transparent pixels may change (default false). */
  lossyTransparent?: boolean;
  /** 16-bit channels are reduced to 8 bits (default false). */
  lossy8bit?: boolean;
  /** Filter strategies to try, as letters "0"-"4", "m", "e", "p", "b" (default: the likely best). */
  filters?: string;
  /** Metadata chunks to keep, e.g. "tEXt,gAMA" or ["tEXt", "gAMA"] (default none). */
  keepchunks?: string | string[];
  /** Keep the chunks that change how the image is shown (gAMA, cHRM, sRGB, iCCP, ...), as --keepcolor. */
  keepcolor?: boolean;
  /** Refuse with OUT_OF_MEMORY an image that needs more than this many MiB (0: no limit). */
  maxMemory?: number;
  /**
   * Return the optimized file even when it is larger than the input
   * (default false: the input comes back then, as the kolvexpng program keeps it).
   */
  alwaysKolvexify?: boolean;
}

/** Compresses data into gzip, zlib or raw DEFLATE on a worker. */
export function compress(data: Uint8Array, options?: CompressOptions): Promise<Uint8Array>;

/** Rewrites a PNG file smaller on a worker; the pixels stay as they are. */
export function optimizePng(data: Uint8Array, options?: OptimizePngOptions): Promise<Uint8Array>;

/**
 * Sets how many calls may run at once, each on a worker of its own
 * (default: the cores), and ends the idle workers.
 */
export function setWorkers(count?: number): void;
