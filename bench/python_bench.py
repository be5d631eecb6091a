"""In-process Python benchmark: vorken from Python against numcodecs' Zstd and
Blosc on the same NumPy arrays, in one thread, in 1 to 8 threads, and through
Zarr on a Dask cluster of 1 and of N worker processes.

    PYTHONPATH=build/python/site /usr/bin/python3 bench/python_bench.py \
        [--images ../shared/corpus] [--workers 8] [--repeats 5] [--out bench/results/python.md]

`make bench` runs it on the bench tree's module and writes
bench/results/python.md. Needs the module built (build/python/site, or
vorken installed), numcodecs, zarr, dask and distributed. Every decode is
checked against the original.
"""

import argparse
import datetime
import logging
import os
import pathlib
import platform
import statistics
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

import numcodecs
import numcodecs.blosc
import numpy as np

try:
    import vorken
    import vorken.numcodecs
except ImportError as e:
    sys.exit("python_bench.py: no vorken module (%s): build it (python3-dev and pybind11-dev, which "
             "bench/install-peers.sh installs as root) and put its folder on PYTHONPATH" % e)

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE.parent / "python" / "examples"))
import dask_zarr  # noqa: E402  (its PGM reader and its Zarr round trip)


def codecs():
    """name -> (encode, decode) on 2-D arrays; every codec sees the same arrays."""
    zstd, blosc = numcodecs.Zstd(level=1), numcodecs.Blosc()  # numcodecs' defaults: zstd 1; lz4 5, byte shuffle

    def peer(codec):
        return codec.encode, lambda data, like: np.frombuffer(codec.decode(data), like.dtype).reshape(like.shape)

    return {"vorken": (vorken.compress, lambda data, like: vorken.decompress(data)),
            "numcodecs Zstd(level=1)": peer(zstd),
            "numcodecs Blosc() lz4 5 shuffle": peer(blosc)}


def median_time(call, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - start)
    return statistics.median(times), result


def single_thread(images, repeats, large):
    """Each image timed per codec (median of `repeats`), then summed per
    class; and the rows of the images named in `large`."""
    rows, largerows = [], []
    classes = (("1-8 bit (uint8)", np.uint8), ("9-16 bit (uint16)", np.uint16), ("all", None))
    for name, (encode, decode) in codecs().items():
        measured = []  # (dtype, samples, bytes, encode s, decode s)
        for image in images.values():
            tenc, data = median_time(lambda: encode(image), repeats)
            tdec, back = median_time(lambda: decode(data, image), repeats)
            if not np.array_equal(back, image):
                raise AssertionError("%s does not restore an image" % name)
            measured.append((image.dtype, image.size, len(data), tenc, tdec))
        for label, dtype in classes:
            group = [m for m in measured if dtype is None or m[0] == dtype]
            if not group:
                continue
            samples, size, tenc, tdec = (sum(m[i] for m in group) for i in (1, 2, 3, 4))
            rows.append((name, label, len(group), samples, size * 8 / samples, samples / tenc / 1e6,
                         samples / tdec / 1e6))
        for image, m in zip(images, measured):
            if image in large:
                largerows.append((image, name, m[1], m[2] * 8 / m[1], m[1] / m[3] / 1e6, m[1] / m[4] / 1e6))
    largerows.sort(key=lambda r: large.index(r[0]))
    return rows, largerows


def threaded(images, counts, repeats):
    rows = []
    samples = sum(i.size for i in images)
    for name, (encode, decode) in codecs().items():
        files = [encode(i) for i in images]
        for n in counts:
            with ThreadPoolExecutor(n) as pool:
                tenc, _ = median_time(lambda: list(pool.map(encode, images)), repeats)
                tdec, backs = median_time(lambda: list(pool.map(decode, files, images)), repeats)
            if not all(np.array_equal(b, i) for b, i in zip(backs, images)):
                raise AssertionError("%s does not restore an image in threads" % name)
            rows.append((name, n, samples / tenc / 1e6, samples / tdec / 1e6))
    return rows


def cluster(paths, workers, tile):
    from dask.distributed import Client, LocalCluster
    compressors = {"vorken": vorken.numcodecs.Vorken(), "numcodecs Zstd(level=1)": numcodecs.Zstd(level=1),
                   "numcodecs Blosc() lz4 5 shuffle": numcodecs.Blosc(), "none (raw chunks)": None}
    rows = []
    for n in sorted({1, workers}):
        with LocalCluster(n_workers=n, threads_per_worker=1, processes=True, host="127.0.0.1",
                          dashboard_address=None, silence_logs=logging.ERROR) as c, Client(c), \
                tempfile.TemporaryDirectory(prefix="vorken-bench-") as scratch:
            for name, compressor in compressors.items():
                store = pathlib.Path(scratch) / (name.split()[0] + ".zarr")
                dask_zarr.roundtrip(paths, store, compressor, tile)  # warm the workers and the page cache
                samples, size, written, read = dask_zarr.roundtrip(paths, store, compressor, tile)
                rows.append((name, n, samples, size * 8 / samples, samples / written / 1e6, samples / read / 1e6))
    return rows


