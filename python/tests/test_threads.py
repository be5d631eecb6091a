"""Threads code different images at the same time: the GIL is released."""

import os
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import vorken
from conftest import synthetic


def best_time(function, items, threads, repeats=3):
    best = float("inf")
    with ThreadPoolExecutor(threads) as pool:
        for _ in range(repeats):
            start = time.perf_counter()
            results = list(pool.map(function, items))
            best = min(best, time.perf_counter() - start)
    return best, results


def test_threads_speed_up_compression_and_decompression():
    images = [synthetic((768, 1024), 12, seed=i) for i in range(16)]
    files = [vorken.compress(i) for i in images]
    samples = sum(i.size for i in images)
    counts = [n for n in (1, 2, 4, 8) if n <= max(2, os.cpu_count() or 1)]
    speed = {}
    for n in counts:
        tc, coded = best_time(vorken.compress, images, n)
        td, restored = best_time(vorken.decompress, files, n)
        assert coded == files  # the same bytes as one call after the other
        assert all((r == i).all() for r, i in zip(restored, images))
        speed[n] = (samples / tc / 1e6, samples / td / 1e6)
    print("\nthreads  compress MP/s  decompress MP/s")
    for n, (c, d) in speed.items():
        print("%7d  %13.1f  %15.1f" % (n, c, d))
    top = counts[-1]
    # A loose bound: a loaded machine still shows the calls overlap; a held
    # GIL would keep the ratio at 1 or below.
    assert speed[top][0] > 1.5 * speed[1][0] and speed[top][1] > 1.5 * speed[1][1], speed
