// Types of the vorken WebAssembly package (see vorken.d.ts for the plain
// interface loaded at import).

/** The codec parameters stored in a file's header (the command line's switches). */
export interface Params {
  pred: number;
  evol: number;
  trigger: number;
  maxclen: number;
  wmistart: number;
  wmimax: number;
  wminext: number;
}

/** What a compressed file's header says, and its check trailer if any. */
export interface Info {
  width: number;
  height: number;
  bpp: number;
  /** The check trailer's maxval, else 2^bpp - 1. */
  maxval: number;
  /** The file ends in a valid check trailer. */
  checked: boolean;
  params: Params;
}

/** A restored image: bytes up to depth 8, 16-bit values above; rows top first. */
export interface Image extends Info {
  pixels: Uint8Array | Uint16Array;
}

export interface DecodeOptions {
  /** The most samples (width * height) a file may restore; 0: no limit. */
  maxpixels?: number;
  /** Fail a file that does not end in a valid check trailer. */
  requirecheck?: boolean;
}

export interface EncodeOptions extends Partial<Params> {
  /** [wmistart, wmimax, wminext], as the command line's -wm. */
  wm?: [number, number, number];
  /** Choose pred and evol from the samples, as `vorken c -auto`. */
  auto?: boolean;
  /** Append the check trailer (maxval 2^bpp - 1 and a CRC-32C of the samples). */
  check?: boolean;
  /** Append the band index, as `vorken c -index`: decoders on threads decode
   * bands of rows at once with it; every decoder reads the file as without it. */
  index?: boolean;
  /** Samples from one row to the next; 0 or absent: the width. */
  stride?: number;
}

/** The frame description of the web viewers' codec packages. */
export interface FrameInfo {
  width: number;
  height: number;
  bitsPerSample: number;
  componentCount: 1;
  isSigned: false;
}

/** A failure: message is the command line's message, code its exit status. */
export declare class VorkenError extends Error {
  constructor(message: string, code: number);
  readonly name: 'VorkenError';
  /** 1 parameters or geometry, 3 header, 4 coding or damaged data, 100 internal. */
  readonly code: number;
}

/**
 * The decoder object of the web viewers' codec packages: fill the buffer that
 * getEncodedBuffer(n) returns, call decode(), then read getFrameInfo() and
 * getDecodedBuffer(). Both buffers are views of the module's memory, valid
 * until the next call on the module; delete() frees them.
 */
export interface Decoder {
  getEncodedBuffer(length: number): Uint8Array;
  /** Reads the header alone; getFrameInfo() then answers before decode(). */
  readHeader(): Info;
  decode(): void;
  getFrameInfo(): FrameInfo;
  /** The header's contents after readHeader() or decode(), else null. */
  getInfo(): Info | null;
  /** The samples' bytes: one a sample up to depth 8, 16-bit little-endian values above. */
  getDecodedBuffer(): Uint8Array;
  delete(): void;
}

export interface DecoderConstructor {
  new (options?: DecodeOptions): Decoder;
}

export interface VorkenModule {
  /** Restores a compressed file. */
  decode(bytes: Uint8Array | ArrayBuffer | ArrayBufferView, options?: DecodeOptions): Image;
  /** Reads the header and looks for a check trailer, without decoding. */
  info(bytes: Uint8Array | ArrayBuffer | ArrayBufferView): Info;
  /** Decodes without keeping the samples, as `vorken t`. */
  verify(bytes: Uint8Array | ArrayBuffer | ArrayBufferView, options?: DecodeOptions): Info;
  /** Compresses width x height samples of depth bpp (a Uint8Array serves depths up to 8). */
  encode(pixels: Uint8Array | Uint8ClampedArray | Uint16Array, width: number, height: number, bpp: number,
         options?: EncodeOptions): Uint8Array;
  Decoder: DecoderConstructor;
  VorkenError: typeof VorkenError;
  /** The library's version, e.g. "4.1.0". */
  version: string;
}

export interface ModuleOptions {
  /** The .wasm's bytes; in Node they are read from beside the package's files. */
  wasmBinary?: ArrayBuffer | Uint8Array;
  /** Where the browser fetches the .wasm from. */
  locateFile?: (path: string, prefix: string) => string;
  [key: string]: unknown;
}

/** Loads a module of its own. */
export default function load(options?: ModuleOptions): Promise<VorkenModule>;
