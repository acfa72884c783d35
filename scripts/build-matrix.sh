#!/bin/bash
# Builds korrin and korrin-image as boards and distributions build them,
# warnings as errors: g++ and clang at every build type, each with the flags
# dpkg-buildflags gives Debian's packages (hardening on; Yocto's and
# Buildroot's are alike: -O2, _FORTIFY_SOURCE, the stack protector), and
# the boards' cross compilers at Release. A user's build turns no warning
# into an error; this is where the project makes sure there is none.
#
# Usage: scripts/build-matrix.sh [OUT_DIR]   (default build-matrix; a
#        build directory per entry in it, and its log beside it)
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build-matrix}
jobs=${JOBS:-$(nproc)}

scripts/deps.sh build test package cross armhf cross arm64
gen=()
! command -v ninja > /dev/null || gen=(-G Ninja)
mkdir -p "$out"

failed=()
# build NAME TARGETS CMAKE_ARGS...: one configure and build from scratch.
build() {
    local name=$1 targets=$2
    shift 2
    local dir=$out/$name log=$out/$name.log start=$SECONDS
    rm -rf "$dir"
    # shellcheck disable=SC2086
    if cmake "${gen[@]}" -S . -B "$dir" -DBUILD_TESTING=OFF -DKORRIN_BENCH=OFF -DKORRIN_WERROR=ON "$@" > "$log" 2>&1 &&
        cmake --build "$dir" -j "$jobs" --target $targets >> "$log" 2>&1; then
        echo "ok   $name: $targets ($((SECONDS - start)) s)"
    else
        echo "FAIL $name: $targets ($((SECONDS - start)) s), the end of $log:"
        tail -n 40 "$log" | sed 's/^/    /'
        failed+=("$name")
    fi
}

# dpkg-buildflags' set of WHAT for this machine, as Debian builds a package:
# hardening all on.
flags() {
    DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"
}

start=$SECONDS
for cxx in g++ clang++; do
    for type in Debug RelWithDebInfo Release MinSizeRel; do
        build "$cxx-$type" "korrin korrin-image" -DCMAKE_CXX_COMPILER=$cxx -DCMAKE_BUILD_TYPE=$type
    done
    # Build type None: the flags are dpkg-buildflags' alone, as debhelper builds.
    build "$cxx-dpkg-buildflags" "korrin korrin-image" -DCMAKE_CXX_COMPILER=$cxx -DCMAKE_BUILD_TYPE=None \
        "-DCMAKE_CXX_FLAGS=$(flags CPPFLAGS) $(flags CXXFLAGS)" "-DCMAKE_EXE_LINKER_FLAGS=$(flags LDFLAGS)"
done
for arch in armhf arm64; do
    build "cross-$arch-Release" korrin -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/$arch.cmake" \
        -DKORRIN_STATIC=ON -DCMAKE_BUILD_TYPE=Release
done
echo "build matrix: $((SECONDS - start)) s"
if [ ${#failed[@]} -gt 0 ]; then
    echo "build matrix: failed: ${failed[*]}"
    exit 1
fi
