#!/bin/sh
# RAUC with contrib/rauc/korrin-hook.sh: a plain bundle with the two
# images, their digest list and the hook, installed with `rauc install`
# through a RAUC service on a private D-Bus. The microcontroller's slot is a
# raw slot whose device is the simulated board's port; a dummy root file
# system slot stands for the booted system. Run in a mount namespace of its
# own (the service mounts the bundle). Environment: see lib.sh.
# Works with the `rauc` first on PATH: Debian's 1.8 or a current release;
# what only a newer release has (-C, transactions) is tested where it is.
. "$(dirname "$0")/lib.sh"

# What this release can do, asked of the program itself.
confopt=
! rauc --help 2>&1 | grep -q -e '--confopt' || confopt=1
transactions=
! rauc install --help 2>&1 | grep -q -e '--transaction-id' || transactions=1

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

# Bundle $2 from directory $1: the shipped manifest and hook, the images
# there and their digest list.
make_bundle() {
    cp "$OTA_CONTRIB/rauc/korrin-hook.sh" "$1/"
    [ -e "$1/manifest.raucm" ] ||
        sed -e 's/^compatible=.*/compatible=korrin-test-board/' "$OTA_CONTRIB/rauc/manifest.raucm" \
            > "$1/manifest.raucm"
    (cd "$1" && sha256sum main.hex n32.hex > mcu.sha256)
    rm -f "$2"
    rauc bundle --cert="$OTA_SCRATCH/cert.pem" --key="$OTA_SCRATCH/key.pem" \
        "$1" "$2" > "$OTA_SCRATCH/bundle.log" 2>&1 ||
        { cat "$OTA_SCRATCH/bundle.log"; exit 1; }
}
cp "$images/main.hex" "$images/n32.hex" "$OTA_SCRATCH/bundle/"
bundle_first=$OTA_SCRATCH/update.raucb images_first=$images
make_bundle "$OTA_SCRATCH/bundle" "$bundle_first"
bundle=$bundle_first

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
bus_pid=$!
daemons=$bus_pid
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$bus"
n=0
until [ -S "$bus" ]; do
    n=$((n + 1))
    [ "$n" -gt 300 ] && { echo "dbus-daemon did not start:"; cat "$OTA_SCRATCH/dbus.log"; exit 1; }
    sleep 0.1
done
service_log=$OTA_SCRATCH/service.log
: > "$service_log"
service=

# Starts the RAUC service booted from slot $1 with system.conf $2 and
# service options $3...; stops the one running first.
service_start() {
    boot=$1 conf=$2
    shift 2
    service_stop
    rauc service --conf="$conf" --override-boot-slot="$boot" "$@" >> "$service_log" 2>&1 &
    service=$!
    daemons="$service $bus_pid"
    # Up to 30 s for the service to answer on the bus.
    deadline=$(($(date +%s) + 30))
    until timeout 10 rauc status > /dev/null 2>&1; do
        if ! kill -0 "$service" 2>/dev/null || [ "$(date +%s)" -ge "$deadline" ]; then
            echo "the RAUC service did not start:"; cat "$service_log" "$OTA_SCRATCH/dbus.log"; exit 1
        fi
        sleep 0.2
    done
}
service_stop() {
    [ -z "$service" ] || stop_pid "$service"
    service=
    daemons=$bus_pid
}
service_start A "$OTA_SCRATCH/system.conf"

# Runs case $1 (expecting "ok" or "fail", target $2) on a board with
# korrin-sim flags $3...; installs $bundle. Where RAUC has transactions,
# the install is given its own, which RAUC's lines about it must carry.
run_case() {
    name=$1 verdict=$2 target=$3
    shift 3
    board_start "$name" "$@"
    seen=$(wc -c < "$service_log")
    status=0
    txn=
    if [ -n "$transactions" ]; then
        txn=$(cat /proc/sys/kernel/random/uuid)
        timeout 120 rauc install --transaction-id="$txn" "$bundle" > "$board/install.log" 2>&1 || status=$?
    else
        timeout 120 rauc install "$bundle" > "$board/install.log" 2>&1 || status=$?
    fi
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
    [ -z "$txn" ] || transaction_check "$verdict"
    result "$name"
}

