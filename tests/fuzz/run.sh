#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a short while each.
# Usage: tests/fuzz/run.sh BUILD_DIR [SECONDS] [REGEX]
# (REGEX: only the targets whose name matches it, as grep -E)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD="$1"
SECONDS_EACH="${2:-25}"
ONLY="${3:-}"
# The sanitizers' options, as every test of a sanitizer build has them.
while IFS= read -r option; do
    case "$option" in [A-Z]*=*) export "${option//@TESTS@/$ROOT/tests}" ;; esac
done < "$ROOT/tests/sanitizers.env"
status=0
for target in "$BUILD"/fuzz/*; do
    [ -x "$target" ] || continue
    name="$(basename "$target")"
    if [ -n "$ONLY" ] && ! grep -qE -- "$ONLY" <<<"$name"; then continue; fi
    corpus="$BUILD/fuzz-corpus/$name"
    mkdir -p "$corpus" "$BUILD/fuzz-artifacts"
    # Seeds and a dictionary kept beside the target, when it has them.
    extra=()
    [ -f "$ROOT/tests/fuzz/$name.dict" ] && extra+=("-dict=$ROOT/tests/fuzz/$name.dict")
    seeds=()
    [ -d "$ROOT/tests/fuzz/corpus/$name" ] && seeds+=("$ROOT/tests/fuzz/corpus/$name")
    echo "== fuzz $name for ${SECONDS_EACH}s"
    if ! "$target" -max_total_time="$SECONDS_EACH" -max_len=4096 -timeout=10 \
            -artifact_prefix="$BUILD/fuzz-artifacts/$name-" "${extra[@]}" \
            -rss_limit_mb=4096 -print_final_stats=1 "$corpus" "${seeds[@]}" 2>"$BUILD/fuzz-$name.log"; then
        tail -50 "$BUILD/fuzz-$name.log"
        status=1
    else
        grep -E "^stat::number_of_executed_units|^Done" "$BUILD/fuzz-$name.log" || true
    fi
done
exit $status
