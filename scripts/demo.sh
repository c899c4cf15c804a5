#!/usr/bin/env bash
# Builds the executable, packs a sample application into an installer
# bundle and installs it into a sandboxed HOME under a temporary directory,
# then shows what the installation left behind.
#
#   scripts/demo.sh            # the sandbox is removed at the end
#   KEEP=1 scripts/demo.sh     # keep it and print where it is
#   BUILD_DIR=<dir>            # build somewhere other than build/
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

scripts/install-deps.sh
build="${BUILD_DIR:-build}"
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build"

extractor="$(cd "$build" && pwd)/extractor"
sandbox="$(mktemp -d "${TMPDIR:-/tmp}/plumtessel-demo-XXXXXX")"
cleanup() {
  if [ "${KEEP:-}" = "1" ]; then
    echo "sandbox kept: $sandbox"
  else
    chmod -R u+rwx "$sandbox" 2>/dev/null || true
    rm -rf "$sandbox"
  fi
}
trap cleanup EXIT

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
{"identifier":"$identifier","name":"$name","displayName":"$name","channel":"$channel","version":"$version","hash":"$hash","baseUrl":"https://updates.example.com/sketchpad"}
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

section "The recipe of the installed build: self-extraction/$hash.recipe.json"
recipe="$root/self-extraction/$hash.recipe.json"
python3 - "$recipe" <<'EOF'
import json, sys
r = json.load(open(sys.argv[1]))
print("root:", r["root"], " archive_size:", r["archive_size"], " archive_sha256:", r["archive_sha256"])
for e in r["entries"]:
    print("  %-9s %o %s" % (e["kind"], e["mode"], e["path"]))
EOF
if [ -x "$build/bench/archive_tool" ]; then
  "$build/bench/archive_tool" rebuild "$recipe" "$installer" "$work/rebuilt.tar"
  if cmp -s "$work/rebuilt.tar" "$work/payload.tar"; then
    echo "rebuilt from the installed files: identical to the payload's tar"
  else
    echo "rebuilt from the installed files: DIFFERS from the payload's tar"
  fi
fi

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

# ---------------------------------------------------------- the uninstall
section "Uninstalling: '$root/uninstall' --quiet"
uninstall_status=0
HOME="$home" NO_COLOR=1 "$root/uninstall" --quiet || uninstall_status=$?
echo "exit status: $uninstall_status"

section "What the uninstall left"
if [ -e "$installer" ]; then echo "application bundle: still present"; else echo "application bundle: removed"; fi
if [ -d "$root" ]; then
  echo "install root: kept for the files that are not the system's own:"
  (cd "$root" && find . -mindepth 1 | sort)
else
  echo "install root: removed (nothing else was in it)"
fi
echo "identifier directory (always kept):"
(cd "$home/Library/Application Support" && find "$identifier" | sort)

if [ "$status" -ne 0 ]; then exit "$status"; fi
exit "$uninstall_status"
