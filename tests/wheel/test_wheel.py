# The wheel as a user gets it: installed into a fresh environment with no source tree and no build
# tools, then used from a folder of its own.
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap
import zipfile

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]

SMOKE = r'''
import ctypes, os, subprocess, sys
import numpy as np
import vemo

prefix = os.path.realpath(sys.prefix)
assert os.path.realpath(vemo.__file__).startswith(prefix + os.sep), (vemo.__file__, prefix)

@vemo.func()
def scale(values, n: int) -> float:
    """
    double* data = (double*)values.Data();
    double total = 0;
    for (int i = 0; i < n; i++) total += data[i] * 2;
    return total;
    """

assert scale(np.arange(4.0), 4) == 12.0

value = [1, 2**40, "text", {"k": (None, 2.5)}, b"raw", np.arange(6, dtype=np.int16).reshape(2, 3)]
back = vemo.Unpack(vemo.Pack(value))
assert back[:5] == value[:5], back
assert back[5].dtype == np.int16 and back[5].shape == (2, 3) and (back[5] == value[5]).all()

here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "tool.c"), "w") as f:
    f.write('#include <stdio.h>\nint main(void) { printf("tool %d\\n", 6 * 7); return 0; }\n')
assert vemo.build("tool.c", target_name="tool", output_dir="out") is True
run = subprocess.run([os.path.join(here, "out", "tool")], capture_output=True, text=True, check=True)
assert run.stdout == "tool 42\n", run.stdout
print("smoke passed")
'''


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    """The wheel under test: VEMO_WHEEL, or one built here from the source tree with pip wheel."""
    given = os.environ.get("VEMO_WHEEL")
    if given:
        return pathlib.Path(given)
    out = tmp_path_factory.mktemp("dist")
    subprocess.run([sys.executable, "-m", "pip", "wheel", "-q", "--no-build-isolation", "--no-deps",
                    "-w", str(out), str(REPO)], check=True)
    return next(out.glob("vemo-*.whl"))


@pytest.fixture(scope="module")
def user_env(wheel, tmp_path_factory):
    """A fresh virtual environment holding the wheel and NumPy; returns (python, environment variables)."""
    root = tmp_path_factory.mktemp("user")
    subprocess.run([sys.executable, "-m", "venv", str(root / "env")], check=True)
    python = root / "env" / "bin" / "python"
    # On PATH only the environment and the system folders: no developer environment, no source tree.
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "VIRTUAL_ENV"))}
    env["PATH"] = os.pathsep.join([str(python.parent), "/usr/local/bin", "/usr/bin", "/bin"])
    subprocess.run([str(python), "-m", "pip", "install", "-q", str(wheel), "numpy"],
                   check=True, cwd=str(root), env=env)
    return python, env


def run(user_env, script, cwd):
    python, env = user_env
    return subprocess.run([str(python), str(script)], cwd=str(cwd), env=env,
                          capture_output=True, text=True, timeout=600)


def test_wheel_holds_the_python_helpers_beside_the_module(wheel):
    names = zipfile.ZipFile(str(wheel)).namelist()
    helpers = {name[len("_vemo/"):] for name in names if name.startswith("_vemo/")}
    assert helpers == {p.name for p in (REPO / "src" / "vemo" / "_vemo").glob("*.py")}
    assert any(name.startswith("vemo.") and name.endswith(".so") and "/" not in name
               for name in names)


def test_installed_wheel_compiles_packs_and_builds(user_env, tmp_path):
    script = tmp_path / "smoke.py"
    script.write_text(textwrap.dedent(SMOKE))
    elsewhere = tmp_path / "cwd"
    elsewhere.mkdir()
    proc = run(user_env, script, elsewhere)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout.splitlines()[-1] == "smoke passed"
    assert (tmp_path / "_jit_" / "bin").is_dir() and list(elsewhere.iterdir()) == []


def test_installed_wheel_runs_the_examples(user_env, tmp_path):
    examples = tmp_path / "examples"
    shutil.copytree(str(REPO / "examples"), str(examples))
    for example in sorted(examples.glob("*.py")):
        proc = run(user_env, example, tmp_path)
        assert proc.returncode == 0, f"{example.name}:\n{proc.stdout}\n{proc.stderr}"
