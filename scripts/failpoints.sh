#!/usr/bin/env bash
# Every failure point covered: lists the APR functions that the built library
# calls and that answer an apr_status_t (its undefined dynamic symbols, their
# return type taken from APR's headers), and fails when the failure of one of
# them is injected by no test through the fault-injection seam. The seam
# records the functions it failed when QUARNAPR_FAULT_RECORD names a file;
# this script reads such a record (its argument), or makes one by running the
# default preset's tests. Functions whose failure cannot be observed are
# listed, with the reason, in scripts/failpoints-unobservable.txt and counted
# apart. Prints covered / total.
#
# Usage: scripts/failpoints.sh [record]
set -euo pipefail
cd "$(dirname "$0")/.."

build="build/default"
apr_include="$(pkg-config --variable=includedir apr-1)"
table="scripts/failpoints-unobservable.txt"

library="$(readlink -f "$build/libQuarnAprWrapperDll.so.1")"
if [[ ! -f "$library" ]]; then
    echo "failpoints: no library in $build; build the default preset first" >&2
    exit 1
fi

record="${1:-}"
if [[ -z "$record" ]]; then
    record="$PWD/$build/failpoints-record.txt"
    rm -f "$record"
    QUARNAPR_FAULT_RECORD="$record" ctest --preset default -j "$(nproc)" >/dev/null
fi
if [[ ! -f "$record" ]]; then
    echo "failpoints: no record $record (did the tests run with QUARNAPR_FAULT_RECORD?)" >&2
    exit 1
fi

# name -> reason, from the table ("name: reason", # comments).
declare -A unobservable=()
while IFS= read -r line; do
    [[ "$line" =~ ^[[:space:]]*(#|$) ]] && continue
    reason="${line#*:}"
    unobservable["${line%%:*}"]="${reason# }"
done <"$table"

declare -A injected=()
while IFS= read -r name; do
    injected["$name"]=1
done <"$record"

status_functions=()
while IFS= read -r name; do
    if grep -rqE "APR_DECLARE(_NONSTD)?\(apr_status_t\)[[:space:]]*${name}[[:space:]]*\(" "$apr_include"; then
        status_functions+=("$name")
    elif ! grep -rqE "APR_DECLARE(_NONSTD)?\([^)]*\)[[:space:]]*${name}[[:space:]]*\(" "$apr_include"; then
        echo "failpoints: no prototype of $name in $apr_include" >&2
        exit 1
    fi
done < <(nm -D --undefined-only "$library" | awk '$1 == "U" && $2 ~ /^apr_/ { print $2 }' | sort -u)

covered=0
missing=()
stale=()
declare -A called=()
for name in "${status_functions[@]}"; do
    called["$name"]=1
    if [[ -n "${unobservable[$name]+set}" ]]; then
        if [[ -n "${injected[$name]+set}" ]]; then
            stale+=("$name (its failure is injected by a test: take it out of the table)")
        fi
        printf '  %-34s unobservable: %s\n' "$name" "${unobservable[$name]}"
    elif [[ -n "${injected[$name]+set}" ]]; then
        covered=$((covered + 1))
        printf '  %-34s covered\n' "$name"
    else
        missing+=("$name")
        printf '  %-34s NOT COVERED\n' "$name"
    fi
done
for name in "${!unobservable[@]}"; do
    if [[ -z "${called[$name]+set}" ]]; then
        stale+=("$name (the library calls no such status function)")
    fi
done

apart=$((${#status_functions[@]} - covered - ${#missing[@]}))
echo "failure points covered: $covered / $((covered + ${#missing[@]})) (and $apart unobservable, of ${#status_functions[@]} status functions)"
status=0
if ((${#missing[@]} > 0)); then
    echo "failpoints: no test injects the failure of: ${missing[*]}" >&2
    status=1
fi
for entry in "${stale[@]}"; do
    echo "failpoints: stale entry in $table: $entry" >&2
    status=1
done
exit "$status"
