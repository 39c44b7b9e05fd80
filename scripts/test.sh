#!/usr/bin/env bash
# Builds and runs the whole test suite: the model checks of models/,
# clang-format and clang-tidy over the project's sources, a plain build (with
# the check that a test injects the failure of every APR status function the
# library calls, and the example tree checksummer run twice on real folders),
# AddressSanitizer with UndefinedBehaviorSanitizer,
# ThreadSanitizer (each with a short run of the soak tests), a Clang build
# with -Wthread-safety -Werror (with checks that misuse of the locks is
# rejected), the benchmarks' build with one short run of each, a short
# fuzzing run; then the library as it is shipped: its exported names and its
# ABI against abi/, the Debian packages (scripts/packages.sh: lintian, their
# layout, a consumer project built against them), and the consumer built
# against an installed tree through CMake and pkg-config, from the source tree
# with add_subdirectory and through FetchContent; last the Windows build,
# cross-built with MinGW-w64, with its tour and suite run under Wine.
#
#   scripts/test.sh            the library's own Debian packages are checked
#                              unpacked into a scratch root: no package of the
#                              machine is installed or removed for them
#   scripts/test.sh --system   they are installed system-wide, checked there
#                              and purged again (also with CI=true in the
#                              environment)
#
# Either way the Debian packages that building and testing need are installed
# first when they are missing (scripts/deps.sh, which names them before it
# changes anything); everything else stays under build/.
set -euo pipefail
cd "$(dirname "$0")/.."

packages_args=()
if [[ "${1:-}" == --system ]]; then
    packages_args=(--system)
    shift
fi
if [[ $# -ne 0 ]]; then
    echo "usage: scripts/test.sh [--system]" >&2
    exit 2
fi

scripts/deps.sh all
jobs="$(nproc)"

echo "==== models: exhaustive model checks"
scripts/models.sh

echo "==== lint: clang-format and clang-tidy as configured"
cmake --preset default
scripts/lint.sh build/default

# The soak tests' short form: a twentieth of their full length.
soak_scale="${QUARNAPR_SOAK_SCALE:-0.05}"

for preset in default asan tsan; do
    echo "==== ${preset}: configure, build, test"
    cmake --preset "$preset"
    cmake --build --preset "$preset" -j "$jobs"
    if [[ "$preset" == default ]]; then
        # The seam records every failure it injects, for the coverage check.
        record="$PWD/build/default/failpoints-record.txt"
        rm -f "$record"
        QUARNAPR_FAULT_RECORD="$record" ctest --preset "$preset" -j "$jobs"
        echo "==== default: every failure point that can be observed is injected by a test"
        scripts/failpoints.sh "$record"
        echo "==== default: the tree checksummer on real folders, twice, agrees with itself and with std"
        for folder in src /usr/include/apr-1.0; do
            first="$(build/default/examples/quarnapr_tree_checksum "$folder" | sed -n 's/^checksum //p')"
            second="$(build/default/examples/quarnapr_tree_checksum "$folder" | sed -n 's/^checksum //p')"
            if [[ -z "$first" || "$first" != "$second" ]]; then
                echo "tree checksum of $folder: '$first' then '$second'" >&2
                exit 1
            fi
        done
    else
        ctest --preset "$preset" -j "$jobs"
    fi
    echo "==== ${preset}: short soak (scale ${soak_scale})"
    QUARNAPR_SOAK_SCALE="$soak_scale" ctest --preset "${preset}-soak"
done

echo "==== clang-tsa: compile-time lock checking, and the suite built by Clang"
cmake --preset clang-tsa
cmake --build --preset clang-tsa -j "$jobs"
ctest --preset clang-tsa -j "$jobs"

echo "==== bench: the benchmarks build, each runs once briefly, the table fills"
scripts/bench.sh --quick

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

echo "==== symbols and ABI: only the library's own names, and the ABI of abi/"
scripts/abi.sh
scripts/check-symbols.sh build/package/libQuarnAprWrapperDll.so

echo "==== Debian packages: lintian, the layout, a consumer against them"
scripts/packages.sh "${packages_args[@]}"

echo "==== installed tree, source tree: a consumer through CMake, pkg-config, add_subdirectory, FetchContent"
stage="$PWD/build/stage"
rm -rf "$stage" build/consumer-cmake build/consumer-subdir build/consumer-fetchcontent
cmake --install build/default --prefix "$stage"
cmake -S tests/consumer -B build/consumer-cmake -G Ninja -DCMAKE_PREFIX_PATH="$stage"
cmake --build build/consumer-cmake
build/consumer-cmake/consumer
cmake -S tests/consumer -B build/consumer-subdir -G Ninja -DQUARNAPR_SOURCE_DIR="$PWD"
cmake --build build/consumer-subdir
build/consumer-subdir/consumer
cmake -S tests/consumer-fetchcontent -B build/consumer-fetchcontent -G Ninja -DQUARNAPR_SOURCE_DIR="$PWD"
cmake --build build/consumer-fetchcontent
build/consumer-fetchcontent/consumer
PKG_CONFIG_PATH="$stage/lib/pkgconfig" \
    c++ -std=c++17 tests/consumer/main.cpp -o build/consumer-pkgconfig \
    $(PKG_CONFIG_PATH="$stage/lib/pkgconfig" pkg-config --cflags --libs quarnaprwrapper) \
    -Wl,-rpath,"$stage/lib"
build/consumer-pkgconfig

# The Windows build: cross-built with MinGW-w64, the tour and the suite under
# Wine (without wine64 only the run is skipped, with a message).
echo "==== windows: cross-built with MinGW-w64, the tour and the suite under Wine"
scripts/windows.sh --no-deps

echo "==== all checks passed"
