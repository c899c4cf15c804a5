#!/usr/bin/env bash
# Wall time and peak memory of a full update preparation (`extractor
# --prepare-update`: download, decode, extract, index, verify, publish) of a
# large build served from a loopback server (tests/fixtures/http_server.py,
# which sends the file with sendfile), against the pipeline
# `curl -s URL | zstd -dc | tar -xf -` followed by `sync` on the same artifact.
#
#   bench/prepare_bench.sh
#   SIZE_MIB=500 FILES=5000 RUNS=5 BUILD=build-foo bench/prepare_bench.sh
#   BUILD=<dir>   where the build is (default build/, relative to the repository)
#   WORK=<dir>    the work directory, kept afterwards (default: a fresh one, removed at the end)
#
# Peak memory is the largest resident set of one process (for the pipeline:
# of curl, zstd and tar, whichever is largest).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="${BUILD:-build}"
case $build in /*) ;; *) build=$root/$build ;; esac
extractor=$build/extractor
size_mib=${SIZE_MIB:-500}
files=${FILES:-5000}
runs=${RUNS:-5}
[ -x "$extractor" ] || { echo "no $extractor; build it first" >&2; exit 1; }
for tool in curl zstd tar python3; do
  command -v $tool >/dev/null || { echo "$tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

if [ -n "${WORK:-}" ]; then
  work=$WORK
  mkdir -p "$work"
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/prepare-bench.XXXXXX")
fi
server_pid=
cleanup() {
  exec 3>&- 2>/dev/null || true
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  chmod -R u+rwx "$work" 2>/dev/null || true
  if [ -z "${WORK:-}" ]; then rm -rf "$work"; fi
}
trap cleanup EXIT

identifier=com.example.bench
name=Bench
tx=0123456789abcdef0123456789abcdef
artifact=stable-macos-x64-big1.tar.zst

# The loopback server first: the installed identity names its address.
mkdir -p "$work/served"
cat > "$work/scenario.json" <<EOF
{"lifetime": 36000, "listeners": [{}],
 "routes": {"/u/$artifact?cache=$tx": [{"body_file": "$work/served/$artifact"}]}}
EOF
mkfifo "$work/in"
python3 "$root/tests/fixtures/http_server.py" "$work/scenario.json" "$work/log" < "$work/in" > "$work/ports" &
server_pid=$!
exec 3> "$work/in"  # the server runs while this stays open
for _ in $(seq 100); do [ -s "$work/ports" ] && break; sleep 0.05; done
port=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["ports"][0])' "$work/ports")
base_url="http://127.0.0.1:$port/u"

identity() {  # version hash
  printf '{"identifier":"%s","name":"%s","displayName":"%s","channel":"stable","version":"%s","hash":"%s","baseUrl":"%s"}' \
    "$identifier" "$name" "$name" "$1" "$2" "$base_url"
}
skeleton() {  # dir version hash
  mkdir -p "$1/$name.app/Contents/MacOS" "$1/$name.app/Contents/Resources"
  printf '#!/bin/sh\nexit 0\n' > "$1/$name.app/Contents/MacOS/launcher"
  chmod 0755 "$1/$name.app/Contents/MacOS/launcher"
  identity "$2" "$3" > "$1/$name.app/Contents/Resources/version.json"
}

echo "installing a small base build ..."
skeleton "$work/base" 1.0 base1
cp "$extractor" "$work/base/$name.app/Contents/Resources/uninstall"
installer="$work/parent/$name.app"
mkdir -p "$installer/Contents/MacOS" "$installer/Contents/Resources" "$work/home"
cp "$extractor" "$installer/Contents/MacOS/Installer"
printf '{"identifier":"%s","name":"%s","channel":"stable","hash":"base1"}' "$identifier" "$name" \
  > "$installer/Contents/Resources/metadata.json"
tar -C "$work/base" -cf - "$name.app" | zstd -q -o "$installer/Contents/Resources/base1.tar.zst"
HOME="$work/home" NO_COLOR=1 "$installer/Contents/MacOS/Installer" > "$work/install.log" 2>&1 \
  || { cat "$work/install.log" >&2; exit 1; }
install_root="$work/home/Library/Application Support/$identifier/stable"

echo "making a ${size_mib} MiB build of ${files} files ..."
skeleton "$work/new" 2.0 big1
python3 - "$work/new/$name.app/Contents/Frameworks" "$size_mib" "$files" <<'PY'
import os, random, sys
top, size, count = sys.argv[1], int(sys.argv[2]) << 20, int(sys.argv[3])
rng = random.Random(7)
weights = [rng.random() for _ in range(count)]
scale = size / sum(weights)
for i, w in enumerate(weights):
    d = os.path.join(top, "lib%02d" % (i % 50), "part%d" % (i // 1000))
    os.makedirs(d, exist_ok=True)
    n = int(w * scale)
    # Half of each file random bytes, half text: a mix zstd compresses to about half.
    body = os.urandom(n // 2) + (b"plumtessel %d " % i) * ((n - n // 2) // 16 + 1)
    with open(os.path.join(d, "f%05d.bin" % i), "wb") as f:
        f.write(body[:n])
PY
tar --format=gnu -C "$work/new" -cf "$work/big.tar" "$name.app"
zstd -q -T0 "$work/big.tar" -o "$work/served/$artifact"
tar_size=$(stat -c %s "$work/big.tar")
tar_sha=$(sha256sum < "$work/big.tar" | cut -c1-64)
rm "$work/big.tar"
request="$install_root/.plumtessel-prepare-$tx.json"
printf '{"schema_version":1,"transaction_id":"%s","identifier":"%s","channel":"stable","version":"2.0","hash":"big1","base_hash":"base1","platform":"macos","arch":"x64","base_url":"%s","artifact_file":"%s","tar_size":%s,"tar_sha256":"%s","channel_root":"%s","app_bundle_path":"%s"}' \
  "$tx" "$identifier" "$base_url" "$artifact" "$tar_size" "$tar_sha" "$install_root" "$installer" > "$request"
url="$base_url/$artifact?cache=$tx"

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

median() { printf '%s\n' "$@" | sort -n | sed -n "$(( ($# + 1) / 2 ))p"; }

prepared="$installer.prepared-big1"
store="$install_root/self-extraction"
ours_t=() ours_r=() ref_t=() ref_r=()
for i in $(seq "$runs"); do
  # Alternating, each from a clean state with nothing dirty in the page cache.
  rm -rf "$prepared" "$store/.plumtessel-prepared-update.json" "$store/big1.recipe.json" "$work/ref"
  sync
  read -r t r < <(measure env HOME="$work/home" NO_COLOR=1 "$extractor" --prepare-update "$request" --quiet 2>>"$work/prepare.log")
  [ -f "$store/.plumtessel-prepared-update.json" ] || { echo "the preparation published nothing" >&2; exit 1; }
  ours_t+=("$t") ours_r+=("$r")

  rm -rf "$prepared" "$work/ref"
  mkdir "$work/ref"
  sync
  read -r t r < <(measure sh -c 'curl -s --http1.1 "$1" | zstd -dc | tar -xf - -C "$2" && sync' sh "$url" "$work/ref")
  ref_t+=("$t") ref_r+=("$r")
  echo "run $i: prepare ${ours_t[-1]} s ${ours_r[-1]} KiB, pipeline ${ref_t[-1]} s ${ref_r[-1]} KiB"
done

mo=$(median "${ours_t[@]}") mr=$(median "${ref_t[@]}")
ro=$(median "${ours_r[@]}") rr=$(median "${ref_r[@]}")
compressed=$(( $(stat -c %s "$work/served/$artifact") >> 20 ))
echo
echo "build: ${size_mib} MiB in ${files} files (tar ${tar_size} bytes, artifact ${compressed} MiB), $runs runs each"
printf '%-36s median %7.3f s   peak RSS median %7d KiB\n' "extractor --prepare-update" "$mo" "$ro"
printf '%-36s median %7.3f s   peak RSS median %7d KiB\n' "curl | zstd -dc | tar -xf -; sync" "$mr" "$rr"
awk -v a="$mo" -v b="$mr" -v c="$ro" -v d="$rr" \
  'BEGIN { printf "ratio (ours / pipeline): time %.2f, peak memory %.2f\n", a / b, c / d }'
