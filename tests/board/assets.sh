#!/bin/bash
# Prepares the emulated board in DIR: a Debian armhf kernel, the vexpress-a15
# device tree with two GPIO banks added (numbered as sysfs has always known
# them, and numbered dynamically), and a busybox initramfs that holds
# the GPIO driver, the SD card's driver and ext4 (the boot sync's state
# directory), Debian's armhf strace and util-linux's flock (Debian's
# busybox has no flock applet) with the C library they need.
# Everything is cached; a change to this script rebuilds it.
#
# On the host (root) it adds Debian's armhf architecture to dpkg when it is
# missing, runs apt-get update when the armhf lists are missing or stale, and
# downloads the packages with apt-get download into DIR (removed afterwards).
# Usage: tests/board/assets.sh DIR
set -euo pipefail

dir=$1
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
stamp=$dir/assets.stamp
want=$(sha256sum "$here/assets.sh" | cut -d' ' -f1)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] &&
   [ -f "$dir/vmlinuz" ] && [ -f "$dir/board.dtb" ] && [ -f "$dir/board-dynamic.dtb" ] &&
   [ -f "$dir/base.cpio" ]; then
    exit 0
fi
rm -f "$stamp"

apt_get() { DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 "$@"; }

# The armhf packages come from the machine's own Debian archive.
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    dpkg --add-architecture armhf
    apt_get update -qq
fi
if ! apt-cache show busybox-static:armhf >/dev/null 2>&1 ||
   ! apt-cache show strace:armhf >/dev/null 2>&1 ||
   ! apt-cache show util-linux:armhf >/dev/null 2>&1 ||
   ! apt-cache show linux-image-armmp:armhf >/dev/null 2>&1; then
    apt_get update -qq
fi
# The metapackage names the kernel of the current ABI.
current_kernel() {
    apt-cache depends linux-image-armmp:armhf |
        sed -n 's/^ *Depends: \(linux-image-[0-9][^:]*-armmp\).*/\1/p' | head -n 1
}
kernel_pkg=$(current_kernel)
[ -n "$kernel_pkg" ] || { echo "board: no armhf kernel package found" >&2; exit 1; }

debs=$dir/debs
rm -rf "$debs" "$dir/unpack"
mkdir -p "$debs" "$dir/unpack/kernel" "$dir/unpack/busybox" "$dir/unpack/strace" "$dir/unpack/util-linux"
# apt's download user cannot write into a root-owned build folder.
chmod 777 "$debs"
# Lists older than the archive name files that are gone: refresh them once.
guest_pkgs=(busybox-static:armhf strace:armhf libc6:armhf util-linux:armhf)
(cd "$debs" && apt_get download -q "$kernel_pkg:armhf" "${guest_pkgs[@]}") || {
    apt_get update -qq
    kernel_pkg=$(current_kernel)
    (cd "$debs" && apt_get download -q "$kernel_pkg:armhf" "${guest_pkgs[@]}")
}
dpkg -x "$debs"/"$kernel_pkg"_*.deb "$dir/unpack/kernel"
dpkg -x "$debs"/busybox-static_*.deb "$dir/unpack/busybox"
dpkg -x "$debs"/strace_*.deb "$dir/unpack/strace"
dpkg -x "$debs"/libc6_*.deb "$dir/unpack/strace"
dpkg -x "$debs"/util-linux_*.deb "$dir/unpack/util-linux"

kernel=$dir/unpack/kernel
cp "$kernel"/boot/vmlinuz-* "$dir/vmlinuz"
module=$(find "$kernel/lib/modules" -name gpio-mxc.ko | head -n 1)
[ -n "$module" ] || { echo "board: $kernel_pkg has no gpio-mxc module" >&2; exit 1; }
# The SD card (the board's PL181) and ext4 with what it needs, in the order
# they are loaded: the guest has no modprobe.
card_modules=(crc16 mbcache jbd2 crc32c_generic ext4 armmmci)
dtb=$(find "$kernel" -name vexpress-v2p-ca15-tc1.dtb | head -n 1)
[ -n "$dtb" ] || { echo "board: $kernel_pkg has no vexpress-a15 device tree" >&2; exit 1; }

