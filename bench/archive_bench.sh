#!/usr/bin/env bash
# Indexing with extraction and tree verification, against the plain tools:
#   archive_tool index --extract   vs   tar -xf followed by sync
#   archive_tool verify            vs   sha256sum over the same files
# on a tar of a few large files (1 GiB, and 256 MiB to show that memory does
# not grow with the archive) and a tar of 20,000 small files. Prints wall
# time (best of RUNS) and peak resident memory of each.
#
# usage: bench/archive_bench.sh [build-dir] [work-dir]
#   RUNS=3 by default; the work directory is removed afterwards unless given.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
tool="$build/bench/archive_tool"
runs=${RUNS:-3}
[ -x "$tool" ] || { echo "archive_tool not found in $build/bench (build it first)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing (Debian package time)" >&2; exit 1; }

if [ $# -ge 2 ]; then
  work=$2
  mkdir -p "$work"
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/archive-bench-XXXXXX")
  trap 'chmod -R u+w "$work" 2>/dev/null; rm -rf "$work"' EXIT
fi
cd "$work"

# ---- data -------------------------------------------------------------------

make_large() {  # name, number of 128 MiB files
  local name=$1 count=$2
  [ -f "$name.tar" ] && return
  rm -rf "src-$name" && mkdir -p "src-$name/App.app/Contents/Resources"
  for i in $(seq 1 "$count"); do
    head -c $((128 << 20)) /dev/urandom > "src-$name/App.app/Contents/Resources/blob$i.bin"
  done
  tar -C "src-$name" -cf "$name.tar" App.app
  rm -rf "src-$name"
}

make_small() {
  [ -f small.tar ] && return
  rm -rf src-small && mkdir -p src-small/App.app/Contents
  python3 - src-small/App.app/Contents <<'EOF'
import os, random, sys
root = sys.argv[1]
rnd = random.Random(20000)
for d in range(200):
    sub = os.path.join(root, "d%03d" % d)
    os.mkdir(sub)
    for f in range(100):
        with open(os.path.join(sub, "f%03d.dat" % f), "wb") as out:
            out.write(rnd.randbytes(rnd.randint(256, 8192)))
EOF
  tar -C src-small -cf small.tar App.app
  rm -rf src-small
}

make_large large 8    # 1 GiB
make_large medium 2   # 256 MiB
make_small

# ---- measuring ----------------------------------------------------------------

# Runs a command under /usr/bin/time; sets SECS and PEAK_MIB.
measure() {
  /usr/bin/time -v "$@" 2> time.log >/dev/null || { cat time.log >&2; return 1; }
  SECS=$(awk -F': ' '/Elapsed \(wall clock\)/ {
      n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s }' time.log)
  PEAK_MIB=$(awk -F': ' '/Maximum resident set size/ { printf "%.1f", $2 / 1024 }' time.log)
}

# best of $runs: sets BEST_SECS and BEST_MIB (the peak of the best run).
best_of() {
  local prepare=$1; shift
  BEST_SECS=""
  for _ in $(seq 1 "$runs"); do
    eval "$prepare"
    measure "$@"
    if [ -z "$BEST_SECS" ] || awk "BEGIN { exit !($SECS < $BEST_SECS) }"; then
      BEST_SECS=$SECS
      BEST_MIB=$PEAK_MIB
    fi
  done
}

fresh() { chmod -R u+w "$1" 2>/dev/null || true; rm -rf "$1"; mkdir -p "$1"; sync; }

printf '%-8s %-9s %-28s %9s %9s %7s %10s %10s\n' archive size comparison "ours s" "tool s" ratio "ours MiB" "tool MiB"
for name in large medium small; do
  tar_file="$work/$name.tar"
  size=$(du -h "$tar_file" | cut -f1)
  cat "$tar_file" > /dev/null  # both sides start from a warm page cache

  best_of "fresh '$work/ours'" "$tool" index "$tar_file" --recipe "$work/$name.json" --extract "$work/ours"
  ours_s=$BEST_SECS ours_m=$BEST_MIB
  best_of "fresh '$work/theirs'" sh -c "tar -xf '$tar_file' -C '$work/theirs' && sync"
  printf '%-8s %-9s %-28s %9.2f %9.2f %7.2f %10s %10s\n' "$name" "$size" "index --extract / tar+sync" \
    "$ours_s" "$BEST_SECS" "$(awk "BEGIN { print $ours_s / $BEST_SECS }")" "$ours_m" "$BEST_MIB"

  # Extract once more so verification reads what the indexer wrote.
  fresh "$work/ours"
  "$tool" index "$tar_file" --recipe "$work/$name.json" --extract "$work/ours"
  best_of ":" "$tool" verify "$work/$name.json" "$work/ours/App.app"
  ours_s=$BEST_SECS ours_m=$BEST_MIB
  best_of ":" sh -c "cd '$work/ours/App.app' && find . -type f -print0 | xargs -0 sha256sum > /dev/null"
  printf '%-8s %-9s %-28s %9.2f %9.2f %7.2f %10s %10s\n' "$name" "$size" "verify / sha256sum" \
    "$ours_s" "$BEST_SECS" "$(awk "BEGIN { print $ours_s / $BEST_SECS }")" "$ours_m" "$BEST_MIB"
  fresh "$work/ours"
  fresh "$work/theirs"
done
