"""Real greyscale images into a chunked Zarr array with the vorken codec and
back, computed by a Dask cluster.

    /usr/bin/python3 python/examples/dask_zarr.py IMAGE.pgm ... [--store DIR]
        [--workers 4] [--tile 512] [--scheduler tcp://HOST:8786]

Every image is cut into tile x tile pieces; the rest at the right and bottom
edges, beyond the last whole tile, is left out, and so is an image smaller
than a tile. The 8-bit images go into the uint8 array "u1" and the 9- to
16-bit ones into the uint16 array "u2" of one Zarr group, one tile per
chunk, shape (tiles, tile, tile). Each Dask task reads one image and writes
its tiles; reading back, each task decodes one chunk. Every stored sample is
checked against the image's, and the run prints megapixels per second,
sizes, and how much of the images the tiles left out. On the images that
ship with the source:

    /usr/bin/python3 python/examples/dask_zarr.py samples/*.pgm --tile 128

Without --scheduler the script starts a LocalCluster of --workers processes
on 127.0.0.1. With --scheduler the same code runs on that cluster; the images
and the store must then be on a file system every worker reaches, and every
worker needs vorken installed (it finds the codec by its id "vorken" through
the package's numcodecs entry point).
"""

import argparse
import logging
import pathlib
import shutil
import tempfile
import time

import dask
import dask.array as da
import numpy as np
import zarr
from dask.distributed import Client, LocalCluster

import vorken.numcodecs


def pgmheader(data):
    """width, height, maxval of a binary PGM (P5) file and the offset of its
    samples, from its first bytes."""
    if data[:2] != b"P5":
        raise ValueError("not a P5 file")
    fields, at = [], 2
    while len(fields) < 3:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at)
            continue
        start = at
        while data[at:at + 1] and not data[at:at + 1].isspace():
            at += 1
        fields.append(int(data[start:at]))
    return (*fields, at + 1)


def readpgm(path):
    """The samples of a P5 file: uint8 up to maxval 255, uint16 above."""
    data = pathlib.Path(path).read_bytes()
    width, height, maxval, at = pgmheader(data)
    wide = maxval > 255
    samples = np.frombuffer(data, ">u2" if wide else "u1", width * height, at)
    return samples.reshape(height, width).astype(np.uint16 if wide else np.uint8)


def tiles(path, tile):
    """The image's whole tiles, (count, tile, tile), row by row."""
    image = readpgm(path)
    rows, cols = image.shape[0] // tile, image.shape[1] // tile
    cut = image[:rows * tile, :cols * tile].reshape(rows, tile, cols, tile)
    return np.ascontiguousarray(cut.transpose(0, 2, 1, 3).reshape(-1, tile, tile))


def sources(paths, tile):
    """Dask arrays "u1" and "u2" of the images' tiles, one task per image."""
    groups = {"u1": [], "u2": []}
    for path in paths:
        with open(path, "rb") as f:
            width, height, maxval, _ = pgmheader(f.read(1024))
        count = (width // tile) * (height // tile)
        if count == 0:
            continue
        dtype = np.uint16 if maxval > 255 else np.uint8
        part = da.from_delayed(dask.delayed(tiles)(str(path), tile), (count, tile, tile), dtype)
        groups["u2" if maxval > 255 else "u1"].append(part)
    return {name: da.concatenate(parts) for name, parts in groups.items() if parts}


def leftout(paths, tile):
    """The samples of the images that no whole tile holds, and the number of
    images too small for one."""
    samples = small = 0
    for path in paths:
        with open(path, "rb") as f:
            width, height, _, _ = pgmheader(f.read(1024))
        kept = (width // tile) * (height // tile) * tile * tile
        samples += width * height - kept
        small += kept == 0
    return samples, small


def storesize(path):
    return sum(f.stat().st_size for f in pathlib.Path(path).rglob("*") if f.is_file() and f.name[0] != ".")


def roundtrip(paths, store, compressor, tile=512):
    """Writes the images' tiles with `compressor` into a Zarr group at
    `store` and reads them back on the current Dask client. Returns the
    samples, the stored bytes and the write and read times (s)."""
    arrays = sources(paths, tile)
    group = zarr.open_group(str(store), mode="w")
    start = time.perf_counter()
    for name, source in arrays.items():
        target = group.create(name, shape=source.shape, chunks=(1, tile, tile), dtype=source.dtype,
                              compressor=compressor)
        source.store(target, lock=False)
    written = time.perf_counter() - start

    start = time.perf_counter()
    sums = dask.compute(*[da.from_zarr(str(store), component=name).sum(dtype="u8") for name in arrays])
    read = time.perf_counter() - start

    # Every restored sample equals the image's: compared chunk by chunk on
    # the workers against the tiles read afresh.
    same = dask.compute(*[(da.from_zarr(str(store), component=name) == source).all()
                          for name, source in arrays.items()])
    if not all(same):
        raise AssertionError("a restored array differs from its images")
    samples = sum(a.size for a in arrays.values())
    if sum(sums) != sum(int(s) for s in dask.compute(*[a.sum(dtype="u8") for a in arrays.values()])):
        raise AssertionError("restored sums differ")
    return samples, storesize(store), written, read


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("images", nargs="+", type=pathlib.Path, help="PGM files")
    parser.add_argument("--store", type=pathlib.Path, help="Zarr folder (default: a temporary one)")
    parser.add_argument("--workers", type=int, default=4, help="LocalCluster worker processes")
    parser.add_argument("--tile", type=int, default=512)
    parser.add_argument("--scheduler", help="address of a running Dask scheduler")
    args = parser.parse_args(argv)
    for path in args.images:
        try:
            with open(path, "rb") as f:
                pgmheader(f.read(1024))
        except OSError as e:
            parser.error("%s: %s (samples/*.pgm ship with the source)" % (path, e.strerror))
        except (ValueError, IndexError):
            parser.error("%s: not a binary PGM (P5) image" % path)
    if args.tile < 1:
        parser.error("--tile must be at least 1")
    missed, small = leftout(args.images, args.tile)
    if small == len(args.images):
        parser.error("no image holds a whole tile of %d x %d: give a smaller --tile" % (args.tile, args.tile))

    if args.scheduler:
        client = Client(args.scheduler)
    else:
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                               host="127.0.0.1", dashboard_address=None, silence_logs=logging.ERROR)
        client = Client(cluster)
    scratch = None if args.store else tempfile.mkdtemp(prefix="vorken-zarr-")
    store = args.store or pathlib.Path(scratch) / "images.zarr"
    try:
        with client:
            workers = len(client.scheduler_info()["workers"])
            samples, size, written, read = roundtrip(args.images, store, vorken.numcodecs.Vorken(), args.tile)
        print("%d workers: %.2f MP in %d bytes (%.3f bits/sample), write %.1f MP/s, read %.1f MP/s, "
              "every sample of the %d x %d tiles identical"
              % (workers, samples / 1e6, size, size * 8 / samples, samples / written / 1e6, samples / read / 1e6,
                 args.tile, args.tile))
        if missed:
            print("left out: %.2f MP beyond the last whole tiles%s" % (
                missed / 1e6, "" if not small else ", with %d image%s smaller than a tile"
                % (small, "" if small == 1 else "s")))
    finally:
        if not args.scheduler:
            cluster.close()
        if scratch:
            shutil.rmtree(scratch)


if __name__ == "__main__":
    main()
