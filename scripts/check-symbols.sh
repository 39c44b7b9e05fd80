#!/usr/bin/env bash
# Fails when the shared library exports a name that is not the library's own.
# Every defined dynamic symbol must belong to a class that the public headers
# export (declared "class QUARNAPR_API Name" or "struct QUARNAPR_API Name" at
# the top level of a header under the include folder): its members, its
# static data, its vtable, typeinfo and thunks. Anything else - instantiations
# of the standard library's templates, APR's or the test seam's functions,
# internal helpers - is listed and fails the check.
# The library is an ELF shared object, or a Windows DLL (*.dll).
# Usage: scripts/check-symbols.sh <shared library> [include folder]
set -euo pipefail

if [[ $# -lt 1 || $# -gt 2 ]]; then
    echo "usage: scripts/check-symbols.sh <shared library> [include folder]" >&2
    exit 2
fi
library="$1"
include_dir="${2:-$(dirname "$0")/../include}"

mapfile -t classes < <(
    grep -rhE --include='*.h' '^(class|struct)[[:space:]]+QUARNAPR_API\b' "$include_dir" |
        sed -E 's/QUARNAPR_[A-Z_]+(\([^)]*\))?//g; s/^(class|struct)[[:space:]]+([A-Za-z_][A-Za-z0-9_]*).*/\2/' |
        sort -u)
if [[ ${#classes[@]} -eq 0 ]]; then
    echo "symbols: no exported class found under $include_dir" >&2
    exit 1
fi

if [[ "$library" == *.dll ]]; then
    # A Windows DLL: the names of its export table, read with MinGW-w64's
    # objdump (or the one OBJDUMP names).
    mapfile -t mangled < <("${OBJDUMP:-x86_64-w64-mingw32-objdump}" -p "$library" |
        sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' | awk '/^[[:space:]]*\[ *[0-9]+\]/ {print $NF}')
else
    mapfile -t mangled < <(nm -D --defined-only --format=posix "$library" | awk '{print $1}' | sed 's/@.*//')
fi
if [[ ${#mangled[@]} -eq 0 ]]; then
    echo "symbols: $library exports nothing" >&2
    exit 1
fi
mapfile -t demangled < <(printf '%s\n' "${mangled[@]}" | c++filt)

# The name a symbol belongs to: the demangled name without the kind of
# artefact in front ("typeinfo for ", "non-virtual thunk to ", ...), cut at
# the first scope, parameter list or template argument list.
declare -A public
for class in "${classes[@]}"; do
    public[$class]=1
done
artefact='^((typeinfo name|typeinfo|vtable|VTT|construction vtable|guard variable) for |((non-)?virtual|covariant return) thunk to )'
strays=()
for i in "${!mangled[@]}"; do
    name="${demangled[$i]}"
    if [[ "$name" =~ $artefact ]]; then
        name="${name#"${BASH_REMATCH[0]}"}"
    fi
    owner="${name%%[:(<-]*}"
    if [[ -z "${public[$owner]:-}" ]]; then
        strays+=("${mangled[$i]}  ${demangled[$i]}")
    fi
done

if [[ ${#strays[@]} -ne 0 ]]; then
    echo "symbols: $library exports ${#strays[@]} name(s) that are not the library's own:" >&2
    printf '  %s\n' "${strays[@]}" >&2
    exit 1
fi
echo "symbols: the ${#mangled[@]} names that $library exports all belong to its ${#classes[@]} public classes"
