// The WebAssembly package in Node, against the native program: the same
// bytes for the same image and switches, the same message and code for the
// same damaged or cut file, and round trips at every depth.
//
//   VORKEN_BINARY=build/vorken VORKEN_SAMPLES=samples node --test test/
//
// Without VORKEN_BINARY, or the samples, the comparisons with the program
// are skipped.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import load, { decode, info, verify, encode, Decoder, VorkenError, version } from '../vorken.mjs';

const binary = process.env.VORKEN_BINARY;
const samples = process.env.VORKEN_SAMPLES ?? new URL('../../samples', import.meta.url).pathname;
const noprogram = !binary || !existsSync(binary) ? 'VORKEN_BINARY (the native program) not given'
  : !existsSync(join(samples, 'jpegls_test8g.pgm')) ? `no samples in ${samples} (VORKEN_SAMPLES)` : false;
const scratch = mkdtempSync(join(tmpdir(), 'vorken-js-'));
process.on('exit', () => rmSync(scratch, { recursive: true, force: true }));

// A binary PGM of the shipped kind: samples as bytes up to maxval 255,
// 16-bit values above.
function readpgm(path) {
  const bytes = readFileSync(path);
  const text = bytes.subarray(0, 64).toString('latin1');
  const m = /^P5\s+(\d+)\s+(\d+)\s+(\d+)\s/.exec(text);
  assert.ok(m, `${path} is no P5 file`);
  const [width, height, maxval] = [Number(m[1]), Number(m[2]), Number(m[3])];
  const start = m[0].length, n = width * height;
  let pixels;
  if (maxval > 255) {
    pixels = new Uint16Array(n);
    for (let i = 0; i < n; ++i) pixels[i] = bytes[start + 2 * i] << 8 | bytes[start + 2 * i + 1];
  } else {
    pixels = new Uint8Array(bytes.subarray(start, start + n));
  }
  return { width, height, maxval, bpp: Math.max(1, Math.ceil(Math.log2(maxval + 1))), pixels };
}

function program(args) {
  const run = spawnSync(binary, args, { encoding: 'latin1' });
  const m = /VORKEN Error: (.*)$/s.exec(run.stderr);
  return { status: run.status, message: m ? m[1] : '' };
}

// What `vorken c SAMPLE OUT SWITCHES` writes.
function programcompress(sample, switches) {
  const out = join(scratch, 'program.cdf');
  const run = program(['c', join(samples, sample), out, ...switches]);
  assert.equal(run.status, 0, `vorken c ${sample} ${switches.join(' ')}: ${run.message}`);
  return new Uint8Array(readFileSync(out));
}

// The program's verdict on a compressed file: its exit status and message.
function programdecode(cdf) {
  const path = join(scratch, 'input.cdf');
  writeFileSync(path, cdf);
  return program(['d', path, join(scratch, 'output.pgm')]);
}

// decode()'s verdict, the same way; anything but a VorkenError (a trap of
// the WebAssembly machine on an access out of bounds, a RangeError) fails.
function packagedecode(cdf, options) {
  try {
    decode(cdf, options);
    return { status: 0, message: '' };
  } catch (e) {
    if (!(e instanceof VorkenError)) throw e;
    return { status: e.code, message: e.message };
  }
}

// Deterministic samples of depth bpp: smooth areas, edges and noise.
function makesamples(width, height, bpp, seed = 1) {
  const pixels = bpp > 8 ? new Uint16Array(width * height) : new Uint8Array(width * height);
  const max = 2 ** bpp - 1;
  let s = seed;
  for (let y = 0; y < height; ++y) {
    for (let x = 0; x < width; ++x) {
      s = (s * 1103515245 + 12345) >>> 0;
      const smooth = Math.round(((x + y) / (width + height)) * max);
      const noise = (s >>> 16) % Math.max(2, (max >> 3) + 1);
      pixels[y * width + x] = x % 17 === 0 ? max - smooth : Math.min(max, smooth + noise);
    }
  }
  return pixels;
}

