#!/usr/bin/env bash
# Builds the library and runs the example tour.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh tour
cmake --preset tour
cmake --build --preset tour
build/tour/examples/quarnapr_tour
