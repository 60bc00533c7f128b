#!/usr/bin/env bash
# Builds everything and runs every test: all tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the concurrency tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)

# The steps of the dev workflow preset, with as many jobs as the machine has.
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$jobs"
ctest --preset dev -j "$jobs"

# The tsan test preset holds the concurrency tests; only their targets are built.
cmake --preset tsan >/dev/null
mapfile -t tsan_tests < <(ctest --preset tsan -N | sed -n 's/^ *Test *#[0-9]*: //p')
if [ "${#tsan_tests[@]}" -gt 0 ]; then
  cmake --build --preset tsan -j "$jobs" --target "${tsan_tests[@]}"
  ctest --preset tsan -j "$jobs"
fi

# Every fuzz target for a bounded time; any crash, leak or sanitizer report fails the run.
scripts/fuzz.sh
