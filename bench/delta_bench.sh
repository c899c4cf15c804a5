#!/usr/bin/env bash
# Delta preparation of one hop against the pipeline a user could run by hand
# on the same pair of builds:
#   ours:      build/extractor --prepare-update <request> --quiet, the patch
#              served from a loopback server (the installed build's archive
#              rebuilt from its files, the patch streamed into the stage,
#              the stage verified, recipe and record published);
#   reference: bspatch old.tar new.tar p.bsdiff && tar -xf new.tar && sync.
# The builds are those of the patch benchmark (bench/bench_builds.py: about
# 200 MiB, scattered edits, a few insertions and deletions), each with a
# launcher and an identity; both sides start from warm caches.
#
# usage: bench/delta_bench.sh
#   BUILD=<dir>   where the build is (default build/, relative to the repository)
# environment: WORK (default /tmp/pt-delta-bench, kept between runs: bsdiff
#              takes minutes and several GiB of memory), RUNS (default 5),
#              SIZE_MIB (default 200), LEVEL (zstd level of the patch, 19),
#              PORT (the loopback port the builds name, chosen once)
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD:-build}"
case $build in /*) ;; *) build=$here/$build ;; esac
extractor="$build/extractor"
work="${WORK:-/tmp/pt-delta-bench}"
runs="${RUNS:-5}"
size_mib="${SIZE_MIB:-200}"
level="${LEVEL:-19}"

for t in bsdiff bspatch zstd tar python3 /usr/bin/time; do
  command -v "$t" >/dev/null || { echo "missing: $t (scripts/install-deps.sh)" >&2; exit 1; }
done
[ -x "$extractor" ] || { echo "missing: $extractor (build it first)" >&2; exit 1; }

mkdir -p "$work"
cd "$work"

# The builds name their update address, so the port is part of their bytes:
# chosen once, kept with them.
if [ ! -f port ]; then
  echo "${PORT:-$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')}" > port
fi
port=$(cat port)
base_url="http://127.0.0.1:$port/updates"
tx=0123456789abcdef0123456789abcdef
identifier=com.example.bench

if [ ! -f old.tar ] || [ ! -f new.tar ] || [ "$(cat size 2>/dev/null)" != "$size_mib" ]; then
  echo "== making the builds ($size_mib MiB)"
  rm -rf old new old.tar new.tar p.bsdiff p.patch level
  python3 "$here/bench/bench_builds.py" "$size_mib" old new
  for t in old new; do
    if [ $t = old ]; then hash=d1 version=1.0; else hash=d2 version=1.1; fi
    mkdir -p $t/App.app/Contents/MacOS
    printf '#!/bin/sh\nexit 0\n' > $t/App.app/Contents/MacOS/launcher
    cp $t/App.app/Contents/MacOS/launcher $t/App.app/Contents/Resources/uninstall
    chmod 0755 $t/App.app/Contents/MacOS/launcher $t/App.app/Contents/Resources/uninstall
    printf '{"identifier":"%s","name":"App","displayName":"App","channel":"stable","version":"%s","hash":"%s","baseUrl":"%s"}' \
      "$identifier" "$version" "$hash" "$base_url" > $t/App.app/Contents/Resources/version.json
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

# ---------------------------------------------------------------- the server
server_pid=
cleanup() {
  exec 3>&- 2>/dev/null || true
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  chmod -R u+rwx "$work/run" 2>/dev/null || true
  rm -rf "$work/run" "$work/ref" "$work/out.tar" "$work/fifo"
}
trap cleanup EXIT
rm -rf run ref fifo
mkdir -p run
cat > run/scenario.json <<EOF
{"lifetime": 7200, "listeners": [{"port": $port}], "routes": {
  "/updates/stable-macos-x64-d1.patch?cache=$tx": [{"body_file": "$work/p.patch"}]}}
EOF
mkfifo fifo
python3 "$here/tests/fixtures/http_server.py" run/scenario.json run/server.log < fifo > run/ports &
server_pid=$!
exec 3> fifo  # the server runs while this stays open
for _ in $(seq 100); do [ -s run/ports ] && break; sleep 0.05; done
[ -s run/ports ] || { echo "the server did not start on port $port (PORT=... and remove $work/port?)" >&2; exit 1; }

# ------------------------------------------------ the installed application
home="$work/run/home"
root="$home/Library/Application Support/$identifier/stable"
app="$work/run/App.app"
mkdir -p "$home" "$app/Contents/MacOS" "$app/Contents/Resources"
cp "$extractor" "$app/Contents/MacOS/Installer"
printf '{"identifier":"%s","name":"App","channel":"stable","hash":"d1"}' "$identifier" > "$app/Contents/Resources/metadata.json"
zstd -q -3 old.tar -o "$app/Contents/Resources/d1.tar.zst"
echo "== installing the old build"
HOME="$home" NO_COLOR=1 "$app/Contents/MacOS/Installer" > run/install.log 2>&1 || { cat run/install.log >&2; exit 1; }

request="$root/.plumtessel-prepare-$tx.json"
printf '{"schema_version":1,"transaction_id":"%s","identifier":"%s","channel":"stable","version":"1.1","hash":"d2","base_hash":"d1","platform":"macos","arch":"x64","base_url":"%s","artifact_file":"stable-macos-x64-d2.tar.zst","tar_sha256":"%s","tar_size":%s,"channel_root":"%s","app_bundle_path":"%s"}' \
  "$tx" "$identifier" "$base_url" "$(sha256sum new.tar | cut -d' ' -f1)" "$new_size" "$root" "$app" > "$request"

# Runs a command under GNU time; prints "<wall s> <peak KiB>". Its stderr
# goes to run/last.err.
measure() {
  local log
  log=$(mktemp)
  /usr/bin/time -f "%e %M" -o "$log" "$@" >/dev/null 2>run/last.err || { cat run/last.err >&2; rm -f "$log"; return 1; }
  cat "$log"
  rm -f "$log"
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

# Forgets the prepared update, so the next run prepares it again.
unprepare() {
  chmod -R u+rwx "$app.prepared-d2" 2>/dev/null || true
  rm -rf "$app.prepared-d2" "$root/self-extraction/d2.recipe.json" "$root/self-extraction/.plumtessel-prepared-update.json"
}

: > ours.runs
: > reference.runs
for ((r = 1; r <= runs; r++)); do
  unprepare
  sync
  HOME="$home" NO_COLOR=1 measure "$extractor" --prepare-update "$request" --quiet >> ours.runs
  # Any line at all would be the fallback to the full download.
  [ ! -s run/last.err ] || { cat run/last.err >&2; exit 1; }
  if [ "$r" = 1 ]; then
    # The prepared bundle is the new archive exactly.
    mkdir -p ref && tar -xf new.tar -C ref
    if ! diff -r --no-dereference ref/App.app "$app.prepared-d2/App.app" >/dev/null; then
      echo "the prepared bundle differs from new.tar" >&2
      exit 1
    fi
    rm -rf ref
  fi

  rm -rf ref out.tar
  mkdir -p ref
  sync
  measure sh -c "bspatch old.tar out.tar p.bsdiff && tar -xf out.tar -C ref && sync" >> reference.runs
  cmp -s out.tar new.tar || { echo "bspatch output differs from new.tar" >&2; exit 1; }
done

ours_t=$(awk '{print $1}' ours.runs | median)
ref_t=$(awk '{print $1}' reference.runs | median)
ours_m=$(awk '{print $2}' ours.runs | sort -n | tail -1)
ref_m=$(awk '{print $2}' reference.runs | sort -n | tail -1)
bound_kib=$((old_size / 1024 + 32 * 1024))

echo
echo "median of $runs runs (wall clock); peak resident memory (largest run):"
printf '  delta preparation (extractor)        %8.3f s  %8d KiB\n' "$ours_t" "$ours_m"
printf '  bspatch + tar -xf + sync             %8.3f s  %8d KiB\n' "$ref_t" "$ref_m"
python3 -c "print('  speed-up: %.2fx' % ($ref_t / $ours_t))"
echo "  memory bound (old archive + 32 MiB): $bound_kib KiB -> $([ "$ours_m" -le "$bound_kib" ] && echo within || echo EXCEEDED)"
