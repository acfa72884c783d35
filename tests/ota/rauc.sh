#!/bin/sh
# RAUC with contrib/rauc/korrin-hook.sh: a plain bundle with the two images
# and the hook, installed with `rauc install` through a RAUC service on a
# private D-Bus. The microcontroller's slot is a raw slot whose device is
# the simulated board's port; a dummy root file system slot stands for the
# booted system. Run in a mount namespace of its own (the service mounts the
# bundle). Environment: see lib.sh.
. "$(dirname "$0")/lib.sh"

# The shipped slot, with the simulated board's port as its device.
{
    cat <<EOF
[system]
compatible=korrin-test-board
bootloader=noop
bundle-formats=plain
mountprefix=$OTA_SCRATCH/mnt
statusfile=$OTA_SCRATCH/status.raucs

[keyring]
path=$OTA_SCRATCH/cert.pem

[slot.rootfs.0]
device=$OTA_SCRATCH/rootfs.img
type=raw
bootname=A

EOF
    sed -e "s|^device=.*|device=$port|" "$OTA_CONTRIB/rauc/system.conf"
} > "$OTA_SCRATCH/system.conf"
truncate -s 1M "$OTA_SCRATCH/rootfs.img"
mkdir -p "$OTA_SCRATCH/mnt" "$OTA_SCRATCH/bundle"

cp "$images/main.hex" "$images/n32.hex" "$OTA_CONTRIB/rauc/korrin-hook.sh" "$OTA_SCRATCH/bundle/"
(cd "$OTA_SCRATCH/bundle" && sha256sum main.hex n32.hex > mcu.sha256)
sed -e 's/^compatible=.*/compatible=korrin-test-board/' "$OTA_CONTRIB/rauc/manifest.raucm" \
    > "$OTA_SCRATCH/bundle/manifest.raucm"
bundle=$OTA_SCRATCH/update.raucb
rauc bundle --cert="$OTA_SCRATCH/cert.pem" --key="$OTA_SCRATCH/key.pem" \
    "$OTA_SCRATCH/bundle" "$bundle" > "$OTA_SCRATCH/bundle.log" 2>&1 ||
    { cat "$OTA_SCRATCH/bundle.log"; exit 1; }

# A system bus of our own: the service and the client find it through
# DBUS_SYSTEM_BUS_ADDRESS.
bus=$OTA_SCRATCH/bus
cat > "$OTA_SCRATCH/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF
dbus-daemon --config-file="$OTA_SCRATCH/bus.conf" --nofork --nopidfile > "$OTA_SCRATCH/dbus.log" 2>&1 &
daemons=$!
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$bus"
n=0
until [ -S "$bus" ]; do
    n=$((n + 1))
    [ "$n" -gt 300 ] && { echo "dbus-daemon did not start:"; cat "$OTA_SCRATCH/dbus.log"; exit 1; }
    sleep 0.1
done
service_log=$OTA_SCRATCH/service.log
rauc service --conf="$OTA_SCRATCH/system.conf" --override-boot-slot=A > "$service_log" 2>&1 &
service=$!
daemons="$service $daemons"
# Up to 30 s for the service to answer on the bus.
deadline=$(($(date +%s) + 30))
until timeout 10 rauc status > /dev/null 2>&1; do
    if ! kill -0 "$service" 2>/dev/null || [ "$(date +%s)" -ge "$deadline" ]; then
        echo "the RAUC service did not start:"; cat "$service_log" "$OTA_SCRATCH/dbus.log"; exit 1
    fi
    sleep 0.2
done

# Runs case $1 (expecting "ok" or "fail", target $2) on a board with
# korrin-sim flags $3...
run_case() {
    name=$1 verdict=$2 target=$3
    shift 3
    board_start "$name" "$@"
    seen=$(wc -c < "$service_log")
    status=0
    timeout 120 rauc install "$bundle" > "$board/install.log" 2>&1 || status=$?
    board_stop
    tail -c +$((seen + 1)) "$service_log" > "$board/service.log"
    expect_status "$status" "$verdict"
    if [ "$verdict" = ok ]; then
        expect_log "$board/install.log" '^Installing `.*` succeeded$'
        expect_log "$board/service.log" '^Connected to board\.$' '^Velmora finished\.$'
    else
        expect_log "$board/install.log" '^Installing `.*` failed$' \
            '^LastError: .*Failed updating slot mcu\.0: failed to run slot hook'
        expect_log "$board/service.log" '^Can not connect to board,  timeout\.$' \
            '^korrin: Can not connect to board\.$'
    fi
    board_check "$target"
    result "$name"
}

run_case success ok primary
run_case no-answer fail none --no-sync
run_case n32 ok n32 --n32

# A bundle with the same main.hex and a new n32.hex: RAUC has main.hex's
# digest recorded for the slot, yet must run the hook (install-same).
new=$OTA_SCRATCH/images-new
mkdir -p "$new"
cp "$images/main.bin" "$images/main.hex" "$new/"
head -c 2000 /dev/urandom > "$new/n32.bin"
objcopy -I binary -O ihex --change-addresses 0x08000000 "$new/n32.bin" "$new/n32.hex"
cp "$new/n32.hex" "$OTA_SCRATCH/bundle/"
(cd "$OTA_SCRATCH/bundle" && sha256sum main.hex n32.hex > mcu.sha256)
rauc bundle --cert="$OTA_SCRATCH/cert.pem" --key="$OTA_SCRATCH/key.pem" \
    "$OTA_SCRATCH/bundle" "$OTA_SCRATCH/update-new.raucb" > "$OTA_SCRATCH/bundle.log" 2>&1 ||
    { cat "$OTA_SCRATCH/bundle.log"; exit 1; }
bundle=$OTA_SCRATCH/update-new.raucb images=$new run_case n32-only-changed ok n32 --n32