function assertvorkenerror(f, code, message) {
  assert.throws(f, (e) => e instanceof VorkenError && e.code === code && e.message === message &&
    e.name === 'VorkenError' && e instanceof Error);
}

test('version is the package version', () => {
  const pkg = JSON.parse(readFileSync(new URL('../package.json', import.meta.url)));
  assert.equal(version, pkg.version);
  assert.match(version, /^\d+\.\d+\.\d+$/);
});

test('round trips at every depth 1 to 16 and every predictor, whole and through the decoder object', () => {
  const decoder = new Decoder();
  const everypredictor = Array.from({ length: 10 }, (_, i) => ({ pred: i - 1, evol: 5, check: i % 2 === 0 }));
  for (let bpp = 1; bpp <= 16; ++bpp) {
    const [width, height] = [37 + bpp, 23];
    const pixels = makesamples(width, height, bpp, bpp);
    for (const options of [{}, ...everypredictor, { maxclen: bpp + 1, evol: 1 }, { index: true, check: bpp % 2 === 0 }]) {
      const cdf = encode(pixels, width, height, bpp, options);
      // The band index follows the stream (and the trailer).
      if (options.index) assert.ok(cdf.length > encode(pixels, width, height, bpp, { ...options, index: false }).length);
      const image = decode(cdf);
      assert.equal(image.pixels.constructor, bpp > 8 ? Uint16Array : Uint8Array, `depth ${bpp}`);
      assert.deepEqual(image.pixels, pixels, `depth ${bpp} ${JSON.stringify(options)}`);
      assert.deepEqual([image.width, image.height, image.bpp, image.maxval, image.checked],
        [width, height, bpp, 2 ** bpp - 1, options.check === true]);
      const { pixels: _, ...header } = image;
      assert.deepEqual(info(cdf), header);

      decoder.getEncodedBuffer(cdf.length).set(cdf);
      decoder.decode();
      assert.deepEqual(decoder.getFrameInfo(),
        { width, height, bitsPerSample: bpp, componentCount: 1, isSigned: false });
      const bytes = decoder.getDecodedBuffer();
      const restored = bpp > 8 ? new Uint16Array(bytes.slice().buffer) : bytes;
      assert.deepEqual(restored, pixels, `decoder, depth ${bpp}`);
    }
    // 16-bit samples serve every depth and write the same file.
    if (bpp <= 8) assert.deepEqual(encode(Uint16Array.from(pixels), width, height, bpp), encode(pixels, width, height, bpp));
  }
  decoder.delete();
});

test('a region of a larger buffer, rows a stride apart', () => {
  const [width, height, stride] = [50, 20, 64];
  const image = makesamples(width, height, 12);
  const canvas = new Uint16Array(stride * height).fill(0xffff);
  for (let y = 0; y < height; ++y) canvas.set(image.subarray(y * width, (y + 1) * width), y * stride);
  assert.deepEqual(encode(canvas, width, height, 12, { stride }), encode(image, width, height, 12));
  assertvorkenerror(() => encode(canvas, width, height, 12, { stride: width - 1 }), 4, 'error reading pixels from infile');
  const extent = stride * (height - 1) + width;
  assert.deepEqual(encode(canvas.subarray(0, extent), width, height, 12, { stride }), encode(image, width, height, 12));
  assertvorkenerror(() => encode(canvas.subarray(0, extent - 1), width, height, 12, { stride }), 4,
    'error reading pixels from infile');
});

