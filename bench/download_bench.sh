#!/usr/bin/env bash
# Wall time and peak memory of download_tool against `curl -o` for one large
# file served from a loopback server (tests/fixtures/http_server.py, which
# sends the file with sendfile). download_tool syncs the file before it
# succeeds and curl does not, so curl is also timed followed by `sync <file>`.
#
#   bench/download_bench.sh
#   SIZE_MIB=1024 RUNS=3 BUILD=build-foo bench/download_bench.sh
#   BUILD=<dir>   where the build is (default build/, relative to the repository)
#   WORK=<dir>    the work directory, kept afterwards (default: a fresh one, removed at the end)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="${BUILD:-build}"
case $build in /*) ;; *) build=$root/$build ;; esac
tool=$build/bench/download_tool
size_mib=${SIZE_MIB:-1024}
runs=${RUNS:-3}
[ -x "$tool" ] || { echo "no $tool; build the download_tool target first" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is missing (scripts/install-deps.sh)" >&2; exit 1; }

if [ -n "${WORK:-}" ]; then
  work=$WORK
  mkdir -p "$work"
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/download-bench.XXXXXX")
fi
server_pid=
cleanup() {
  exec 3>&- 2>/dev/null || true
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  if [ -z "${WORK:-}" ]; then rm -rf "$work"; fi
}
trap cleanup EXIT

echo "making a ${size_mib} MiB file ..."
head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$work/big.bin"
cat > "$work/scenario.json" <<EOF
{"lifetime": 3600, "listeners": [{}], "routes": {"/big.bin": [{"body_file": "$work/big.bin"}]}}
EOF
mkfifo "$work/in"
python3 "$root/tests/fixtures/http_server.py" "$work/scenario.json" "$work/log" < "$work/in" > "$work/ports" &
server_pid=$!
exec 3> "$work/in"  # the server runs while this stays open
for _ in $(seq 100); do [ -s "$work/ports" ] && break; sleep 0.05; done
port=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["ports"][0])' "$work/ports")
url="http://127.0.0.1:$port/big.bin"

# Prints "<seconds> <peak RSS KiB>" of one command run.
measure() {
  python3 - "$@" <<'PY'
import resource, subprocess, sys, time
start = time.monotonic()
rc = subprocess.call(sys.argv[1:])
took = time.monotonic() - start
if rc != 0:
    sys.exit("command failed: %r (%d)" % (sys.argv[1:], rc))
print("%.3f %d" % (took, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))
PY
}

expected=$(sha256sum < "$work/big.bin")
report() {  # name command...
  local name=$1
  shift
  local times=() rss=0
  for _ in $(seq "$runs"); do
    rm -f "$work/out"
    sync
    read -r t r < <(measure "$@")
    times+=("$t")
    [ "$r" -gt "$rss" ] && rss=$r
    [ "$(sha256sum < "$work/out")" = "$expected" ] || { echo "$name: wrong content" >&2; exit 1; }
  done
  local median
  median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(( (runs + 1) / 2 ))p")
  printf '%-22s median %7.3f s  (runs: %s)  peak RSS %6d KiB  %7.1f MiB/s\n' \
    "$name" "$median" "${times[*]}" "$rss" "$(awk -v s="$size_mib" -v t="$median" 'BEGIN { print s / t }')"
}

echo "file: ${size_mib} MiB, $runs runs each, server on 127.0.0.1:$port"
report "curl -o" curl -s --http1.1 -o "$work/out" "$url"
report "curl -o; sync file" sh -c 'curl -s --http1.1 -o "$1" "$2" && sync "$1"' sh "$work/out" "$url"
report "download_tool" "$tool" "$url" "$work/out"
