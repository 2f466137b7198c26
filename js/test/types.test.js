// The TypeScript declarations against types.ts, by the TypeScript compiler.
import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
let tsc = null;
try {
  tsc = createRequire(import.meta.url).resolve('typescript/bin/tsc');
} catch {
  // reported as the skip reason
}

test('index.d.ts types the calls as the package takes them', { skip: !tsc && 'typescript is not installed' }, () => {
  execFileSync(process.execPath, [tsc, '--noEmit', '--strict', '--target', 'es2022', '--module', 'nodenext',
    '--moduleResolution', 'nodenext', '--lib', 'es2022,dom', path.join(here, 'types.ts')], { stdio: 'inherit' });
});
