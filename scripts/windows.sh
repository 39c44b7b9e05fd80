#!/usr/bin/env bash
# The Windows build, cross-compiled here with MinGW-w64, and its run under
# Wine: APR for Windows from Debian's source (scripts/apr-mingw.sh, cached in
# build/apr-mingw), GoogleTest for Windows from Debian's googletest source
# (cached in build/gtest-mingw), the library, the tour and the suite through
# the mingw preset; then the tour and the suite under Wine, headless, in a
# Wine prefix of the build folder. Without wine64 the build still runs and
# only the run is skipped, with a message.
#
# Usage: scripts/windows.sh [--no-deps]   (--no-deps: install no packages)
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

if [[ "${1:-}" != --no-deps ]]; then
    scripts/deps.sh windows
fi
jobs="$(nproc)"
toolchain="$root/cmake/mingw-w64-x86_64.cmake"

echo "==== windows: APR for Windows"
scripts/apr-mingw.sh build/apr-mingw

echo "==== windows: GoogleTest for Windows"
gtest_work="$root/build/gtest-mingw"
gtest_prefix="$gtest_work/prefix"
gtest_src=/usr/src/googletest
gtest_inputs="$( (cat "$toolchain"; dpkg-query -W -f='${Version}' googletest) | sha256sum | cut -d' ' -f1)"
if [[ -f "$gtest_prefix/.inputs" && "$(cat "$gtest_prefix/.inputs")" == "$gtest_inputs" ]]; then
    echo "GoogleTest for Windows: up to date in $gtest_prefix"
else
    rm -rf "$gtest_work"
    cmake -S "$gtest_src" -B "$gtest_work/build" -G Ninja -Wno-dev \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_BUILD_TYPE=Release \
        -DBUILD_GMOCK=OFF \
        -DCMAKE_INSTALL_PREFIX="$gtest_prefix" >/dev/null
    cmake --build "$gtest_work/build" -j "$jobs" >/dev/null
    cmake --install "$gtest_work/build" >/dev/null
    echo "$gtest_inputs" > "$gtest_prefix/.inputs"
    echo "GoogleTest for Windows: $(dpkg-query -W -f='${Version}' googletest) in $gtest_prefix"
fi

echo "==== windows: the library, the tour and the suite, cross-built"
if ! command -v wine >/dev/null || ! dpkg-query -W -f='${Status}' wine64 2>/dev/null | grep -q "install ok installed"; then
    # The suite's test discovery runs the test programs, so without Wine the
    # library and the tour are built, not the suite.
    cmake --preset mingw -DQUARNAPR_BUILD_TESTS=OFF
    cmake --build --preset mingw -j "$jobs"
    echo "==== windows: SKIPPED the run of the tour and the suite under Wine: wine64 is not installed"
    exit 0
fi
cmake --preset mingw -DQUARNAPR_BUILD_TESTS=ON
cmake --build --preset mingw -j "$jobs"

echo "==== windows: the tour under Wine"
wineprefix="$(sed -n 's/^QUARNAPR_WINEPREFIX:PATH=//p' build/mingw/CMakeCache.txt)"
WINEDEBUG=-all WINEPREFIX="$wineprefix" wine build/mingw/bin/quarnapr_tour.exe

echo "==== windows: the suite under Wine (what it leaves out: tests/CMakeLists.txt)"
# Wine now and then fails to start a test program at all (it ends at once,
# having printed nothing): a test that fails is run once more, and the
# output of a failure is shown.
ctest --preset mingw -j "$jobs" --output-on-failure --repeat until-pass:2
