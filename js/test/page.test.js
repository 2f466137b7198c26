// The page in a real browser: Chromium found on PATH (or KOLVEX_CHROMIUM),
// driven by playwright-core, the repository served from 127.0.0.1.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';
import zlib from 'node:zlib';

import { compress, optimizePng } from '../index.js';
import { makePng, makeText, nativeCompress, nativeOptimizePng, nativePrograms, root, tempDir } from './helpers.js';

function findChromium() {
  if (process.env.KOLVEX_CHROMIUM) return process.env.KOLVEX_CHROMIUM;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir, name);
      if (dir && fs.existsSync(candidate)) return candidate;
    }
  }
  return null;
}

let chromium = null;
try {
  ({ chromium } = await import('playwright-core'));
} catch {
  // reported as the skip reason below
}
const executablePath = findChromium();
const skip = !chromium ? 'playwright-core is not installed (npm install in js/)'
  : !executablePath ? 'no chromium on PATH (KOLVEX_CHROMIUM names another)' : false;
const programs = nativePrograms();

const TYPES = {
  '.html': 'text/html', '.js': 'text/javascript', '.mjs': 'text/javascript', '.css': 'text/css',
  '.wasm': 'application/wasm', '.png': 'image/png',
};

// Static files under the repository's root, nothing else.
function serve() {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const file = path.join(root, decodeURIComponent(url.pathname));
    if (!file.startsWith(root + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': TYPES[path.extname(file)] ?? 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// The entries of a ZIP archive of stored files.
function unzip(bytes) {
  const buf = Buffer.from(bytes);
  const files = {};
  for (let at = 0; buf.readUInt32LE(at) === 0x04034b50;) {
    const size = buf.readUInt32LE(at + 18);
    const nameLength = buf.readUInt16LE(at + 26);
    const name = buf.toString('utf8', at + 30, at + 30 + nameLength);
    const start = at + 30 + nameLength + buf.readUInt16LE(at + 28);
    files[name] = buf.subarray(start, start + size);
    at = start + size;
  }
  return files;
}

let server;
let context;
let page;
let dir;
const messages = [];
const foreign = [];

before(async () => {
  if (skip) return;
  server = await serve();
  dir = tempDir();
  const asRoot = process.getuid?.() === 0;
  context = await chromium.launchPersistentContext(path.join(dir, 'profile'), {
    executablePath,
    headless: true,
    chromiumSandbox: !asRoot,
    acceptDownloads: true,
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  page = context.pages()[0] ?? await context.newPage();
  page.on('console', (m) => messages.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => messages.push(`pageerror: ${e.message}`));
  // Nothing may come from another site.
  await page.route((url) => !url.href.startsWith(`http://127.0.0.1:${server.address().port}/`),
    (route) => {
      foreign.push(route.request().url());
      return route.abort();
    });
  await page.goto(`http://127.0.0.1:${server.address().port}/web/index.html`);
});

after(async () => {
  await context?.close();
  server?.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

async function download(locator) {
  const [file] = await Promise.all([page.waitForEvent('download'), locator.click()]);
  return new Uint8Array(fs.readFileSync(await file.path()));
}

function row(name) {
  return page.locator(`#rows [data-name="${name}"]`);
}

async function finished(name) {
  const r = row(name);
  await r.and(page.locator('[data-in], [data-error]')).waitFor({ timeout: 120000 });
  return r;
}

// Compares what a row shows and what it downloads with the expected bytes.
async function checkDone(name, input, expected) {
  const r = await finished(name);
  assert.equal(await r.getAttribute('data-error'), null, messages.join('\n'));
  assert.equal(await r.getAttribute('data-in'), String(input.length));
  assert.equal(await r.getAttribute('data-out'), String(expected.length));
  assert.equal(await r.locator('.in').textContent(), `${input.length.toLocaleString('en-US')} B`);
  assert.equal(await r.locator('.out').textContent(), `${expected.length.toLocaleString('en-US')} B`);
  const saved = (((input.length - expected.length) / input.length) * 100).toFixed(1);
  assert.equal(await r.locator('.saved').textContent(), `${saved}%`);
  const link = r.locator('a[download]');
  assert.deepEqual(Buffer.from(await download(link)), Buffer.from(expected));
  return link.getAttribute('download');
}

const png = makePng(64, 48);
const text = makeText(30000);
const corrupt = png.slice(0, 80);

test('the page shrinks a PNG and a text file to the native programs\' bytes and reports a corrupt PNG',
  { skip }, async () => {
    const expectedPng = programs ? nativeOptimizePng(programs, png, []) : await optimizePng(png);
    const expectedGz = programs ? nativeCompress(programs, text, []) : await compress(text);
    assert.ok(expectedPng.length < png.length);

    // Once loaded, the page needs no network.
    await page.locator('body[data-ready]').waitFor({ timeout: 120000 });
    await context.setOffline(true);

    // Every row is there from the start, before any result.
    await page.setInputFiles('#files', [
      { name: 'image.png', mimeType: 'image/png', buffer: Buffer.from(png) },
      { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from(text) },
      { name: 'broken.png', mimeType: 'image/png', buffer: Buffer.from(corrupt) },
    ]);
    assert.equal(await page.locator('#rows [data-name]').count(), 3);

    assert.equal(await checkDone('image.png', png, expectedPng), 'image.png');
    assert.equal(await checkDone('notes.txt', text, expectedGz), 'notes.txt.gz');
    assert.deepEqual(zlib.gunzipSync(expectedGz), Buffer.from(text));

    const broken = await finished('broken.png');
    assert.match(await broken.getAttribute('data-error'), /PNG/);
    assert.equal(await broken.locator('a[download]').count(), 0);

    // The PNG's input and result side by side, showing the same pixels.
    const images = row('image.png').locator('.preview img');
    assert.equal(await images.count(), 2);
    const pixels = await images.evaluateAll(async (imgs) => Promise.all(imgs.map(async (img) => {
      const blob = await (await fetch(img.src)).blob();
      const bitmap = await createImageBitmap(blob, { colorSpaceConversion: 'none', premultiplyAlpha: 'none' });
      const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
      const ctx = canvas.getContext('2d');
      ctx.drawImage(bitmap, 0, 0);
      return Array.from(ctx.getImageData(0, 0, bitmap.width, bitmap.height).data);
    })));
    assert.equal(pixels[0].length, 64 * 48 * 4);
    assert.deepEqual(pixels[1], pixels[0]);

    const zip = unzip(await download(page.locator('#download-all')));
    assert.deepEqual(Object.keys(zip).sort(), ['image.png', 'notes.txt.gz']);
    assert.deepEqual(zip['image.png'], Buffer.from(expectedPng));
    assert.deepEqual(zip['notes.txt.gz'], Buffer.from(expectedGz));

    assert.deepEqual(foreign, []);
    fs.mkdirSync(path.join(root, 'build', 'artifacts'), { recursive: true });
    await page.screenshot({ path: path.join(root, 'build', 'artifacts', 'page.png'), fullPage: true });
  });

test('the modes reach the programs\' settings, and a dropped file is taken like a chosen one', { skip }, async () => {
  const small = makeText(4000);
  const expectedPng = programs ? nativeOptimizePng(programs, png, ['-q']) : await optimizePng(png, { quick: true });
  const expectedGz = programs ? nativeCompress(programs, small, ['--best'])
    : await compress(small, { best: true });
  await page.selectOption('#png-mode', 'quick');
  await page.selectOption('#gzip-mode', 'best');
  await page.setInputFiles('#files', [{ name: 'quick.png', mimeType: 'image/png', buffer: Buffer.from(png) }]);
  await page.locator('#drop').evaluate((drop, bytes) => {
    const data = new DataTransfer();
    data.items.add(new File([new Uint8Array(bytes)], 'dropped.txt'));
    drop.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
  }, Array.from(small));
  await checkDone('quick.png', png, expectedPng);
  await checkDone('dropped.txt', small, expectedGz);
});
