// A program that uses the installed package, written in TypeScript against
// its declarations: the plain interface, then the viewer packages' way.
import { decode, encode, info, Decoder, VorkenError, version } from 'vorken';
import type { Image, Info, FrameInfo } from 'vorken';
import load from 'vorken/factory';

const width = 64, height = 48;
const pixels = new Uint16Array(width * height).map((_, i) => (i * 37) % 4096);
const cdf: Uint8Array = encode(pixels, width, height, 12, { pred: 4, check: true, index: true });
const header: Info = info(cdf);
const image: Image = decode(cdf, { maxpixels: 1 << 20, requirecheck: true });
const restored: Uint8Array | Uint16Array = image.pixels;
if (!header.checked || restored.length !== pixels.length || restored.some((v, i) => v !== pixels[i]))
  throw new Error('not restored');

let failure: VorkenError | undefined;
try {
  decode(cdf.subarray(0, 20));
} catch (e) {
  if (e instanceof VorkenError) failure = e;
}
if (failure === undefined || failure.code !== 4 || failure.message !== 'error decompressing image')
  throw new Error('no VorkenError for a cut file');

const codec = await load();
const decoder = new codec.Decoder();
decoder.getEncodedBuffer(cdf.length).set(cdf);
decoder.decode();
const frame: FrameInfo = decoder.getFrameInfo();
const bytes: Uint8Array = decoder.getDecodedBuffer();
if (frame.bitsPerSample !== 12 || bytes.length !== 2 * width * height) throw new Error('decoder object');
decoder.delete();
const second = new Decoder();
second.delete();

console.log(`vorken ${version}: ${width} x ${height} x 12 in ${cdf.length} bytes, ${failure.message} for a cut file`);
