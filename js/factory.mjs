// The vorken codec compiled to WebAssembly, over its C interface
// (include/vorken/vorken.h). load() instantiates a module of its own; each
// module's functions run on the calling thread, one call at a time.
import createvorkenwasm from './dist/vorkenwasm.mjs';

// Layout of the C interface's records in the 32-bit WebAssembly memory
// (checked at compile time in src/library/capi.cpp).
const GEOMETRYSIZE = 12;        // width, height, bpp
const PARAMSSIZE = 28;          // pred, evol, trigger, maxclen, wmistart, wmimax, wminext
const OPTIONSSIZE = 24;         // maxpixels (64 bits), check, requirecheck, threads, index
const INFOSIZE = 48;            // geometry, params, checked, maxval
const PARAMNAMES = ['pred', 'evol', 'trigger', 'maxclen', 'wmistart', 'wmimax', 'wminext'];
const DEFAULTPARAMS = { pred: 8, evol: 3, trigger: 0, maxclen: 26, wmistart: 0, wmimax: 6, wminext: 2048 };

// A failure of the codec: `message` is the text the command line prints
// after "VORKEN Error: ", `code` its exit status (1, 3, 4 or 100).
export class VorkenError extends Error {
  constructor(message, code) {
    super(message);
    this.name = 'VorkenError';
    this.code = code;
  }
}

function isnode() {
  return typeof process === 'object' && process !== null && typeof process.versions === 'object' &&
    typeof process.versions.node === 'string';
}

// Node's loader would fetch() the .wasm by path, which Node's fetch cannot;
// it is read from beside this file instead. A browser fetches it.
async function nodewasmbinary() {
  const { readFile } = await import('node:fs/promises');
  return readFile(new URL('./dist/vorkenwasm.wasm', import.meta.url));
}

// Loads a module of its own: { decode, info, verify, encode, Decoder,
// VorkenError, version }. moduleoptions go to the Emscripten module (e.g.
// wasmBinary, or locateFile to fetch the .wasm from elsewhere).
export default async function load(moduleoptions = {}) {
  const settings = { ...moduleoptions };
  if (settings.wasmBinary === undefined && settings.locateFile === undefined && isnode())
    settings.wasmBinary = await nodewasmbinary();
  const wasm = await createvorkenwasm(settings);
  return makeapi(wasm);
}

