#!/usr/bin/env bash
# Builds vemo's wheel for each supported interpreter on this machine, runs tests/python against it in
# a fresh environment, once more under NumPy 1.26, and checks one wheel installed with no source tree.
#
#   VEMO_PYTHONS       versions to try (default: 3.9 3.10 3.11 3.12 3.13)
#   VEMO_SKIP_PYTHONS  versions already tested elsewhere (make test passes the one of .venv)
#   PYENV_ROOT         where pyenv keeps its interpreters (default: ~/.pyenv)
#   PYTEST_WORKERS     processes that share each run of tests/python (pytest-xdist; default auto)
#   VEMO_TIMINGS       a file each part's label, seconds and outcome are appended to, a line each
#                      and tab-separated (scripts/test_all.sh prints them)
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
WORKERS=${PYTEST_WORKERS:-auto}

declare -A WHEEL=()    # version -> wheel built this run
LAUNCHER=()            # the compiler launcher of the wheels' builds: ccache, when the machine has it
if command -v ccache >/dev/null; then
  LAUNCHER=(-C cmake.define.CMAKE_C_COMPILER_LAUNCHER=ccache
            -C cmake.define.CMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=1
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
fi
RESULTS=()
FAILED=0

say() { echo "interpreters: $*"; }

# Appends a part's label, seconds since it started, and outcome to $VEMO_TIMINGS, when that is set.
timing() {
  [ -n "${VEMO_TIMINGS:-}" ] || return 0
  printf '%s\t%d\t%s\n' "$1" $((SECONDS - $2)) "$3" >>"$VEMO_TIMINGS"
}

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

# Prints the requirements of pyproject.toml named by its argument, one a line: "build" (the
# build-system's, plus the build tools) or "test" (the test extra's).
requirements() {
  "$HOST_PY" - "$1" <<'EOF'
import sys
try:
    import tomllib
except ImportError:
    import tomli as tomllib
with open("pyproject.toml", "rb") as f:
    project = tomllib.load(f)
if sys.argv[1] == "build":
    print("\n".join(project["build-system"]["requires"] + ["cmake>=3.18", "ninja"]))
else:
    print("\n".join(project["project"]["optional-dependencies"]["test"]))
EOF
}

# Makes (or keeps) the build environment of a version and builds its wheel into build/interpreters/X.Y/dist.
# These run as conditions, where bash does not stop at a failing command: each step says so.
build_wheel() {
  local version=$1 python=$2 env=$WORK/$1/build-env wanted wheel
  wanted=$(requirements build) || return 1
  if [ "$(cat "$env/.ready" 2>/dev/null)" != "$wanted" ]; then
    rm -rf "$env"
    "$python" -m venv "$env" || return 1
    "$env/bin/python" -m pip install -qq --upgrade pip || return 1
    echo "$wanted" | "$env/bin/python" -m pip install -qq --no-compile -r /dev/stdin || return 1
    echo "$wanted" >"$env/.ready"
  fi
  rm -rf "$WORK/$version/dist"
  PATH="$env/bin:$PATH" "$env/bin/python" -m pip wheel -qq --no-build-isolation --no-deps \
    "${LAUNCHER[@]}" -C build-dir="$WORK/$version/cmake" -w "$WORK/$version/dist" . || return 1
  wheel=$(ls "$WORK/$version"/dist/vemo-*.whl) || return 1
  WHEEL[$version]=$wheel
}

# Starts making a fresh test environment of a version, with the test extra's requirements, in the
# background while the wheel builds: pip spends much of its time waiting on files.
start_test_env() {
  local env=$WORK/$1/test-env python=$2
  rm -rf "$env"
  ( "$python" -m venv "$env" &&
      requirements test | "$env/bin/python" -m pip install -qq --no-compile -r /dev/stdin ) &
  TEST_ENV_JOB=$!
}

# Waits for the test environment of a version and installs its wheel into it.
finish_test_env() {
  local env=$WORK/$1/test-env
  wait "$TEST_ENV_JOB" || return 1
  "$env/bin/python" -m pip install -qq --no-compile --no-deps "${WHEEL[$1]}"
}

# Runs a pytest folder with an environment's interpreter in as many processes as workers (0: in
# pytest's own) as the part named label (more arguments: VAR=value settings for it) and records the
# outcome.
run_suite() {
  local env=$1 folder=$2 part=$3 workers=$4 label started=$SECONDS
  shift 4
  label=$("$env/bin/python" -c 'import numpy, platform; print(platform.python_version(), "NumPy", numpy.__version__)') \
    || label="in $env"
  say "== $folder under Python $label"
  if (cd "$folder" && env "$@" "$env/bin/python" -m pytest -q -p no:cacheprovider -n "$workers" --dist loadgroup); then
    RESULTS+=("passed  $folder under Python $label")
    timing "$part" "$started" passed
  else
    RESULTS+=("FAILED  $folder under Python $label")
    timing "$part" "$started" FAILED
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
  started=$SECONDS
  start_test_env "$version" "$python"
  if ! build_wheel "$version" "$python" || ! finish_test_env "$version"; then
    wait "$TEST_ENV_JOB" 2>/dev/null || true  # not left running when the build failed
    RESULTS+=("FAILED  building or installing the wheel for Python $version")
    timing "wheel for Python $version" "$started" FAILED
    FAILED=1
    continue
  fi
  timing "wheel for Python $version" "$started" passed
  run_suite "$WORK/$version/test-env" tests/python "Python $version" "$WORKERS"
done

# NumPy 1 at run time: the module is built against NumPy 2, whose headers target NumPy 1 as well.
numpy1=""
for version in $NUMPY1_PYTHONS; do
  if [ -n "${WHEEL[$version]:-}" ]; then numpy1=$version; break; fi
done
if [ -n "$numpy1" ]; then
  env=$WORK/$numpy1/test-env
  if "$env/bin/python" -m pip install -qq "$NUMPY1_SPEC"; then
    run_suite "$env" tests/python "NumPy 1.26 (Python $numpy1)" "$WORKERS"
  else
    RESULTS+=("FAILED  installing $NUMPY1_SPEC for Python $numpy1")
    timing "NumPy 1.26 (Python $numpy1)" "$SECONDS" FAILED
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
  run_suite "$WORK/$last/test-env" tests/wheel "installed wheel (Python $last)" 0 VEMO_WHEEL="${WHEEL[$last]}"
else
  say "no wheel was built: the installed-wheel check is skipped"
  RESULTS+=("skipped installed-wheel check: no wheel was built")
fi

say "summary"
for line in "${RESULTS[@]}"; do echo "  $line"; done
exit $FAILED
