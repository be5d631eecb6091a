"""The Python package vorken, for `pip install --no-build-isolation .` from a
checkout (setuptools only, nothing fetched). The extension is built by the
project's own CMake build (target _vorken), with this interpreter."""

import os
import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent
HEADER = (ROOT / "include" / "vorken" / "vorken.h").read_text()
VERSION = re.search(r'#define VORKEN_VERSION_STRING "([^"]+)"', HEADER).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        tree = pathlib.Path(self.build_temp).resolve() / "cmake"
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "6")
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(tree), "-DCMAKE_BUILD_TYPE=Release",
                        "-DVORKEN_PYTHON=ON", "-DVORKEN_TESTS=OFF", "-DPython_EXECUTABLE=" + sys.executable],
                       check=True)
        subprocess.run(["cmake", "--build", str(tree), "--target", "_vorken", "-j", jobs], check=True)
        built = next((tree / "python" / "site" / "vorken").glob("_vorken*"))
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


setup(
    name="vorken",
    version=VERSION,
    description="Fast lossless compression of greyscale images of 1 to 16 bits",
    long_description=(ROOT / "README.md").read_text(),
    long_description_content_type="text/markdown",
    package_dir={"": "python"},
    packages=["vorken"],
    ext_modules=[Extension("vorken._vorken", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    install_requires=["numpy"],
    extras_require={"zarr": ["numcodecs", "zarr"], "dask": ["dask", "distributed", "zarr"]},
    entry_points=(ROOT / "python" / "entry_points.txt").read_text(),
    python_requires=">=3.8",
    zip_safe=False,
    # Build products stay out of the CMake tree in build/ and out of python/.
    options={"build": {"build_base": "build-python"}, "egg_info": {"egg_base": "build-python"}},
)
