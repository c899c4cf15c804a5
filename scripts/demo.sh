#!/usr/bin/env bash
# Builds the executable, packs a sample application into an installer
# bundle and installs it into a sandboxed HOME under a temporary directory,
# then shows what the installation left behind. It then prepares an update to
# a second build of the application, served by a local HTTP server on
# 127.0.0.1 (python3's http.server), as the running application would ask for
# it: by a patch made with bsdiff and re-packed as this system's patch format
# (tests/fixtures/bsdiff_to_zstd.py), the full build served beside it as the
# fallback; runs the same preparation again to show the reuse; prepares a
# third build through a chain of two patches; applies that update as the
# application does (plan written, helper copy started, the running
# application quits) and shows the relaunched build, the result and the
# tidied install root; and uninstalls.
#
#   scripts/demo.sh            # the sandbox is removed at the end
#   KEEP=1 scripts/demo.sh     # keep it and print where it is
#   BUILD_DIR=<dir>            # build somewhere other than build/
#   JOBS=<n>                   # build with n jobs (default: Ninja's)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

scripts/install-deps.sh
build="${BUILD_DIR:-build}"
cmake -S . -B "$build" -G Ninja >/dev/null
# Only what the demo runs: the executable and the archive tool that shows a
# recipe rebuilding the tar; the tests are built by scripts/test.sh.
# shellcheck disable=SC2086
cmake --build "$build" ${JOBS:+-j "$JOBS"} --target extractor archive_tool

extractor="$(cd "$build" && pwd)/extractor"
sandbox="$(mktemp -d "${TMPDIR:-/tmp}/plumtessel-demo-XXXXXX")"
server_pid=""
watchdog_pid=""
app_pid=""
stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
  if [ -n "$watchdog_pid" ]; then
    kill "$watchdog_pid" 2>/dev/null || true
    wait "$watchdog_pid" 2>/dev/null || true
    watchdog_pid=""
  fi
}
cleanup() {
  stop_server
  if [ -n "$app_pid" ]; then kill "$app_pid" 2>/dev/null || true; fi
  if [ "${KEEP:-}" = "1" ]; then
    echo "sandbox kept: $sandbox"
  else
    chmod -R u+rwx "$sandbox" 2>/dev/null || true
    rm -rf "$sandbox"
  fi
}
# Every way out stops the server: a failed command (set -e), the end of the
# script, Ctrl-C and kill.
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

home="$sandbox/home"
work="$sandbox/work"
mkdir -p "$home" "$work/payload"
launch_log="$sandbox/launch.log"

identifier="com.example.sketchpad"
name="Sketchpad"
channel="stable"
version="1.4.2"
hash="d3m0b41ld"

section() { printf '\n==== %s\n' "$*"; }

# ------------------------------------------------------- the update server
# Started first: the application's identity names its update address, and
# the server takes whatever port is free.
updates="$work/updates"
mkdir -p "$updates/sketchpad"
server_log="$sandbox/server.log"
python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$updates" >"$server_log" 2>&1 &
server_pid=$!
# Even when this script is killed outright, the server follows it within a
# second.
(
  while kill -0 $$ 2>/dev/null; do sleep 1; done
  kill "$server_pid" 2>/dev/null
) &
watchdog_pid=$!
port=""
for _ in $(seq 100); do
  port="$(sed -n 's/^Serving HTTP on 127\.0\.0\.1 port \([0-9]*\).*/\1/p' "$server_log")"
  [ -n "$port" ] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.05
done
if [ -z "$port" ]; then
  echo "the local update server did not start:" >&2
  cat "$server_log" >&2
  exit 1
fi
base_url="http://127.0.0.1:$port/sketchpad"

# ---------------------------------------------------------------- the app
section "Building the sample application bundle $name.app"
app="$work/payload/$name.app"
mkdir -p "$app/Contents/MacOS" "$app/Contents/Resources"
cat > "$app/Contents/MacOS/launcher" <<'EOF'
#!/bin/sh
# The sample application: it only notes that it was started.
echo "Sketchpad started at $(date '+%H:%M:%S') from $(cd "$(dirname "$0")/../.." && pwd)" >> "$DEMO_LAUNCH_LOG"
EOF
chmod 0755 "$app/Contents/MacOS/launcher"
cat > "$app/Contents/Resources/version.json" <<EOF
{"identifier":"$identifier","name":"$name","displayName":"$name","channel":"$channel","version":"$version","hash":"$hash","baseUrl":"$base_url"}
EOF
echo "Welcome to Sketchpad." > "$app/Contents/Resources/welcome.txt"
cp "$extractor" "$app/Contents/Resources/uninstall"
(cd "$work/payload" && find "$name.app" | sort)