# Two i.MX GPIO banks in the last MiB of the 256 MiB of RAM, which the guest
# does not use (mem=255M) and the host reads through the shared RAM file.
# gpio-mxc numbers a bank from its alias: gpio4 gives lines 128-159, gpio7
# lines 224-255. Their interrupts are spare GIC inputs that never fire.
# board-dynamic.dtb has the same banks without the aliases, so the kernel
# numbers them dynamically, and names the two lines (gpio-line-names):
# MCU_RESET is line 8 of the first bank, MCU_UPDATE line 2 of the second.
bank() {  # bank ADDRESS GIC_INPUT [NAMED_OFFSET NAME]
    cat <<DTS
	gpio@$1 {
		compatible = "fsl,imx35-gpio";
		reg = <0x0 0x$1 0x0 0x4000>;
		interrupts = <0x0 $2 0x4>;
		gpio-controller;
		#gpio-cells = <0x2>;
		interrupt-controller;
		#interrupt-cells = <0x2>;
DTS
    if [ $# -eq 4 ]; then
        printf '\t\tgpio-line-names = '
        for ((i = 0; i < 32; i++)); do
            if [ "$i" -eq "$3" ]; then printf '"%s"' "$4"; else printf '""'; fi
            if [ "$i" -lt 31 ]; then printf ', '; else printf ';\n'; fi
        done
    fi
    printf '\t};\n'
}
{
    dtc -q -I dtb -O dts "$dtb"
    echo '/ {'
    printf '\taliases {\n\t\tgpio4 = "/gpio@8ff00000";\n\t\tgpio7 = "/gpio@8ff04000";\n\t};\n'
    bank 8ff00000 0x3c
    bank 8ff04000 0x3d
    echo '};'
} > "$dir/board.dts"
dtc -q -I dts -O dtb -o "$dir/board.dtb" "$dir/board.dts"
{
    dtc -q -I dtb -O dts "$dtb"
    echo '/ {'
    bank 8ff00000 0x3c 8 MCU_RESET
    bank 8ff04000 0x3d 2 MCU_UPDATE
    echo '};'
} > "$dir/board-dynamic.dts"
dtc -q -I dts -O dtb -o "$dir/board-dynamic.dtb" "$dir/board-dynamic.dts"

# The initramfs base: busybox, the GPIO driver, strace and the libraries it
# names (the C library and its loader). Each run appends its own archive
# with /init, the program and the images.
root=$dir/unpack/root
libs=lib/arm-linux-gnueabihf
mkdir -p "$root/bin" "$root/lib/modules" "$root/$libs" "$root/dev" "$root/proc" "$root/sys" \
         "$root/tmp" "$root/root" "$root/data"
cp "$dir/unpack/busybox/bin/busybox" "$root/bin/busybox"
ln -s busybox "$root/bin/sh"
cp "$module" "$root/lib/modules/"
for name in "${card_modules[@]}"; do
    found=$(find "$kernel/lib/modules" -name "$name.ko" | head -n 1)
    [ -n "$found" ] || { echo "board: $kernel_pkg has no $name module" >&2; exit 1; }
    cp "$found" "$root/lib/modules/"
done
echo "${card_modules[*]}" > "$root/lib/modules/card.order"
cp "$dir/unpack/strace/usr/bin/strace" "$root/bin/strace"
mkdir -p "$root/usr/bin"
cp "$dir/unpack/util-linux/usr/bin/flock" "$root/usr/bin/flock"
needed=$(readelf -d "$root/bin/strace" "$root/usr/bin/flock" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort -u)
for lib in $needed; do
    cp -L "$dir/unpack/strace/$libs/$lib" "$root/$libs/$lib" ||
        { echo "board: strace or flock needs $lib, which libc6:armhf does not have" >&2; exit 1; }
done
ln -s arm-linux-gnueabihf/ld-linux-armhf.so.3 "$root/lib/ld-linux-armhf.so.3"
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0) > "$dir/base.cpio"
rm -rf "$dir/unpack" "$debs"

echo "$kernel_pkg" > "$dir/kernel.txt"
echo "$want" > "$stamp"
echo "board: $kernel_pkg, device tree and initramfs ready in $dir"
