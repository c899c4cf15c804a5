#!/usr/bin/env bash
# Installing a large bundle with the self-extracting installer, against the
# plain pipeline `zstd -dc payload | tar -xf -` followed by `sync`.
# One series of RUNS pairs (pipeline, then installer, in turn) per payload
# size; prints the medians of wall time and of CPU time (user + system of
# every process), their ratio, and the peak resident memory (the largest
# single process), so that the installer's memory can be seen not to grow
# with the payload. Each size runs once with SHA extensions as the CPU has
# them and once with them masked from OpenSSL (OPENSSL_ia32cap).
#
#   bench/install_bench.sh                    # 100 MiB and 500 MiB, 5,000 files each
#   SIZES_MIB="500" FILES=5000 RUNS=5 SHA_MODES="native masked" bench/install_bench.sh
#   BUILD=<dir>   where the build is (default build/, relative to the repository)
#   WORK=<dir>    the work directory, kept afterwards (default: a fresh one, removed at the end)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD:-build}"
case $build in /*) ;; *) build=$here/$build ;; esac
extractor="$build/extractor"
sizes="${SIZES_MIB:-100 500}"
files="${FILES:-5000}"
runs="${RUNS:-5}"
sha_modes="${SHA_MODES:-native masked}"
python="$(command -v /usr/bin/python3 || command -v python3)"

[ -x "$extractor" ] || { echo "no extractor at $extractor (build first)" >&2; exit 1; }

if [ -n "${WORK:-}" ]; then
  work=$WORK
  mkdir -p "$work"
else
  work="$(mktemp -d "${TMPDIR:-/tmp}/install-bench-XXXXXX")"
  trap 'chmod -R u+rwx "$work" 2>/dev/null; rm -rf "$work"' EXIT
fi

# Runs a shell command; prints "<wall s> <cpu s> <peak RSS KiB>" of it and
# all its children.
measure() {
  "$python" - "$1" <<'PY'
import resource, subprocess, sys, time
t = time.monotonic()
subprocess.run(["/bin/bash", "-c", sys.argv[1]], check=True)
elapsed = time.monotonic() - t
u = resource.getrusage(resource.RUSAGE_CHILDREN)
print("%.3f %.3f %d" % (elapsed, u.ru_utime + u.ru_stime, u.ru_maxrss))
PY
}

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

printf '%-8s %-6s %-6s %-26s %8s %8s %12s\n' "payload" "files" "sha" "what" "wall s" "cpu s" "peak RSS MiB"
for size in $sizes; do
  src="$work/src-$size"
  mkdir -p "$src"
  # A bundle of $files files in 50 directories, half of them incompressible.
  "$python" - "$src/Bench.app" "$size" "$files" <<'PY'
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
for i in range(count):
    d = os.path.join(root, "Contents", "Data", "d%02d" % (i % 50))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d.bin" % i), "wb") as f:
        if i % 2:
            f.write(os.urandom(per_file))
        else:
            line = b"plumtessel benchmark file %d line " % i
            f.write((line * (per_file // len(line) + 1))[:per_file])
PY
  tar -C "$src" -cf "$work/payload-$size.tar" Bench.app
  zstd -q -T0 "$work/payload-$size.tar" -o "$work/payload-$size.tar.zst"
  rm -rf "$work/payload-$size.tar" "$src"
  payload="$work/payload-$size.tar.zst"

  for mode in $sha_modes; do
    if [ "$mode" = masked ]; then export OPENSSL_ia32cap=":~0x20000000"; else unset OPENSSL_ia32cap; fi
    : > "$work/pipeline.log"; : > "$work/installer.log"
    for _ in $(seq "$runs"); do
      out="$work/out"
      rm -rf "$out"; mkdir -p "$out"; sync
      measure "zstd -dc '$payload' | tar -xf - -C '$out' && sync" >> "$work/pipeline.log"
      chmod -R u+rwx "$out"; rm -rf "$out"

      home="$work/home"; bundle="$work/apps/Bench Installer.app"
      rm -rf "$home" "$work/apps"; mkdir -p "$home" "$bundle/Contents/MacOS" "$bundle/Contents/Resources"
      cp "$extractor" "$bundle/Contents/MacOS/installer"
      echo '{"identifier":"com.example.bench","name":"Bench","channel":"stable","hash":"bench"}' \
        > "$bundle/Contents/Resources/metadata.json"
      ln "$payload" "$bundle/Contents/Resources/bench.tar.zst"
      sync
      measure "HOME='$home' NO_COLOR=1 '$bundle/Contents/MacOS/installer' 2>/dev/null" >> "$work/installer.log"
      chmod -R u+rwx "$work/apps" "$home"; rm -rf "$work/apps" "$home"
    done
    for what in pipeline installer; do
      log="$work/$what.log"
      label=$([ $what = pipeline ] && echo "zstd -dc | tar -xf; sync" || echo installer)
      printf '%-8s %-6s %-6s %-26s %8s %8s %12s\n' "${size}MiB" "$files" "$mode" "$label" \
        "$(awk '{print $1}' "$log" | median)" "$(awk '{print $2}' "$log" | median)" \
        "$(awk '$3 > m {m = $3} END {print int(m / 1024)}' "$log")"
    done
    awk -v a="$(awk '{print $1}' "$work/installer.log" | median)" -v b="$(awk '{print $1}' "$work/pipeline.log" | median)" \
      -v c="$(awk '{print $2}' "$work/installer.log" | median)" -v d="$(awk '{print $2}' "$work/pipeline.log" | median)" \
      'BEGIN {printf "%-8s %-6s %-6s %-26s %8.2f %8.2f\n", "", "", "", "ratio installer/pipeline", a / b, c / d}'
  done
  rm -f "$payload"
done
