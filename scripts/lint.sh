#!/usr/bin/env bash
# Fails on a C++ file that clang-format would change and on clang-tidy
# findings in the library's own sources, with the configurations as
# committed (.clang-format, .clang-tidy). Usage: scripts/lint.sh [build dir]
# The build dir holds compile_commands.json (default: build/default, which is
# configured when missing).
set -euo pipefail
cd "$(dirname "$0")/.."

build="${1:-build/default}"
[[ -f "$build/compile_commands.json" ]] || cmake --preset default >/dev/null

mapfile -t sources < <(git ls-files '*.cpp' '*.h')
echo "clang-format: ${#sources[@]} files"
clang-format --dry-run -Werror "${sources[@]}"

# The sources of the platform that is not built here cannot be compiled, so
# clang-tidy reads the files that the build compiles.
mapfile -t library < <(git ls-files 'src/*.cpp' | while read -r f; do
    grep -q "\"file\": \"[^\"]*/$f\"" "$build/compile_commands.json" && echo "$f"
done)
echo "clang-tidy: ${#library[@]} files"
clang-tidy -p "$build" --quiet --warnings-as-errors='*' "${library[@]}"
