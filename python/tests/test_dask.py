"""The Dask + Zarr example on a LocalCluster of worker processes."""

import os
import subprocess
import sys

import numpy as np
import zarr

from conftest import SOURCE
from dask_zarr import readpgm, tiles


def test_example_writes_and_reads_back_on_a_cluster(tmp_path):
    images = sorted((SOURCE / "samples").glob("*.pgm"))  # images of the corpus that ship with the source
    store = tmp_path / "images.zarr"
    run = subprocess.run([sys.executable, str(SOURCE / "python" / "examples" / "dask_zarr.py"), *map(str, images),
                          "--workers", "3", "--tile", "128", "--store", str(store)],
                         capture_output=True, text=True, env=os.environ, timeout=300)
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith("3 workers:") and "identical" in run.stdout, run.stdout
    # Checked again here, against tiles cut in this process.
    group = zarr.open_group(str(store), mode="r")
    for name, dtype in (("u1", np.uint8), ("u2", np.uint16)):
        expected = [tiles(p, 128) for p in images if readpgm(p).dtype == dtype]
        expected = np.concatenate([e for e in expected if len(e)])
        assert group[name].compressor.codec_id == "vorken"
        np.testing.assert_array_equal(group[name][...], expected)
