// Binary PGM (P5) files: the header's width, height and maxval, then the
// samples, one byte each for maxval up to 255, two (most significant first)
// above. Comments (# to the end of the line) may stand between the fields.

function fail(why) {
  throw new Error(`not a PGM file we can show: ${why}`);
}

// { width, height, maxval, bpp, pixels: Uint8Array | Uint16Array } of a
// PGM file's bytes.
export function readpgm(bytes) {
  if (bytes.length < 2 || bytes[0] !== 0x50 || bytes[1] !== 0x35) fail('it does not start with P5');
  let p = 2;
  const fields = [];
  while (fields.length < 3) {
    while (p < bytes.length && (bytes[p] === 0x20 || (bytes[p] >= 0x09 && bytes[p] <= 0x0d))) ++p;
    if (p < bytes.length && bytes[p] === 0x23) {
      while (p < bytes.length && bytes[p] !== 0x0a && bytes[p] !== 0x0d) ++p;
      continue;
    }
    let value = 0, digits = 0;
    while (p < bytes.length && bytes[p] >= 0x30 && bytes[p] <= 0x39 && digits < 10) {
      value = value * 10 + (bytes[p] - 0x30);
      ++p;
      ++digits;
    }
    if (digits === 0) fail('its header is cut or malformed');
    fields.push(value);
  }
  const [width, height, maxval] = fields;
  // One white-space byte ends the header.
  if (p >= bytes.length) fail('it has no samples');
  ++p;
  if (width < 1 || height < 1) fail(`its size is ${width} x ${height}`);
  if (maxval < 1 || maxval > 65535) fail(`its maxval is ${maxval}`);
  const wide = maxval > 255;
  const count = width * height;
  if (bytes.length - p < count * (wide ? 2 : 1)) fail('it holds fewer samples than its header says');
  let pixels;
  if (wide) {
    pixels = new Uint16Array(count);
    for (let i = 0, q = p; i < count; ++i, q += 2) pixels[i] = (bytes[q] << 8) | bytes[q + 1];
  } else {
    pixels = bytes.slice(p, p + count);
  }
  return { width, height, maxval, bpp: 32 - Math.clz32(maxval), pixels };
}