// The shipped samples with the program's switches, and the values they
// stand for in encode()'s options.
const cases = [
  ['jpegls_test8g.pgm', [], {}],
  ['jpegls_test8g.pgm', ['-pred', '4', '-evol', '5', '-check'], { pred: 4, evol: 5, check: true }],
  ['jpegls_test8g.pgm', ['-auto'], { auto: true }],
  ['jpegls_test16_12bit.pgm', [], {}],
  ['jpegls_test16_12bit.pgm', ['-maxclen', '20', '-trigger', '300', '-wm', '1', '8', '256', '-check'],
    { maxclen: 20, trigger: 300, wm: [1, 8, 256], check: true }],
  ['jpegls_test16_12bit.pgm', ['-auto', '-check'], { auto: true, check: true }],
  ['jpegls_test8g.pgm', ['-index'], { index: true }],
  ['jpegls_test16_12bit.pgm', ['-index', '-check', '-pred', '6'], { index: true, check: true, pred: 6 }],
  ['liver_seg_bilevel.pgm', ['-pred', '0', '-evol', '1'], { pred: 0, evol: 1 }],
  ['parrot_2bit.pgm', ['-pred', '-1', '-check'], { pred: -1, check: true }],
];

test('the same bytes as `vorken c` for the same image and switches, and back', { skip: noprogram }, () => {
  for (const [sample, switches, options] of cases) {
    const pgm = readpgm(join(samples, sample));
    const want = programcompress(sample, switches);
    const cdf = encode(pgm.pixels, pgm.width, pgm.height, pgm.bpp, options);
    assert.deepEqual(cdf, want, `${sample} ${switches.join(' ')}`);
    const image = decode(want);
    assert.deepEqual(image.pixels, pgm.pixels, `${sample}: decode`);
    assert.equal(image.maxval, pgm.maxval);
    assert.equal(image.checked, options.check === true);
    // -check files are verified: their trailer holds the samples' CRC.
    assert.equal(info(want).checked, options.check === true);
    assert.equal(verify(want, { requirecheck: options.check === true }).checked, options.check === true);
  }
});

test('cut and damaged files: the program\'s message and code, never a crash', { skip: noprogram }, () => {
  for (const [sample, switches] of [['jpegls_test8g.pgm', ['-check']], ['jpegls_test16_12bit.pgm', []],
    ['parrot_2bit.pgm', ['-check']], ['jpegls_test16_12bit.pgm', ['-index', '-check']]]) {
    const cdf = programcompress(sample, switches);
    const files = [];
    // Cut anywhere: in the header, in the stream, in the trailer.
    for (const cut of [0, 1, 3, 4, 10, 15, 16, 17, 40, cdf.length >> 2, cdf.length >> 1, cdf.length - 17,
      cdf.length - 16, cdf.length - 9, cdf.length - 1])
      files.push([`cut at ${cut}`, cdf.slice(0, cut)]);
    // Flipped bits and overwritten runs, through the whole file.
    for (let at = 0; at < cdf.length; at += Math.max(1, Math.floor(cdf.length / 23))) {
      const flipped = cdf.slice();
      flipped[at] ^= 1 << (at % 8);
      files.push([`bit flipped at ${at}`, flipped]);
      const run = cdf.slice();
      run.fill(0xff, at, at + 9);
      files.push([`0xff at ${at}`, run]);
    }
    // Bytes after the stream or the trailer.
    files.push(['a byte appended', Uint8Array.from([...cdf, 0])]);
    files.push(['a header alone', cdf.slice(0, 16)]);
    let failures = 0;
    for (const [what, file] of files) {
      const want = programdecode(file);
      const got = packagedecode(file);
      assert.deepEqual(got, want, `${sample} ${switches.join(' ')}: ${what}`);
      failures += got.status !== 0;
      // The decoder object agrees.
      const decoder = new Decoder();
      decoder.getEncodedBuffer(file.length).set(file);
      if (want.status === 0) decoder.decode();
      else assertvorkenerror(() => decoder.decode(), want.status, want.message);
      decoder.delete();
    }
    assert.ok(failures > files.length / 2, `${sample}: ${failures} of ${files.length} failed`);
  }
});

