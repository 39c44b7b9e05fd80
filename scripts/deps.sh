#!/usr/bin/env bash
# Installs the Debian packages that building the project needs, when they are
# missing. Usage: scripts/deps.sh [tour|package|windows|all]   (default: all)
#   tour     building the library
#   package  also the Debian packages, their lintian check, the symbol and
#            ABI checks
#   windows  building the library for Windows with MinGW-w64 (APR and
#            GoogleTest from Debian's sources) and running it under Wine
#   all      also the tests, the benchmarks and the Clang builds, and all of
#            windows
set -euo pipefail

profile="${1:-all}"
packages=(g++ cmake ninja-build pkg-config libapr1-dev)
if [[ "$profile" == package || "$profile" == all ]]; then
    packages+=(binutils file dpkg-dev lintian abigail-tools)
fi
if [[ "$profile" == windows || "$profile" == all ]]; then
    # gcc builds APR's gen_test_char for this machine; dpkg-dev unpacks (and
    # patch patches) APR's source package; googletest is GoogleTest's source.
    packages+=(mingw-w64 wine wine64 googletest gcc dpkg-dev patch)
fi
if [[ "$profile" == all ]]; then
    # spin and a C compiler check the models in models/.
    packages+=(libgtest-dev libbenchmark-dev libpoco-dev python3 clang libclang-rt-14-dev clang-format clang-tidy spin gcc)
fi

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done
if [[ ${#missing[@]} -eq 0 ]]; then
    exit 0
fi

sudo_cmd=()
if [[ "$(id -u)" -ne 0 ]]; then
    sudo_cmd=(sudo)
fi
echo "Installing the missing Debian packages system-wide (apt-get${sudo_cmd:+ through sudo}); this changes the machine's packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
