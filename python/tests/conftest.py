"""Shared helpers: the command-line program as the reference, PGM files, and
the corpus (tests that need it skip when it is absent)."""

import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

SOURCE = pathlib.Path(os.environ.get("VORKEN_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
BUILD = pathlib.Path(os.environ.get("VORKEN_BUILD_DIR", SOURCE / "build"))
BINARY = pathlib.Path(os.environ.get("VORKEN_BINARY", BUILD / "vorken"))
sys.path.insert(0, str(SOURCE / "python" / "examples"))
from dask_zarr import pgmheader, readpgm  # noqa: E402  (the example's PGM reader)

CORPUS = pathlib.Path(os.environ.get("VORKEN_CORPUS", SOURCE.parent / "shared" / "corpus")).resolve()


def pgmbytes(image, bpp):
    """A P5 file of the image with maxval 2**bpp - 1."""
    head = b"P5\n%d %d\n%d\n" % (image.shape[1], image.shape[0], (1 << bpp) - 1)
    return head + image.astype(">u2" if bpp > 8 else "u1").tobytes()


def switches(pred=8, evol=3, trigger=0, maxclen=26, wm=(0, 6, 2048)):
    return ["-pred", str(pred), "-evol", str(evol), "-trigger", str(trigger),
            "-maxclen", str(maxclen), "-wm", *map(str, wm)]


def runprogram(mode, infile, outfile, *args):
    """Runs `vorken mode infile outfile args`: (exit code, message after the
    "VORKEN Error: " prefix or "")."""
    if not BINARY.exists():
        pytest.skip("the program %s is not built" % BINARY)
    run = subprocess.run([str(BINARY), mode, str(infile), str(outfile), *args], capture_output=True, text=True)
    return run.returncode, run.stderr.strip().removeprefix("VORKEN Error: ")


def programcompress(tmp_path, image, bpp, **params):
    """The bytes `vorken c` writes for the image at depth bpp."""
    pgm, cdf = tmp_path / "in.pgm", tmp_path / "out.cdf"
    pgm.write_bytes(pgmbytes(image, bpp))
    code, message = runprogram("c", pgm, cdf, *switches(**params))
    assert code == 0, message
    return cdf.read_bytes()


def corpusimages(*names):
    """(samples, depth of the file's maxval) of corpus images."""
    if not (CORPUS / "MANIFEST.tsv").is_file():
        pytest.skip("no image corpus at %s (no MANIFEST.tsv there); configure with -DVORKEN_CORPUS=<folder>" % CORPUS)
    images = []
    for n in names:
        maxval = pgmheader((CORPUS / n).read_bytes()[:1024])[2]
        images.append((readpgm(CORPUS / n), maxval.bit_length()))
    return images


def synthetic(shape, bpp, seed=0):
    """A smooth gradient with noise, every sample within bpp bits, the top
    value reached."""
    rng = np.random.default_rng(seed)
    h, w = shape
    top = (1 << bpp) - 1
    y, x = np.mgrid[0:h, 0:w]
    image = (x * 7 + y * 3) % (top + 1) + rng.integers(0, max(2, top // 16), shape)
    image = np.minimum(image, top)
    image.flat[0] = top
    return image.astype(np.uint8 if bpp <= 8 else np.uint16)
