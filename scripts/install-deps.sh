#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need.
# Idempotent: packages already present are left alone, and apt is only asked
# when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git clang-format python3
  libgtest-dev libgmock-dev
  libzstd-dev libssl-dev libxxhash-dev libcurl4-openssl-dev libfmt-dev
  # the fuzz targets (scripts/fuzz.sh): clang with libc++ and libFuzzer
  clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev
  # outside tools the tests use as oracles and fixtures
  zstd tar libarchive-tools bsdiff python3 openssl procps util-linux
  # holds one process at a chosen system call while another runs (installer races)
  strace
  # a default ACL on an extraction destination (the exact-mode tests)
  acl
  # peak memory of the patch benchmark (/usr/bin/time -v)
  time
  # the reference client of the download benchmark
  curl
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
