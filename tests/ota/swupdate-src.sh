#!/bin/sh
# Builds SWUpdate from a release tarball for the update framework tests, so
# they run against a current release besides Debian's. Sources: SOURCES_DIR
# (read only); only tarballs whose SHA-256 sums are the ones pinned below
# are unpacked. The build is kept in
# BUILD_DIR/ota/swupdate-RELEASE and reused while the tarballs' checksums,
# the configuration below and this script are the same.
# Prints the directory holding the `swupdate` program.
# Usage: tests/ota/swupdate-src.sh BUILD_DIR SOURCES_DIR
set -eu
build=$(cd "$1" && pwd)
sources=$(cd "$2" && pwd)
release=2026.05.1
ubootenv=0.3.7
swu_tar=swupdate-$release.tar.xz
env_tar=libubootenv-$ubootenv.tar.xz
swu_sum=3b99ae1553fd58b737c5fce2fda49847cc51c7efbe6b0ab89715063ec495b956
env_sum=4e46f96b48996bb6aa10a28debdf1af6e333f8b7a710528801ea2985f432da50

# What the tests need: Lua handlers and shell scripts, a CMS-signed
# sw-description checked against a certificate (-k), the hardware revision
# (-H), raw images; no bootloader, network or flash support.
config='CONFIG_LUA=y
CONFIG_LUAPKG="lua5.4"
CONFIG_LUAEXTERNAL=y
CONFIG_SHELLSCRIPTHANDLER=y
CONFIG_LUASCRIPTHANDLER=y
CONFIG_RAW=y
CONFIG_BOOTLOADER_NONE=y
CONFIG_SIGNED_IMAGES=y
CONFIG_SIGALG_CMS=y
# CONFIG_SIGALG_RAWRSA is not set
# CONFIG_SIGALG_RSAPSS is not set
CONFIG_CMS_IGNORE_CERTIFICATE_PURPOSE=y
CONFIG_HW_COMPATIBILITY=y
CONFIG_HASH_VERIFY=y
# CONFIG_WEBSERVER is not set
# CONFIG_DOWNLOAD is not set
# CONFIG_SURICATTA is not set
# CONFIG_MTD is not set
# CONFIG_UBIVOL is not set
# CONFIG_CFI is not set
# CONFIG_CFIHAMMING1 is not set'

out=$build/ota/swupdate-$release
key=$( {
    echo "$config"
    cat "$0"
} | sha256sum | cut -d' ' -f1)
if [ -x "$out/bin/swupdate" ] && [ "$(cat "$out/key" 2>/dev/null)" = "$key" ]; then
    echo "$out/bin"
    exit 0
fi

# The tarballs are checked where they are unpacked from: a copy made
# first, checked, then unpacked, so what is checked is what is built.
rm -rf "$out"
work=$out/work
mkdir -p "$work"
for t in "$swu_tar:$swu_sum" "$env_tar:$env_sum"; do
    cp "$sources/${t%%:*}" "$work/"
    [ "$(sha256sum < "$work/${t%%:*}" | cut -d' ' -f1)" = "${t#*:}" ] ||
        { echo "swupdate-src: ${t%%:*} is not the release these tests pin" >&2; exit 1; }
done

log=$out/build.log
echo "swupdate-src: building SWUpdate $release with libubootenv $ubootenv in $out" >&2
{
    tar -C "$work" -xJf "$work/$env_tar"
    tar -C "$work" -xJf "$work/$swu_tar"
    # Debian 12's libubootenv is too old for this release: a static one of its own.
    cmake -S "$work/libubootenv-$ubootenv" -B "$work/env-build" -DBUILD_SHARED_LIBS=OFF \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$out/env"
    cmake --build "$work/env-build" -j 2
    cmake --install "$work/env-build"
    # It installs a shared library too: link the static one.
    rm -f "$out/env/lib/libubootenv.so"*
    src=$work/swupdate-$release
    # Its version takes a commit when the tree is in a git repository
    # without the release's tag: inside the project's, "v2026.05.1-" and the
    # project's commit. A repository of its own, tagged, says the release.
    git -C "$src" init -q
    git -C "$src" -c user.name=korrin-ota -c user.email=korrin-ota@example.invalid \
        commit -q --allow-empty -m "$release"
    git -C "$src" tag "$release"
    printf '%s\nCONFIG_EXTRA_CFLAGS="-I%s/include"\nCONFIG_EXTRA_LDFLAGS="-L%s/lib"\nCONFIG_EXTRA_LDLIBS="yaml"\n' \
        "$config" "$out/env" "$out/env" > "$src/configs/korrin_test_defconfig"
    make -C "$src" korrin_test_defconfig
    make -C "$src" -j 2
    # The client and the progress client link the IPC library of their own
    # release, not Debian's.
    mkdir -p "$out/bin" "$out/lib" "$out/libexec"
    cp "$src/swupdate" "$out/bin/"
    cp -P "$src"/libswupdate.so* "$out/lib/"
    for tool in swupdate-client swupdate-progress; do
        cp "$src/tools/$tool" "$out/libexec/"
        printf '#!/bin/sh\nLD_LIBRARY_PATH=%s exec %s "$@"\n' "'$out/lib'" "'$out/libexec/$tool'" \
            > "$out/bin/$tool"
        chmod +x "$out/bin/$tool"
    done
} > "$log" 2>&1 || { tail -n 40 "$log" >&2; echo "swupdate-src: the build failed, see $log" >&2; exit 1; }
rm -rf "$work"
echo "$key" > "$out/key"
echo "$out/bin"