# ------------------------------------------------------ the installer bundle
section "Building the installer bundle 'Install $name.app'"
installer="$work/Install $name.app"
mkdir -p "$installer/Contents/MacOS" "$installer/Contents/Resources"
# The installer's executable is this system's executable itself.
cp "$extractor" "$installer/Contents/MacOS/Install $name"
cat > "$installer/Contents/Resources/metadata.json" <<EOF
{"identifier":"$identifier","name":"$name","channel":"$channel","hash":"$hash"}
EOF
tar -C "$work/payload" -cf "$work/payload.tar" "$name.app"
zstd -q -19 "$work/payload.tar" -o "$installer/Contents/Resources/$hash.tar.zst"
(cd "$work" && find "Install $name.app" | sort)
echo "metadata.json: $(cat "$installer/Contents/Resources/metadata.json")"

# ------------------------------------------------------------ the install
section "Running the installer: HOME=$home"
echo "\$ '$installer/Contents/MacOS/Install $name'"
status=0
HOME="$home" DEMO_LAUNCH_LOG="$launch_log" NO_COLOR=1 \
  "$installer/Contents/MacOS/Install $name" || status=$?
echo "exit status: $status"

root="$home/Library/Application Support/$identifier/$channel"

section "The installed application (it replaced the installer bundle at the same path)"
echo "$installer"
(cd "$work" && find "Install $name.app" | sort)
echo "version.json: $(cat "$installer/Contents/Resources/version.json")"

section "The install root: $root"
(cd "$root" && find . | sort)

# Prints a recipe's root, size, digest and entries.
show_recipe() {
  python3 - "$1" <<'EOF'
import json, sys
r = json.load(open(sys.argv[1]))
print("root:", r["root"], " archive_size:", r["archive_size"], " archive_sha256:", r["archive_sha256"])
for e in r["entries"]:
    print("  %-9s %o %s" % (e["kind"], e["mode"], e["path"]))
EOF
}

# Rebuilds the tar that a recipe describes from a tree and compares it.
compare_rebuilt() {  # recipe tree original what
  if [ -x "$build/bench/archive_tool" ]; then
    "$build/bench/archive_tool" rebuild "$1" "$2" "$work/rebuilt.tar"
    if cmp -s "$work/rebuilt.tar" "$3"; then
      echo "rebuilt from the $4 files: identical to the original tar"
    else
      echo "rebuilt from the $4 files: DIFFERS from the original tar"
    fi
  fi
}

section "The recipe of the installed build: self-extraction/$hash.recipe.json"
recipe="$root/self-extraction/$hash.recipe.json"
show_recipe "$recipe"
compare_rebuilt "$recipe" "$installer" "$work/payload.tar" installed

section "The uninstall manifest: .plumtessel-uninstall.json"
cat "$root/.plumtessel-uninstall.json"
echo

section "The uninstall manager: uninstall"
ls -l "$root/uninstall"
if cmp -s "$root/uninstall" "$installer/Contents/Resources/uninstall"; then
  echo "same bytes as the bundle's Contents/Resources/uninstall"
fi

section "The launcher's log"
for _ in $(seq 50); do [ -s "$launch_log" ] && break; sleep 0.1; done
cat "$launch_log" 2>/dev/null || echo "(the application did not start)"

# -------------------------------------------------- the update preparation
new_version="1.5.0"
new_hash="d3m0b42ld"
artifact="$channel-macos-x64-$new_hash.tar.zst"
section "Serving the next build $new_version ($new_hash) at $base_url/$artifact"
next="$work/next"
mkdir -p "$next"
cp -a "$app" "$next/"
cat > "$next/$name.app/Contents/Resources/version.json" <<EOF
{"identifier":"$identifier","name":"$name","displayName":"$name","channel":"$channel","version":"$new_version","hash":"$new_hash","baseUrl":"$base_url"}
EOF
echo "Welcome to Sketchpad $new_version." > "$next/$name.app/Contents/Resources/welcome.txt"
echo "Now with layers." > "$next/$name.app/Contents/Resources/whatsnew.txt"
tar -C "$next" -cf "$work/next.tar" "$name.app"
zstd -q -19 "$work/next.tar" -o "$updates/sketchpad/$artifact"
# The patch from the installed build's archive to this one, which the
# preparation asks for first. bsdiff writes bzip2 blocks; the fixture script
# re-packs them as Zstandard frames.
make_patch() {  # from-tar to-tar from-hash
  bsdiff "$1" "$2" "$work/patch.bsdiff"
  python3 "$here/tests/fixtures/bsdiff_to_zstd.py" "$work/patch.bsdiff" "$updates/sketchpad/$channel-macos-x64-$3.patch"
  rm -f "$work/patch.bsdiff"
}
make_patch "$work/payload.tar" "$work/next.tar" "$hash"
ls -l "$updates/sketchpad"

