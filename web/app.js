// The page: every chosen or dropped file gets a row at once and is shrunk on
// the package's workers; PNG files are optimized, others compressed to .gz.
import { compress, optimizePng } from '../js/index.js';
import { zipStored } from './zip.js';

const rows = document.getElementById('rows');
const input = document.getElementById('files');
const drop = document.getElementById('drop');
const all = document.getElementById('download-all');
const pngMode = document.getElementById('png-mode');
const gzipMode = document.getElementById('gzip-mode');

const results = [];  // { name, bytes } in the order the files finish
let allUrl = null;

const PNG_SIGNATURE = [137, 80, 78, 71, 13, 10, 26, 10];

function isPng(name, bytes) {
  return /\.png$/i.test(name) || PNG_SIGNATURE.every((b, i) => bytes[i] === b);
}

const PNG_OPTIONS = { quick: { quick: true }, default: {}, best: { best: true } };
const GZIP_OPTIONS = { default: {}, best: { best: true } };

function bytesText(n) {
  return `${n.toLocaleString('en-US')} B`;
}

function savedText(inSize, outSize) {
  if (inSize === 0) return '–';
  return `${(((inSize - outSize) / inSize) * 100).toFixed(1)}%`;
}

function cell(className, text = '') {
  const el = document.createElement('span');
  el.className = className;
  el.textContent = text;
  return el;
}

function figure(caption, bytes) {
  const fig = document.createElement('figure');
  const img = document.createElement('img');
  img.alt = caption;
  img.src = URL.createObjectURL(new Blob([bytes], { type: 'image/png' }));
  const cap = document.createElement('figcaption');
  cap.textContent = `${caption}, ${bytesText(bytes.length)}`;
  fig.append(img, cap);
  return fig;
}

function refreshAll() {
  if (allUrl) URL.revokeObjectURL(allUrl);
  allUrl = URL.createObjectURL(new Blob([zipStored(results)], { type: 'application/zip' }));
  all.href = allUrl;
  all.hidden = results.length === 0;
}

async function shrink(file) {
  const row = document.createElement('li');
  row.className = 'row';
  row.dataset.name = file.name;
  row.dataset.state = 'working';
  const line = document.createElement('div');
  line.className = 'line';
  const progress = document.createElement('progress');
  progress.title = 'working';
  const status = document.createElement('span');
  status.className = 'status';
  status.append(progress);
  line.append(cell('name', file.name), status);
  row.append(line);
  rows.append(row);

  const png = pngMode.value;
  const gzip = gzipMode.value;
  try {
    const bytes = new Uint8Array(await file.arrayBuffer());
    const asPng = isPng(file.name, bytes);
    const onProgress = (fraction) => {
      progress.max = 1;
      progress.value = fraction;
    };
    const out = asPng ? await optimizePng(bytes, { ...PNG_OPTIONS[png], onProgress })
      : await compress(bytes, { ...GZIP_OPTIONS[gzip], onProgress });
    const outName = asPng ? file.name : `${file.name}.gz`;
    const link = document.createElement('a');
    link.download = outName;
    link.href = URL.createObjectURL(new Blob([out], { type: asPng ? 'image/png' : 'application/gzip' }));
    link.textContent = 'Download';
    status.remove();
    line.append(cell('in', bytesText(bytes.length)), cell('out', bytesText(out.length)),
      cell('saved', savedText(bytes.length, out.length)), link);
    if (asPng) {
      const preview = document.createElement('div');
      preview.className = 'preview';
      preview.append(figure('Input', bytes), figure('Result', out));
      row.append(preview);
    }
    row.dataset.in = String(bytes.length);
    row.dataset.out = String(out.length);
    row.dataset.state = 'done';
    results.push({ name: outName, bytes: out });
    refreshAll();
  } catch (error) {
    status.remove();
    const message = error?.message || String(error);
    line.append(cell('error', message));
    row.dataset.error = message;
    row.dataset.state = 'error';
  }
}

function take(files) {
  for (const file of files) shrink(file);
}

input.addEventListener('change', () => {
  take([...input.files]);
  input.value = '';
});

drop.addEventListener('dragover', (event) => {
  event.preventDefault();
  drop.classList.add('over');
});
drop.addEventListener('dragleave', () => drop.classList.remove('over'));
drop.addEventListener('drop', (event) => {
  event.preventDefault();
  drop.classList.remove('over');
  take([...event.dataTransfer.files]);
});

// Every worker of the pool starts at once and loads the module, so the page
// keeps working when the network goes away after it has loaded; the body's
// data-ready tells when.
const workers = navigator.hardwareConcurrency || 4;
Promise.all(Array.from({ length: workers }, () => compress(new Uint8Array(0))))
  .then(() => { document.body.dataset.ready = ''; }, () => {});
