"""The compiler object's spawn: runs the tool chain with its output captured, so that a failing step
raises an error whose message carries the compiler's or linker's diagnostics (the compiler object
turns it into CompileError or LinkError).

Between begin() and finish() the compile commands run side by side, one per core, and finish() waits
for them and raises CompileError for the first one that failed. Newer copies of distutils run their
tools through call() instead of spawn() and expect subprocess's errors from it: call() is the same
run with the error they expect.
"""
import os
import subprocess
import tempfile

from .tool_runs import ToolRuns, errors, failure


class ToolFailed(subprocess.CalledProcessError):
    def __init__(self, cmd, text):
        super().__init__(1, cmd)
        self.text = text

    def __str__(self):
        return self.text


class Spawn(ToolRuns):
    def __init__(self):
        super().__init__()
        found = errors()
        self.exec_error, self.compile_error = found.DistutilsExecError, found.CompileError
        self.running = None

    def __call__(self, cmd, **kwargs):
        cmd = list(cmd)
        if self.running is None:
            proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  env=kwargs.get("env"))
            if proc.returncode != 0:
                raise self.exec_error(failure(cmd, proc.returncode, proc.stdout))
            self.note(proc.stdout)
            return
        while len(self.running) >= (os.cpu_count() or 1):
            self.wait_first()
        out = tempfile.TemporaryFile()
        proc = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, env=kwargs.get("env"))
        self.running.append((cmd, proc, out))

    def call(self, cmd, env=None, **kwargs):
        try:
            self(cmd, env=env)
        except self.exec_error as e:
            raise ToolFailed(list(cmd), str(e)) from None

    def wait_first(self):
        cmd, proc, out = self.running.pop(0)
        code = proc.wait()
        out.seek(0)
        output = out.read()
        out.close()
        if code != 0 and self.failed is None:
            self.failed = failure(cmd, code, output)
        elif code == 0:
            self.note(output)

    def begin(self):
        self.running, self.failed = [], None

    def finish(self):
        while self.running:
            self.wait_first()
        self.running = None
        if self.failed is not None:
            raise self.compile_error(self.failed)


def take_warnings(compiler):
    """What the compiler's tool runs printed while succeeding since the last call, as one text."""
    text = "\n".join(compiler.spawn.warnings)
    compiler.spawn.warnings = []
    return text


def compile_sources(compiler, sources, kwargs):
    """compiler.compile(sources, **kwargs) with the sources compiled side by side."""
    compiler.spawn.begin()
    try:
        objects = compiler.compile(sources, **kwargs)
    finally:
        compiler.spawn.finish()
    return objects
