#!/usr/bin/env bash
# Runs every benchmark (bench/*.py) against the given build directory. Each
# benchmark runs isle and its counterpart side by side in one run and prints
# the figures and their ratio.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-build}"
ISLE="$ROOT/$BUILD/isle"
status=0
for bench in "$ROOT"/bench/*.py; do
    echo "== $(basename "$bench" .py)"
    python3 "$bench" --isle "$ISLE" || status=1
    echo
done
exit $status
