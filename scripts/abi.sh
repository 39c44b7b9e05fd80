#!/usr/bin/env bash
# Guards the shared library's ABI against the baseline committed under abi/.
#
#   scripts/abi.sh            builds the library (preset "package") and
#                             compares its ABI with the baseline
#   scripts/abi.sh --update   builds the library and writes the baseline anew
#
# The baseline is abi/<SONAME>.abi, written by abidw (Debian's abigail-tools)
# from the library's debug information: the exported functions and variables
# and every type that they reach (the classes' layouts and vtables). The check fails on every change that can break a binary built
# against the baseline while the SONAME stays the same: a removed or changed
# function or variable, a changed class layout or vtable. Additions pass; they
# are recorded by refreshing the baseline with --update. A new SONAME (a new
# major version) has no baseline yet: record one with --update.
set -euo pipefail
cd "$(dirname "$0")/.."

update=0
if [[ "${1:-}" == --update ]]; then
    update=1
    shift
fi
if [[ $# -ne 0 ]]; then
    echo "usage: scripts/abi.sh [--update]" >&2
    exit 2
fi

scripts/deps.sh package
cmake --preset package >/dev/null
cmake --build --preset package

library=build/package/libQuarnAprWrapperDll.so
soname="$(readelf -d "$library" | sed -n 's/.*Library soname: \[\(.*\)\].*/\1/p')"
if [[ -z "$soname" ]]; then
    echo "abi: $library has no SONAME" >&2
    exit 1
fi
baseline="abi/${soname}.abi"

if [[ $update -eq 1 ]]; then
    mkdir -p abi
    find abi -name '*.abi' ! -path "$baseline" -delete
    # No paths of the build machine in the baseline: locations are left out
    # and the translation units are named relative to the source tree.
    abidw --no-corpus-path --no-comp-dir-path --no-show-locs "$library" |
        sed "s|path='$PWD/|path='|" >"$baseline"
    echo "abi: baseline $baseline written"
    exit 0
fi

if [[ ! -f "$baseline" ]]; then
    echo "abi: no baseline for $soname (found: $(ls abi 2>/dev/null | tr '\n' ' '))" >&2
    echo "abi: after a change of the major version, record it with scripts/abi.sh --update" >&2
    exit 1
fi

# abidiff's status is a bit mask: 1 error, 2 usage error, 4 ABI change,
# 8 incompatible ABI change. With added symbols left out of the comparison,
# any change left can break an existing binary.
status=0
report="$(abidiff --no-added-syms "$baseline" "$library")" ||
    status=$?
if [[ $status -ne 0 ]]; then
    echo "$report"
    if ((status & 3)); then
        echo "abi: abidiff could not compare $library with $baseline (status $status)" >&2
    else
        echo "abi: $library breaks the ABI of $baseline while its SONAME stays $soname." >&2
        echo "abi: keep the old interface, or raise the major version (the SONAME) and run scripts/abi.sh --update" >&2
    fi
    exit 1
fi
if ! abidiff "$baseline" "$library" >/dev/null; then
    echo "abi: compatible additions since $baseline; record them with scripts/abi.sh --update"
fi
echo "abi: $library keeps the ABI of $baseline"
