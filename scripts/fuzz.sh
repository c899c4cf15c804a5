#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz/ and runs them; any finding fails.
#
#   scripts/fuzz.sh                       every target, FUZZ_SECONDS (30) each,
#                                         FUZZ_JOBS (half of JOBS, else half the
#                                         cores) at a time; JOBS also bounds the build
#   scripts/fuzz.sh <target> [seconds]    one target for longer, by hand; the
#                                         inputs it finds are kept in
#                                         build-fuzz/work/<target>/ and used again
#   FUZZ_BUILD=0                          use the builds as they are (several
#                                         hand runs at once)
#
# Each target runs under libFuzzer (preset "fuzz": clang 16, libc++, ASan and
# UBSan). A target whose libFuzzer build fails runs under the plain driver
# instead (preset "fuzz-driver": g++, ASan and UBSan); every target's seed
# corpus is also replayed under that driver, so both builds stay working.
# Findings are saved under build-fuzz/artifacts/<target>/ (crash-*, leak-*,
# timeout-*, oom-*); fix them with the input as a regression-* file in
# tests/fuzz/corpus/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

seconds=${FUZZ_SECONDS:-30}
only=
if [ $# -ge 1 ]; then
  only=$1
  seconds=${2:-600}
fi
jobs=${FUZZ_JOBS:-$((${JOBS:-$(nproc)} / 2))}
[ "$jobs" -ge 1 ] || jobs=1
build_jobs=${JOBS:-$(nproc)}

targets=()
for src in tests/fuzz/*_fuzz.cpp; do
  name=$(basename "$src" _fuzz.cpp)
  if [ -z "$only" ] || [ "$only" = "$name" ]; then targets+=("$name"); fi
done
if [ "${#targets[@]}" -eq 0 ]; then
  echo "fuzz: no target named '$only' (tests/fuzz/<target>_fuzz.cpp)" >&2
  exit 2
fi

build_preset() {
  local preset=$1 dir=$2
  cmake --preset "$preset" >/dev/null
  # Keep going: one target that does not build must not stop the others.
  if ! cmake --build --preset "$preset" -j "$build_jobs" -- -k 0 >"$dir/build.log" 2>&1; then
    echo "fuzz: the $preset build failed in part; see $dir/build.log:" >&2
    grep -E 'error|FAILED' "$dir/build.log" | head -20 >&2 || true
  fi
}
mkdir -p build-fuzz build-fuzz-driver
if [ "${FUZZ_BUILD:-1}" != 0 ]; then
  build_preset fuzz build-fuzz
  build_preset fuzz-driver build-fuzz-driver
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p build-fuzz/logs build-fuzz/artifacts
status_dir=$(mktemp -d)
trap 'rm -rf "$status_dir"' EXIT

# run_target <name>: writes "<engine> <executions> <verdict>" to the status dir.
run_target() {
  local t=$1
  local seeds=tests/fuzz/corpus/$t
  local log=build-fuzz/logs/$t.log
  local art=build-fuzz/artifacts/$t
  local dict=tests/fuzz/dict/$t.dict
  local limit=$((seconds * 2 + 120))
  mkdir -p "$art" "$seeds"
  local work
  if [ -n "$only" ]; then
    work=build-fuzz/work/$t
    mkdir -p "$work"
  else
    work=$(mktemp -d "$status_dir/work-$t-XXXXXX")
  fi

  local engine rc=0 replay_rc=0
  # The driver build replays the seeds first: the fallback is proven working.
  if [ -x "build-fuzz-driver/fuzz/$t" ]; then
    timeout 300 "build-fuzz-driver/fuzz/$t" -runs=0 -artifact_prefix="$art/" "$seeds" >"$log.replay" 2>&1 || replay_rc=$?
  else
    replay_rc=127
    echo "the driver build has no $t" >"$log.replay"
  fi

  if [ -x "build-fuzz/fuzz/$t" ]; then
    engine=libfuzzer
    local extra=()
    [ -f "$dict" ] && extra+=("-dict=$dict")
    timeout "$limit" "build-fuzz/fuzz/$t" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2560 \
      -malloc_limit_mb=2560 -print_final_stats=1 -artifact_prefix="$art/" "${extra[@]}" "$work" "$seeds" \
      >"$log" 2>&1 || rc=$?
  elif [ -x "build-fuzz-driver/fuzz/$t" ]; then
    engine=driver
    timeout "$limit" "build-fuzz-driver/fuzz/$t" -max_total_time="$seconds" -artifact_prefix="$art/" "$seeds" \
      "$work" >"$log" 2>&1 || rc=$?
  else
    echo "none 0 not-built" >"$status_dir/$t"
    return
  fi
  local execs
  execs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$log" | tail -1)
  local verdict=ok
  if [ "$rc" -ne 0 ]; then verdict="finding(rc=$rc)"; fi
  if [ "$replay_rc" -ne 0 ]; then verdict="$verdict,driver-replay(rc=$replay_rc)"; fi
  echo "$engine ${execs:-0} $verdict" >"$status_dir/$t"
}

echo "fuzz: ${#targets[@]} target(s), $seconds s each, $jobs at a time"
running=0
for t in "${targets[@]}"; do
  run_target "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

failed=0
printf '%-20s %-10s %12s  %s\n' target engine executions result
for t in "${targets[@]}"; do
  read -r engine execs verdict <"$status_dir/$t" || { engine=none execs=0 verdict=missing; }
  printf '%-20s %-10s %12s  %s\n' "$t" "$engine" "$execs" "$verdict"
  if [ "$verdict" != ok ]; then
    failed=$((failed + 1))
    echo "---- $t: build-fuzz/logs/$t.log (tail)"
    tail -40 "build-fuzz/logs/$t.log" 2>/dev/null || true
    tail -20 "build-fuzz/logs/$t.log.replay" 2>/dev/null || true
    ls "build-fuzz/artifacts/$t" 2>/dev/null | sed "s|^|  artifact: build-fuzz/artifacts/$t/|"
  fi
done
if [ "$failed" -ne 0 ]; then
  echo "fuzz: $failed target(s) failed"
  exit 1
fi
echo "fuzz: every target ran without a finding"
