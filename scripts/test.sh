#!/usr/bin/env bash
# Builds and runs the whole test suite twice: a normal build (build/) and one
# with AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/), both with
# warnings as errors, then every fuzz target for a bounded time
# (scripts/fuzz.sh). Before that: the layer order of the includes and the
# formatting. Installs what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

python3 scripts/check-layers.py
bash scripts/check-format.sh

jobs=$(nproc)
run_suite() {
  local preset=$1
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
}

run_suite default
run_suite sanitizers

bash scripts/fuzz.sh
