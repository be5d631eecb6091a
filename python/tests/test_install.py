"""The installed package: `cmake --install` into a scratch prefix, and a
wheel built by pip from a copy of the source. Each is imported in a fresh
process that sees only the installed tree, and finds the codec by its id."""

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

from conftest import BUILD, SOURCE

CHECK = """
import sys
import numpy as np, numcodecs
assert "vorken" not in sys.modules
codec = numcodecs.get_codec({"id": "vorken"})
import vorken
assert vorken.__file__.startswith(sys.argv[1]), vorken.__file__
image = (np.arange(300, dtype=np.uint16).reshape(15, 20) * 13) % 1024
assert (codec.decode(codec.encode(image)) == image).all()
assert (vorken.decompress(vorken.compress(image)) == image).all()
print(vorken.__version__)
"""


def check(site):
    env = dict(os.environ, PYTHONPATH=str(site))
    run = subprocess.run([sys.executable, "-c", CHECK, str(site)], capture_output=True, text=True, env=env,
                         cwd="/")
    assert run.returncode == 0, run.stderr
    return run.stdout.strip()


def test_cmake_install_puts_the_package_in_the_site_folder(tmp_path):
    if not (BUILD / "CMakeCache.txt").exists():
        pytest.skip("no CMake build tree at %s" % BUILD)
    subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(tmp_path), "--component", "python"],
                   check=True, capture_output=True)
    cache = (BUILD / "CMakeCache.txt").read_text()
    relative = next(l.split("=", 1)[1] for l in cache.splitlines() if l.startswith("VORKEN_PYTHON_INSTALL_DIR:"))
    site = tmp_path / relative
    installed = sorted(str(p.relative_to(site)) for p in site.rglob("*") if p.is_file())
    record = sorted(line.split(",")[0] for line in next(site.glob("vorken-*.dist-info/RECORD")).read_text().split())
    assert installed == record  # pip can uninstall what cmake installed
    assert check(site).count(".") == 2


def test_pip_builds_and_installs_from_a_checkout(tmp_path):
    if shutil.which("cmake") is None:
        pytest.skip("cmake is not installed")
    checkout = tmp_path / "checkout"
    shutil.copytree(SOURCE, checkout, ignore=shutil.ignore_patterns(".git", "build*", "out", "__pycache__"))
    site = tmp_path / "site"
    run = subprocess.run([sys.executable, "-m", "pip", "install", "--no-build-isolation", "--no-deps",
                          "--no-index", "--target", str(site), str(checkout)],
                         capture_output=True, text=True, env=dict(os.environ, CMAKE_BUILD_PARALLEL_LEVEL="4"))
    assert run.returncode == 0, run.stdout + run.stderr
    assert check(site).count(".") == 2
