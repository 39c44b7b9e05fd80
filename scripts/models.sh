#!/usr/bin/env bash
# Model-checks every Promela model in models/ with spin, exhaustively, and
# fails on any violation or on a search that did not cover the whole state
# space. A model without LTL formulas is checked for assertions and invalid
# end states; each LTL formula of a model is checked for acceptance cycles
# on its own run. Usage: scripts/models.sh [model.pml ...]
set -euo pipefail
cd "$(dirname "$0")/.."

models=("$@")
if [[ ${#models[@]} -eq 0 ]]; then
    models=(models/*.pml)
fi

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

# Runs one pan search ($@: pan's arguments); fails unless it reported no
# error and searched the whole state space.
check() {
    local output="$scratch/pan.out"
    (cd "$scratch" && ./pan -m1000000 "$@") >"$output" 2>&1 || true
    grep -E "errors:|states, stored|elapsed" "$output" | sed 's/^/    /'
    if ! grep -q "errors: 0" "$output" ||
        grep -Eq "max search depth too small|Search not completed|out of memory|hash table is full" "$output"; then
        cat "$output"
        echo "FAILED: $model $*"
        return 1
    fi
}

failed=0
for model in "${models[@]}"; do
    echo "==== $model"
    cp "$model" "$scratch/model.pml"
    (cd "$scratch" && rm -f pan pan.* && spin -a model.pml >/dev/null)
    claims=$(sed -n 's/^[[:space:]]*ltl[[:space:]]\+\([A-Za-z_][A-Za-z0-9_]*\).*/\1/p' "$model")
    if [[ -z "$claims" ]]; then
        cc -O2 -DSAFETY -DMEMLIM=8192 -o "$scratch/pan" "$scratch/pan.c"
        check || failed=1
    else
        cc -O2 -DMEMLIM=8192 -o "$scratch/pan" "$scratch/pan.c"
        for claim in $claims; do
            echo "  ltl $claim"
            check -a -N "$claim" || failed=1
        done
    fi
done
if [[ $failed -ne 0 ]]; then
    exit 1
fi
echo "==== all models hold"