def table(head, rows, formats):
    out = ["| " + " | ".join(head) + " |", "|" + "|".join("---" if f == "%s" else "--:" for f in formats) + "|"]
    out += ["| " + " | ".join(f % v for f, v in zip(formats, row)) + " |" for row in rows]
    return "\n".join(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--images", type=pathlib.Path, default=HERE.parent.parent / "shared" / "corpus")
    parser.add_argument("--workers", type=int, default=8)
    parser.add_argument("--tile", type=int, default=512)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--out", type=pathlib.Path)
    args = parser.parse_args()
    numcodecs.blosc.use_threads = False  # one thread per call, as for the others

    paths = sorted(args.images.glob("*.pgm"))
    if not paths:
        sys.exit("python_bench.py: no .pgm images in %s" % args.images)
    byname = {p.name: dask_zarr.readpgm(p) for p in paths}
    images = list(byname.values())
    samples = sum(i.size for i in images)
    # The largest image of each sample type, for the rows of single images.
    large = [max((n for n, i in byname.items() if i.dtype == t), key=lambda n: byname[n].size)
             for t in (np.uint8, np.uint16) if any(i.dtype == t for i in images)]
    folder = os.path.relpath(args.images.resolve(), ROOT)
    loadbefore = os.getloadavg()
    try:
        commit = subprocess.run(["git", "-C", str(HERE), "describe", "--always", "--dirty"], capture_output=True,
                                text=True).stdout.strip()
    except OSError:
        commit = "?"
    cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")),
               platform.processor())
    classrows, largerows = single_thread(byname, args.repeats, large)
    threadrows = threaded(images, [1, 2, 4, 8], args.repeats)
    clusterrows = cluster(paths, args.workers, args.tile)
    loadafter = os.getloadavg()
    text = ["# vorken from Python", "",
            "%s, vorken %s (%s), Python %s, NumPy %s, numcodecs %s, %s, %d cores."
            % (datetime.datetime.now().strftime("%Y-%m-%d %H:%M"), vorken.__version__, commit,
               platform.python_version(), np.__version__, numcodecs.__version__, cpu, os.cpu_count()),
            "%d images (%.1f MP) from `%s`. MP/s = megapixels per second; bits/sample = compressed bytes x 8 / "
            "samples. Every decode was checked sample for sample." % (len(images), samples / 1e6, folder),
            "",
            "## One thread, in process",
            "",
            "`vorken.compress` / `vorken.decompress` and the numcodecs codecs' `encode` / `decode` on the same "
            "2-D arrays (uint8 up to 8 bits, uint16 above), median of %d runs per image, Blosc with its own "
            "threads off." % args.repeats, "",
            table(["codec", "images", "count", "MP", "bits/sample", "enc MP/s", "dec MP/s"],
                  [(r[0], r[1], r[2], r[3] / 1e6, *r[4:]) for r in classrows],
                  ["%s", "%s", "%d", "%.1f", "%.3f", "%.1f", "%.1f"]),
            "",
            "The largest image of each sample type, from the same runs:", "",
            table(["image", "codec", "MP", "bits/sample", "enc MP/s", "dec MP/s"],
                  [(r[0], r[1], r[2] / 1e6, *r[3:]) for r in largerows],
                  ["%s", "%s", "%.1f", "%.3f", "%.1f", "%.1f"]),
            "",
            "## Threads",
            "",
            "All images coded by a pool of N Python threads (one image per call), median of %d runs. The GIL is "
            "released while coding." % args.repeats, "",
            table(["codec", "threads", "enc MP/s", "dec MP/s"], threadrows, ["%s", "%d", "%.1f", "%.1f"]),
            "",
            "## Zarr on a Dask cluster",
            "",
            "`python/examples/dask_zarr.py`'s round trip: the images cut into %d x %d tiles (edges left out), one "
            "tile per Zarr chunk, written by a LocalCluster of 1 and of %d worker processes (one thread each, "
            "127.0.0.1) into a DirectoryStore in /tmp and read back (sum of every array); the second of two runs. "
            "Write times include reading the PGM files; bits/sample counts the store's files."
            % (args.tile, args.tile, args.workers), "",
            table(["compressor", "workers", "MP", "bits/sample", "write MP/s", "read MP/s"],
                  [(r[0], r[1], r[2] / 1e6, *r[3:]) for r in clusterrows],
                  ["%s", "%d", "%.1f", "%.3f", "%.1f", "%.1f"]),
            "",
            "## Notes",
            "",
            "* `bench/python_bench.py` wrote this file (`make bench` runs it after `bench/run.py`). Load average "
            "(1, 5, 15 minutes) %.1f / %.1f / %.1f at the start and %.1f / %.1f / %.1f at the end, on %d cores: "
            "the thread and cluster figures in particular fall when other work shares the machine."
            % (*loadbefore, *loadafter, os.cpu_count()),
            "* In the Dask runs the costs of Dask, Zarr and the file system weigh most: compare each "
            "compressor with the raw chunks of the same run.",
            ""]
    report = "\n".join(text)
    print(report)
    if args.out:
        args.out.write_text(report)


if __name__ == "__main__":
    main()
