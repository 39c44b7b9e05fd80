#!/usr/bin/env bash
# Builds the benchmarks (the "bench" preset), runs all of them once with
# interleaved repetitions, and prints the cost table in markdown on stdout;
# the benchmarks' own output goes to stderr.
#
# Usage: scripts/bench.sh [--quick] [--update-readme]
#   --quick          one short run of every benchmark (a check that they
#                    build, run and fill the table; the figures mean little)
#   --update-readme  also puts the table into README.md, between its
#                    bench-table markers
# Environment: BENCH_REPETITIONS (default 7), BENCH_MIN_TIME in seconds per
# repetition (default 0.1).
set -euo pipefail
cd "$(dirname "$0")/.."

repetitions="${BENCH_REPETITIONS:-7}"
min_time="${BENCH_MIN_TIME:-0.1}"
update_readme=false
for arg in "$@"; do
    case "$arg" in
        --quick) repetitions=1 min_time=0.01 ;;
        --update-readme) update_readme=true ;;
        *) echo "usage: $0 [--quick] [--update-readme]" >&2; exit 2 ;;
    esac
done

scripts/deps.sh all
cores="$(nproc)"
jobs=$((cores < 4 ? cores : 4))
cmake --preset bench >&2
cmake --build --preset bench -j "$jobs" >&2

results=build/bench/results.json
build/bench/bench/quarnapr_bench \
    --benchmark_repetitions="$repetitions" \
    --benchmark_enable_random_interleaving="$([[ "$repetitions" -gt 1 ]] && echo true || echo false)" \
    --benchmark_report_aggregates_only=true \
    --benchmark_min_time="$min_time" \
    --benchmark_out="$results" --benchmark_out_format=json >&2

table="$(python3 scripts/bench_table.py "$results" "$repetitions" "$cores")"
echo "$table"
if [[ "$update_readme" == true ]]; then
    TABLE="$table" python3 - README.md <<'PYTHON'
import os, sys
path = sys.argv[1]
text = open(path).read()
begin, end = "<!-- bench-table:begin -->", "<!-- bench-table:end -->"
if begin not in text or end not in text:
    sys.exit(f"{path}: no bench-table markers")
head, rest = text.split(begin, 1)
tail = rest.split(end, 1)[1]
open(path, "w").write(f"{head}{begin}\n{os.environ['TABLE']}\n{end}{tail}")
PYTHON
fi
