#!/bin/bash
# Builds nettle 4 from its source snapshot (the *_digest functions lost their
# length argument there), then korrin, korrin-image and the digest's tests
# against it, warnings as errors, and runs the tests.
#
# Usage: scripts/nettle4-test.sh SNAPSHOT OUT_DIR
#        SNAPSHOT: nettle-4.0.tar.xz (unpacks to nettle-4.0/)
set -euo pipefail
cd "$(dirname "$0")/.."
snapshot=$1
out=$2
jobs=${JOBS:-$(nproc)}
[ -f "$snapshot" ] || { echo "nettle4-test: $snapshot is missing" >&2; exit 1; }

scripts/deps.sh test nettle4
mkdir -p "$out"
out=$(cd "$out" && pwd)
prefix=$out/prefix
# Built once per snapshot: the installed library remembers which.
sum=$(sha256sum < "$snapshot" | cut -d' ' -f1)
if [ "$(cat "$prefix/.snapshot" 2>/dev/null)" != "$sum" ]; then
    start=$SECONDS
    rm -rf "$out/src" "$prefix"
    mkdir -p "$out/src"
    tar -xJf "$snapshot" -C "$out/src"
    src=$(find "$out/src" -mindepth 1 -maxdepth 1 -type d | head -n 1)
    # A git snapshot: no generated configure yet. Only the archive, which
    # korrin links, and no public-key part (libhogweed, which needs GMP).
    (cd "$src" && ./.bootstrap && ./configure --prefix="$prefix" --libdir="$prefix/lib" \
        --disable-shared --disable-public-key --disable-documentation --disable-openssl) > "$out/nettle-configure.log" 2>&1 ||
        { tail -n 30 "$out/nettle-configure.log"; exit 1; }
    (cd "$src" && make -j "$jobs" && make install) > "$out/nettle-build.log" 2>&1 ||
        { tail -n 30 "$out/nettle-build.log"; exit 1; }
    echo "$sum" > "$prefix/.snapshot"
    echo "nettle4-test: built nettle $(sed -n 's/^Version: //p' "$prefix/lib/pkgconfig/nettle.pc") in $((SECONDS - start)) s"
fi
[ -f "$prefix/lib/libnettle.a" ] || { echo "nettle4-test: no libnettle.a in $prefix/lib" >&2; exit 1; }

gen=()
! command -v ninja > /dev/null || gen=(-G Ninja)
rm -rf "$out/build"
cmake "${gen[@]}" -S . -B "$out/build" -DKORRIN_REQUIRE_TESTS=ON -DKORRIN_WERROR=ON \
    -DNETTLE_INCLUDE_DIR="$prefix/include" -DNETTLE_LIBRARY="$prefix/lib/libnettle.a" > "$out/configure.log" 2>&1 ||
    { tail -n 30 "$out/configure.log"; exit 1; }
cmake --build "$out/build" -j "$jobs" --target korrin korrin-image digest_tests
# nettle 4's headers take no other call: a build is proof the digest found its own.
cd "$out/build" && ctest --output-on-failure --no-tests=error -L digest
