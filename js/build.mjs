// Builds the WebAssembly module with emscripten (emcmake, CMake, Ninja) from
// the repository around this folder, and lays out dist/ for the package.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..');
const buildDir = process.env.KOLVEX_WASM_BUILD_DIR
  ? path.resolve(process.env.KOLVEX_WASM_BUILD_DIR)
  : path.join(root, 'build', 'wasm');
const dist = path.join(here, 'dist');

function have(program) {
  return (process.env.PATH || '').split(path.delimiter)
    .some((dir) => dir && fs.existsSync(path.join(dir, program)));
}

if (!have('emcmake') || !have('emcc')) {
  console.error('build: emscripten was not found (emcmake, emcc); on Debian: apt-get install emscripten');
  process.exit(1);
}

// Debian's emscripten runs its JavaScript optimizer with Node and finds that
// optimizer's modules only through NODE_PATH.
const env = { ...process.env };
const nodePaths = (env.NODE_PATH || '').split(path.delimiter).filter(Boolean);
if (fs.existsSync('/usr/share/nodejs') && !nodePaths.includes('/usr/share/nodejs')) {
  nodePaths.push('/usr/share/nodejs');
}
env.NODE_PATH = nodePaths.join(path.delimiter);

function run(program, args) {
  console.log(`build: ${program} ${args.join(' ')}`);
  execFileSync(program, args, { stdio: 'inherit', env });
}

const configure = ['cmake', '-S', root, '-B', buildDir, '-DCMAKE_BUILD_TYPE=Release',
  '-DKOLVEX_BUILD_TESTS=OFF', '-DKOLVEX_BUILD_BENCH=OFF'];
if (have('ninja')) configure.push('-G', 'Ninja');
// Warnings fail the build where the project's checks run.
if (process.env.CI) configure.push('-DCMAKE_COMPILE_WARNING_AS_ERROR=ON');
if (process.env.KOLVEX_LODEPNG_DIR) configure.push(`-DKOLVEX_LODEPNG_DIR=${process.env.KOLVEX_LODEPNG_DIR}`);
run('emcmake', configure);
run('cmake', ['--build', buildDir, '--target', 'kolvex_wasm']);

fs.mkdirSync(dist, { recursive: true });
for (const name of ['kolvex_wasm.js', 'kolvex_wasm.wasm']) {
  fs.copyFileSync(path.join(buildDir, 'js', 'native', name), path.join(dist, name));
}
fs.copyFileSync(path.join(root, 'LICENSE'), path.join(here, 'LICENSE'));

// The package's version is the libraries' version.
const header = fs.readFileSync(path.join(buildDir, 'generated', 'include', 'kolvex', 'kolvex_version.h'), 'utf8');
const libraryVersion = /#define KOLVEX_VERSION_STRING "([^"]+)"/.exec(header)?.[1];
const packageVersion = JSON.parse(fs.readFileSync(path.join(here, 'package.json'), 'utf8')).version;
if (libraryVersion !== packageVersion) {
  console.error(`build: js/package.json has version ${packageVersion}, the libraries ${libraryVersion}`);
  process.exit(1);
}
fs.writeFileSync(path.join(dist, "version.js"),
  `// Written by build.mjs from the libraries' version.\nexport const version = ${JSON.stringify(libraryVersion)};\n`);
console.log(`build: ${path.relative(root, dist)} holds kolvex ${libraryVersion}`);
