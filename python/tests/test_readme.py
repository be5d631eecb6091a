"""The README's Python examples run as written."""

import os
import re
import subprocess
import sys

import pytest

from conftest import SOURCE


def examples():
    text = (SOURCE / "README.md").read_text()
    section = text.split("\n## From Python\n", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"```python\n(.*?)```", section, re.S)


@pytest.mark.parametrize("index", range(len(examples())))
def test_readme_example_runs(tmp_path, index):
    code = examples()[index]
    (tmp_path / "example.py").write_text(code)
    run = subprocess.run([sys.executable, "example.py"], cwd=tmp_path, capture_output=True, text=True,
                         env=os.environ, timeout=300)
    assert run.returncode == 0, run.stderr
    if index == 0:
        assert run.stdout.splitlines()[-1] == "pixel value out of range in infile 4"
        assert (tmp_path / "crop.cdf").exists()
    else:
        assert (tmp_path / "stack.zarr" / ".zarray").exists()



def test_the_package_docstring_example_runs():
    import doctest

    import vorken
    result = doctest.testmod(vorken)
    assert result.attempted > 0 and result.failed == 0
