#!/usr/bin/env bash
# Builds the Debian packages (preset "package") and checks them: lintian, the
# layout (the library and its pkg-config file under the multiarch folder
# usr/lib/<triplet>), and the consumer project (tests/consumer) built and run
# against them through CMake and through pkg-config.
#
#   scripts/packages.sh            unpacks the packages into a scratch root
#                                  (build/package-root, dpkg-deb -x) and builds
#                                  the consumer against that: the machine's
#                                  packages stay as they are
#   scripts/packages.sh --system   installs the packages system-wide (apt-get,
#                                  through sudo when not run as root), builds
#                                  the consumer against the system copy and
#                                  purges the packages again
#
# With CI=true in the environment the system-wide check is taken, as with
# --system. Either way the tools that the packages need are installed first
# when they are missing (scripts/deps.sh package, which says so).
set -euo pipefail
cd "$(dirname "$0")/.."

system=0
if [[ "${CI:-}" == true ]]; then
    system=1
fi
if [[ "${1:-}" == --system ]]; then
    system=1
    shift
fi
if [[ $# -ne 0 ]]; then
    echo "usage: scripts/packages.sh [--system]" >&2
    exit 2
fi

scripts/deps.sh package
cmake --preset package >/dev/null
cmake --build --preset package
rm -f build/package/*.deb
cpack --preset package
debs=("$PWD"/build/package/*.deb)

echo "==== packages: lintian"
lintian --fail-on error "${debs[@]}"

echo "==== packages: the library and its pkg-config file under usr/lib/<triplet>"
multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
contents="$(for deb in "${debs[@]}"; do dpkg-deb -c "$deb"; done)"
for file in "usr/lib/$multiarch/libQuarnAprWrapperDll.so.1" \
    "usr/lib/$multiarch/pkgconfig/quarnaprwrapper.pc" \
    "usr/lib/$multiarch/cmake/QuarnAprWrapper/QuarnAprWrapperConfig.cmake"; do
    if ! grep -q " \./$file\( \|$\)" <<<"$contents"; then
        echo "packages: no $file in ${debs[*]}" >&2
        exit 1
    fi
done

# Checks that the program loads the library from the given folder, and runs
# it.
run_loading_from() {
    local program="$1" folder="$2" loaded
    loaded="$(ldd "$program" | sed -n 's/^[[:space:]]*libQuarnAprWrapperDll\.so\.[0-9]* => \([^ ]*\).*/\1/p')"
    # /lib may be a link to /usr/lib: the folders are compared resolved.
    loaded="$(readlink -f "${loaded:-.}")"
    folder="$(readlink -f "$folder")"
    if [[ "$loaded" != "$folder"/* ]]; then
        echo "$program loads the library from '$loaded', not from $folder" >&2
        exit 1
    fi
    "$program"
}

# Builds the consumer through CMake with the given extra arguments into
# build/<name>, checks that find_package took the package from under the
# given folder and that the program loads the library from there, and runs
# it.
consumer_cmake() {
    local name="$1" under="$2"
    shift 2
    rm -rf "build/$name"
    cmake -S tests/consumer -B "build/$name" -G Ninja "$@"
    local found
    found="$(sed -n 's/^QuarnAprWrapper_DIR:PATH=//p' "build/$name/CMakeCache.txt")"
    if [[ "$found" != "$under"/* ]]; then
        echo "find_package took $found, not the package under $under" >&2
        exit 1
    fi
    cmake --build "build/$name"
    run_loading_from "build/$name/consumer" "$under"
}

if [[ $system -eq 0 ]]; then
    echo "==== packages: unpacked into a scratch root, a consumer against them (no package of the machine changes)"
    root="$PWD/build/package-root"
    rm -rf "$root"
    mkdir -p "$root"
    for deb in "${debs[@]}"; do
        dpkg-deb -x "$deb" "$root"
    done
    consumer_cmake consumer-package-root "$root/usr/lib/$multiarch" -DCMAKE_PREFIX_PATH="$root/usr"
    # The pkg-config file as shipped names /usr; a copy of it names the
    # scratch root instead. APR's own file still comes from the system.
    pc_dir="$root/pkgconfig"
    mkdir -p "$pc_dir"
    sed "s|^prefix=/usr\$|prefix=$root/usr|" "$root/usr/lib/$multiarch/pkgconfig/quarnaprwrapper.pc" \
        >"$pc_dir/quarnaprwrapper.pc"
    if ! grep -q "^prefix=$root/usr\$" "$pc_dir/quarnaprwrapper.pc"; then
        echo "packages: the pkg-config file does not name the prefix /usr" >&2
        exit 1
    fi
    libdir="$(PKG_CONFIG_PATH="$pc_dir" pkg-config --variable=libdir quarnaprwrapper)"
    if [[ "$libdir" != "$root/usr/lib/$multiarch" ]]; then
        echo "packages: the pkg-config file's libdir is $libdir" >&2
        exit 1
    fi
    # shellcheck disable=SC2046 # the flags are words
    c++ -std=c++17 tests/consumer/main.cpp -o build/consumer-package-root/consumer-pkgconfig \
        $(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs quarnaprwrapper) -Wl,-rpath,"$libdir"
    run_loading_from build/consumer-package-root/consumer-pkgconfig "$libdir"
    echo "==== packages: passed (scratch root)"
    exit 0
fi

echo "==== packages: installed system-wide, a consumer against the system copy, removed again"
deb_packages=()
for deb in "${debs[@]}"; do
    deb_packages+=("$(dpkg-deb -f "$deb" Package)")
done
sudo_cmd=()
if [[ "$(id -u)" -ne 0 ]]; then
    sudo_cmd=(sudo)
fi
remove_packages() {
    "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${deb_packages[@]}" >/dev/null
}
echo "Installing system-wide (apt-get, removed again at the end): ${deb_packages[*]}"
trap remove_packages EXIT
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${debs[@]}"
consumer_cmake consumer-system "/usr/lib/$multiarch"
# shellcheck disable=SC2046 # the flags are words
env -u PKG_CONFIG_PATH c++ -std=c++17 tests/consumer/main.cpp -o build/consumer-system/consumer-pkgconfig \
    $(env -u PKG_CONFIG_PATH pkg-config --cflags --libs quarnaprwrapper)
run_loading_from build/consumer-system/consumer-pkgconfig "/usr/lib/$multiarch"
remove_packages
trap - EXIT
echo "==== packages: passed (system-wide)"
