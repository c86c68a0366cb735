#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (installing them when
# missing) and runs each for a short while.
# Usage: tests/fuzz/fuzz.sh BUILD_DIR [SECONDS] [REGEX]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD="${1:-build-fuzz}"
SECONDS_EACH="${2:-25}"
ONLY="${3:-}"
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
if ! command -v clang++ >/dev/null ||
   ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
    echo "fuzz: installing clang and libFuzzer"
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get install -y -qq --no-install-recommends clang libclang-rt-14-dev ||
        { $SUDO apt-get update -qq && $SUDO apt-get install -y -qq --no-install-recommends clang libclang-rt-14-dev; }
fi
cd "$ROOT"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DISLE_FUZZ=ON >/dev/null
cmake --build "$BUILD" -j "$(nproc)"
exec bash tests/fuzz/run.sh "$BUILD" "$SECONDS_EACH" "$ONLY"
