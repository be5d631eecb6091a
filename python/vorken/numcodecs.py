"""vorken as a numcodecs codec, for Zarr arrays of uint8 and uint16 images.

    >>> import zarr, vorken.numcodecs
    >>> z = zarr.zeros((4, 1024, 1024), chunks=(1, 512, 512), dtype="u2",
    ...                compressor=vorken.numcodecs.Vorken())

The codec is registered under the id "vorken", here on import and, through
the package's "numcodecs.codecs" entry point, in any process that has the
package installed: numcodecs.get_codec({"id": "vorken"}) finds it without an
import of vorken first (a Dask worker opening such an array, say).

What a chunk becomes:

* A 2-D chunk is one image. It is stored as a bare compressed file, exactly
  what `vorken c` writes for it (so `vorken d` reads a chunk file directly),
  whenever the file's depth tells its type: uint8 for 1 to 8 bits, uint16
  little-endian for 9 to 16 bits.
* Any other chunk is framed as a stack: a 3-D or higher chunk of shape
  (..., height, width) is a stack of height x width images in C order of the
  leading indices; a uint16 image coded with 8 bits or fewer, or one in
  big-endian order, is a stack of one. The frame, integers little-endian:

      offset 0   b"VKST"                         4 bytes
             4   dtype: 1 uint8, 2 uint16 little-endian, 3 uint16 big-endian
             5   ndim, 2 to 32                   1 byte
             6   0                               2 bytes
             8   shape                           ndim x uint64
                 length of each image's file     count x uint64
                 the images' compressed files, back to back

  where count is the product of the leading dimensions (1 for 2-D).

A chunk in Fortran order (Zarr's order "F") is taken as its memory is laid
out: as the C-ordered array of the reversed shape, so its images are the
chunk's transposed planes. Chunks of other types or of fewer than two
dimensions are refused with a TypeError or ValueError.

When decode() raises (damaged data), an `out` it was given may already hold
some or all of the chunk's rows: its contents are then undefined.
"""

import struct

import numcodecs
import numpy as np
from numcodecs.abc import Codec
from numcodecs.compat import ensure_contiguous_ndarray, ensure_ndarray, ndarray_copy

import vorken

MAGIC = b"VKST"
_FRAME = struct.Struct("<4sBBH")
# Frame dtype codes, and the dtype a bare file of a given depth stands for.
_DTYPES = {1: np.dtype("u1"), 2: np.dtype("<u2"), 3: np.dtype(">u2")}
_CODES = {d: c for c, d in _DTYPES.items()}


def _baredtype(bpp):
    return _DTYPES[1] if bpp <= 8 else _DTYPES[2]