function makeapi(wasm) {
  // Typed views of the memory are made afresh at each use: a grown memory
  // leaves the old ones empty.
  const u8 = () => wasm.HEAPU8;
  const i32 = () => wasm.HEAP32;
  const u32 = () => wasm.HEAPU32;

  const version = wasm.UTF8ToString(wasm._vorken_version());

  function alloc(bytes) {
    const p = wasm._malloc(Math.max(bytes, 1));
    if (p === 0) throw new VorkenError('error memory allocation', 4);
    return p;
  }

  // Runs f(scratch) with `bytes` of zeroed scratch memory, freed afterwards.
  function withscratch(bytes, f) {
    const p = alloc(bytes);
    try {
      u8().fill(0, p, p + bytes);
      return f(p);
    } finally {
      wasm._free(p);
    }
  }

  function check(code) {
    if (code !== 0) throw new VorkenError(wasm.UTF8ToString(wasm._vorken_errormessage()), code);
  }

  function writeparams(p, params) {
    const h = i32();
    PARAMNAMES.forEach((name, i) => { h[(p >> 2) + i] = params[name]; });
  }

  function readparams(p) {
    const h = i32();
    const params = {};
    PARAMNAMES.forEach((name, i) => { params[name] = h[(p >> 2) + i]; });
    return params;
  }

  function writeoptions(p, { maxpixels = 0, check = false, requirecheck = false, index = false } = {}) {
    if (!Number.isSafeInteger(maxpixels) || maxpixels < 0) throw new TypeError('maxpixels must be a whole number >= 0');
    const h = u32();
    h[p >> 2] = maxpixels % 0x100000000;
    h[(p >> 2) + 1] = Math.floor(maxpixels / 0x100000000);
    h[(p >> 2) + 2] = check ? 1 : 0;
    h[(p >> 2) + 3] = requirecheck ? 1 : 0;
    h[(p >> 2) + 4] = 1;  // threads: the calling thread
    h[(p >> 2) + 5] = index ? 1 : 0;
  }

  function readinfo(p) {
    const h = i32();
    const q = p >> 2;
    return {
      width: h[q], height: h[q + 1], bpp: h[q + 2],
      maxval: h[q + 11], checked: h[q + 10] !== 0,
      params: readparams(p + GEOMETRYSIZE),
    };
  }

  // The codec parameters of an encode() call: the defaults, then
  // options.wm as [wmistart, wmimax, wminext], then the named ones.
  function paramsof(options) {
    const params = { ...DEFAULTPARAMS };
    if (options.wm !== undefined) {
      if (!Array.isArray(options.wm) || options.wm.length !== 3) throw new TypeError('wm must be [wmistart, wmimax, wminext]');
      [params.wmistart, params.wmimax, params.wminext] = options.wm;
    }
    for (const name of PARAMNAMES) {
      if (options[name] !== undefined) params[name] = options[name];
      if (!Number.isInteger(params[name]) || Math.abs(params[name]) > 0x7fffffff) throw new TypeError(`${name} must be an integer`);
    }
    return params;
  }

  function bytesof(data) {
    if (data instanceof Uint8Array) return data;
    if (data instanceof ArrayBuffer) return new Uint8Array(data);
    if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    throw new TypeError('compressed data must be a Uint8Array, an ArrayBuffer or a view of one');
  }

  // A copy of compressed bytes in the module's memory, freed after f(p, n).
  function withbytes(data, f) {
    const bytes = bytesof(data);
    const p = alloc(bytes.length);
    try {
      u8().set(bytes, p);
      return f(p, bytes.length);
    } finally {
      wasm._free(p);
    }
  }

  // A stream of n bytes holds at most 8n samples, one codeword of at least
  // a bit each: a header that claims more cannot belong to a complete file,
  // which is then decoded without keeping its samples, for the failure it
  // ends with, before the samples' memory is taken.
  function refuseimpossiblesize(cdf, n, header, optionsp) {
    if (header.width * header.height <= 8 * Math.max(n - 16, 0)) return;
    check(wasm._vorken_verify(cdf, n, optionsp, 0));
  }

  // Decodes the whole file without keeping its samples, as `vorken t`.
  function verify(data, options = {}) {
    return withbytes(data, (cdf, n) => withscratch(INFOSIZE + OPTIONSSIZE, (scratch) => {
      writeoptions(scratch + INFOSIZE, options);
      check(wasm._vorken_verify(cdf, n, scratch + INFOSIZE, scratch));
      return readinfo(scratch);
    }));
  }

  function info(data) {
    return withbytes(data, (cdf, n) => withscratch(INFOSIZE, (out) => {
      check(wasm._vorken_readinfo(cdf, n, out));
      return readinfo(out);
    }));
  }

  // Restores a file into a new array: bytes up to 8 bits, 16-bit values above.
  function decode(data, options = {}) {
    return withbytes(data, (cdf, n) => withscratch(INFOSIZE + OPTIONSSIZE, (scratch) => {
      const infop = scratch, optionsp = scratch + INFOSIZE;
      check(wasm._vorken_readinfo(cdf, n, infop));
      const header = readinfo(infop);
      writeoptions(optionsp, options);
      const count = header.width * header.height;
      // The limit is looked at before the samples' memory is taken.
      if (options.maxpixels && count > options.maxpixels) throw new VorkenError('width*height>maxpixels', 1);
      refuseimpossiblesize(cdf, n, header, optionsp);
      const wide = header.bpp > 8;
      const samples = alloc(count * (wide ? 2 : 1));
      try {
        check(wide ? wasm._vorken_decompress16(cdf, n, samples, count, 0, optionsp, infop)
                   : wasm._vorken_decompress8(cdf, n, samples, count, 0, optionsp, infop));
        const result = readinfo(infop);
        result.pixels = wide ? new Uint16Array(wasm.HEAPU16.buffer, samples, count).slice()
                             : u8().slice(samples, samples + count);
        return result;
      } finally {
        wasm._free(samples);
      }
    }));
  }

  // Compresses width x height samples of depth bpp into the bytes of a
  // compressed file. pixels: a Uint8Array (depths up to 8) or a Uint16Array.
  // options: the codec parameters by name (pred, evol, trigger, maxclen,
  // wm: [wmistart, wmimax, wminext]), auto (choose pred and evol as
  // `vorken c -auto`), check (append the check trailer), index (append the
  // band index, as `vorken c -index`), stride (samples from one row to the
  // next, default width).
  function encode(pixels, width, height, bpp, options = {}) {
    const wide = pixels instanceof Uint16Array;
    if (!wide && !(pixels instanceof Uint8Array) && !(pixels instanceof Uint8ClampedArray))
      throw new TypeError('pixels must be a Uint8Array or a Uint16Array');
    for (const [name, v] of [['width', width], ['height', height], ['bpp', bpp]])
      if (!Number.isInteger(v) || Math.abs(v) > 0x7fffffff) throw new TypeError(`${name} must be an integer`);
    const stride = options.stride ?? 0;
    if (!Number.isInteger(stride) || Math.abs(stride) > 0x7fffffff) throw new TypeError('stride must be an integer');
    const params = paramsof(options);
    const scratchsize = GEOMETRYSIZE + PARAMSSIZE + OPTIONSSIZE + 4;
    return withscratch(scratchsize, (scratch) => {
      const geometryp = scratch, paramsp = scratch + GEOMETRYSIZE;
      const optionsp = paramsp + PARAMSSIZE, sizep = optionsp + OPTIONSSIZE;
      i32().set([width, height, bpp], geometryp >> 2);
      writeparams(paramsp, params);
      writeoptions(optionsp, { check: options.check, index: options.index });
      const count = pixels.length;
      const samples = alloc(pixels.byteLength);
      try {
        if (wide) wasm.HEAPU16.set(pixels, samples >> 1);
        else u8().set(pixels, samples);
        if (options.auto)
          check(wide ? wasm._vorken_chooseparams16(samples, count, stride, geometryp, paramsp)
                     : wasm._vorken_chooseparams8(samples, count, stride, geometryp, paramsp));
        const bound = wasm._vorken_compressbound(geometryp, paramsp, optionsp) >>> 0;
        // An out-of-range geometry has no bound; the call then fails with its message.
        const out = alloc(bound);
        try {
          check(wide ? wasm._vorken_compress16(samples, count, stride, geometryp, paramsp, optionsp, out, bound, sizep)
                     : wasm._vorken_compress8(samples, count, stride, geometryp, paramsp, optionsp, out, bound, sizep));
          const size = u32()[sizep >> 2];
          return u8().slice(out, out + size);
        } finally {
          wasm._free(out);
        }
      } finally {
        wasm._free(samples);
      }
    });
  }

  // The decoder object of the web viewers' codec packages: fill the buffer
  // that getEncodedBuffer(n) returns, decode(), then read getFrameInfo() and
  // getDecodedBuffer(), whose bytes are the samples (8 bits each up to depth
  // 8, 16-bit little-endian values above). Both buffers are views of the
  // module's memory, valid until the decoder's or the module's next call;
  // delete() frees them.
  class Decoder {
    constructor(options = {}) {
      this.options = { ...options };
      this.encoded = 0;
      this.encodedsize = 0;
      this.encodedcapacity = 0;
      this.decoded = 0;
      this.decodedsize = 0;
      this.decodedcapacity = 0;
      this.header = null;
    }

    getEncodedBuffer(length) {
      if (!Number.isSafeInteger(length) || length < 0) throw new TypeError('length must be a whole number >= 0');
      if (length > this.encodedcapacity) {
        const p = alloc(length);
        if (this.encoded !== 0) wasm._free(this.encoded);
        this.encoded = p;
        this.encodedcapacity = length;
      }
      this.encodedsize = length;
      this.header = null;
      return u8().subarray(this.encoded, this.encoded + length);
    }

    // Reads the header alone, so that getFrameInfo() answers before decode().
    readHeader() {
      this.header = withscratch(INFOSIZE, (out) => {
        check(wasm._vorken_readinfo(this.encoded, this.encodedsize, out));
        return readinfo(out);
      });
      return this.header;
    }

    decode() {
      const header = this.readHeader();
      const count = header.width * header.height;
      if (this.options.maxpixels && count > this.options.maxpixels) throw new VorkenError('width*height>maxpixels', 1);
      withscratch(OPTIONSSIZE, (optionsp) => {
        writeoptions(optionsp, this.options);
        refuseimpossiblesize(this.encoded, this.encodedsize, header, optionsp);
      });
      const wide = header.bpp > 8;
      const bytes = count * (wide ? 2 : 1);
      if (bytes > this.decodedcapacity) {
        const p = alloc(bytes);
        if (this.decoded !== 0) wasm._free(this.decoded);
        this.decoded = p;
        this.decodedcapacity = bytes;
      }
      this.decodedsize = 0;
      withscratch(INFOSIZE + OPTIONSSIZE, (scratch) => {
        const infop = scratch, optionsp = scratch + INFOSIZE;
        writeoptions(optionsp, this.options);
        check(wide ? wasm._vorken_decompress16(this.encoded, this.encodedsize, this.decoded, count, 0, optionsp, infop)
                   : wasm._vorken_decompress8(this.encoded, this.encodedsize, this.decoded, count, 0, optionsp, infop));
        this.header = readinfo(infop);
      });
      this.decodedsize = bytes;
    }

    getFrameInfo() {
      const h = this.header ?? { width: 0, height: 0, bpp: 0 };
      return { width: h.width, height: h.height, bitsPerSample: h.bpp, componentCount: 1, isSigned: false };
    }

    // The header's contents: geometry, params, maxval and checked.
    getInfo() {
      return this.header;
    }

    getDecodedBuffer() {
      return u8().subarray(this.decoded, this.decoded + this.decodedsize);
    }

    delete() {
      if (this.encoded !== 0) wasm._free(this.encoded);
      if (this.decoded !== 0) wasm._free(this.decoded);
      this.encoded = this.decoded = 0;
      this.encodedsize = this.encodedcapacity = this.decodedsize = this.decodedcapacity = 0;
      this.header = null;
    }
  }

  return { decode, info, verify, encode, Decoder, VorkenError, version };
}