test('a header that claims more samples than its stream can hold fails as the program does', () => {
  // 30000 x 30000 at 16 bits would be 1.8 GB of samples.
  const cdf = Uint8Array.from([67, 68, 70, 3, 0x75, 0x30, 0x75, 0x30, 16, 8, 3, 0, 26, 0, 6, 11, 1, 2, 3, 4]);
  assertvorkenerror(() => decode(cdf), 4, 'error decompressing image');
  const decoder = new Decoder();
  decoder.getEncodedBuffer(cdf.length).set(cdf);
  assertvorkenerror(() => decoder.decode(), 4, 'error decompressing image');
  decoder.delete();
});

test('header errors, options and argument errors', () => {
  const pixels = makesamples(40, 30, 8);
  const cdf = encode(pixels, 40, 30, 8);
  const damaged = (at, value) => { const c = cdf.slice(); c[at] = value; return c; };
  for (const [file, code, message] of [
    [new Uint8Array(0), 3, 'bad CDF header'],
    [cdf.slice(0, 10), 3, 'error reading CDF header'],
    [damaged(1, 0), 3, 'bad CDF header'],
    [damaged(3, 4), 3, 'bad CDF header version'],
    [damaged(8, 17), 1, 'bpp<0 || bpp>16'],
    [damaged(9, 9), 1, 'pred<MINpred || pred>MAXpred'],
    [damaged(10, 2), 100, 'findmodelparams(): evol value obsolete!!!'],
    [damaged(12, 8), 1, 'maxclen<=bpp || maxclen>MAXmaxclen'],
    [damaged(15, 27), 1, 'wminext<MINwminext || wminext>MAXwminext'],
  ]) {
    if (code === 100) assertvorkenerror(() => decode(file), code, message);
    else {
      assertvorkenerror(() => decode(file), code, message);
      assertvorkenerror(() => info(file), code, message);
    }
  }
  // Decoding limits.
  assertvorkenerror(() => decode(cdf, { maxpixels: 40 * 30 - 1 }), 1, 'width*height>maxpixels');
  assert.equal(decode(cdf, { maxpixels: 40 * 30 }).width, 40);
  assertvorkenerror(() => decode(cdf, { requirecheck: true }), 4, 'error decompressing image');
  assertvorkenerror(() => verify(cdf, { requirecheck: true }), 4, 'error decompressing image');
  assert.equal(decode(encode(pixels, 40, 30, 8, { check: true }), { requirecheck: true }).checked, true);
  // A -check file whose trailer is damaged fails; one whose samples are damaged too.
  const checked = encode(pixels, 40, 30, 8, { check: true });
  for (const at of [checked.length - 1, checked.length - 12, 20]) {
    const c = checked.slice();
    c[at] ^= 4;
    assertvorkenerror(() => decode(c), 4, at === 20 ? decodefailure(c) : 'error decompressing image');
  }
  // Input the codec refuses, with the program's messages.
  assertvorkenerror(() => encode(pixels, 40, 30, 2), 4, 'pixel value out of range in infile');
  assertvorkenerror(() => encode(pixels, 40, 30, 12), 4, 'pixel value out of range in infile');
  assertvorkenerror(() => encode(pixels, 40, 31, 8), 4, 'error reading pixels from infile');
  assertvorkenerror(() => encode(pixels, 0, 30, 8), 3, 'error in PGMP5 header');
  assertvorkenerror(() => encode(pixels, 40, 30, 17), 3, 'error in PGMP5 header');
  assertvorkenerror(() => encode(pixels, 30001, 1, 8), 1, 'width<0 || width>30000');
  assertvorkenerror(() => encode(pixels, 40, 30, 8, { pred: 9 }), 1, 'pred<MINpred || pred>MAXpred');
  assertvorkenerror(() => encode(pixels, 40, 30, 8, { maxclen: 8 }), 1, 'maxclen<=bpp || maxclen>MAXmaxclen');
  assertvorkenerror(() => encode(pixels, 40, 30, 8, { wm: [0, 6, 3] }), 1, '1<<ceil_log_2(wminext) != wminext');
  assertvorkenerror(() => encode(pixels, 40, 30, 8, { trigger: 15 }), 1, 'trigger%10');
  assertvorkenerror(() => encode(pixels, 40, 30, 8, { evol: 2 }), 100, 'findmodelparams(): evol value obsolete!!!');
  assertvorkenerror(() => encode(pixels, 40, 30, 8, { auto: true, pred: 12 }), 1, 'pred<MINpred || pred>MAXpred');
  // Arguments JavaScript cannot hand on.
  assert.throws(() => encode([1, 2, 3], 3, 1, 8), TypeError);
  assert.throws(() => encode(new Float32Array(4), 2, 2, 8), TypeError);
  assert.throws(() => encode(pixels, 40.5, 30, 8), TypeError);
  assert.throws(() => encode(pixels, 40, 30, 8, { pred: '4' }), TypeError);
  assert.throws(() => encode(pixels, 40, 30, 8, { wm: [1, 2] }), TypeError);
  assert.throws(() => decode('CDF'), TypeError);
  assert.throws(() => decode(cdf, { maxpixels: -1 }), TypeError);
  // Every kind of view of the bytes is taken.
  assert.deepEqual(decode(cdf.buffer.slice(cdf.byteOffset, cdf.byteOffset + cdf.length)).pixels, pixels);
  assert.deepEqual(decode(Buffer.from(cdf)).pixels, pixels);
});

