# Sourced by rauc.sh, its service and bus running: a rollback on an A/B
# system. Two root file system slots whose boot loader is RAUC's custom
# backend (a script keeping the primary slot and each slot's state in
# files), the microcontroller's slot, and a bundle with a root file system
# for slot B (a tar of the images B ships) and the microcontroller's images.
# Booted from A, whose images are another pair: the boot sync sends A's
# image; the install writes B and the board, and the backend makes B
# primary; booted from B, the sync finds B's image held; B is given up
# (`rauc status mark-active other`: the backend makes A primary); booted
# from A again, the sync sends A's image again.
ab=$OTA_SCRATCH/ab
mkdir -p "$ab/backend" "$ab/bundle" "$ab/slot B"
make_images "$ab/slot A" 4000 2500
cat > "$ab/backend.sh" <<EOF
#!/bin/sh
cd '$ab/backend' || exit 1
echo "\$*" >> calls
case "\$1" in
    get-primary) cat primary ;;
    set-primary) echo "\$2" > primary ;;
    get-state) cat "state-\$2" 2>/dev/null || echo good ;;
    set-state) echo "\$3" > "state-\$2" ;;
    get-current) cat current ;;
    *) exit 1 ;;
esac
EOF
chmod +x "$ab/backend.sh"
echo A > "$ab/backend/primary"
{
    cat <<EOF
[system]
compatible=korrin-test-board
bootloader=custom
bundle-formats=plain
mountprefix=$OTA_SCRATCH/mnt
statusfile=$ab/status.raucs

[handlers]
bootloader-custom-backend=$ab/backend.sh

[keyring]
path=$OTA_SCRATCH/cert.pem

[slot.rootfs.0]
device=$ab/rootfs-a.img
type=raw
bootname=A

[slot.rootfs.1]
device=$ab/rootfs-b.img
type=raw
bootname=B

EOF
    sed -e "s|^device=.*|device=$port|" "$OTA_CONTRIB/rauc/system.conf"
} > "$ab/system.conf"
truncate -s 1M "$ab/rootfs-a.img" "$ab/rootfs-b.img"
cp "$images/main.hex" "$images/n32.hex" "$ab/bundle/"
tar -C "$images" -cf "$ab/bundle/rootfs.img" main.hex n32.hex
{
    sed -e 's/^compatible=.*/compatible=korrin-test-board/' "$OTA_CONTRIB/rauc/manifest.raucm"
    printf '\n[image.rootfs]\nfilename=rootfs.img\n'
} > "$ab/bundle/manifest.raucm"
make_bundle "$ab/bundle" "$ab/update.raucb"

# Boots slot $1: the service as the boot loader started it, then the sync
# with the slot's images on a fresh simulated board process (the board's
# directory, and with it korrin's record, stays).
boot() {
    echo "$1" > "$ab/backend/current"
    service_start "$1" "$ab/system.conf"
    w=$why
    board_start rollback
    why=$w
    rm -f "$board/received.bin"
    boot_sync "$ab/slot $1"
    board_stop
    cp "$board/sync.log" "$board/sync-$2.log"
}
why=
boot A first
[ "$status" = 0 ] || miss "the first sync of A failed: status $status"
board_holds "$ab/slot A/main.bin"

w=$why
board_start rollback
why=$w
rm -f "$board/received.bin"
status=0
timeout 120 rauc install "$ab/update.raucb" > "$board/install.log" 2>&1 || status=$?
board_stop
[ "$status" = 0 ] || miss "the install failed: status $status"
board_holds "$images/main.bin"
[ "$(cat "$ab/backend/primary")" = B ] || miss "the backend's primary is not B after the install"

# B's root file system as RAUC wrote it: the images it ships.
tar -C "$ab/slot B" -xf "$ab/rootfs-b.img" 2>/dev/null
cmp -s "$ab/slot B/main.hex" "$images/main.hex" || miss "slot B does not ship the new main.hex"
boot B held
[ "$status" = 0 ] || miss "the sync of B failed: status $status"
grep -q "^Board holds .*slot B/main\.hex already, nothing sent\.$" "$board/sync.log" ||
    miss "the sync of B sent what the board held"
[ ! -s "$board/received.bin" ] || miss "the board took pages at B's start"

status=0
timeout 60 rauc status mark-active other > "$board/mark.log" 2>&1 || status=$?
[ "$status" = 0 ] || miss "rauc status mark-active other failed: status $status"
grep -q -x 'set-primary A' "$ab/backend/calls" || miss "the backend was not told to make A primary"
[ "$(cat "$ab/backend/primary")" = A ] || miss "the backend's primary is not A after the rollback"

boot A again
[ "$status" = 0 ] || miss "the sync of A after the rollback failed: status $status"
board_holds "$ab/slot A/main.bin"
result rollback
service_stop