class Vorken(Codec):
    """Lossless codec for uint8/uint16 image chunks.

    bpp: depth for every chunk, 1 to 16, or None (default) for the smallest
    depth that holds each chunk's samples. pred, evol, trigger, maxclen and
    wm are the command line's codec switches, with its defaults. check:
    append the check trailer to each image (as `vorken c -check`) and, on
    decode, require it (as `vorken d -check`), so that a damaged chunk
    raises instead of reading back as another image.

    Values the program refuses raise VorkenError (or the TypeError or
    ValueError of vorken.compress()) here, before the codec can be stored in
    an array's metadata. With bpp None, maxclen must also exceed the depth
    of each chunk, which only encoding sees.
    """

    codec_id = "vorken"

    def __init__(self, bpp=None, pred=8, evol=3, trigger=0, maxclen=26, wm=(0, 6, 2048), check=False):
        self.bpp = None if bpp is None else int(bpp)
        self.pred = int(pred)
        self.evol = int(evol)
        self.trigger = int(trigger)
        self.maxclen = int(maxclen)
        self.wm = tuple(int(v) for v in wm)
        self.check = bool(check)
        if len(self.wm) != 3:
            raise ValueError("wm must hold three integers (wmistart, wmimax, wminext)")
        # The settings are tried on one sample of the codec's depth (the
        # smallest, when each chunk chooses its own), so that they are
        # refused exactly as encoding would refuse them, with its message.
        depth = 1 if self.bpp is None else self.bpp
        self._compress(np.zeros((1, 1), np.uint8 if depth <= 8 else np.uint16), depth)

    def get_config(self):
        return dict(id=self.codec_id, bpp=self.bpp, pred=self.pred, evol=self.evol,
                    trigger=self.trigger, maxclen=self.maxclen, wm=list(self.wm), check=self.check)

    def __repr__(self):
        return ("Vorken(bpp=%r, pred=%d, evol=%d, trigger=%d, maxclen=%d, wm=%r, check=%r)"
                % (self.bpp, self.pred, self.evol, self.trigger, self.maxclen, self.wm, self.check))

    def _compress(self, image, bpp=None):
        return vorken.compress(image, bpp=self.bpp if bpp is None else bpp, pred=self.pred, evol=self.evol,
                               trigger=self.trigger, maxclen=self.maxclen, wm=self.wm, check=self.check)

    def encode(self, buf):
        chunk = ensure_ndarray(buf)
        if chunk.dtype.kind != "u" or chunk.dtype.itemsize not in (1, 2):
            raise TypeError("the vorken codec takes uint8 and uint16 chunks, not %s" % chunk.dtype)
        if chunk.ndim < 2:
            raise ValueError("the vorken codec needs chunks of two or more dimensions "
                             "(..., height, width), not %d" % chunk.ndim)
        if chunk.flags.f_contiguous and not chunk.flags.c_contiguous:
            # A codec codes a chunk's memory: a chunk in Fortran order is the
            # C-ordered array of the reversed shape, and that is what decode
            # gives back (Zarr arrays of order "F" rely on it).
            chunk = chunk.T
        dtype = chunk.dtype
        files = [self._compress(image) for image in _planes(chunk)]
        if chunk.ndim == 2 and _baredtype(files[0][8]) == dtype:
            return files[0]
        head = _FRAME.pack(MAGIC, _CODES[dtype], chunk.ndim, 0)
        sizes = struct.pack("<%dQ" % (chunk.ndim + len(files)), *chunk.shape, *map(len, files))
        return b"".join([head, sizes] + files)

    def decode(self, buf, out=None):
        data = ensure_contiguous_ndarray(buf).view("u1").reshape(-1)
        if bytes(data[:4]) != MAGIC:
            head = vorken.info(data)
            shape, dtype, files = (head["height"], head["width"]), _baredtype(head["bpp"]), [data]
        else:
            shape, dtype, files = _unframe(data)
        if out is not None:
            target = ensure_ndarray(out)
            if target.dtype == dtype and target.size == int(np.prod(shape)) and target.flags.c_contiguous:
                _restore(files, target.reshape(shape), self.check)  # straight into the caller's array
                return out
            return ndarray_copy(_restore(files, np.empty(shape, dtype), self.check), out)
        return _restore(files, np.empty(shape, dtype), self.check)


def _planes(a):
    """(..., height, width) as (count, height, width); a view whenever the
    leading axes allow."""
    return a.reshape((int(np.prod(a.shape[:-2])),) + a.shape[-2:])


def _restore(files, target, check):
    """Decodes each file into its image of target, (..., height, width)."""
    for data, plane in zip(files, _planes(target)):
        vorken.decompress(data, plane, check=check)
    return target


def _unframe(data):
    """shape, dtype and the images' files of a stack frame."""
    if len(data) < _FRAME.size:
        raise ValueError("damaged vorken stack: %d bytes" % len(data))
    _, code, ndim, _ = _FRAME.unpack_from(data)
    if code not in _DTYPES or not 2 <= ndim <= 32:
        raise ValueError("damaged vorken stack: dtype code %d, %d dimensions" % (code, ndim))
    at = _FRAME.size
    if len(data) < at + 8 * ndim:
        raise ValueError("damaged vorken stack: shape cut short")
    shape = struct.unpack_from("<%dQ" % ndim, data, at)
    at += 8 * ndim
    count = int(np.prod(shape[:-2], dtype=np.uint64))
    if len(data) < at + 8 * count:
        raise ValueError("damaged vorken stack: %d images announced, lengths cut short" % count)
    lengths = struct.unpack_from("<%dQ" % count, data, at)
    at += 8 * count
    if at + sum(lengths) != len(data):
        raise ValueError("damaged vorken stack: the images' lengths do not add up to its size")
    files = []
    for n in lengths:
        files.append(data[at:at + n])
        at += n
    return tuple(int(s) for s in shape), _DTYPES[code], files


numcodecs.register_codec(Vorken)
