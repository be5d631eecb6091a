// Decode speed in Node, on one thread, of the vorken WebAssembly package
// against the web viewers' HTJ2K and JPEG-LS packages, each decoding its own
// codec's file of the same image, and against the native `vorken d`.
//
//   node bench/node/run.mjs [--build build-bench] [--package js] [--images ../shared/corpus]
//                           [--only a,b] [--min-pixels 1000000] [--reps 9] [--warmup 2]
//                           [--out bench/results/node] [--readme README.md]
//
// The files are made first, in a scratch folder: .cdf by the native `vorken
// c`, .j2c by OpenJPH's ojph_compress -reversible true and .jls by charlspgm,
// the tools bench/run.py uses (`make bench-build` builds them). A package
// decode is timed, like a viewer's, from a new decoder object through
// filling its encoded buffer, decode() and getDecodedBuffer() to delete();
// vorken's plain decode(), which copies the samples out of the module, is
// timed too. `vorken d` runs as a whole process on files, under runtimed.
// Every image is warmed up in every decoder first; then the decoders take
// turns within each repetition, and the medians are reported. Every
// decoder's output is compared with the PGM's samples.
//
// Writes OUT.md and OUT.csv, and with --readme the summary table into that
// file between its "node bench table" markers. @cornerstonejs/codec-openjph and
// @cornerstonejs/codec-charls come from `npm install` in bench/node.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { cpus, tmpdir } from 'node:os';
import { basename, join, relative, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = fileURLToPath(new URL('.', import.meta.url));
const root = resolve(here, '..', '..');

function parseargs(argv) {
  const args = {
    build: 'build-bench', package: 'js', images: '../shared/corpus', only: '', 'min-pixels': '1000000',
    reps: '9', warmup: '2', out: 'bench/results/node', readme: '',
  };
  for (let i = 0; i < argv.length; i += 2) {
    const name = argv[i].replace(/^--/, '');
    if (!(name in args) || i + 1 >= argv.length) {
      const usage = `usage: run.mjs ${Object.keys(args).map((k) => `[--${k} ${args[k] || 'a,b'}]`).join(' ')}`;
      if (name === 'help') {
        console.log(usage);
        process.exit(0);
      }
      console.error(usage);
      process.exit(2);
    }
    args[name] = argv[i + 1];
  }
  return args;
}

const args = parseargs(process.argv.slice(2));
const fromroot = (p) => resolve(root, p);
const build = fromroot(args.build);
const tools = {
  vorken: join(build, 'vorken'),
  runtimed: join(build, 'bench', 'runtimed'),
  charlspgm: join(build, 'bench', 'charlspgm'),
  ojphcompress: join(build, 'peers', 'openjph-build', 'ojph_compress'),
};
for (const [name, path] of Object.entries(tools)) {
  try {
    statSync(path);
  } catch {
    console.error(`${name} not found at ${path}: run \`make bench-build\` first`);
    process.exit(1);
  }
}

// ------------------------------------------------------------------ images

function readpgm(path) {
  const bytes = readFileSync(path);
  const fields = [];
  let p = 2;
  while (fields.length < 3) {
    while (/\s/.test(String.fromCharCode(bytes[p]))) ++p;
    if (bytes[p] === 0x23) {
      while (bytes[p] !== 0x0a) ++p;
      continue;
    }
    let q = p;
    while (bytes[q] >= 0x30 && bytes[q] <= 0x39) ++q;
    fields.push(Number(bytes.toString('latin1', p, q)));
    p = q;
  }
  const [width, height, maxval] = fields;
  const wide = maxval > 255;
  return { width, height, maxval, bpp: 32 - Math.clz32(maxval), wide, data: bytes.subarray(p + 1, p + 1 + width * height * (wide ? 2 : 1)) };
}

// The decoded buffers' bytes: one a sample up to 8 bits, 16-bit
// little-endian values above; PGM holds them most significant byte first.
function samebytes(image, decoded) {
  const { data, wide } = image;
  if (decoded.length !== data.length) return false;
  if (!wide) return Buffer.compare(Buffer.from(decoded.buffer, decoded.byteOffset, decoded.length), data) === 0;
  for (let i = 0; i < data.length; i += 2)
    if (decoded[i] !== data[i + 1] || decoded[i + 1] !== data[i]) return false;
  return true;
}

function sameplain(image, pixels) {
  const { data, wide } = image;
  if (pixels.length * (wide ? 2 : 1) !== data.length) return false;
  for (let i = 0; i < pixels.length; ++i)
    if (pixels[i] !== (wide ? (data[2 * i] << 8) | data[2 * i + 1] : data[i])) return false;
  return true;
}

function chooseimages() {
  const folder = fromroot(args.images);
  const names = args.only ? args.only.split(',').map((n) => n.replace(/\.pgm$/, '') + '.pgm')
    : readdirSync(folder).filter((n) => n.endsWith('.pgm')).sort();
  const images = [];
  for (const name of names) {
    const path = join(folder, name);
    const image = readpgm(path);
    if (!args.only && image.width * image.height < Number(args['min-pixels'])) continue;
    images.push({ name: basename(name, '.pgm'), path, ...image });
  }
  return images;
}

// ---------------------------------------------------------------- decoders

const require = createRequire(join(here, 'package.json'));
function peerversion(name) {
  return JSON.parse(readFileSync(join(here, 'node_modules', name, 'package.json'), 'utf8')).version;
}

async function loaddecoders() {
  const packagedir = fromroot(args.package);
  const vorken = await (await import(pathToFileURL(join(packagedir, 'factory.mjs')).href)).default();
  const openjph = await require('@cornerstonejs/codec-openjph')();
  const charls = await require('@cornerstonejs/codec-charls/decodewasmjs')();
  // A decode as a viewer does it: new decoder, encoded buffer filled,
  // decode(), the decoded buffer; returns that buffer's bytes, valid until
  // delete(), which is called by done().
  const viewer = (Decoder) => (bytes) => {
    const decoder = new Decoder();
    decoder.getEncodedBuffer(bytes.length).set(bytes);
    decoder.decode();
    const decoded = decoder.getDecodedBuffer();
    return { decoded, done: () => decoder.delete() };
  };
  return {
    versions: {
      vorken: `${vorken.version} (${relative(root, packagedir)}/, .wasm ${statSync(join(packagedir, 'dist', 'vorkenwasm.wasm')).size} bytes)`,
      openjph: peerversion('@cornerstonejs/codec-openjph'),
      charls: peerversion('@cornerstonejs/codec-charls'),
    },
    list: [
      { key: 'vorken', label: 'vorken package, Decoder', ext: '.cdf', decode: viewer(vorken.Decoder) },
      { key: 'vorkenplain', label: 'vorken package, decode()', ext: '.cdf', plain: true,
        decode: (bytes) => ({ pixels: vorken.decode(bytes).pixels, done: () => {} }) },
      { key: 'openjph', label: '@cornerstonejs/codec-openjph (HTJ2K)', ext: '.j2c', decode: viewer(openjph.HTJ2KDecoder) },
      { key: 'charls', label: '@cornerstonejs/codec-charls (JPEG-LS)', ext: '.jls', decode: viewer(charls.JpegLSDecoder) },
    ],
  };
}

// ------------------------------------------------------------------- timing

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

function timedecode(decoder, bytes) {
  const start = performance.now();
  const result = decoder.decode(bytes);
  const ms = performance.now() - start;
  return { ms, result };
}

function timenative(cdf, work) {
  const resultfile = join(work, 'runtimed.txt');
  execFileSync(tools.runtimed, [resultfile, tools.vorken, 'd', cdf, join(work, 'native.pgm')]);
  return Number(readFileSync(resultfile, 'utf8').trim().split(/\s+/)[0]) * 1000;
}

function commitof() {
  try {
    const commit = execFileSync('git', ['-C', root, 'rev-parse', '--short=8', 'HEAD'], { encoding: 'utf8' }).trim();
    const dirty = execFileSync('git', ['-C', root, 'status', '--porcelain', '--untracked-files=no'], { encoding: 'utf8' }).trim();
    return dirty ? `${commit} (working tree)` : commit;
  } catch {
    return 'unknown';
  }
}

// -------------------------------------------------------------------- main

const commit = commitof();  // before this run writes its results
const images = chooseimages();
if (images.length === 0) {
  console.error(`no images in ${fromroot(args.images)}`);
  process.exit(1);
}
const { versions, list: decoders } = await loaddecoders();
const work = mkdtempSync(join(tmpdir(), 'vorken-bench-node-'));
const reps = Math.max(1, Number(args.reps)), warmup = Math.max(0, Number(args.warmup));
const rows = [];
let mismatches = 0;
try {
  for (const image of images) {
    const files = {
      '.cdf': join(work, `${image.name}.cdf`),
      '.j2c': join(work, `${image.name}.j2c`),
      '.jls': join(work, `${image.name}.jls`),
    };
    execFileSync(tools.vorken, ['c', image.path, files['.cdf']]);
    execFileSync(tools.ojphcompress, ['-i', image.path, '-o', files['.j2c'], '-reversible', 'true'], { stdio: 'ignore' });
    execFileSync(tools.charlspgm, ['c', image.path, files['.jls']]);
    const bytes = Object.fromEntries(Object.entries(files).map(([ext, f]) => [ext, readFileSync(f)]));

    const times = Object.fromEntries(decoders.map((d) => [d.key, []]));
    times.native = [];
    for (const decoder of decoders) {
      for (let i = 0; i < warmup; ++i) decoder.decode(bytes[decoder.ext]).done();
      // The first decode's samples, checked once.
      const { result } = timedecode(decoder, bytes[decoder.ext]);
      const ok = decoder.plain ? sameplain(image, result.pixels) : samebytes(image, result.decoded);
      result.done();
      if (!ok) {
        ++mismatches;
        console.error(`MISMATCH: ${decoder.label} on ${image.name}`);
      }
      decoder.ok = ok;
    }
    timenative(files['.cdf'], work);
    const nativeok = Buffer.compare(readpgm(join(work, 'native.pgm')).data, image.data) === 0;
    if (!nativeok) {
      ++mismatches;
      console.error(`MISMATCH: vorken d on ${image.name}`);
    }
    for (let r = 0; r < reps; ++r) {
      for (const decoder of decoders) {
        const { ms, result } = timedecode(decoder, bytes[decoder.ext]);
        result.done();
        times[decoder.key].push(ms);
      }
      times.native.push(timenative(files['.cdf'], work));
    }
    const pixels = image.width * image.height;
    const row = { image, pixels, sizes: {}, medians: {}, ok: {} };
    for (const decoder of decoders) {
      row.sizes[decoder.key] = bytes[decoder.ext].length;
      row.medians[decoder.key] = median(times[decoder.key]);
      row.ok[decoder.key] = decoder.ok;
    }
    row.sizes.native = bytes['.cdf'].length;
    row.medians.native = median(times.native);
    row.ok.native = nativeok;
    rows.push(row);
    console.log(`${image.name}: ` + Object.entries(row.medians).map(([k, v]) => `${k} ${v.toFixed(1)} ms`).join(', '));
  }
} finally {
  rmSync(work, { recursive: true, force: true });
}

// ------------------------------------------------------------------ report

const fixed = (v, d) => v.toFixed(d);
const bitspersample = (row, key) => fixed((8 * row.sizes[key]) / row.pixels, 3);
const mps = (row, key) => fixed(row.pixels / 1000 / row.medians[key], 1);
const mark = (row, key) => (row.ok[key] === false ? ' **(wrong samples)**' : '');
const ratio = (row, key, over = 'vorken') => fixed(row.medians[key] / row.medians[over], 2);

const lines = [];
const now = new Date();
lines.push('# Decoding in Node: the WebAssembly packages', '');
lines.push(`Run: ${now.toISOString().slice(0, 16).replace('T', ' ')} UTC, vorken ${commit}, ${cpus()[0]?.model.trim() ?? 'unknown CPU'}, ` +
  `${cpus().length} cores, Node ${process.version}, one thread, median of ${reps} decodes after ${warmup} warm-up decodes.`, '');
lines.push('Decoders: vorken ' + versions.vorken + `; @cornerstonejs/codec-openjph ${versions.openjph}; ` +
  `@cornerstonejs/codec-charls ${versions.charls} (its WebAssembly decoder, \`decodewasmjs\`); native \`vorken d\` ` +
  `(${relative(root, tools.vorken)}, a whole process on files, timed by runtimed).`, '');
lines.push('Files: `.cdf` from `vorken c` (default switches), `.j2c` from OpenJPH `ojph_compress -reversible true` ' +
  '(lossless, default code blocks and levels), `.jls` from `charlspgm c` (CharLS, lossless, bilevel images as 2-bit); ' +
  'each decoder reads its own codec\'s file of the image. A package decode is timed from a new decoder object through ' +
  'getEncodedBuffer(n) filled, decode() and getDecodedBuffer() to delete(); `decode()` is the vorken package\'s plain ' +
  'call, which returns the samples in an array of their own. Every decoder\'s samples were compared with the PGM' +
  (mismatches ? `: **${mismatches} mismatches**.` : ': all equal.'), '');

lines.push('Decode time in milliseconds (megapixels per second):', '');
lines.push('| image | size | bits | vorken Decoder | vorken decode() | HTJ2K package | JPEG-LS package | native `vorken d` |');
lines.push('|---|--:|--:|--:|--:|--:|--:|--:|');
for (const row of rows) {
  const cell = (key) => `${fixed(row.medians[key], 1)} (${mps(row, key)})${mark(row, key)}`;
  lines.push(`| ${relative(root, row.image.path)} | ${row.image.width} × ${row.image.height} | ${row.image.bpp} | ` +
    ['vorken', 'vorkenplain', 'openjph', 'charls', 'native'].map(cell).join(' | ') + ' |');
}
lines.push('', 'Time over the vorken Decoder\'s (above 1: vorken is faster), and bits per sample of each file:', '');
lines.push('| image | HTJ2K ÷ vorken | JPEG-LS ÷ vorken | vorken ÷ native | bits/sample vorken | HTJ2K | JPEG-LS |');
lines.push('|---|--:|--:|--:|--:|--:|--:|');
for (const row of rows) {
  lines.push(`| ${row.image.name} | ${ratio(row, 'openjph')} | ${ratio(row, 'charls')} | ${ratio(row, 'vorken', 'native')} | ` +
    `${bitspersample(row, 'vorken')} | ${bitspersample(row, 'openjph')} | ${bitspersample(row, 'charls')} |`);
}
lines.push('');
const out = fromroot(args.out);
writeFileSync(`${out}.md`, lines.join('\n'));
const csv = ['image,width,height,bpp,decoder,bytes,median_ms,verified'];
for (const row of rows)
  for (const key of ['vorken', 'vorkenplain', 'openjph', 'charls', 'native'])
    csv.push([relative(root, row.image.path), row.image.width, row.image.height, row.image.bpp, key, row.sizes[key],
      fixed(row.medians[key], 3), row.ok[key]].join(','));
writeFileSync(`${out}.csv`, csv.join('\n') + '\n');
console.log(`wrote ${relative(root, out)}.md and .csv`);

if (args.readme) {
  const readme = fromroot(args.readme);
  const text = readFileSync(readme, 'utf8');
  const begin = '<!-- node bench table -->\n', end = '<!-- end of node bench table -->';
  const from = text.indexOf(begin), to = text.indexOf(end);
  if (from < 0 || to < from) {
    console.error(`${args.readme} has no node bench table markers`);
    process.exitCode = 1;
  } else {
    const table = [
      `Run: ${now.toISOString().slice(0, 10)}, vorken ${commit}, ${cpus()[0]?.model.trim() ?? 'unknown CPU'}, Node ${process.version}.`, '',
      '| image | bits | vorken package | HTJ2K package | ÷ vorken | JPEG-LS package | ÷ vorken | native `vorken d` |',
      '|---|--:|--:|--:|--:|--:|--:|--:|',
      ...rows.map((row) => `| ${row.image.name} | ${row.image.bpp} | ${fixed(row.medians.vorken, 1)} | ` +
        `${fixed(row.medians.openjph, 1)} | ${ratio(row, 'openjph')} | ${fixed(row.medians.charls, 1)} | ` +
        `${ratio(row, 'charls')} | ${fixed(row.medians.native, 1)} |`),
      '',
    ].join('\n');
    writeFileSync(readme, text.slice(0, from + begin.length) + table + text.slice(to));
    console.log(`wrote the table into ${args.readme}`);
  }
}
process.exitCode = mismatches ? 1 : 0;
