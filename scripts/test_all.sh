#!/usr/bin/env bash
# Runs every test of `make test` and ends with how long each part took: the set-up, the native
# tests, the pytest run of .venv's interpreter, and each part of scripts/test_interpreters.sh.
#
#   VEMO_BUDGET_MINUTES  the total past which the summary warns (default 30)
#   PYTEST_WORKERS       processes that share each pytest run (pytest-xdist; default auto, a core each)
# Every part runs even when one before it failed (but the set-up); any failure fails the whole.
set -uo pipefail
cd "$(dirname "$0")/.."

MAKE=${MAKE:-make}
BUDGET=${VEMO_BUDGET_MINUTES:-30}
WORKERS=${PYTEST_WORKERS:-auto}
TIMINGS=$PWD/build/timings.tsv
export VEMO_TIMINGS=$TIMINGS
mkdir -p build
: >"$TIMINGS"
STATUS=0
START=$SECONDS

# Runs a command as one part of the summary: label, then the command's words.
part() {
  local label=$1 started=$SECONDS outcome=passed
  shift
  "$@" || { outcome=FAILED; [ "$STATUS" != 0 ] || STATUS=1; }
  printf '%s\t%d\t%s\n' "$label" $((SECONDS - started)) "$outcome" >>"$TIMINGS"
  [ "$outcome" = passed ]
}

host_pytest() {
  (cd tests/python && ../../.venv/bin/python -m pytest -q -n "$WORKERS" --dist loadgroup)
}

minutes() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

if part "set-up and install" "$MAKE" --no-print-directory install; then
  part "native tests" "$MAKE" --no-print-directory test-native
  host=$(.venv/bin/python -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  part "Python $host (.venv)" host_pytest
  # Each part of the other interpreters' runs is added to the summary by the script itself.
  VEMO_HOST_PYTHON=.venv/bin/python VEMO_SKIP_PYTHONS=$host bash scripts/test_interpreters.sh \
    || { [ "$STATUS" != 0 ] || STATUS=1; }
fi

total=$((SECONDS - START))
echo
echo "make test: where the time went"
while IFS=$'\t' read -r label seconds outcome; do
  printf '  %-36s %9s  %s\n' "$label" "$(minutes "$seconds")" "$outcome"
done <"$TIMINGS"
printf '  %-36s %9s\n' "total" "$(minutes "$total")"
if [ "$total" -gt $((BUDGET * 60)) ]; then
  echo "make test: WARNING: the total of $(minutes "$total") passes the budget of $BUDGET minutes"
fi
exit $STATUS
