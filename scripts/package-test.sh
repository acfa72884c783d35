#!/bin/sh
# Installs the packages in a fresh Debian 12 (bookworm) chroot of this
# machine's architecture with apt, runs the program there, then removes and
# purges them, checking what each step leaves. Root only. The pristine chroot
# is kept as a tarball in DIR, so only the first run downloads it.
#
# Usage: scripts/package-test.sh DIR KORRIN_DEB KORRIN_OTA_DEB VERSION
set -eu

dir=$1
korrin_deb=$2
ota_deb=$3
version=$4
suite=bookworm
mirror=http://deb.debian.org/debian
# A mirror that stalls must fail the run, not hold CI: a minbase download
# takes a few minutes.
debootstrap_seconds=1800

fail() { echo "package-test: FAIL: $*" >&2; exit 1; }

mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
pristine=$dir/$suite-minbase.tar
root=$dir/root
if [ ! -s "$pristine" ]; then
    echo "package-test: debootstrap $suite (minbase) from $mirror"
    rm -rf "$dir/make"
    timeout "$debootstrap_seconds" debootstrap --variant=minbase "$suite" "$dir/make" "$mirror" \
        > "$dir/debootstrap.log" 2>&1 ||
        { tail -n 20 "$dir/debootstrap.log"; fail "debootstrap failed or took over $debootstrap_seconds s (whole log: $dir/debootstrap.log)"; }
    tar -C "$dir/make" -cf "$pristine.part" . && mv "$pristine.part" "$pristine"
    rm -rf "$dir/make"
fi
rm -rf "$root"
mkdir -p "$root"
tar -C "$root" -xf "$pristine"
trap 'rm -rf "$root"' EXIT
cp "$korrin_deb" "$ota_deb" "$root/tmp/"

# Nothing is mounted into the chroot: neither /proc, /sys nor /dev reach the
# host's, and `korrin --version` and `--help` touch no line and no port.
in_root() {
    chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 \
        DEBIAN_FRONTEND=noninteractive /bin/sh -c "$1"
}
step() { echo "package-test: $1"; in_root "$2" || fail "$1"; }

k=/tmp/$(basename "$korrin_deb")
o=/tmp/$(basename "$ota_deb")
step "install both with apt" "apt-get install -y -q -o Dpkg::Use-Pty=0 $k $o"
step "korrin --version names $version" "korrin --version | head -n 1 | grep -qx 'korrin $version'"
step "korrin --help lists -probe" "korrin --help | grep -q '^  -probe '"
step "the manual page and the documents are in place" \
    "zcat /usr/share/man/man1/korrin.1.gz | grep -q '^.TH KORRIN 1' && test -f /usr/share/doc/korrin/copyright &&
     test -f /usr/share/doc/korrin-ota/changelog.gz"
step "the adapters, the sample settings and the boot sync's samples (not enabled) are in place" \
    "test -x /usr/share/mender/modules/v3/korrin && test -x /usr/share/korrin/swupdate/korrin-swupdate.sh &&
     test -x /usr/share/korrin/rauc/korrin-hook.sh && grep -qx 'KORRIN=/usr/bin/korrin' /etc/korrin/ota.conf &&
     test -x /usr/share/korrin/boot/korrin-sync && test -x /usr/share/korrin/boot/korrin-sync.init &&
     test -f /usr/share/korrin/boot/korrin-sync@.service && test -f /usr/share/korrin/boot/sync.conf &&
     ! test -e /etc/korrin/sync.conf && ! test -e /etc/systemd/system/korrin-sync@.service"
step "the state directory is made, mode 0755, and the package's" \
    "test -d /var/lib/korrin && test \"\$(stat -c %a /var/lib/korrin)\" = 755 &&
     dpkg-query -S /var/lib/korrin | grep -qx 'korrin: /var/lib/korrin'"
step "a record in the state directory, as an update leaves it" \
    "printf 'target: primary\\nstate: completed\\n' > /var/lib/korrin/primary.record"
step "the Mender module answers Mender's questions" \
    "/usr/share/mender/modules/v3/korrin SupportsRollback /nonexistent | grep -qx No"
step "remove both: the settings, a conffile, and the record stay" \
    "apt-get remove -y -q -o Dpkg::Use-Pty=0 korrin-ota korrin && ! test -e /usr/bin/korrin &&
     ! test -e /usr/share/mender/modules/v3/korrin && test -f /etc/korrin/ota.conf &&
     test -f /var/lib/korrin/primary.record"
step "purge: nothing of either is left, the state directory neither" \
    "apt-get purge -y -q -o Dpkg::Use-Pty=0 korrin-ota korrin && ! test -e /etc/korrin && ! test -e /usr/share/korrin &&
     ! test -e /var/lib/korrin &&
     ! test -e /usr/share/doc/korrin && ! dpkg-query -W korrin korrin-ota 2>/dev/null"
echo "package-test: korrin and korrin-ota $version installed, ran, were removed and purged in a fresh $suite chroot"
