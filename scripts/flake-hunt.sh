#!/usr/bin/env bash
# Hunts flaky tests, by hand (CI does not run it): builds the dev tree, runs the whole dev suite
# N times with more parallel jobs than the machine has cores, then N times again on two cores,
# and prints every test that failed with the first line that tells why.
#
#   scripts/flake-hunt.sh [N]         N defaults to 20
#   HUNT_CORES=0,1 HUNT_TESTS=regex HUNT_BUILD=build/hunt scripts/flake-hunt.sh 5
#
# HUNT_CORES: the cores of the second pass (taskset -c, two of them by default); HUNT_TESTS:
# only the tests the regex matches; HUNT_BUILD: the build tree, its own so that a hunt and a
# build beside it do not meet in one tree; HUNT_BUILD_JOBS: the build's jobs (every core).
# The exit status is 1 when anything failed.
set -euo pipefail
cd "$(dirname "$0")/.."

n=${1:-20}
cores=${HUNT_CORES:-0,1}
build=${HUNT_BUILD:-build/hunt}
filter=()
if [ -n "${HUNT_TESTS:-}" ]; then filter=(-R "$HUNT_TESTS"); fi

cmake --preset dev -B "$build" >/dev/null
cmake --build "$build" -j "${HUNT_BUILD_JOBS:-$(nproc)}"

logs=$(mktemp -d)
failed=0

# Every failed run in ctest's log of a pass, as the test's name and the first line that says
# why: a test's own failure line with the one after it, a sanitizer's report, a failed check of
# a script, else the last line the test printed (a timeout's too).
first_failures() {
  awk '
    function why(line) {
      return line ~ /: Failure$/ || line ~ /(Address|Leak|Thread|Undefined)Sanitizer/ || line ~ /runtime error:/ ||
             line ~ /^not ok / || line ~ /^FAIL/ || line ~ /CMake Error/
    }
    /^[0-9]+\/[0-9]+ Test: / { name = $3; first = ""; last = ""; next }
    /^Output:$/ { inout = 1; getline; next }
    /^<end of output>$/ { inout = 0; next }
    inout {
      if (first == "" && why($0)) {
        first = $0
        if ($0 ~ /: Failure$/ && (getline more) > 0) first = first " " more
      }
      if ($0 != "") last = $0
      next
    }
    /^Test Passed/ { name = ""; next }
    /^Test / && !/^Test time/ && name != "" { print name ": " (first != "" ? first : last); name = "" }
  ' "$1"
}

run_pass() {
  local title=$1
  shift
  echo "== $title: $n runs, $jobs jobs, $(uptime | sed 's/.*load/load/')"
  local start=$SECONDS
  set +e
  "$@" ctest --test-dir "$build" "${filter[@]}" --repeat "until-fail:$n" -j "$jobs" >"$logs/$title.out" 2>&1
  local rc=$?
  set -e
  cp "$build/Testing/Temporary/LastTest.log" "$logs/$title.log"
  echo "   $((SECONDS - start)) s, exit $rc: $(grep -o '[0-9]*% tests passed.*' "$logs/$title.out" || echo 'no summary')"
  if [ "$rc" -ne 0 ]; then
    failed=1
    first_failures "$logs/$title.log" | sort | uniq -c | sed 's/^/   /'
  fi
}

jobs=$(($(nproc) + 4))
run_pass "all-cores" env
ncores=$(awk -F, '{ print NF }' <<<"$cores")
jobs=$((ncores + 2))
run_pass "cores-$cores" taskset -c "$cores"

echo "logs in $logs"
exit "$failed"