// What the program says about a file (or, without it, what decode() says).
function decodefailure(file) {
  return noprogram ? packagedecode(file).message : programdecode(file).message;
}

test('the decoder object before and after use', () => {
  const decoder = new Decoder();
  assert.deepEqual(decoder.getFrameInfo(), { width: 0, height: 0, bitsPerSample: 0, componentCount: 1, isSigned: false });
  assertvorkenerror(() => decoder.decode(), 3, 'bad CDF header');
  const pixels = makesamples(300, 200, 16);
  const cdf = encode(pixels, 300, 200, 16, { check: true });
  const buffer = decoder.getEncodedBuffer(cdf.length);
  assert.equal(buffer.length, cdf.length);
  buffer.set(cdf);
  assert.equal(decoder.readHeader().checked, true);
  assert.equal(decoder.getFrameInfo().bitsPerSample, 16);
  decoder.decode();
  assert.equal(decoder.getInfo().maxval, 65535);
  const bytes = decoder.getDecodedBuffer();
  assert.equal(bytes.length, 2 * 300 * 200);
  assert.equal(bytes[0] | bytes[1] << 8, pixels[0]);
  // A smaller file in the same decoder.
  const small = encode(makesamples(5, 4, 3), 5, 4, 3);
  decoder.getEncodedBuffer(small.length).set(small);
  decoder.decode();
  assert.deepEqual(decoder.getDecodedBuffer(), makesamples(5, 4, 3));
  decoder.delete();
  assert.equal(decoder.getDecodedBuffer().length, 0);
});

test('modules of their own, and images larger than the first memory', async () => {
  const vorken = await load();
  assert.equal(vorken.version, version);
  const [width, height] = [3000, 2500];
  const pixels = makesamples(width, height, 16, 7);
  const cdf = vorken.encode(pixels, width, height, 16);
  assert.deepEqual(vorken.decode(cdf).pixels, pixels);
  // The other module is not disturbed.
  assert.deepEqual(decode(cdf).pixels, pixels);
  // The viewer packages' way: a factory, then a decoder object.
  const decoder = new vorken.Decoder();
  decoder.getEncodedBuffer(cdf.length).set(cdf);
  decoder.decode();
  assert.equal(decoder.getDecodedBuffer().length, 2 * width * height);
  decoder.delete();
});
