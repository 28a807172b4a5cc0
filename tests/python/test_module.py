# The module as Python sees it: import, function table, g, and the headers installed beside it.
import os
import shutil
import subprocess
import sys

import pytest

import vemo


def test_import_does_not_load_numpy_or_the_helpers():
    code = "import sys, vemo; print('numpy' in sys.modules, '_vemo' in sys.modules)"
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert proc.stdout.strip() == "False False"


def test_main_prints_to_c_stdout_and_returns_zero():
    code = "import sys, vemo; r = vemo.main(1, a=2); sys.stdout.flush(); print('result', r)"
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, check=True)
    assert proc.stdout == b"inside Vemo_main\r\nresult 0\n"


def test_enable_debug_and_g():
    assert vemo.EnableDebug(True) == 0
    assert vemo.EnableDebug() == 0
    assert isinstance(vemo.g, dict)


def test_g_starts_empty(script):
    proc = script("import vemo\nprint(repr(vemo.g))\n")
    assert proc.stdout.strip() == "{}"


@pytest.mark.parametrize("name, doc", [
    ("main", "Syntax vemo.main(*args,**kwargs)"),
    ("EnableDebug", "Syntax wrapper = vemo.EnableDebug(*args,**kwargs)"),
])
def test_doc_texts(name, doc):
    assert getattr(vemo, name).__doc__ == doc
    assert vemo.__doc__ == "vemo Objects"


HEADER_DIR = os.path.join(os.path.dirname(os.path.abspath(vemo.__file__)), "tavlo")

# Code shaped like what the generators write: a function, its stub and the library's entry.
GENERATED_LIKE = r'''
#include "Jit_Object.h"
namespace demo_calc{
int add
(
	int a,
	int b
)
{
	return a+b;
}
struct Point { double x; };
NimbalJitPtr add_stub(NimbalJitPtr vars)
{
	extern int add( int a, int b);
	Tavlo::Object objs(vars,true);
	return Tavlo::Object(add(
		(int)objs[0],
		(int)objs[1]
		)
	);
}
NimbalJitPtr misc_stub(NimbalJitPtr self, NimbalJitPtr vars)
{
	Tavlo::Object objs(vars,true);
	Point* p = (Point*)objs[0];
	Tavlo::Native<Point> N(self,0x1000000);
	double x = N.Get()->x + (double)objs[1];
	std::string s = (std::string)objs[2];
	long long big = (long long)objs[3];
	bool b = (bool)objs[4];
	if (x > 0 && b && big && !s.empty()) return Tavlo::Extract<Point,false>(self,"Point",p);
	return Tavlo::None();
}
void Init_demo_calc(JitHost* pHost,void* context)
{
	int idx = pHost->AddModule(context, "demo.calc");
	pHost->AddFunc(idx,context,"H","add", (void*)add_stub);
}
}//namespace demo_calc
JitHost * g_pHost = nullptr;
extern "C"  JIT_EXPORT int InitJitLib(JitHost* pHost,void* context)
{
	g_pHost = pHost;
	demo_calc::Init_demo_calc(pHost,context);
	return 0;
}
'''


@pytest.mark.skipif(shutil.which("g++") is None, reason="needs g++")
@pytest.mark.parametrize("source", [
    '#include "Jit_Host.h"\n',
    '#include "Jit_Object.h"\n',
    GENERATED_LIKE,
], ids=["Jit_Host", "Jit_Object", "generated-like"])
def test_installed_headers_compile_alone(tmp_path, source):
    assert os.path.isfile(os.path.join(HEADER_DIR, "Jit_Host.h"))
    src = tmp_path / "unit.cpp"
    src.write_text(source)
    # No interpreter include path: the headers must stand on their own.
    proc = subprocess.run(["g++", "-std=c++17", "-fsyntax-only", "-Wall", "-I", HEADER_DIR, str(src)],
                          capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
