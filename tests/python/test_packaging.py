# vemo as an installed distribution: what the extension exports and what its metadata tells pip.
import subprocess
import sys
from importlib import metadata

import vemo


def test_extension_exports_only_its_module_entry():
    proc = subprocess.run(["nm", "-D", "--defined-only", vemo.__file__],
                          capture_output=True, text=True, check=True)
    assert [line.split()[-1] for line in proc.stdout.splitlines()] == ["PyInit_vemo"]


def test_metadata_names_license_platform_interpreter_and_extras():
    meta = metadata.metadata("vemo")
    classifiers = meta.get_all("Classifier")
    assert meta["License"] == "MIT"
    assert "License :: OSI Approved :: MIT License" in classifiers
    assert "Operating System :: POSIX :: Linux" in classifiers
    assert "Programming Language :: Python :: %d.%d" % sys.version_info[:2] in classifiers
    assert "test" in meta.get_all("Provides-Extra")
    # the README is the long description: the message body, or its Description field where the
    # importlib_metadata backport (which dask brings in) has taken over the lookup
    assert (meta.get_payload() or meta["Description"] or "").startswith("# vemo\n")
    license_file = next(f for f in metadata.files("vemo") if f.name == "LICENSE")
    text = license_file.read_text()
    assert text.startswith("MIT License") and "Copyright (c) 2026 the vemo developers" in text
