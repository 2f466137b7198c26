// The tarball of npm pack installs offline in another folder and works there.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { tempDir } from './helpers.js';

const here = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const npm = process.platform === 'win32' ? 'npm.cmd' : 'npm';

test('npm pack gives a package that installs offline and compresses and optimizes', async () => {
  const dir = tempDir();
  try {
    const packed = JSON.parse(execFileSync(npm, ['pack', '--json', '--pack-destination', dir], { cwd: here }));
    const files = packed[0].files.map((f) => f.path);
    const wanted = ['index.js', 'index.d.ts', 'worker.js', 'dist/kolvex_wasm.wasm', 'dist/kolvex_wasm.js', 'LICENSE'];
    for (const f of wanted) {
      assert.ok(files.includes(f), `${f} is in the tarball`);
    }
    assert.ok(!files.some((f) => f.startsWith('test/') || f.startsWith('native/')), files.join(' '));

    const app = path.join(dir, 'app');
    fs.mkdirSync(app);
    fs.writeFileSync(path.join(app, 'package.json'), '{"name": "app", "private": true, "type": "module"}');
    execFileSync(npm, ['install', '--offline', '--no-audit', '--no-fund', path.join(dir, packed[0].filename)],
      { cwd: app, stdio: 'ignore' });
    fs.writeFileSync(path.join(app, 'main.js'), `
      import { gunzipSync } from 'node:zlib';
      import { compress, optimizePng, version } from 'kolvex';
      const text = new TextEncoder().encode('kolvex '.repeat(1000));
      const out = await compress(text);
      const png = await optimizePng(new Uint8Array(8)).catch((e) => e.code);
      console.log(JSON.stringify({ version, same: gunzipSync(out).equals(Buffer.from(text)), size: out.length, png }));
    `);
    const result = JSON.parse(execFileSync(process.execPath, ['main.js'], { cwd: app }));
    assert.deepEqual({ ...result, size: result.size < 100 }, { version: result.version, same: true, size: true,
      png: 'PNG_DECODE_ERROR' });
    assert.match(result.version, /^\d+\.\d+\.\d+$/);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
