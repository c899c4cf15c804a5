#!/usr/bin/env bash
# Installing a large bundle with the self-extracting installer, against the
# plain pipeline `zstd -dc payload | tar -xf -` followed by `sync`.
# Reports wall time and peak resident memory of both, for each payload size,
# so that the installer's memory can be seen not to grow with the payload.
#
#   bench/install_bench.sh                    # 100 MiB and 500 MiB, 5,000 files each
#   SIZES_MIB="500" FILES=5000 RUNS=3 bench/install_bench.sh
#   BUILD_DIR=<dir>                           # where the extractor was built (build/)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$here/build}"
extractor="$build/extractor"
sizes="${SIZES_MIB:-100 500}"
files="${FILES:-5000}"
runs="${RUNS:-3}"
python="$(command -v /usr/bin/python3 || command -v python3)"

[ -x "$extractor" ] || { echo "no extractor at $extractor (build first)" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/install-bench-XXXXXX")"
trap 'chmod -R u+rwx "$work" 2>/dev/null; rm -rf "$work"' EXIT

# Runs a shell command; prints "<seconds> <peak RSS KiB>" of it and all its
# children (the largest single process).
measure() {
  "$python" - "$1" <<'EOF'
import resource, subprocess, sys, time
t = time.monotonic()
subprocess.run(["/bin/bash", "-c", sys.argv[1]], check=True)
elapsed = time.monotonic() - t
print("%.3f %d" % (elapsed, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))
EOF
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

printf '%-8s %-6s %-26s %10s %12s\n' "payload" "files" "what" "median s" "peak RSS MiB"
for size in $sizes; do
  src="$work/src-$size"
  mkdir -p "$src"
  # A bundle of $files files in 50 directories, half of them incompressible.
  "$python" - "$src/Bench.app" "$size" "$files" <<'EOF'
import os, sys
root, size_mib, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
per_file = size_mib * 1024 * 1024 // count
os.makedirs(os.path.join(root, "Contents", "MacOS"))
os.makedirs(os.path.join(root, "Contents", "Resources"))
with open(os.path.join(root, "Contents", "MacOS", "launcher"), "w") as f:
    f.write("#!/bin/sh\nexit 0\n")
os.chmod(os.path.join(root, "Contents", "MacOS", "launcher"), 0o755)
with open(os.path.join(root, "Contents", "Resources", "version.json"), "w") as f:
    f.write('{"identifier":"com.example.bench","channel":"stable","version":"1","hash":"bench"}')
with open(os.path.join(root, "Contents", "Resources", "uninstall"), "w") as f:
    f.write("#!/bin/sh\n")
text = (b"plumtessel benchmark line of moderately repetitive text %d\n" * 1)
for i in range(count):
    d = os.path.join(root, "Contents", "Data", "d%02d" % (i % 50))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d.bin" % i), "wb") as f:
        if i % 2:
            f.write(os.urandom(per_file))
        else:
            line = b"plumtessel benchmark file %d line " % i
            f.write((line * (per_file // len(line) + 1))[:per_file])
EOF
  tar -C "$src" -cf "$work/payload-$size.tar" Bench.app
  zstd -q -T0 "$work/payload-$size.tar" -o "$work/payload-$size.tar.zst"
  rm -f "$work/payload-$size.tar"
  payload="$work/payload-$size.tar.zst"

  pipeline_times=() ; pipeline_rss=0
  installer_times=() ; installer_rss=0
  for run in $(seq "$runs"); do
    out="$work/out"
    rm -rf "$out"; mkdir -p "$out"; sync
    read -r t rss < <(measure "zstd -dc '$payload' | tar -xf - -C '$out' && sync")
    pipeline_times+=("$t"); [ "$rss" -gt "$pipeline_rss" ] && pipeline_rss=$rss
    chmod -R u+rwx "$out"; rm -rf "$out"

    home="$work/home"; bundle="$work/apps/Bench Installer.app"
    rm -rf "$home" "$work/apps"; mkdir -p "$home" "$bundle/Contents/MacOS" "$bundle/Contents/Resources"
    cp "$extractor" "$bundle/Contents/MacOS/installer"
    echo '{"identifier":"com.example.bench","name":"Bench","channel":"stable","hash":"bench"}' \
      > "$bundle/Contents/Resources/metadata.json"
    ln "$payload" "$bundle/Contents/Resources/bench.tar.zst"
    sync
    read -r t rss < <(measure "HOME='$home' NO_COLOR=1 '$bundle/Contents/MacOS/installer' 2>/dev/null")
    installer_times+=("$t"); [ "$rss" -gt "$installer_rss" ] && installer_rss=$rss
    chmod -R u+rwx "$work/apps" "$home"; rm -rf "$work/apps" "$home"
  done
  pm=$(printf '%s\n' "${pipeline_times[@]}" | median)
  im=$(printf '%s\n' "${installer_times[@]}" | median)
  printf '%-8s %-6s %-26s %10s %12s\n' "${size}MiB" "$files" "zstd -dc | tar -xf; sync" "$pm" "$((pipeline_rss / 1024))"
  printf '%-8s %-6s %-26s %10s %12s\n' "${size}MiB" "$files" "installer" "$im" "$((installer_rss / 1024))"
  awk -v a="$im" -v b="$pm" 'BEGIN {printf "%-8s %-6s %-26s %10.2f\n", "", "", "ratio installer/pipeline", a / b}'
  rm -rf "$src" "$payload"
done
