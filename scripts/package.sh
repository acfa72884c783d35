#!/bin/sh
# Builds the Debian packages from a build of korrin and checks them:
#   korrin_<version>_<arch>.deb     /usr/bin/korrin (linked dynamically against
#                                   the C library only), its manual page, and
#                                   its state directory (made on install,
#                                   removed with the records on purge)
#   korrin-ota_<version>_all.deb    the update framework adapters of contrib/
#                                   and their sample settings, and the boot
#                                   sync's files as samples (not enabled)
# then runs lintian on both and fails on any error it reports.
#
# Usage: scripts/package.sh ARCH KORRIN_BINARY VERSION OUT_DIR [STRIP_TOOL [STATE_DIR]]
#   STATE_DIR: the build's KORRIN_STATE_DIR (default /var/lib/korrin; empty:
#   the build keeps no record, and the package no directory)
set -eu

arch=$1
binary=$2
version=$3
out=$4
strip=${5:-strip}
state_dir=${6-/var/lib/korrin}
top=$(cd "$(dirname "$0")/.." && pwd)
pkg=$top/packaging
maintainer='Korrin developers <korrin-dev@example.org>'

fail() { echo "package: $*" >&2; exit 1; }

# The changelog's latest entry is the version being packaged.
latest=$(sed -n '1s/^korrin (\([^)]*\)).*/\1/p' "$pkg/changelog")
[ "$latest" = "$version" ] || fail "packaging/changelog begins with $latest, not $version: add an entry"

# The program: dynamically linked against the C library and nothing else
# (C++ and GCC support are linked in), so that it runs on any Debian release
# whose C library is as new as the newest symbol version it asks for.
kind=$(file -b "$binary")
case "$kind" in *"dynamically linked"*) ;; *) fail "$binary is not dynamically linked: $kind" ;; esac
needed=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for lib in $needed; do
    case "$lib" in libc.so.6 | libm.so.6 | ld-linux*.so.*) ;; *) fail "$binary needs $lib: only the C library may be linked dynamically" ;; esac
done
# Hardened as dpkg-buildflags builds Debian's packages: fortified calls
# (_FORTIFY_SOURCE), the stack protector, relocations read-only and bound at
# start.
symbols=$(readelf --dyn-syms -W "$binary")
echo "$symbols" | grep -q ' __[a-z]*_chk' || fail "$binary calls no fortified function: built without _FORTIFY_SOURCE"
echo "$symbols" | grep -q ' __stack_chk_fail' || fail "$binary has no stack protector"
readelf -l "$binary" | grep -q GNU_RELRO || fail "$binary is not linked with relro"
readelf -d "$binary" | grep -q 'BIND_NOW' || fail "$binary is not linked with now"
glibc=$(readelf -V "$binary" | grep -o 'GLIBC_[0-9][0-9.]*' | sed 's/GLIBC_//' | sort -t. -k1,1n -k2,2n -k3,3n | tail -n 1)
[ -n "$glibc" ] || fail "$binary asks for no versioned C library symbol"

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$out"

# Copyright, changelog (compressed, as policy wants) for a package's doc directory.
docs() {
    d=$1/usr/share/doc/$2
    mkdir -p "$d"
    cp "$pkg/copyright" "$d/copyright"
    gzip -9n -c "$pkg/changelog" > "$d/changelog.gz"
}

# md5sums, and the installed size in KiB, of a staged package root.
finish() {
    root=$1
    (cd "$root" && find . -path ./DEBIAN -prune -o -type f -print | sed 's|^\./||' | LC_ALL=C sort |
        xargs md5sum) > "$root/DEBIAN/md5sums"
    du -sk --exclude=DEBIAN "$root" | cut -f1
}