section "The application asks for it: the prepare request"
transaction="$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')"
request="$root/.plumtessel-prepare-$transaction.json"
tar_sha256="$(sha256sum < "$work/next.tar" | cut -c1-64)"
tar_size="$(stat -c %s "$work/next.tar")"
cat > "$request" <<EOF
{"schema_version":1,"transaction_id":"$transaction","identifier":"$identifier","channel":"$channel","version":"$new_version","hash":"$new_hash","base_hash":"$hash","platform":"macos","arch":"x64","base_url":"$base_url","artifact_file":"$artifact","tar_sha256":"$tar_sha256","tar_size":$tar_size,"channel_root":"$root","app_bundle_path":"$installer"}
EOF
echo "$request:"
cat "$request"
echo

prepare_status=0
prepare() {
  echo "\$ extractor --prepare-update '$request' --quiet"
  prepare_status=0
  HOME="$home" NO_COLOR=1 "$extractor" --prepare-update "$request" --quiet || prepare_status=$?
  echo "exit status: $prepare_status"
  if [ "$status" -eq 0 ]; then status=$prepare_status; fi
}
served() { grep -c '"GET ' "$server_log" || true; }

section "Preparing the update while the application keeps running"
prepare
echo "requests the server answered:"
grep '"GET ' "$server_log" | sed 's/^.*"\(GET [^"]*\)".*$/  \1/' || true

prepared="$installer.prepared-$new_hash"
section "The prepared bundle beside the installed one: $(basename "$prepared")"
if [ -d "$prepared" ]; then
  (cd "$work" && find "$(basename "$prepared")" | sort)
  echo "version.json: $(cat "$prepared/$name.app/Contents/Resources/version.json")"
fi
echo "the installed application is untouched: $(cat "$installer/Contents/Resources/welcome.txt")"

section "Its recipe: self-extraction/$new_hash.recipe.json"
if [ -f "$root/self-extraction/$new_hash.recipe.json" ]; then
  show_recipe "$root/self-extraction/$new_hash.recipe.json"
  compare_rebuilt "$root/self-extraction/$new_hash.recipe.json" "$prepared/$name.app" "$work/next.tar" prepared
fi

section "The prepared-update record: self-extraction/.plumtessel-prepared-update.json"
cat "$root/self-extraction/.plumtessel-prepared-update.json" 2>/dev/null || echo "(none)"
echo
ls -la "$root/self-extraction"

section "The same request again: the prepared bundle is verified and reused"
before="$(served)"
prepare
echo "downloads by this run: $(($(served) - before))"

# ------------------------------------------------------------ a second hop
third_version="1.6.0"
third_hash="d3m0b43ld"
section "Serving a third build $third_version ($third_hash) and the patch to it from $new_hash"
third="$work/third"
mkdir -p "$third"
cp -a "$next/$name.app" "$third/"
cat > "$third/$name.app/Contents/Resources/version.json" <<EOF
{"identifier":"$identifier","name":"$name","displayName":"$name","channel":"$channel","version":"$third_version","hash":"$third_hash","baseUrl":"$base_url"}
EOF
echo "Welcome to Sketchpad $third_version." > "$third/$name.app/Contents/Resources/welcome.txt"
echo "Now with layers and brushes." > "$third/$name.app/Contents/Resources/whatsnew.txt"
tar -C "$third" -cf "$work/third.tar" "$name.app"
zstd -q -19 "$work/third.tar" -o "$updates/sketchpad/$channel-macos-x64-$third_hash.tar.zst"
make_patch "$work/next.tar" "$work/third.tar" "$new_hash"
ls -l "$updates/sketchpad"

section "The application asks for $third_version: two patches, from the installed $hash through $new_hash"
transaction="$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')"
request="$root/.plumtessel-prepare-$transaction.json"
cat > "$request" <<EOF
{"schema_version":1,"transaction_id":"$transaction","identifier":"$identifier","channel":"$channel","version":"$third_version","hash":"$third_hash","base_hash":"$hash","platform":"macos","arch":"x64","base_url":"$base_url","artifact_file":"$channel-macos-x64-$third_hash.tar.zst","tar_sha256":"$(sha256sum < "$work/third.tar" | cut -c1-64)","tar_size":$(stat -c %s "$work/third.tar"),"channel_root":"$root","app_bundle_path":"$installer"}
EOF
before="$(served)"
prepare
echo "requests of this run:"
grep '"GET ' "$server_log" | tail -n "+$((before + 1))" | sed 's/^.*"\(GET [^"]*\)".*$/  \1/' || true
if [ -d "$installer.prepared-$third_hash" ]; then
  echo "prepared: $(basename "$installer.prepared-$third_hash"): $(cat "$installer.prepared-$third_hash/$name.app/Contents/Resources/whatsnew.txt")"
