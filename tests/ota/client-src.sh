#!/bin/sh
# Builds the current release of RAUC or of the Mender client from its
# tarball for the update framework tests, so that they run against it
# besides Debian's. Sources: SOURCES_DIR (read only); only a tarball whose
# SHA-256 sum is the one pinned below is unpacked. The build is kept in
# BUILD_DIR/ota/FRAMEWORK-SUM, SUM the tarball's sum, and reused while the
# build's recipe below is the same: a second run builds nothing.
# Prints the directory holding the program (`rauc`, `mender-update`), after
# checking that the program names the pinned release as its own.
# Usage: tests/ota/client-src.sh rauc|mender BUILD_DIR SOURCES_DIR
set -eu
framework=$1
build=$(cd "$2" && pwd)
sources=$(cd "$3" && pwd)

case "$framework" in
    rauc)
        release=1.15.2
        sum=127a24cde208c65b837ae978c695a00730f1094ee8b6c7d48cf58ef846eae340
        program=rauc
        # The program alone, without its test suite; it runs from the build
        # directory, no install needed.
        recipe='meson setup build -Dtests=false; ninja -C build -j2 rauc' ;;
    mender)
        release=5.1.0
        sum=657a2cca270fcd2e8f4168856dc8676533f3a052056cc8176789ace1e3a96864
        program=mender-update
        # Release, not the default MinSizeRel; no tests (they want GoogleTest).
        recipe='cmake -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTS=OFF -DBUILD_TESTING=OFF; --target mender-update -j2' ;;
    *) echo "client-src: no build for '$framework'" >&2; exit 2 ;;
esac
tarball=$framework-$release.tar.xz
out=$build/ota/$framework-$sum
key=$(printf '%s\n%s\n' "$sum" "$recipe" | sha256sum | cut -d' ' -f1)
if [ -x "$out/bin/$program" ] && [ "$(cat "$out/key" 2>/dev/null)" = "$key" ]; then
    echo "$out/bin"
    exit 0
fi

# The tarball is checked where it is unpacked from: a copy made first,
# checked, then unpacked, so what is checked is what is built.
rm -rf "$out"
work=$out/work
mkdir -p "$work" "$out/bin"
cp "$sources/$tarball" "$work/"
[ "$(sha256sum < "$work/$tarball" | cut -d' ' -f1)" = "$sum" ] ||
    { echo "client-src: $tarball is not the release these tests pin" >&2; exit 1; }

log=$out/build.log
src=$work/$framework-$release
echo "client-src: building $framework $release in $out" >&2
started=$(date +%s)
(
    # A step that fails ends the build: set -e does not hold in a list
    # whose status is tested.
    tar -C "$work" -xJf "$work/$tarball" && cd "$src" || exit 1
    case "$framework" in
        rauc)
            meson setup build -Dtests=false &&
                ninja -C build -j2 rauc &&
                cp build/rauc "$out/bin/" ;;
        mender)
            # Its build takes the version from git: a repository of its own
            # with the release's tag (inside another work tree it would take
            # that one's commit without a word).
            git init -q &&
                git -c user.name=korrin-ota -c user.email=korrin-ota@example.invalid \
                    commit -q --allow-empty -m "$release" &&
                git tag "$release" &&
                cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTS=OFF -DBUILD_TESTING=OFF &&
                cmake --build build --target mender-update -j2 &&
                cp build/src/mender-update/mender-update "$out/bin/" ;;
    esac
) > "$log" 2>&1 || { tail -n 40 "$log" >&2; echo "client-src: the build failed, see $log" >&2; exit 1; }
echo "client-src: $framework $release built in $(($(date +%s) - started)) s" >&2

# The label the tests give the run is the program's own word.
said=$("$out/bin/$program" --version 2>&1 | head -n 1)
case "$said" in
    "$release" | "rauc $release") ;;
    *) echo "client-src: the built $program says '$said', not $release" >&2; exit 1 ;;
esac
rm -rf "$work"
echo "$key" > "$out/key"
echo "$out/bin"
