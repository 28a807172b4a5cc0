# make demo: runs the examples; make test: runs every test, under each supported interpreter. Both set
# the machine up first.
VENV   ?= .venv
PY     := $(VENV)/bin/python
NATIVE := build/native
ASAN   := build/asan

.PHONY: setup install demo test test-python test-native test-interpreters test-wheel test-asan bench clean

$(VENV)/.ready: scripts/setup.sh scripts/requirements.txt
	bash scripts/setup.sh
	touch $@

setup: $(VENV)/.ready

install: setup
	$(PY) -m pip install -q --no-build-isolation .

demo: install
	@for ex in examples/*.py; do echo "== $$ex"; $(PY) $$ex || exit 1; done

# The interpreter of .venv was tested by test-python; every other one gets its own wheel and run.
test: install test-native test-python
	VEMO_HOST_PYTHON=$(PY) VEMO_SKIP_PYTHONS="$$($(PY) -c 'import sys; print("%d.%d" % sys.version_info[:2])')" \
		bash scripts/test_interpreters.sh

test-python: install
	cd tests/python && ../../$(PY) -m pytest -q

test-interpreters: setup
	VEMO_HOST_PYTHON=$(PY) bash scripts/test_interpreters.sh

test-wheel: install
	cd tests/wheel && ../../$(PY) -m pytest -q

test-native: setup
	PATH=$(abspath $(VENV))/bin:$$PATH cmake -S . -B $(NATIVE) -G Ninja -DVEMO_BUILD_TESTS=ON \
		-DPython_EXECUTABLE=$(abspath $(PY)) -DCMAKE_BUILD_TYPE=Debug >/dev/null
	PATH=$(abspath $(VENV))/bin:$$PATH cmake --build $(NATIVE)
	cd $(NATIVE) && ctest --output-on-failure

test-asan: setup
	PATH=$(abspath $(VENV))/bin:$$PATH cmake -S . -B $(ASAN) -G Ninja -DVEMO_BUILD_TESTS=ON -DVEMO_SANITIZE=ON \
		-DPython_EXECUTABLE=$(abspath $(PY)) -DCMAKE_BUILD_TYPE=Debug >/dev/null
	PATH=$(abspath $(VENV))/bin:$$PATH cmake --build $(ASAN)
	cd $(ASAN) && ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure

bench: install
	@for b in bench/*.py; do echo "== $$b"; $(PY) $$b || exit 1; done

clean:
	rm -rf build _skbuild dist *.egg-info
