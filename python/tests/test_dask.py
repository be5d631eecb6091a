"""The Dask + Zarr example on a LocalCluster of worker processes."""

import glob
import os
import re
import shlex
import subprocess
import sys

import numpy as np
import zarr

from conftest import SOURCE
from dask_zarr import readpgm, tiles


def readmecommand():
    """The README's command for the example on the shipped samples, as arguments."""
    section = (SOURCE / "README.md").read_text().split("\n## From Python\n", 1)[1].split("\n## ", 1)[0]
    lines = [l for b in re.findall(r"```sh\n(.*?)```", section, re.S) for l in b.splitlines() if "dask_zarr.py" in l]
    assert len(lines) == 1, lines
    words = shlex.split(lines[0])
    assert words[0] == "/usr/bin/python3", words
    out = [sys.executable]
    for w in words[1:]:
        out += sorted(glob.glob(w, root_dir=SOURCE)) if "*" in w else [w]
    return out


def example(args, tmp_path):
    return subprocess.run(args, cwd=SOURCE, capture_output=True, text=True, env=os.environ, timeout=300)


def test_readme_command_runs_on_the_shipped_samples_and_says_what_it_left_out(tmp_path):
    args = readmecommand()
    tile = int(args[args.index("--tile") + 1])
    workers = int(args[args.index("--workers") + 1])
    images = [SOURCE / a for a in args if a.endswith(".pgm")]
    assert len(images) == 4 and all(p.parent.name == "samples" for p in images), args
    store = tmp_path / "images.zarr"
    run = example(args + ["--store", str(store)], tmp_path)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[0].startswith("%d workers:" % workers), run.stdout
    assert lines[0].endswith("every sample of the %d x %d tiles identical" % (tile, tile)), run.stdout
    # The edges beyond whole tiles, counted here from the images' shapes.
    shapes = [readpgm(p).shape for p in images]
    missed = sum(h * w - (h // tile) * (w // tile) * tile * tile for h, w in shapes)
    assert missed > 0
    assert lines[1:] == ["left out: %.2f MP beyond the last whole tiles" % (missed / 1e6)], run.stdout
    # Checked again here, against tiles cut in this process.
    group = zarr.open_group(str(store), mode="r")
    for name, dtype in (("u1", np.uint8), ("u2", np.uint16)):
        expected = [tiles(p, tile) for p in images if readpgm(p).dtype == dtype]
        expected = np.concatenate([e for e in expected if len(e)])
        assert group[name].compressor.codec_id == "vorken"
        np.testing.assert_array_equal(group[name][...], expected)


def test_images_that_are_not_there_or_hold_no_tile_end_with_a_message(tmp_path):
    (tmp_path / "text.pgm").write_text("not an image")
    for args, message in ((["../nothing/*.pgm"], "../nothing/*.pgm: No such file or directory"),
                          ([str(tmp_path / "text.pgm")], "not a binary PGM (P5) image"),
                          (["samples/parrot_2bit.pgm"], "no image holds a whole tile of 512 x 512")):
        run = example([sys.executable, "python/examples/dask_zarr.py", *args], tmp_path)
        assert run.returncode == 2 and message in run.stderr and "Traceback" not in run.stderr, run.stderr
