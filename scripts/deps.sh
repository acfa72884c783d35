#!/bin/sh
# Installs the Debian packages a make target needs, or says how to.
# Usage: scripts/deps.sh GROUP...   (build test bench fuzz memcheck package package-test nettle4 ota ota-src board,
#                                    cross ARCH with ARCH armhf or arm64)
set -eu

pkgs=""
foreign=""
while [ $# -gt 0 ]; do
    group=$1
    shift
    case "$group" in
        build)    pkgs="$pkgs cmake make g++ nlohmann-json3-dev nettle-dev" ;;
        test)     pkgs="$pkgs cmake make ninja-build g++ clang lld nlohmann-json3-dev nettle-dev libgtest-dev binutils srecord groff-base" ;;
        bench)    pkgs="$pkgs libbenchmark-dev binutils" ;;
        fuzz)     pkgs="$pkgs clang libclang-rt-dev" ;;
        memcheck) pkgs="$pkgs valgrind" ;;
        cross)
            # Only the named board's compiler: each is a large download.
            arch=${1:-}
            [ $# -gt 0 ] && shift
            # nettle's archive for the board's architecture: Debian's
            # multiarch package, once dpkg knows the architecture.
            case "$arch" in
                armhf) pkgs="$pkgs g++-arm-linux-gnueabihf qemu-user file nettle-dev:armhf"; foreign="$foreign armhf" ;;
                arm64) pkgs="$pkgs g++-aarch64-linux-gnu qemu-user file nettle-dev:arm64"; foreign="$foreign arm64" ;;
                *) echo "deps.sh: cross needs an architecture, armhf or arm64 (got '$arch')" >&2; exit 2 ;;
            esac ;;
        package)  pkgs="$pkgs dpkg-dev file binutils lintian" ;;
        # nettle 4 from its git snapshot (scripts/nettle4-test.sh).
        nettle4)  pkgs="$pkgs autoconf make gcc xz-utils" ;;
        package-test) pkgs="$pkgs debootstrap" ;;
        # systemd: systemd-analyze and systemd-escape check the boot sync's unit
        # (no running systemd needed).
        ota)      pkgs="$pkgs swupdate cpio rauc rauc-service squashfs-tools mender-client mender-artifact openssl dbus-daemon util-linux systemd" ;;
        # The Lua interpreters SWUpdate can embed (contract tests of korrin.lua),
        # and what the current SWUpdate, RAUC and Mender client, built from
        # source for the tests, need (tests/ota/*-src.sh).
        ota-src)  pkgs="$pkgs lua5.1 lua5.2 lua5.3 lua5.4 luajit make gcc libconfig-dev libjson-c-dev libarchive-dev liblua5.4-dev libssl-dev zlib1g-dev libzstd-dev libyaml-dev pkg-config cmake xz-utils python3 busybox"
                  pkgs="$pkgs meson ninja-build libglib2.0-dev libjson-glib-dev libdbus-1-dev libfdisk-dev libcurl4-openssl-dev libnl-genl-3-dev squashfs-tools"
                  pkgs="$pkgs g++ git libboost-log-dev liblmdb-dev liblzma-dev" ;;
        board)    pkgs="$pkgs qemu-system-arm cpio device-tree-compiler srecord file e2fsprogs" ;;
        *) echo "deps.sh: unknown group $group" >&2; exit 2 ;;
    esac
done

missing=""
native=$(dpkg --print-architecture 2>/dev/null || echo none)
for p in $pkgs; do
    case " $missing " in *" $p "*) continue ;; esac
    # dpkg-query gives a line per installed architecture (nettle-dev beside
    # nettle-dev:armhf): a bare name wants this machine's, or one for all.
    case "$p" in
        *:*) dpkg-query -W -f='${db:Status-Status}\n' "$p" 2>/dev/null | grep -q -x installed && continue ;;
        *) dpkg-query -W -f='${db:Status-Status} ${Architecture}\n' "$p" 2>/dev/null |
            grep -q -x -e "installed $native" -e "installed all" && continue ;;
    esac
    missing="$missing $p"
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "Installing:$missing"
    export DEBIAN_FRONTEND=noninteractive
    for arch in $foreign; do
        dpkg --print-foreign-architectures | grep -qx "$arch" || dpkg --add-architecture "$arch"
    done
    # Other builds on the machine may hold the package lock for a while.
    apt-get -o DPkg::Lock::Timeout=900 update -qq
    # shellcheck disable=SC2086
    apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends $missing
else
    echo "Missing packages:$missing"
    echo "Install them with:"
    for arch in $foreign; do
        dpkg --print-foreign-architectures | grep -qx "$arch" || echo "    sudo dpkg --add-architecture $arch"
    done
    echo "    sudo apt-get install$missing"
    exit 1
fi
