# make demo: runs the examples; make test: runs every test, under each supported interpreter. Both set
# the machine up first.
VENV   ?= .venv
PY     := $(VENV)/bin/python
NATIVE := build/native
ASAN   := build/asan
HOST   := build/host

# With ccache on the machine, vemo's own C++ (every wheel, the native tests) compiles through it:
# a second build of the same sources, in this clone or another, is taken from its cache.
CCACHE := $(shell command -v ccache 2>/dev/null)
ifneq ($(CCACHE),)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
LAUNCHER := -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
PIP_LAUNCHER := -C cmake.define.CMAKE_C_COMPILER_LAUNCHER=ccache -C cmake.define.CMAKE_CXX_COMPILER_LAUNCHER=ccache
endif

.PHONY: setup install demo test test-python test-native test-interpreters test-wheel test-asan bench clean

$(VENV)/.ready: scripts/setup.sh scripts/requirements.txt
	bash scripts/setup.sh
	touch $@

setup: $(VENV)/.ready

# The CMake folder is kept in build/host: a second install compiles only what changed.
install: setup
	$(PY) -m pip install -q --no-build-isolation -C build-dir=$(HOST) $(PIP_LAUNCHER) .

demo: install
	@for ex in examples/*.py; do echo "== $$ex"; $(PY) $$ex || exit 1; done

# The native tests, test-python under .venv's interpreter, then a wheel and a run for every other
# one; it ends with how long each part took.
test:
	bash scripts/test_all.sh

# PYTEST_WORKERS: how many processes share the tests (pytest-xdist; 0 runs them in this one).
PYTEST_WORKERS ?= auto
test-python: install
	cd tests/python && ../../$(PY) -m pytest -q -n $(PYTEST_WORKERS) --dist loadgroup

test-interpreters: setup
	VEMO_HOST_PYTHON=$(PY) bash scripts/test_interpreters.sh

test-wheel: install
	cd tests/wheel && ../../$(PY) -m pytest -q

test-native: setup
	PATH=$(abspath $(VENV))/bin:$$PATH cmake -S . -B $(NATIVE) -G Ninja -DVEMO_BUILD_TESTS=ON $(LAUNCHER) \
		-DPython_EXECUTABLE=$(abspath $(PY)) -DCMAKE_BUILD_TYPE=Debug >/dev/null
	PATH=$(abspath $(VENV))/bin:$$PATH cmake --build $(NATIVE)
	cd $(NATIVE) && ctest --output-on-failure

test-asan: setup
	PATH=$(abspath $(VENV))/bin:$$PATH cmake -S . -B $(ASAN) -G Ninja -DVEMO_BUILD_TESTS=ON -DVEMO_SANITIZE=ON \
		-DPython_EXECUTABLE=$(abspath $(PY)) -DCMAKE_BUILD_TYPE=Debug >/dev/null
	PATH=$(abspath $(VENV))/bin:$$PATH cmake --build $(ASAN)
	cd $(ASAN) && ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure

bench: install
	$(PY) -m pip install -q -r bench/requirements.txt
	@for b in bench/*.py; do echo "== $$b"; $(PY) $$b || exit 1; done

clean:
	rm -rf build _skbuild dist *.egg-info
