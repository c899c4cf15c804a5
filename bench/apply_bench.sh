#!/usr/bin/env bash
# Applying an update with the helper copy of the extractor, from the start
# of the helper to the start of the new build's launcher, against what the
# helper has to do at least:
#   prepared update (schema 2): sha256sum of the new bundle's files, then
#                               mv of the installed and the new tree;
#   retained tar (schema 1):    tar -xf, then sha256sum of the files (and the
#                               same followed by sync, since the helper makes
#                               the extracted files durable before the swap).
# Reports median wall time and peak resident memory for each size, so that
# the helper's memory can be seen not to grow with the build.
#
#   bench/apply_bench.sh                     # 100 MiB and 500 MiB, 5,000 files each
#   SIZES_MIB="500" FILES=5000 RUNS=3 bench/apply_bench.sh
#   BUILD=<dir>   where the build is (default build/, relative to the repository)
#   WORK=<dir>    the work directory, kept afterwards (default: a fresh one, removed at the end)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD:-build}"
case $build in /*) ;; *) build=$here/$build ;; esac
extractor="$build/extractor"
archive_tool="$build/bench/archive_tool"
sizes="${SIZES_MIB:-100 500}"
files="${FILES:-5000}"
runs="${RUNS:-3}"
python="$(command -v /usr/bin/python3 || command -v python3)"
tid="0123456789abcdef0123456789abcdef"

[ -x "$extractor" ] && [ -x "$archive_tool" ] || { echo "build first (no $extractor or $archive_tool)" >&2; exit 1; }

if [ -n "${WORK:-}" ]; then
  work=$WORK
  mkdir -p "$work"
else
  work="$(mktemp -d "${TMPDIR:-/tmp}/apply-bench-XXXXXX")"
  trap 'chmod -R u+rwx "$work" 2>/dev/null; rm -rf "$work"' EXIT
fi

# Runs a shell command; prints "<seconds> <peak RSS KiB>", the time measured
# up to the nanosecond timestamp in the file $2 when given (the launcher's
# start), else to the command's end.
measure() {
  "$python" - "$1" "${2:-}" <<'EOF'
import os, resource, subprocess, sys, time
t = time.time_ns()
subprocess.run(["/bin/bash", "-c", sys.argv[1]], check=True)
end = time.time_ns()
if sys.argv[2]:
    for _ in range(500):
        if os.path.exists(sys.argv[2]) and open(sys.argv[2]).read().strip():
            break
        time.sleep(0.01)
    end = int(open(sys.argv[2]).read().split()[0])
print("%.3f %d" % ((end - t) / 1e9, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))
EOF
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
row() { printf '%-8s %-6s %-36s %10s %12s\n' "$@"; }

# A bundle at $1 of $3 files, $2 MiB in all, in 50 directories, half of
# them incompressible; version $4 and hash $5. Its launcher notes the time
# it starts in $BENCH_LAUNCH_LOG.
make_bundle() {
  "$python" - "$@" <<'EOF'
import os, sys
root, size_mib, count, version, hash_ = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
per_file = size_mib * 1024 * 1024 // max(count, 1)
for d in ("MacOS", "Resources"):
    os.makedirs(os.path.join(root, "Contents", d), exist_ok=True)
launcher = os.path.join(root, "Contents", "MacOS", "launcher")
with open(launcher, "w") as f:
    f.write('#!/bin/sh\n[ -n "$BENCH_LAUNCH_LOG" ] && date +%s%N > "$BENCH_LAUNCH_LOG"\nexit 0\n')
os.chmod(launcher, 0o755)
with open(os.path.join(root, "Contents", "Resources", "version.json"), "w") as f:
    f.write('{"identifier":"com.example.bench","name":"Bench","displayName":"Bench","channel":"stable",'
            '"version":"%s","hash":"%s"}' % (version, hash_))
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
EOF
}

sha() { "$python" -c 'import hashlib,sys; print(hashlib.sha256(open(sys.argv[1],"rb").read()).hexdigest())' "$1"; }

home="$work/home"
root="$home/Library/Application Support/com.example.bench/stable"
se="$root/self-extraction"
apps="$work/apps"
app="$apps/Bench Installer.app"
launch_log="$work/launch.log"

# The old build, installed once by the installer and kept as a copy.
install_old() {
  rm -rf "$home" "$apps"; mkdir -p "$home" "$app/Contents/MacOS" "$app/Contents/Resources"
  make_bundle "$work/old-src/Bench.app" 1 10 1.0 old
  tar -C "$work/old-src" -cf "$work/old.tar" Bench.app
  zstd -q "$work/old.tar" -o "$app/Contents/Resources/old.tar.zst"
  cp "$extractor" "$app/Contents/MacOS/installer"
  echo '{"identifier":"com.example.bench","name":"Bench","channel":"stable","hash":"old"}' \
    > "$app/Contents/Resources/metadata.json"
  HOME="$home" NO_COLOR=1 "$app/Contents/MacOS/installer" 2>/dev/null
  rm -rf "$work/old-src" "$work/old.tar"
  cp -a "$app" "$work/old.app"
  cp -a "$root" "$work/old-root"
}

# Back to the installed old build with the given update waiting.
restore_old() {
  chmod -R u+rwx "$apps" 2>/dev/null || true
  rm -rf "$apps" "$root"; mkdir -p "$apps"
  cp -a "$work/old.app" "$app"
  cp -a "$work/old-root" "$root"
  rm -f "$launch_log"
}

gone_pid() { /bin/true & local p=$!; wait $p; echo $p; }

write_plan() {  # schema, extra JSON members
  "$python" - "$1" "$2" "$root" "$app" "$tid" "$(gone_pid)" > "$root/.plumtessel-update-$tid.json" <<'EOF'
import json, sys
schema, extra, root, app, tid, pid = sys.argv[1:]
plan = {"transaction_id": tid, "identifier": "com.example.bench", "channel": "stable", "platform": "macos",
        "arch": "x64", "version": "2.0", "hash": "new", "channel_root": root, "app_bundle_path": app,
        "result_path": root + "/.plumtessel-update-" + tid + ".result.json", "schema_version": int(schema),
        "parent_pid": int(pid)}
plan.update(json.loads(extra))
print(json.dumps(plan))
EOF
  cp "$extractor" "$root/plumtessel-update-$tid"
}

run_helper() {
  measure "cd / && BENCH_LAUNCH_LOG='$launch_log' HOME='$home' NO_COLOR=1 '$root/plumtessel-update-$tid' \
    --apply-update '$root/.plumtessel-update-$tid.json' --quiet 2>/dev/null" "$launch_log"
}

install_old
row "build" "files" "what" "median s" "peak RSS MiB"
for size in $sizes; do
  rm -rf "$work/new-src"
  make_bundle "$work/new-src/Bench.app" "$size" "$files" 2.0 new
  tar -C "$work/new-src" -cf "$work/new.tar" Bench.app
  rm -rf "$work/new-src"

  # Prepared update: the bundle extracted beside the application with its
  # recipe and record, as update preparation leaves them.
  restore_old
  prepared="$app.prepared-new"
  mkdir -p "$prepared"
  "$archive_tool" index "$work/new.tar" --recipe "$work/new.recipe.json" --extract "$prepared"
  mv "$prepared" "$work/prepared"
  recipe_sha=$(sha "$work/new.recipe.json")
  record="{\"schema_version\":2,\"identifier\":\"com.example.bench\",\"channel\":\"stable\",\"platform\":\"macos\",\"arch\":\"x64\",\"version\":\"2.0\",\"hash\":\"new\",\"staging_path\":\"$prepared\",\"recipe_path\":\"$se/new.recipe.json\",\"recipe_sha256\":\"$recipe_sha\",\"artifact_file\":\"x.tar.zst\"}"

  ours=(); ref=(); ours_rss=0; ref_rss=0
  for _ in $(seq "$runs"); do
    restore_old
    mv "$work/prepared" "$prepared"
    cp "$work/new.recipe.json" "$se/new.recipe.json"
    printf '%s' "$record" > "$se/.plumtessel-prepared-update.json"
    write_plan 2 "{\"staging_path\":\"$prepared\",\"recipe_path\":\"$se/new.recipe.json\",\"recipe_sha256\":\"$recipe_sha\"}"
    sync
    read -r t rss < <(run_helper)
    grep -q '"success": true' "$root/.plumtessel-update-$tid.result.json"
    ours+=("$t"); [ "$rss" -gt "$ours_rss" ] && ours_rss=$rss
    # The applied bundle becomes the prepared one again for the next run.
    mkdir -p "$work/prepared" && mv "$app" "$work/prepared/Bench.app"

    restore_old
    mv "$work/prepared" "$prepared"
    sync
    read -r t rss < <(measure "find '$prepared/Bench.app' -type f -print0 | xargs -0 sha256sum > /dev/null &&
      mv '$app' '$app.previous' && mv '$prepared/Bench.app' '$app'")
    ref+=("$t"); [ "$rss" -gt "$ref_rss" ] && ref_rss=$rss
    mkdir -p "$work/prepared" && mv "$app" "$work/prepared/Bench.app"; rm -rf "$prepared" "$app.previous"
  done
  om=$(printf '%s\n' "${ours[@]}" | median); rm_=$(printf '%s\n' "${ref[@]}" | median)
  row "${size}MiB" "$files" "prepared: sha256sum + mv" "$rm_" "$((ref_rss / 1024))"
  row "${size}MiB" "$files" "prepared: helper to launcher" "$om" "$((ours_rss / 1024))"
  awk -v a="$om" -v b="$rm_" 'BEGIN {printf "%-8s %-6s %-36s %10.2f\n", "", "", "ratio helper/reference", a / b}'
  chmod -R u+rwx "$work/prepared"; rm -rf "$work/prepared" "$work/new.recipe.json"

  # Retained tar: the helper extracts it beside the application.
  ours=(); ref=(); refs=(); ours_rss=0; ref_rss=0; refs_rss=0
  for _ in $(seq "$runs"); do
    restore_old
    ln "$work/new.tar" "$se/new.tar"
    write_plan 1 "{\"retained_tar_path\":\"$se/new.tar\"}"
    sync
    read -r t rss < <(run_helper)
    grep -q '"success": true' "$root/.plumtessel-update-$tid.result.json"
    ours+=("$t"); [ "$rss" -gt "$ours_rss" ] && ours_rss=$rss

    out="$work/out"; rm -rf "$out"; mkdir -p "$out"; sync
    read -r t rss < <(measure "tar -xf '$work/new.tar' -C '$out' && find '$out' -type f -print0 | xargs -0 sha256sum > /dev/null")
    ref+=("$t"); [ "$rss" -gt "$ref_rss" ] && ref_rss=$rss
    rm -rf "$out"; mkdir -p "$out"; sync
    read -r t rss < <(measure "tar -xf '$work/new.tar' -C '$out' && find '$out' -type f -print0 | xargs -0 sha256sum > /dev/null && sync")
    refs+=("$t"); [ "$rss" -gt "$refs_rss" ] && refs_rss=$rss
    rm -rf "$out"
  done
  om=$(printf '%s\n' "${ours[@]}" | median); rm_=$(printf '%s\n' "${ref[@]}" | median)
  rs=$(printf '%s\n' "${refs[@]}" | median)
  row "${size}MiB" "$files" "retained: tar -xf + sha256sum" "$rm_" "$((ref_rss / 1024))"
  row "${size}MiB" "$files" "retained: tar -xf + sha256sum + sync" "$rs" "$((refs_rss / 1024))"
  row "${size}MiB" "$files" "retained: helper to launcher" "$om" "$((ours_rss / 1024))"
  awk -v a="$om" -v b="$rm_" -v c="$rs" \
    'BEGIN {printf "%-8s %-6s %-36s %10.2f\n%-8s %-6s %-36s %10.2f\n", "", "", "ratio helper/reference", a / b, "", "", "ratio helper/reference with sync", a / c}'
  rm -f "$work/new.tar"
done
