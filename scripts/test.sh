#!/usr/bin/env bash
# Builds and runs the whole test suite: the model checks of models/, a plain
# build, AddressSanitizer with UndefinedBehaviorSanitizer, ThreadSanitizer
# (each with a short run of the soak tests), a Clang build with
# -Wthread-safety -Werror (with checks that misuse of the locks is rejected),
# the benchmarks' build, a short fuzzing run, and a consumer project built
# against the installed package through CMake, through pkg-config and from
# the source tree.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh all
jobs="$(nproc)"

echo "==== models: exhaustive model checks"
scripts/models.sh

# The soak tests' short form: a twentieth of their full length.
soak_scale="${QUARNAPR_SOAK_SCALE:-0.05}"
for preset in default asan tsan; do
    echo "==== ${preset}: configure, build, test"
    cmake --preset "$preset"
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs"
    echo "==== ${preset}: short soak (scale ${soak_scale})"
    QUARNAPR_SOAK_SCALE="$soak_scale" ctest --preset "${preset}-soak"
done

echo "==== clang-tsa: compile-time lock checking, and the suite built by Clang"
cmake --preset clang-tsa
cmake --build --preset clang-tsa -j "$jobs"
ctest --preset clang-tsa -j "$jobs"

echo "==== bench: the benchmarks build"
cmake --preset bench
cmake --build --preset bench -j "$jobs"

if [[ -f fuzz/CMakeLists.txt ]]; then
    echo "==== fuzz: a short bounded run of every fuzz target"
    cmake --preset fuzz
    cmake --build --preset fuzz -j "$jobs"
    for target in build/fuzz/fuzz/fuzz_*; do
        [[ -x "$target" && -f "$target" ]] || continue
        name="$(basename "$target")"
        scratch="$(mktemp -d)"
        seeds=()
        [[ -d "fuzz/corpus_${name#fuzz_}" ]] && seeds=("fuzz/corpus_${name#fuzz_}")
        "$target" -max_total_time=30 -print_final_stats=1 "$scratch" "${seeds[@]}"
        rm -rf "$scratch"
    done
fi

echo "==== package: install, then build and run a consumer project"
stage="$PWD/build/stage"
rm -rf "$stage" build/consumer-cmake build/consumer-subdir
cmake --install build/default --prefix "$stage"
cmake -S tests/consumer -B build/consumer-cmake -G Ninja -DCMAKE_PREFIX_PATH="$stage"
cmake --build build/consumer-cmake
build/consumer-cmake/consumer
cmake -S tests/consumer -B build/consumer-subdir -G Ninja -DQUARNAPR_SOURCE_DIR="$PWD"
cmake --build build/consumer-subdir
build/consumer-subdir/consumer
PKG_CONFIG_PATH="$stage/lib/pkgconfig" \
    c++ -std=c++17 tests/consumer/main.cpp -o build/consumer-pkgconfig \
    $(PKG_CONFIG_PATH="$stage/lib/pkgconfig" pkg-config --cflags --libs quarnaprwrapper) \
    -Wl,-rpath,"$stage/lib"
build/consumer-pkgconfig

echo "==== all checks passed"