# RAUC's transaction in the log: its lines "Installation ID started" and
# "... succeeded" (or "failed: REASON") frame korrin's, ID the first eight
# characters of the transaction; a hook line that names a transaction names
# this one. Notes each case's outcome for the case "transaction".
transaction_check() {
    short=$(printf '%s' "$txn" | cut -c 1-8)
    log=$board/service.log
    first=$(grep -n "Installation $short started" "$log" | head -n 1 | cut -d: -f1)
    hook=$(grep -n "Running slot hook 'slot-install' for mcu\.0" "$log" | head -n 1 | cut -d: -f1)
    case "$1" in
        ok) end=$(grep -n "Installation $short succeeded" "$log" | head -n 1 | cut -d: -f1) ;;
        *) end=$(grep -n "Installation $short failed: .*failed to run slot hook" "$log" | head -n 1 | cut -d: -f1) ;;
    esac
    korrin_line=$(grep -n -e '^Connected to board\.$' -e '^korrin: Can not connect to board\.$' "$log" |
        tail -n 1 | cut -d: -f1)
    if [ -z "$first" ] || [ -z "$hook" ] || [ -z "$end" ] || [ -z "$korrin_line" ] ||
        [ "$first" -gt "$hook" ] || [ "$hook" -gt "$korrin_line" ] || [ "$korrin_line" -gt "$end" ]; then
        miss "RAUC's lines of transaction $short do not frame korrin's"
        echo "$name: no" >> "$OTA_SCRATCH/transactions"
        return
    fi
    if grep -q '^korrin: .*RAUC transaction' "$log" && ! grep -q -x "korrin: slot mcu\.0, RAUC transaction $txn" "$log"; then
        miss "the hook named another transaction than $txn"
        echo "$name: no" >> "$OTA_SCRATCH/transactions"
        return
    fi
    echo "$name: yes" >> "$OTA_SCRATCH/transactions"
}

run_case success ok primary
run_case no-answer fail none --no-sync
run_case n32 ok n32 --n32

if [ -n "$transactions" ]; then
    board="$OTA_SCRATCH/board success" why=
    grep -q -x 'success: yes' "$OTA_SCRATCH/transactions" 2>/dev/null || miss "not in a successful install"
    grep -q -x 'no-answer: yes' "$OTA_SCRATCH/transactions" 2>/dev/null || miss "not in a failed install"
    # RAUC records the transaction that last installed the slot.
    rauc status --detailed > "$board/status.log" 2>&1
    grep -q "transaction=" "$board/status.log" || miss "rauc status names no transaction of mcu.0"
    result transaction
else
    echo "SKIP $fw/transaction: this RAUC has no transactions"
fi

# A bundle with the same main.hex and a new n32.hex: the board must get the
# new N32 image.
new=$OTA_SCRATCH/images-new
mkdir -p "$new" "$OTA_SCRATCH/bundle-new"
cp "$images/main.bin" "$images/main.hex" "$new/"
head -c 2000 /dev/urandom > "$new/n32.bin"
objcopy -I binary -O ihex --change-addresses 0x08000000 "$new/n32.bin" "$new/n32.hex"
cp "$new/main.hex" "$new/n32.hex" "$OTA_SCRATCH/bundle-new/"
make_bundle "$OTA_SCRATCH/bundle-new" "$OTA_SCRATCH/update-new.raucb"
bundle=$OTA_SCRATCH/update-new.raucb images=$new
run_case n32-only-changed ok n32 --n32

# install-same=false on the microcontroller's slot: RAUC skips a slot whose
# image it recorded at the last install. The shipped system.conf says true;
# RAUC 1.15 is told false by the service's -C, behind the file's back, 1.8
# by its system.conf. Installed after n32-only-changed: the first bundle's
# images (a new list) reach the board, the same bundle again is skipped
# (which shows that RAUC took the setting), then the bundle with only a new
# n32.hex reaches the board.
if [ -n "$confopt" ]; then
    service_start A "$OTA_SCRATCH/system.conf" -C slot.mcu.0:install-same=false
else
    sed -e 's/^install-same=true$/install-same=false/' "$OTA_SCRATCH/system.conf" > "$OTA_SCRATCH/system-false.conf"
    service_start A "$OTA_SCRATCH/system-false.conf"
fi
bundle=$bundle_first images=$images_first
run_case install-same-false/changed ok n32 --n32
board_start install-same-false/same-bundle --n32
seen=$(wc -c < "$service_log")
status=0
timeout 120 rauc install "$bundle" > "$board/install.log" 2>&1 || status=$?
board_stop
tail -c +$((seen + 1)) "$service_log" > "$board/service.log"
expect_status "$status" ok
expect_log "$board/service.log" "Skipping update for correct image '\{0,1\}[^ ]*mcu\.sha256"
[ ! -e "$board/runs" ] || miss "korrin ran for a skipped slot"
result install-same-false/same-bundle
bundle=$OTA_SCRATCH/update-new.raucb images=$new
run_case install-same-false/n32-only-changed ok n32 --n32
images=$images_first

. "$(dirname "$0")/rauc-rollback.sh"
