// One call of the WebAssembly module's entries from JavaScript: the input
// copied into the module's heap, the result copied out and released.

// The module's heap reaches 4 GiB, but its entries give addresses as signed
// 32-bit numbers: those from 2 GiB up come out negative.
const address = (p) => p >>> 0;

function cString(m, text) {
  if (text === null) return 0;
  const bytes = new TextEncoder().encode(text);
  const p = address(m._malloc(bytes.length + 1));
  if (!p) return -1;
  m.HEAPU8.set(bytes, p);
  m.HEAPU8[p + bytes.length] = 0;
  return p;
}

export function readCString(m, p) {
  let end = address(p);
  const start = end;
  while (m.HEAPU8[end] !== 0) end++;
  return new TextDecoder().decode(m.HEAPU8.subarray(start, end));
}

// Runs one entry; returns [status, bytes, codec error].
export function call(m, op, data, args) {
  const owned = [];
  const alloc = (n) => {
    const p = address(m._malloc(n));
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
