#!/bin/sh
# RAUC bundle hook that installs the microcontroller's "raw" slot by
# running korrin: the slot's device is the serial port to its loader.
# Manifest:
#     [hooks]
#     filename=korrin-hook.sh
#     [image.mcu]
#     filename=main.hex
#     hooks=install
# The N32 image travels in the bundle as n32.hex, beside main.hex.
# korrin's lines go to the RAUC service's log (its stdout) as they come;
# when korrin fails, its last line goes to stderr and the slot fails.
# Rate and program: /etc/korrin/ota.conf, or the file $KORRIN_OTA_CONF.

case "${1-}" in
    slot-install) ;;
    *) exit 0 ;;
esac

conf=${KORRIN_OTA_CONF:-/etc/korrin/ota.conf}
[ -r "$conf" ] || { echo "korrin: cannot read $conf" >&2; exit 1; }
# shellcheck source=../ota.conf
. "$conf"

port=${RAUC_SLOT_DEVICE:?not run by RAUC}
main=${RAUC_IMAGE_NAME:?not run by RAUC}
# Always named: the loader's answer decides which image is sent.
n32=${RAUC_BUNDLE_MOUNT_POINT:?not run by RAUC}/n32.hex
last=$(mktemp) || exit 1
trap 'rm -f "$last"' EXIT

# korrin's exit status leaves the pipe on fd 4, its lines go on at once.
exec 3>&1
status=$({ {
    cd "${KORRIN_DIR:-/}" &&
        "${KORRIN:-korrin}" "$main" "$port" "${KORRIN_RATE:-115200}" "$n32"
    echo "$?" >&4
} | tee "$last" >&3; } 4>&1)

[ "$status" = 0 ] && exit 0
reason=$(tail -n 1 "$last")
echo "korrin: ${reason:-exit status $status}" >&2
exit 1
