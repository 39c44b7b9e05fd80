#!/usr/bin/env bash
# Cross-builds APR for 64-bit Windows from Debian's own APR 1.7 source, with
# Debian's MinGW-w64 toolchain, and installs it into a prefix in the build
# folder: bin/libapr-1.dll, lib/libapr-1.dll.a, include/*.h and
# lib/pkgconfig/apr-1.pc. A second run with the same inputs does nothing.
#
# Usage: scripts/apr-mingw.sh [work folder]   (default: build/apr-mingw)
#
# The source comes through apt-get source with a private apt configuration:
# its sources list has a deb-src entry for every deb entry of this machine's
# own apt sources (the same URIs, suites and components), and its own state,
# lists and cache folders, so the machine's apt setup is left as it is.
# cmake/mingw/apr-1.7-mingw.patch holds the changes the cross build needs.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

work="${1:-build/apr-mingw}"
mkdir -p "$work"
work="$(cd "$work" && pwd)"
prefix="$work/prefix"
patch_file="$root/cmake/mingw/apr-1.7-mingw.patch"
toolchain="$root/cmake/mingw-w64-x86_64.cmake"

# The cache: the prefix is kept while this script, the patch and the
# toolchain file are what built it.
inputs="$(cat "$0" "$patch_file" "$toolchain" | sha256sum | cut -d' ' -f1)"
if [[ -f "$prefix/.inputs" && "$(cat "$prefix/.inputs")" == "$inputs" && -f "$prefix/bin/libapr-1.dll" ]]; then
    echo "APR for Windows: up to date in $prefix"
    exit 0
fi

# ---- The source, through a private apt configuration ----
apt_dir="$work/apt"
rm -rf "$apt_dir"
mkdir -p "$apt_dir/state/lists/partial" "$apt_dir/cache/archives/partial"
sources="$apt_dir/deb-src.sources"

# Every enabled deb entry of the machine's sources, as a deb-src stanza in
# deb822 form; one-line entries are converted, their options kept.
derive_sources() {
    local file
    for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [[ -f "$file" ]] || continue
        awk '
            /^[[:space:]]*deb[[:space:]]/ {
                n = 2; options = ""
                if ($2 ~ /^\[/) {
                    options = $2
                    while (options !~ /\]$/ && n < NF) { n++; options = options " " $n }
                    n++
                }
                print "Types: deb-src"
                print "URIs: " $n
                print "Suites: " $(n + 1)
                components = ""
                for (i = n + 2; i <= NF; i++) components = components " " $i
                if (components != "") print "Components:" components
                gsub(/^\[|\]$/, "", options)
                split(options, pairs, " ")
                for (p in pairs) {
                    split(pairs[p], kv, "=")
                    if (kv[1] == "signed-by") print "Signed-By: " kv[2]
                    if (kv[1] == "trusted") print "Trusted: " kv[2]
                }
                print ""
            }' "$file"
    done
    for file in /etc/apt/sources.list.d/*.sources; do
        [[ -f "$file" ]] || continue
        awk '
            function flush() {
                if (is_deb && !disabled && body != "") printf "Types: deb-src\n%s\n", body
                body = ""; is_deb = 0; disabled = 0
            }
            /^#/ { next }
            /^[[:space:]]*$/ { flush(); next }
            /^Types:/ { if ($0 ~ /[[:space:]]deb([[:space:]]|$)/) is_deb = 1; next }
            /^Enabled:/ { if ($2 == "no") disabled = 1; next }
            /^Architectures:/ { next }
            { body = body $0 "\n" }
            END { flush() }' "$file"
    done
}
derive_sources > "$sources"
if ! grep -q '^Types: deb-src' "$sources"; then
    echo "apr-mingw: no deb entry in this machine's apt sources to derive a deb-src entry from" >&2
    exit 1
fi

apt_options=(
    -o "Dir::Etc::sourcelist=$sources"
    -o "Dir::Etc::sourceparts=-"
    -o "Dir::State=$apt_dir/state"
    -o "Dir::Cache=$apt_dir/cache"
    -o "APT::Sandbox::User=$(id -un)"
)
echo "==== APR for Windows: the source from Debian"
# A source that publishes no source index only warns; the source of APR must
# then still be found.
apt-get "${apt_options[@]}" -qq update || echo "apr-mingw: apt-get update reported errors (see above)" >&2
src_dir="$work/src"
rm -rf "$src_dir"
mkdir -p "$src_dir"
(cd "$src_dir" && apt-get "${apt_options[@]}" -qq source apr >/dev/null)
apr_src="$(find "$src_dir" -mindepth 1 -maxdepth 1 -type d -name 'apr-1.7*' | head -n1)"
if [[ -z "$apr_src" ]]; then
    echo "apr-mingw: apt-get source apr gave no APR 1.7 source" >&2
    exit 1
fi
patch -d "$apr_src" -p1 --quiet --forward < "$patch_file"

# ---- The build ----
echo "==== APR for Windows: cross-build of libapr-1 from $(basename "$apr_src")"
build_dir="$work/build"
rm -rf "$build_dir" "$prefix"
mkdir -p "$build_dir"
# gen_test_char runs during the build, so it is built for this machine.
cc -I"$apr_src/include" "$apr_src/tools/gen_test_char.c" -o "$build_dir/gen_test_char"
cmake -S "$apr_src" -B "$build_dir" -G Ninja -Wno-dev \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release \
    -DMIN_WINDOWS_VER=Vista \
    -DGEN_TEST_CHAR="$build_dir/gen_test_char" >/dev/null
cmake --build "$build_dir" --target libapr-1 >/dev/null

# ---- The prefix ----
mkdir -p "$prefix/bin" "$prefix/lib/pkgconfig" "$prefix/include"
cp "$build_dir/libapr-1.dll" "$prefix/bin/"
cp "$build_dir/libapr-1.dll.a" "$prefix/lib/"
cp "$apr_src"/include/apr_*.h "$build_dir/apr.h" "$prefix/include/"
version="$(sed -n 's/^#define APR_[A-Z]*_VERSION *\([0-9]*\).*/\1/p' "$apr_src/include/apr_version.h" | paste -sd.)"
cat > "$prefix/lib/pkgconfig/apr-1.pc" <<EOF
prefix=\${pcfiledir}/../..
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: APR
Description: The Apache Portable Runtime library, for Windows
Version: $version
Libs: -L\${libdir} -lapr-1
Cflags: -I\${includedir}
EOF
echo "$inputs" > "$prefix/.inputs"
echo "APR for Windows: $version in $prefix"
