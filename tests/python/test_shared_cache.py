# One folder's library shared by many processes and threads; damaged or foreign files; scripts
# that use different modules of one folder.
import os
import subprocess
import sys

from conftest import write

BUILT = "Tavlo finished Building"

MODULE = '''
    import vemo

    @vemo.func(lang="cpp")
    def triple(x: int) -> int:
        """
        return 3 * x;
        """
'''


def start(path, cwd):
    return subprocess.Popen([sys.executable, str(path)], cwd=str(cwd), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def finish(proc):
    out, err = proc.communicate(timeout=600)
    assert proc.returncode == 0, f"{out}\n{err}"
    return out


def run(path):
    return finish(start(path, path.parent))


def test_processes_started_together_build_once(tmp_path):
    write(tmp_path / "tri.py", MODULE)
    write(tmp_path / "use.py", "import tri\nprint('result', tri.triple(14))\n")
    outputs = [finish(p) for p in [start(tmp_path / "use.py", tmp_path) for _ in range(16)]]
    assert all("result 42" in out for out in outputs)
    assert sum(out.count(BUILT) for out in outputs) == 1


def test_threads_making_first_calls_together_build_once(tmp_path):
    write(tmp_path / "quad.py", '''
        import threading
        import vemo

        @vemo.func(lang="cpp")
        def f0(x: int) -> int:
            """
            return x;
            """

        @vemo.func(lang="cpp")
        def f1(x: int) -> int:
            """
            return 10 * x;
            """

        @vemo.func(lang="cpp")
        def f2(x: int) -> int:
            """
            return 100 * x;
            """

        @vemo.func(lang="cpp")
        def f3(x: int) -> int:
            """
            return 1000 * x;
            """

        funcs, results, gate = [f0, f1, f2, f3], {}, threading.Barrier(4)

        def first_call(i):
            gate.wait()
            results[i] = funcs[i](7)

        threads = [threading.Thread(target=first_call, args=(i,)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print("results", [results.get(i) for i in range(4)])
    ''')
    out = run(tmp_path / "quad.py")
    assert "results [7, 70, 700, 7000]" in out
    assert out.count(BUILT) == 1


def test_damaged_or_foreign_library_is_rebuilt_and_leftovers_cleaned(tmp_path):
    write(tmp_path / "tri.py", MODULE)
    write(tmp_path / "use.py", "import tri\nprint('result', tri.triple(5))\n")
    assert BUILT in run(tmp_path / "use.py")
    lib = tmp_path / "_jit_" / "bin" / f"{tmp_path.name}.so"
    stamp = lib.with_name(lib.name + ".stamp")

    whole = lib.read_bytes()
    lib.write_bytes(whole[: len(whole) // 2])  # a copy cut short
    out = run(tmp_path / "use.py")
    assert BUILT in out and "result 15" in out
    assert BUILT not in run(tmp_path / "use.py")

    # A library built with other build settings (another vemo, other headers) counts as missing.
    text = stamp.read_text().splitlines()
    stamp.write_text("\n".join("fingerprint 0" if l.startswith("fingerprint ") else l
                               for l in text) + "\n")
    leftovers = [lib.with_name(lib.name + ".999999.tmp"),
                 lib.with_name(lib.name + ".999999.0.load"),
                 tmp_path / "_jit_" / "src" / "tri.cpp.999999.tmp"]
    for path in leftovers:
        path.write_bytes(b"left by a killed run")
    out = run(tmp_path / "use.py")
    assert BUILT in out and "result 15" in out
    assert not any(path.exists() for path in leftovers)
    assert BUILT not in run(tmp_path / "use.py")


def test_library_built_with_other_compiler_settings_is_rebuilt(tmp_path):
    # The interpreter's build settings with other CFLAGS, named through the environment as
    # sysconfig allows: a library built with either is not loaded by the other.
    import sysconfig
    name = sysconfig._get_sysconfigdata_name()
    real = __import__(name, fromlist=["build_time_vars"]).build_time_vars
    other = dict(real, CFLAGS=real["CFLAGS"] + " -DVEMO_OTHER_SETTINGS")
    write(tmp_path / "settings" / "vemo_other_settings.py", "build_time_vars = %r\n" % other)
    write(tmp_path / "tri.py", MODULE)
    write(tmp_path / "use.py", """
        import sys
        import tri
        print('result', tri.triple(5))
        print('settings read', any('sysconfig' in name for name in sys.modules))
    """)
    env = dict(os.environ, PYTHONPATH=str(tmp_path / "settings"),
               _PYTHON_SYSCONFIGDATA_NAME="vemo_other_settings")

    def run_with(environment):
        proc = subprocess.run([sys.executable, "use.py"], cwd=str(tmp_path), env=environment,
                              capture_output=True, text=True, timeout=600)
        assert proc.returncode == 0 and "result 15" in proc.stdout, proc.stdout + proc.stderr
        return proc.stdout

    assert BUILT in run_with(os.environ)
    assert BUILT in run_with(env)
    assert BUILT not in run_with(env)
    assert BUILT in run_with(os.environ)
    # Loading a library reads no settings: the file they come from is looked at, not imported.
    out = run_with(os.environ)
    assert BUILT not in out and "settings read False" in out


def test_scripts_using_different_modules_keep_each_others_code(tmp_path):
    write(tmp_path / "a.py", MODULE.replace("triple", "ta"))
    write(tmp_path / "b.py", MODULE.replace("triple", "tb").replace("3 * x", "4 * x"))
    write(tmp_path / "run_a.py", "import a\nprint('a', a.ta(2))\n")
    write(tmp_path / "run_b.py", "import b\nprint('b', b.tb(2))\n")
    assert BUILT in run(tmp_path / "run_a.py")
    assert BUILT in run(tmp_path / "run_b.py")
    for _ in range(2):
        out_a, out_b = run(tmp_path / "run_a.py"), run(tmp_path / "run_b.py")
        assert "a 6" in out_a and "b 8" in out_b
        assert BUILT not in out_a + out_b

    # A module whose file is gone leaves the library at the next build.
    os.remove(tmp_path / "b.py")
    write(tmp_path / "a.py", MODULE.replace("triple", "ta").replace("3 * x", "5 * x"))
    out = run(tmp_path / "run_a.py")
    assert BUILT in out and "a 10" in out
    stamp = next((tmp_path / "_jit_" / "bin").glob("*.stamp")).read_text()
    assert "module a\n" in stamp and "module b\n" not in stamp


def test_header_edit_within_the_same_second_rebuilds(tmp_path):
    write(tmp_path / "k.h", "#define K 1\n")
    write(tmp_path / "k.py", '''
        import vemo

        @vemo.func(lang="cpp", include="k.h")
        def k() -> int:
            """
            return K;
            """

        print("k", k())
    ''')
    second = 1_700_000_000
    os.utime(tmp_path / "k.h", ns=(second * 10**9 + 100, second * 10**9 + 100))
    assert "k 1" in run(tmp_path / "k.py")
    write(tmp_path / "k.h", "#define K 2\n")
    os.utime(tmp_path / "k.h", ns=(second * 10**9 + 900, second * 10**9 + 900))
    out = run(tmp_path / "k.py")
    assert BUILT in out and "k 2" in out


def test_build_keeps_the_working_directory_of_other_threads(tmp_path):
    write(tmp_path / "hello.c", "int main(void) { return 0; }\n")
    write(tmp_path / "b.py", '''
        import os
        import threading
        import vemo

        start, seen, done = os.getcwd(), set(), threading.Event()

        def watch():
            while not done.is_set():
                seen.add(os.getcwd())

        watcher = threading.Thread(target=watch)
        watcher.start()
        try:
            for _ in range(3):
                vemo.build(target_name="hello", target_type="exe", srcs=["hello.c"])
                vemo.expand(["*.c"])
        finally:
            done.set()
            watcher.join()
        print("seen", seen == {start}, os.getcwd() == start)
    ''')
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    out = finish(start(tmp_path / "b.py", elsewhere))
    assert "seen True True" in out
    assert (tmp_path / "hello").exists()
