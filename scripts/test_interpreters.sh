#!/usr/bin/env bash
# Builds vemo's wheel for each supported interpreter on this machine, runs tests/python against it in
# a fresh environment, once more under NumPy 1.26, and checks one wheel installed with no source tree.
#
#   VEMO_PYTHONS       versions to try (default: 3.9 3.10 3.11 3.12 3.13)
#   VEMO_SKIP_PYTHONS  versions already tested elsewhere (make test passes the one of .venv)
#   PYENV_ROOT         where pyenv keeps its interpreters (default: ~/.pyenv)
# Interpreters are looked up as $PYENV_ROOT/versions/X.Y.*/bin/pythonX.Y, then pythonX.Y on PATH; an
# absent one is skipped with a line saying so. Build environments and CMake folders are kept under
# build/interpreters/X.Y so that a second run only rebuilds what changed; test environments are
# made anew every run.
set -euo pipefail
cd "$(dirname "$0")/.."

VERSIONS=${VEMO_PYTHONS:-"3.9 3.10 3.11 3.12 3.13"}
SKIP=" ${VEMO_SKIP_PYTHONS:-} "
NUMPY1_SPEC="numpy==1.26.*"
NUMPY1_PYTHONS="3.12 3.11 3.10 3.9"   # interpreters NumPy 1.26 has wheels for, preferred first
PYENV_ROOT=${PYENV_ROOT:-$HOME/.pyenv}
WORK=$PWD/build/interpreters
HOST_PY=${VEMO_HOST_PYTHON:-.venv/bin/python}

declare -A WHEEL=()    # version -> wheel built this run
RESULTS=()
FAILED=0

say() { echo "interpreters: $*"; }

# Prints the newest interpreter X.Y that has its C headers, or nothing.
find_python() {
  local version=$1 candidate
  local candidates=()
  mapfile -t candidates < <(ls -d "$PYENV_ROOT"/versions/"$version".*/bin/python"$version" 2>/dev/null | sort -rV)
  candidates+=("$(command -v "python$version" || true)")
  for candidate in "${candidates[@]}"; do
    [ -n "$candidate" ] || continue
    if "$candidate" - "$version" >/dev/null 2>&1 <<'EOF'
import os, sys, sysconfig
wanted = tuple(int(p) for p in sys.argv[1].split("."))
headers = os.path.join(sysconfig.get_paths()["include"], "Python.h")
sys.exit(0 if sys.version_info[:2] == wanted and os.path.exists(headers) else 1)
EOF
    then
      echo "$candidate"
      return
    fi
  done
}

# The build-system requirements of pyproject.toml, one a line, plus the build tools.
build_requirements() {
  "$HOST_PY" - <<'EOF'
try:
    import tomllib
except ImportError:
    import tomli as tomllib
with open("pyproject.toml", "rb") as f:
    print("\n".join(tomllib.load(f)["build-system"]["requires"]))
print("cmake>=3.18\nninja")
EOF
}

# Makes (or keeps) the build environment of a version and builds its wheel into build/interpreters/X.Y/dist.
# These two run as conditions, where bash does not stop at a failing command: each step says so.
build_wheel() {
  local version=$1 python=$2 env=$WORK/$1/build-env wanted wheel
  wanted=$(build_requirements) || return 1
  if [ "$(cat "$env/.ready" 2>/dev/null)" != "$wanted" ]; then
    rm -rf "$env"
    "$python" -m venv "$env" || return 1
    "$env/bin/python" -m pip install -qq --upgrade pip || return 1
    echo "$wanted" | "$env/bin/python" -m pip install -qq -r /dev/stdin || return 1
    echo "$wanted" >"$env/.ready"
  fi
  rm -rf "$WORK/$version/dist"
  PATH="$env/bin:$PATH" "$env/bin/python" -m pip wheel -qq --no-build-isolation --no-deps \
    -C build-dir="$WORK/$version/cmake" -w "$WORK/$version/dist" . || return 1
  wheel=$(ls "$WORK/$version"/dist/vemo-*.whl) || return 1
  WHEEL[$version]=$wheel
}

# Makes a fresh environment of a version and installs its wheel with the test extras into it.
make_test_env() {
  local version=$1 python=$2 env=$WORK/$1/test-env
  rm -rf "$env"
  "$python" -m venv "$env" || return 1
  "$env/bin/python" -m pip install -qq "${WHEEL[$version]}[test]"
}

# Runs a pytest folder with an environment's interpreter (more arguments: VAR=value settings for
# it) and records the outcome.
run_suite() {
  local env=$1 folder=$2 label
  shift 2
  label=$("$env/bin/python" -c 'import numpy, platform; print(platform.python_version(), "NumPy", numpy.__version__)') \
    || label="in $env"
  say "== $folder under Python $label"
  if (cd "$folder" && env "$@" "$env/bin/python" -m pytest -q -p no:cacheprovider); then
    RESULTS+=("passed  $folder under Python $label")
  else
    RESULTS+=("FAILED  $folder under Python $label")
    FAILED=1
  fi
}

mkdir -p "$WORK"
for version in $VERSIONS; do
  python=$(find_python "$version")
  if [ -z "$python" ]; then
    say "Python $version is not on this machine (or has no headers): skipped"
    RESULTS+=("skipped Python $version: not on this machine")
    continue
  fi
  if [[ "$SKIP" == *" $version "* ]]; then
    say "Python $version is tested by make test-python in .venv: skipped here"
    continue
  fi
  say "== building the wheel for Python $version ($python)"
  if ! build_wheel "$version" "$python" || ! make_test_env "$version" "$python"; then
    RESULTS+=("FAILED  building or installing the wheel for Python $version")
    FAILED=1
    continue
  fi
  run_suite "$WORK/$version/test-env" tests/python
done

# NumPy 1 at run time: the module is built against NumPy 2, whose headers target NumPy 1 as well.
numpy1=""
for version in $NUMPY1_PYTHONS; do
  if [ -n "${WHEEL[$version]:-}" ]; then numpy1=$version; break; fi
done
if [ -n "$numpy1" ]; then
  env=$WORK/$numpy1/test-env
  if "$env/bin/python" -m pip install -qq "$NUMPY1_SPEC"; then
    run_suite "$env" tests/python
  else
    RESULTS+=("FAILED  installing $NUMPY1_SPEC for Python $numpy1")
    FAILED=1
  fi
else
  say "no wheel was built for any of $NUMPY1_PYTHONS: the NumPy 1.26 run is skipped"
  RESULTS+=("skipped NumPy 1.26: no interpreter for it was built")
fi

# One wheel, the newest interpreter's, installed where there is no source tree and no build tools.
last=""
for version in $VERSIONS; do
  if [ -n "${WHEEL[$version]:-}" ]; then last=$version; fi
done
if [ -n "$last" ]; then
  run_suite "$WORK/$last/test-env" tests/wheel VEMO_WHEEL="${WHEEL[$last]}"
else
  say "no wheel was built: the installed-wheel check is skipped"
  RESULTS+=("skipped installed-wheel check: no wheel was built")
fi

say "summary"
for line in "${RESULTS[@]}"; do echo "  $line"; done
exit $FAILED
