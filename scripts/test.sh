#!/usr/bin/env bash
# Builds and runs the whole test suite twice: a normal build (build/) and one
# with AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/), both with
# warnings as errors, then the archive and installer tests, where extraction
# runs on several threads, under ThreadSanitizer (build-tsan/), then every
# fuzz target for a bounded time (scripts/fuzz.sh). Before that: the layer
# order of the includes, docs/errors.md against the error list, and the
# formatting. Installs what is missing first.
#
#   scripts/test.sh            # as many jobs as the machine has cores
#   JOBS=4 scripts/test.sh     # four compile and test jobs at a time
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

python3 scripts/check-layers.py
python3 scripts/gen-errors-doc.py --check
bash scripts/check-format.sh

jobs=${JOBS:-$(nproc)}
export JOBS="$jobs"
run_suite() {
  local preset=$1
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
}

run_suite default
run_suite sanitizers

# Only what runs extraction and verification on helper threads: the archive
# and installer tests (unit and end to end), update preparation's unit tests
# (downloads on their own threads) and the tasks' and lanes' own tests.
tsan_tests=$(cd tests && ls archive/*_test.cpp install/*_test.cpp update/prepare/*_test.cpp platform/task_test.cpp e2e/installer_test.cpp | xargs -n1 basename | sed 's/\.cpp$//')
cmake --preset thread-sanitizer >/dev/null
# shellcheck disable=SC2086
cmake --build --preset thread-sanitizer -j "$jobs" --target extractor $tsan_tests
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
# The programs run side by side; a failing one's output is shown whole.
# shellcheck disable=SC2016
printf '%s\n' $tsan_tests | xargs -P "$jobs" -I{} sh -c \
  'if build-tsan/tests/{} --gtest_brief=1 >build-tsan/{}.log 2>&1; then echo "ThreadSanitizer: {} passed";
   else cat build-tsan/{}.log; echo "ThreadSanitizer: {} FAILED"; exit 255; fi'

bash scripts/fuzz.sh
