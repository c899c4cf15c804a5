#!/usr/bin/env bash
# Applying one patch content two ways: Debian's bspatch on the bsdiff patch
# (bzip2 blocks) against `patch_tool apply` on the same patch re-packed as
# Zstandard frames. The old archive is a 200 MiB tar of an application-like
# tree; the new one has scattered edits, a few insertions and deletions.
#
# usage: bench/patch_bench.sh
#   BUILD=<dir>   where the build is (default build/, relative to the repository)
# environment: WORK (default /tmp/pt-patch-bench, kept between runs: the
#              bsdiff step takes minutes and several GiB of memory),
#              RUNS (default 3), SIZE_MIB (default 200), LEVEL (zstd level, 19)
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD:-build}"
case $build in /*) ;; *) build=$here/$build ;; esac
tool="$build/bench/patch_tool"
work="${WORK:-/tmp/pt-patch-bench}"
runs="${RUNS:-3}"
size_mib="${SIZE_MIB:-200}"
level="${LEVEL:-19}"

for t in bsdiff bspatch zstd python3 /usr/bin/time; do
  command -v "$t" >/dev/null || { echo "missing: $t (scripts/install-deps.sh)" >&2; exit 1; }
done
[ -x "$tool" ] || { echo "missing: $tool (build the patch_tool target)" >&2; exit 1; }

mkdir -p "$work"
cd "$work"

if [ ! -f old.tar ] || [ ! -f new.tar ] || [ "$(cat size 2>/dev/null)" != "$size_mib" ]; then
  echo "== making the archives ($size_mib MiB)"
  rm -rf old new old.tar new.tar p.bsdiff p.patch
  python3 "$here/bench/bench_builds.py" "$size_mib" old new
  for t in old new; do
    tar --sort=name --mtime=@1700000000 --owner=0 --group=0 --numeric-owner -cf "$t.tar" -C "$t" App.app
  done
  rm -rf old new
  echo "$size_mib" > size
fi

if [ ! -f p.bsdiff ]; then
  echo "== bsdiff (once; slow)"
  /usr/bin/time -f "bsdiff: %e s, %M KiB peak" bsdiff old.tar new.tar p.bsdiff
fi
if [ ! -f p.patch ] || [ "$(cat level 2>/dev/null)" != "$level" ]; then
  echo "== re-packing the blocks as Zstandard frames (level $level)"
  python3 "$here/tests/fixtures/bsdiff_to_zstd.py" p.bsdiff p.patch --level "$level"
  echo "$level" > level
fi

old_size=$(stat -c %s old.tar)
new_size=$(stat -c %s new.tar)
echo "old archive: $old_size bytes, new archive: $new_size bytes"
echo "bsdiff patch: $(stat -c %s p.bsdiff) bytes, zstd patch: $(stat -c %s p.patch) bytes"

# Runs a command under GNU time; prints "<wall s> <peak KiB> <user+system s>".
measure() {
  local log
  log=$(mktemp)
  /usr/bin/time -v "$@" 2>"$log" >/dev/null || { cat "$log" >&2; rm -f "$log"; return 1; }
  local wall rss user sys
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$log")
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$log")
  user=$(awk -F': ' '/User time/ {print $2}' "$log")
  sys=$(awk -F': ' '/System time/ {print $2}' "$log")
  rm -f "$log"
  # h:mm:ss or m:ss.cc to seconds
  python3 -c "import sys; p=sys.argv[1].split(':'); print(round(sum(float(x)*60**i for i,x in enumerate(reversed(p))),3), sys.argv[2], round(float(sys.argv[3])+float(sys.argv[4]),2))" "$wall" "$rss" "$user" "$sys"
}

best() { sort -n | head -1; }

: > bspatch.runs
: > patch_tool.runs
for ((r = 1; r <= runs; r++)); do
  sync
  measure bspatch old.tar out.bspatch p.bsdiff >> bspatch.runs
  cmp -s out.bspatch new.tar || { echo "bspatch output differs from new.tar" >&2; exit 1; }
  measure "$tool" apply old.tar p.patch out.patch_tool >> patch_tool.runs
  cmp -s out.patch_tool new.tar || { echo "patch_tool output differs from new.tar" >&2; exit 1; }
  rm -f out.bspatch out.patch_tool
done

read -r bs_t _ < <(best < bspatch.runs)
read -r pt_t _ < <(best < patch_tool.runs)
bs_cpu=$(awk '{print $3}' bspatch.runs | sort -n | head -1)
pt_cpu=$(awk '{print $3}' patch_tool.runs | sort -n | head -1)
pt_m_max=$(awk '{print $2}' patch_tool.runs | sort -n | tail -1)
bs_m_max=$(awk '{print $2}' bspatch.runs | sort -n | tail -1)
bound_kib=$(( old_size / 1024 + 32 * 1024 ))

echo
echo "best of $runs runs: wall clock, processor time (user + system); peak resident memory (largest run):"
printf '  bspatch     %8.3f s  %6.2f s cpu  %8d KiB\n' "$bs_t" "$bs_cpu" "$bs_m_max"
printf '  patch_tool  %8.3f s  %6.2f s cpu  %8d KiB\n' "$pt_t" "$pt_cpu" "$pt_m_max"
python3 -c "print('  speed-up: %.1fx wall clock, %.1fx processor time' % ($bs_t / $pt_t, $bs_cpu / $pt_cpu))"
echo "  memory bound (old archive + 32 MiB): $bound_kib KiB -> $([ "$pt_m_max" -le "$bound_kib" ] && echo within || echo EXCEEDED)"
