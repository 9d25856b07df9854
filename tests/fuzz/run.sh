#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build/fuzz and runs each for a bounded time.
# Usage: tests/fuzz/run.sh [seconds per target, default 60]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-60}
source "$root/scripts/lib/packages.sh"
korvane_install_packages "${KORVANE_FUZZ_PACKAGES[@]}"
export CCACHE_DIR=${CCACHE_DIR:-/var/cache/korvane-ccache}
cmake -S "$root" -B "$root/build/fuzz" -G Ninja -DKORVANE_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16 >/dev/null
targets=(fuzz_jwt fuzz_codecs fuzz_sealed)
ninja -C "$root/build/fuzz" "${targets[@]}"
for t in "${targets[@]}"; do
  corpus=$(mktemp -d)
  echo "== $t (${seconds}s)"
  "$root/build/fuzz/tests/fuzz/$t" -max_total_time="$seconds" -max_len=4096 "$corpus"
  rm -rf "$corpus"
done
