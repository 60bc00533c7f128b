#!/usr/bin/env bash
# Builds everything and runs every test: all tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the concurrency tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)

cmake --preset dev >/dev/null
cmake --build --preset dev -j "$jobs"
ctest --test-dir build/dev --output-on-failure -j "$jobs"

cmake --preset tsan >/dev/null
mapfile -t tsan_tests < <(ctest --test-dir build/tsan -N -L concurrency | sed -n 's/^ *Test *#[0-9]*: //p')
if [ "${#tsan_tests[@]}" -gt 0 ]; then
  cmake --build --preset tsan -j "$jobs" --target "${tsan_tests[@]}"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --test-dir build/tsan --output-on-failure -L concurrency -j "$jobs"
fi

# Every fuzz target for a bounded time; any crash, leak or sanitizer report fails the run.
scripts/fuzz.sh