# --- korrin ---------------------------------------------------------------
root=$stage/korrin
mkdir -p "$root/DEBIAN" "$root/usr/bin" "$root/usr/share/man/man1"
"$strip" --strip-unneeded --remove-section=.comment --remove-section=.note -o "$root/usr/bin/korrin" "$binary"
chmod 0755 "$root/usr/bin/korrin"
gzip -9n -c "$top/docs/korrin.1" > "$root/usr/share/man/man1/korrin.1.gz"
# The state directory belongs to the package: made on install, left with
# the records on remove (dpkg keeps a directory that is not empty), gone
# with them on purge.
case "$state_dir" in
    '') ;;
    /*) install -d -m 0755 "$root$state_dir"
        cat > "$root/DEBIAN/postrm" <<EOF
#!/bin/sh
# The record of what the board's microcontroller was sent goes on purge.
set -e
if [ "\$1" = purge ]; then
    rm -rf '$state_dir'
fi
EOF
        chmod 0755 "$root/DEBIAN/postrm" ;;
    *) fail "the state directory $state_dir is not an absolute path: not a board's build" ;;
esac
docs "$root" korrin
size=$(finish "$root")
cat > "$root/DEBIAN/control" <<EOF
Package: korrin
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $size
Depends: libc6 (>= $glibc)
Section: electronics
Priority: optional
Description: firmware loader for a board's STM32 or N32 microcontroller
 korrin raises the board's update-flag GPIO line, resets the microcontroller
 through its reset line, connects to the microcontroller's serial loader and
 sends an Intel HEX firmware image to it in 1024-byte frames, each checked
 and acknowledged. The loader's answer tells whether the primary (STM32)
 image or the N32 image is sent. The exit status (0 or 255) and the level
 left on the update-flag line tell an update script how the run ended.
EOF
dpkg-deb --root-owner-group -Zxz --build "$root" "$out/korrin_${version}_$arch.deb" >/dev/null

# --- korrin-ota -----------------------------------------------------------
root=$stage/korrin-ota
share=$root/usr/share/korrin
mkdir -p "$root/DEBIAN" "$root/etc/korrin" "$root/usr/share/mender/modules/v3" "$share/swupdate" "$share/rauc" \
    "$share/boot"
install -m 0644 "$top/contrib/ota.conf" "$root/etc/korrin/ota.conf"
install -m 0755 "$top/contrib/mender/korrin" "$root/usr/share/mender/modules/v3/korrin"
install -m 0755 "$top/contrib/swupdate/korrin-swupdate.sh" "$top/contrib/rauc/korrin-hook.sh" "$share/"
mv "$share/korrin-swupdate.sh" "$share/swupdate/"
mv "$share/korrin-hook.sh" "$share/rauc/"
install -m 0644 "$top/contrib/swupdate/korrin.lua" "$top/contrib/swupdate/sw-description" \
    "$top/contrib/swupdate/sw-description-handler" "$share/swupdate/"
install -m 0644 "$top/contrib/rauc/system.conf" "$top/contrib/rauc/manifest.raucm" "$share/rauc/"
# The boot sync as samples: the integrator installs and enables them where
# contrib/boot's files say, with the state directory on shared storage.
install -m 0755 "$top/contrib/boot/korrin-sync" "$top/contrib/boot/korrin-sync.init" "$share/boot/"
install -m 0644 "$top/contrib/boot/korrin-sync@.service" "$top/contrib/boot/sync.conf" "$share/boot/"
docs "$root" korrin-ota
gzip -9n -c "$top/docs/ota.md" > "$root/usr/share/doc/korrin-ota/ota.md.gz"
echo /etc/korrin/ota.conf > "$root/DEBIAN/conffiles"
size=$(finish "$root")
cat > "$root/DEBIAN/control" <<EOF
Package: korrin-ota
Version: $version
Architecture: all
Maintainer: $maintainer
Installed-Size: $size
Depends: korrin (>= $version)
Section: electronics
Priority: optional
Description: update framework adapters for korrin
 Adapters that let SWUpdate, RAUC and Mender update a board's
 microcontroller with korrin: the Mender Update Module korrin, installed
 where Mender looks for it, and the SWUpdate script and Lua handlers and the
 RAUC install hook with example update descriptions, under
 /usr/share/korrin/, to go into update bundles. The sample settings,
 /etc/korrin/ota.conf, name the program, the serial port and the rate.
 .
 The boot sync, which brings the microcontroller in step with the booted
 system at every start, comes as samples under /usr/share/korrin/boot/
 (a systemd unit per serial port, a BusyBox or SysV init script, the
 script they run and its settings), not enabled.
EOF
dpkg-deb --root-owner-group -Zxz --build "$root" "$out/korrin-ota_${version}_all.deb" >/dev/null

# --- checks ---------------------------------------------------------------
for deb in "$out/korrin_${version}_$arch.deb" "$out/korrin-ota_${version}_all.deb"; do
    echo "package: $deb"
    dpkg-deb --info "$deb" | sed -n 's/^ \(Package\|Version\|Architecture\|Depends\|Installed-Size\):/  \1:/p'
    dpkg-deb --contents "$deb" | awk '{ print "  " $1 " " $2 " " $6 }'
done
page=$(mktemp)
dpkg-deb --fsys-tarfile "$out/korrin_${version}_$arch.deb" | tar -xOf - ./usr/share/man/man1/korrin.1.gz | zcat > "$page"
cmp -s "$page" "$top/docs/korrin.1" || { rm -f "$page"; fail "the packaged korrin.1 differs from docs/korrin.1"; }
rm -f "$page"
echo "package: lintian"
lintian --fail-on error "$out/korrin_${version}_$arch.deb" "$out/korrin-ota_${version}_all.deb" ||
    fail "lintian reports errors"
echo "package: both packages pass lintian without an error"
