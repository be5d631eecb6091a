#!/usr/bin/python3
"""The image that vorken compresses from a PNG or TIFF file, as a PGM on
standard output, worked out apart from vorken's own readers: the file's
samples as PIL and tifffile read them, and vorken's rules for what they
become, written here a second time:

- PNG: greyscale at its bit depth D. When its sBIT s is below D, D is the
  smallest PNG depth that holds s bits, and every sample equals
  round(v * (2^D - 1) / (2^s - 1)) for v its top s bits, the image has
  depth s and the samples are those top bits; otherwise depth D and the
  samples as they are. maxval 2^depth - 1.
- TIFF (first page): BitsPerSample b; min-is-white samples turned around
  (2^b - 1 - v); a MaxSampleValue m with 1 <= m < 2^b - 1 (min-is-black)
  is the maxval, and the depth its bit length; else maxval 2^b - 1.

Usage: imagesamples.py [--raw | --depthmaxval] FILE
  --raw         the PNG's samples at its own depth, before the sBIT rule
  --depthmaxval maxval 2^depth - 1 whatever the file names (what a PNG
                keeps of it)
Exits 2 when PIL, numpy or tifffile is missing, 1 when the file is none of
the kinds above.
"""
import os
import struct
import subprocess
import sys
import tempfile

try:
    import numpy as np
    import tifffile
    from PIL import Image
except ImportError as e:  # the test skips
    print(f"imagesamples.py: {e}", file=sys.stderr)
    sys.exit(2)


def pngchunks(data):
    pos = 8
    while pos + 8 <= len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        yield kind, data[pos + 8:pos + 8 + n]
        pos += 12 + n


def fromPIL(im, depth):
    """Samples as integers at `depth` bits: PIL widens 2- and 4-bit samples
    to 8 bits (times 85, 17) and gives 1-bit ones as booleans."""
    a = np.array(im)
    if a.dtype == bool:
        return a.astype(np.int64)
    a = a.astype(np.int64)
    if im.mode == "L" and depth in (2, 4):
        a //= 255 // ((1 << depth) - 1)
    return a


def png(data, raw):
    chunks = dict((k, v) for k, v in pngchunks(data) if k in (b"IHDR", b"sBIT"))
    width, height, depth, colour = struct.unpack(">IIBB", chunks[b"IHDR"][:10])
    if colour != 0:
        sys.exit(1)
    a = fromPIL(Image.open(sys.argv[-1]), depth)
    sbit = chunks.get(b"sBIT", bytes([depth]))[0]
    smallest = next(d for d in (1, 2, 4, 8, 16) if d >= sbit)
    if raw or not 1 <= sbit < depth or smallest != depth:
        return a, depth, (1 << depth) - 1
    top = a >> (depth - sbit)
    fmax, tmax = (1 << sbit) - 1, (1 << depth) - 1
    if np.array_equal((top * tmax + fmax // 2) // fmax, a):
        return top, sbit, fmax
    return a, depth, tmax


def unpack(buf, width, height, bits):
    """Rows of `bits`-bit samples packed most significant bit first, each row
    starting on a byte."""
    rowbytes = (width * bits + 7) // 8
    rows = np.frombuffer(buf, np.uint8)[:rowbytes * height].reshape(height, rowbytes)
    b = np.unpackbits(rows, axis=1)[:, :width * bits].reshape(height, width, bits).astype(np.int64)
    return (b << np.arange(bits - 1, -1, -1)).sum(axis=2)


def tiff(path):
    with tifffile.TiffFile(path) as t:
        p = t.pages[0]
        tags = {tag.code: tag.value for tag in p.tags.values()}
        bits = int(tags.get(258, 1) if not isinstance(tags.get(258, 1), tuple) else tags[258][0])
        photometric = int(tags.get(262, 1))
        if tags.get(277, 1) != 1 or photometric not in (0, 1):
            sys.exit(1)
        a = None
        if bits in (1, 8, 16):
            try:
                a = p.asarray().astype(np.int64)
            except Exception:  # a compression tifffile decodes only with imagecodecs
                a = None
        if a is None and p.compression == 1 and not p.is_tiled:
            with open(path, "rb") as f:
                buf = b""
                for off, n in zip(p.dataoffsets, p.databytecounts):
                    f.seek(off)
                    buf += f.read(n)
            if bits == 16:
                a = np.frombuffer(buf, (">" if t.byteorder == ">" else "<") + "u2").reshape(p.shape).astype(np.int64)
            else:
                a = unpack(buf, p.imagewidth, p.imagelength, bits)
        inverted = photometric == 0
        if a is None:
            try:
                # libtiff through PIL, which turns min-is-white around itself.
                a = fromPIL(Image.open(path), bits)
                inverted = False
            except Exception:
                a = None
        if a is None:
            # A compression or depth neither decodes: libtiff's tiffcp
            # writes the page again, uncompressed, in strips.
            with tempfile.TemporaryDirectory() as d:
                plain = os.path.join(d, "plain.tif")
                subprocess.run(["tiffcp", "-s", "-c", "none", path + ",0", plain], check=True)
                with tifffile.TiffFile(plain) as u:
                    q = u.pages[0]
                    with open(plain, "rb") as f:
                        buf = b""
                        for off, n in zip(q.dataoffsets, q.databytecounts):
                            f.seek(off)
                            buf += f.read(n)
                    if bits == 16:
                        a = np.frombuffer(buf, (">" if u.byteorder == ">" else "<") + "u2").reshape(q.shape)
                        a = a.astype(np.int64)
                    else:
                        a = unpack(buf, q.imagewidth, q.imagelength, bits)
    top = (1 << bits) - 1
    if inverted:
        a = top - a
    maxval = top
    m = tags.get(281)
    if isinstance(m, tuple):
        m = m[0]
    if photometric == 1 and m is not None and 1 <= int(m) < top:
        maxval = int(m)
    return a, maxval.bit_length(), maxval


def main():
    args = sys.argv[1:]
    path = args[-1]
    data = open(path, "rb").read()
    if data[:8] == b"\x89PNG\r\n\x1a\n":
        a, depth, maxval = png(data, "--raw" in args)
    elif data[:4] in (b"II*\0", b"MM\0*", b"II+\0", b"MM\0+"):
        a, depth, maxval = tiff(path)
    else:
        sys.exit(1)
    if "--depthmaxval" in args:
        maxval = (1 << depth) - 1
    height, width = a.shape
    out = sys.stdout.buffer
    out.write(b"P5\n%d %d\n%d\n" % (width, height, maxval))
    out.write(a.astype(">u2" if depth > 8 else np.uint8).tobytes())


main()
