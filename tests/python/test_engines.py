# Real engines: a Dask cluster of worker processes runs a decorated function and ships bound
# instances both ways, and a Jupyter kernel runs a notebook whose cells decorate functions and
# classes.
import os
import subprocess
import sys

import pytest

from conftest import run_script

MODEL_H = r'''
#pragma once
class Acc {
public:
    double m_sum = 0;
    long long m_n = 0;
    void add(double x) { m_sum += x; m_n++; }
    void serialize(unsigned long long streamId, bool reading) {
        Tavlo::Stream s(streamId);
        if (reading) s.Read(m_sum) && s.Read(m_n);
        else s.Write(m_sum) && s.Write(m_n);
    }
};
'''

MODEL_PY = '''
import vemo


@vemo.func
def square(x: int) -> "long long":
    """
    return (long long)x * x;
    """


@vemo.object(include="model.h", serialization=1)
class Acc:
    total: "double" = "__bind__: m_sum"
    n: "long long" = "__bind__: m_n"

    def add(self, x: "double"):
        pass


def grow(acc, x):
    acc.add(x)
    return acc
'''


def test_dask_cluster_maps_a_function_and_ships_instances(tmp_path):
    pytest.importorskip("distributed", reason="dask[distributed] is not installed for this Python")
    (tmp_path / "model.h").write_text(MODEL_H)
    (tmp_path / "model.py").write_text(MODEL_PY)
    out = run_script(tmp_path, '''
        import model
        from distributed import Client, LocalCluster

        if __name__ == "__main__":
            model.square(1)  # built once here; the workers load the folder's library
            with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                              dashboard_address=None, silence_logs=40) as cluster, \\
                    Client(cluster, timeout="60s") as client:
                squares = client.gather(client.map(model.square, range(8)))
                acc = model.Acc()
                acc.add(1.5)
                back = client.submit(model.grow, acc, 2.0).result(timeout=60)
                pids = client.run(lambda: __import__("os").getpid())
            print(squares, type(back).__name__, back.total, back.n, acc.n, len(set(pids.values())))
        ''', name="run_dask.py")
    assert out.stdout.splitlines()[-1] == "[0, 1, 4, 9, 16, 25, 36, 49] Acc 3.5 2 1 2", out.stdout


CELLS = [
    "import pickle, vemo",
    '@vemo.func\ndef twice(x: int) -> int:\n    """\n    return 2 * x;\n    """\nprint(twice(21))',
    '@vemo.object(include="model.h", serialization=1)\nclass Acc:\n'
    '    total: "double" = "__bind__: m_sum"\n    n: "long long" = "__bind__: m_n"\n'
    '    def add(self, x: "double"):\n        pass\n'
    'a = Acc(); a.add(2.5); print(a.total, a.n)',
    "print(pickle.loads(pickle.dumps(twice)) is twice, pickle.loads(pickle.dumps(a)).total)",
]

RUN_NOTEBOOK = '''
import json, os, sys
import nbformat
from nbclient import NotebookClient

cells = json.loads(sys.argv[1])
nb = nbformat.v4.new_notebook(cells=[nbformat.v4.new_code_cell(c) for c in cells])
NotebookClient(nb, timeout=120, startup_timeout=60, kernel_name="vemo-test",
               resources={"metadata": {"path": os.getcwd()}}).execute()
texts = ["".join(o.get("text", "") for o in cell.outputs) for cell in nb.cells]
print(json.dumps(texts))
'''


def test_notebook_cells_decorate_build_once_and_reuse_after_a_restart(tmp_path):
    pytest.importorskip("nbclient", reason="nbclient is not installed for this Python")
    pytest.importorskip("ipykernel", reason="ipykernel is not installed for this Python")
    import json
    # a kernelspec of this interpreter's own ipykernel, and every Jupyter and IPython folder
    # inside tmp_path: the user's configuration is neither read nor written
    spec = tmp_path / "jupyter" / "kernels" / "vemo-test"
    spec.mkdir(parents=True)
    (spec / "kernel.json").write_text(json.dumps({
        "argv": [sys.executable, "-m", "ipykernel_launcher", "-f", "{connection_file}"],
        "display_name": "vemo test", "language": "python"}))
    work = tmp_path / "work"
    work.mkdir()
    (work / "model.h").write_text(MODEL_H)
    (work / "run.py").write_text(RUN_NOTEBOOK)
    env = dict(os.environ, JUPYTER_PATH=str(tmp_path / "jupyter"),
               JUPYTER_RUNTIME_DIR=str(tmp_path / "runtime"), JUPYTER_CONFIG_DIR=str(tmp_path / "cfg"),
               JUPYTER_DATA_DIR=str(tmp_path / "data"), JUPYTER_PLATFORM_DIRS="1",
               IPYTHONDIR=str(tmp_path / "ipython"), XDG_CACHE_HOME=str(tmp_path / "cache"))

    def run(cells):
        proc = subprocess.run([sys.executable, "run.py", json.dumps(cells)], cwd=str(work), env=env,
                              capture_output=True, text=True, timeout=300)
        assert proc.returncode == 0, proc.stdout + proc.stderr
        return json.loads(proc.stdout.splitlines()[-1])

    first = run(CELLS)
    # build messages reach the cell's output, the first call builds the library of the cells
    assert "Tavlo is Rebuilding" in first[1] and first[1].endswith("42\n"), first
    assert first[2].endswith("2.5 1\n") and first[3] == "True 2.5\n", first
    libraries = list((tmp_path / "cache" / "vemo" / "cells").glob("nb_*/_jit_/bin/*.so"))
    assert len(libraries) == 1, libraries

    # a restarted kernel reuses that build
    again = run(CELLS)
    assert again == ["", "42\n", "2.5 1\n", "True 2.5\n"], again

    # an edited cell rebuilds once
    edited = [CELLS[0], CELLS[1].replace("2 * x", "3 * x"), CELLS[2], CELLS[3], CELLS[1]]
    texts = run(edited)
    assert texts[1].count("Tavlo is Rebuilding") == 1 and texts[1].endswith("63\n"), texts
    assert texts[2:4] == ["2.5 1\n", "True 2.5\n"] and texts[4].endswith("42\n"), texts