fi
if [ -e "$prepared" ]; then echo "the earlier prepared $new_hash: still there"; else echo "the earlier prepared $new_hash: removed as stale"; fi
ls -la "$root/self-extraction"
stop_server

# ------------------------------------------------------ the update application
apply_version="$third_version"
apply_hash="$third_hash"
apply_tar="$work/third.tar"
apply_prepared="$installer.prepared-$apply_hash"
apply_recipe="$root/self-extraction/$apply_hash.recipe.json"
section "The application applies $apply_version: it writes the apply plan, copies the helper, starts it and quits"
# The running Sketchpad, as far as the update is concerned: a process that
# quits when the user does.
sleep 600 &
app_pid=$!
apply_tx="$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')"
plan="$root/.plumtessel-update-$apply_tx.json"
result="$root/.plumtessel-update-$apply_tx.result.json"
helper="$work/plumtessel-update-$apply_tx"
cp "$extractor" "$helper"
cat > "$plan" <<EOF
{"transaction_id":"$apply_tx","identifier":"$identifier","channel":"$channel","platform":"macos","arch":"x64","version":"$apply_version","hash":"$apply_hash","channel_root":"$root","app_bundle_path":"$installer","staging_path":"$apply_prepared","recipe_path":"$apply_recipe","recipe_sha256":"$(sha256sum < "$apply_recipe" | cut -c1-64)","result_path":"$result","schema_version":2,"parent_pid":$app_pid}
EOF
echo "$plan:"
cat "$plan"
echo
: > "$launch_log"
echo "\$ '$helper' --apply-update '$plan' --quiet"
apply_status=0
HOME="$home" DEMO_LAUNCH_LOG="$launch_log" NO_COLOR=1 \
  "$helper" --apply-update "$plan" --quiet 2> "$work/apply.err" &
helper_pid=$!
sleep 1
echo "a second later the helper has verified the prepared bundle and waits for the application (pid $app_pid);"
echo "the installed application is still: $(cat "$installer/Contents/Resources/welcome.txt")"
echo "the application quits"
kill "$app_pid"
wait "$app_pid" 2>/dev/null || true
app_pid=""
wait "$helper_pid" || apply_status=$?
echo "exit status: $apply_status"
echo "what it wrote to stderr:"
sed 's/^/  /' "$work/apply.err"
if grep -q "Failed to run xattr to remove quarantine" "$work/apply.err"; then
  echo "(expected here: Linux has no xattr program and no quarantine attribute; on macOS the helper"
  echo " clears the downloaded bundle's quarantine attribute; the warning never fails an update)"
fi
if [ "$status" -eq 0 ]; then status=$apply_status; fi

section "The relaunched application"
for _ in $(seq 50); do [ -s "$launch_log" ] && break; sleep 0.1; done
cat "$launch_log" 2>/dev/null || echo "(the application did not start)"
echo "version.json: $(cat "$installer/Contents/Resources/version.json")"
echo "welcome.txt:  $(cat "$installer/Contents/Resources/welcome.txt")"
echo "whatsnew.txt: $(cat "$installer/Contents/Resources/whatsnew.txt")"
compare_rebuilt "$apply_recipe" "$installer" "$apply_tar" installed

section "The result the application reads: $(basename "$result")"
cat "$result" 2>/dev/null || echo "(none)"
echo

section "Tidied: the install root keeps the applied build's recipe, the base of the next delta"
(cd "$root" && find . | sort)
echo "beside the application:"
(cd "$work" && ls -d "Install $name.app"*)
if [ -e "$helper" ]; then echo "the helper copy: still there"; else echo "the helper copy: removed"; fi

section "The uninstall manifest now"
cat "$root/.plumtessel-uninstall.json"
echo

# ---------------------------------------------------------- the uninstall
section "Uninstalling: '$root/uninstall' --quiet"
uninstall_status=0
HOME="$home" NO_COLOR=1 "$root/uninstall" --quiet || uninstall_status=$?
echo "exit status: $uninstall_status"

section "What the uninstall left"
if [ -e "$installer" ]; then echo "application bundle: still present"; else echo "application bundle: removed"; fi
if [ -d "$root" ]; then
  echo "install root: kept for the files a plain uninstall leaves (the application's requests and results, the preparation lock):"
  (cd "$root" && find . -mindepth 1 | sort)
else
  echo "install root: removed (nothing else was in it)"
fi
echo "identifier directory (always kept):"
(cd "$home/Library/Application Support" && find "$identifier" | sort)

if [ "$status" -ne 0 ]; then exit "$status"; fi
exit "$uninstall_status"
