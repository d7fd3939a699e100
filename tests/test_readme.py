"""Every python block of the README is a complete program that runs as written in an empty
directory; a block followed by "It prints:" and a text block prints exactly that."""
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

README = (Path(__file__).resolve().parent.parent / "README.md").read_text()
FENCE = re.compile(r"^```(\w*)\n(.*?)^```\n", re.S | re.M)
BLOCKS = [(m.group(2), README[:m.start()].count("\n") + 1) for m in FENCE.finditer(README) if m.group(1) == "python"]


def printed_output(line):
    """The text block shown after "It prints:" below the python block that starts at `line`."""
    blocks = list(FENCE.finditer(README))
    for i, m in enumerate(blocks[:-1]):
        if README[:m.start()].count("\n") + 1 == line:
            between = README[m.end():blocks[i + 1].start()]
            if blocks[i + 1].group(1) == "text" and between.strip() == "It prints:":
                return blocks[i + 1].group(2)
    return None


def test_the_readme_has_python_blocks():
    assert BLOCKS


@pytest.mark.parametrize("code, line", BLOCKS, ids=[f"line{line}" for _, line in BLOCKS])
def test_python_block_runs_in_an_empty_directory(tmp_path, code, line):
    import zorlet_native
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(Path(zorlet_native.__file__).parent), env.get("PYTHONPATH", "")])
    script = tmp_path / "block.py"
    script.write_text(code)
    workdir = tmp_path / "empty"
    workdir.mkdir()
    out = subprocess.run([sys.executable, str(script)], cwd=workdir, capture_output=True, text=True, timeout=600,
                         env=env)
    assert out.returncode == 0, f"README block at line {line} failed:\n{out.stderr}"
    expected = printed_output(line)
    if expected is not None:
        assert out.stdout == expected
