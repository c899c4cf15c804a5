#!/usr/bin/env bash
# Indexing with extraction and tree verification, against the plain tools:
#   archive_tool index --extract   vs   tar -xf followed by sync
#   archive_tool verify            vs   sha256sum over the same files
# on a tar of a few large files (1 GiB, and 256 MiB to show that memory does
# not grow with the archive) and a tar of 20,000 small files.
#
# Each comparison is one series of RUNS pairs (ours, then the tool, in turn,
# so both see the same state of the machine); it prints the medians of wall
# time and of CPU time (user + system), their ratio, and the peak resident
# memory. Every series runs once with SHA extensions as the CPU has them and
# once with them masked from OpenSSL (OPENSSL_ia32cap, the case of x86-64
# machines without them); sha256sum and tar do not use OpenSSL.
#
# usage: bench/archive_bench.sh
#   RUNS=5, ARCHIVES="large medium small", SHA_MODES="native masked" by
#   default;
#   BUILD=<dir>   where the build is (default build/, relative to the repository)
#   WORK=<dir>    the work directory, kept afterwards (default: a fresh one, removed at the end)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build="${BUILD:-build}"
case $build in /*) ;; *) build=$here/$build ;; esac
tool="$build/bench/archive_tool"
runs=${RUNS:-5}
archives=${ARCHIVES:-large medium small}
sha_modes=${SHA_MODES:-native masked}
[ -x "$tool" ] || { echo "archive_tool not found in $build/bench (build it first)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing (Debian package time)" >&2; exit 1; }

if [ -n "${WORK:-}" ]; then
  work=$WORK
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
  python3 - src-small/App.app/Contents <<'PY'
import os, random, sys
root = sys.argv[1]
rnd = random.Random(20000)
for d in range(200):
    sub = os.path.join(root, "d%03d" % d)
    os.mkdir(sub)
    for f in range(100):
        with open(os.path.join(sub, "f%03d.dat" % f), "wb") as out:
            out.write(rnd.randbytes(rnd.randint(256, 8192)))
PY
  tar -C src-small -cf small.tar App.app
  rm -rf src-small
}

for name in $archives; do
  case $name in
    large) make_large large 8 ;;    # 1 GiB
    medium) make_large medium 2 ;;  # 256 MiB
    small) make_small ;;
  esac
done

# ---- measuring ----------------------------------------------------------------

# Runs a command under /usr/bin/time; appends "wall cpu peak-KiB" to the file $1.
measure() {
  local out=$1; shift
  /usr/bin/time -f '%e %U %S %M' -o time.log "$@" >/dev/null || { cat time.log >&2; return 1; }
  awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' time.log >> "$out"
}

median() {  # column of the file
  awk -v c="$2" '{ print $c }' "$1" | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'
}
peak_mib() { awk '$3 > m { m = $3 } END { printf "%.1f", m / 1024 }' "$1"; }

fresh() { chmod -R u+w "$1" 2>/dev/null || true; rm -rf "$1"; mkdir -p "$1"; sync; }

# series <label> <prepare> <ours command> <tool command>: RUNS pairs in turn.
series() {
  local label=$1 prepare=$2 ours=$3 theirs=$4
  rm -f ours.log theirs.log
  for _ in $(seq 1 "$runs"); do
    eval "$prepare"
    measure ours.log sh -c "$ours"
    eval "$prepare"
    measure theirs.log sh -c "$theirs"
  done
  local ow oc tw tc
  ow=$(median ours.log 1) oc=$(median ours.log 2) tw=$(median theirs.log 1) tc=$(median theirs.log 2)
  printf '%-7s %-6s %-6s %-26s %7.2f %7.2f %6.2f %7.2f %7.2f %6.2f %8s %8s\n' "$name" "$size" "$mode" "$label" \
    "$ow" "$tw" "$(awk "BEGIN { print $ow / $tw }")" "$oc" "$tc" "$(awk "BEGIN { print $oc / ($tc > 0 ? $tc : 0.01) }")" \
    "$(peak_mib ours.log)" "$(peak_mib theirs.log)"
}

printf '%-7s %-6s %-6s %-26s %7s %7s %6s %7s %7s %6s %8s %8s\n' archive size sha comparison \
  "ours s" "tool s" ratio "ours c" "tool c" ratio "ours MiB" "tool MiB"
for mode in $sha_modes; do
  if [ "$mode" = masked ]; then export OPENSSL_ia32cap=":~0x20000000"; else unset OPENSSL_ia32cap; fi
  for name in $archives; do
    tar_file="$work/$name.tar"
    size=$(du -h "$tar_file" | cut -f1)
    cat "$tar_file" > /dev/null  # both sides start from a warm page cache

    series "index --extract / tar+sync" "fresh '$work/ours'; fresh '$work/theirs'" \
      "'$tool' index '$tar_file' --recipe '$work/$name.json' --extract '$work/ours'" \
      "tar -xf '$tar_file' -C '$work/theirs' && sync"

    # Both trees stay: verification reads what the indexer wrote.
    fresh "$work/ours"
    "$tool" index "$tar_file" --recipe "$work/$name.json" --extract "$work/ours"
    series "verify / sha256sum" ":" \
      "'$tool' verify '$work/$name.json' '$work/ours/App.app'" \
      "cd '$work/ours/App.app' && find . -type f -print0 | xargs -0 sha256sum > /dev/null"
    fresh "$work/ours"
    fresh "$work/theirs"
  done
done
