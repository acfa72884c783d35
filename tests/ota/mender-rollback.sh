# Sourced by mender.sh: a rollback on an A/B system. A stand-in for a root
# file system Update Module (type korrin-test-rootfs): its slots are
# directories holding the images each ships, the boot loader's choice a
# file; it needs a reboot and supports rollback, as Mender's rootfs-image
# does. Booted from A, whose images are another pair: the boot sync sends
# A's image; the Artifact installs B (not committed: the reboot is wanted);
# booted from B, the sync sends B's image; Mender rolls back (its
# ArtifactRollback state, which makes A the boot loader's choice); booted
# from A again, the sync sends A's image again.
ab=$OTA_SCRATCH/ab
make_images "$ab/slot A" 4000 2500
echo A > "$ab/next"
cat > "$modules/korrin-test-rootfs" <<EOF
#!/bin/sh
echo "\$1" >> '$ab/calls'
case "\$1" in
    NeedsArtifactReboot | SupportsRollback) echo Yes ;;
    ArtifactInstall)
        rm -rf '$ab/slot B' && mkdir -p '$ab/slot B' &&
            cp "\$2/files/main.hex" "\$2/files/n32.hex" '$ab/slot B/' && echo B > '$ab/next' ;;
    ArtifactRollback) echo A > '$ab/next' ;;
esac
EOF
chmod +x "$modules/korrin-test-rootfs"
(cd "$images" && mender-artifact write module-image -T korrin-test-rootfs -n rootfs-2.0 -t korrin-test \
    -o "$ab/rootfs.mender" -f main.hex -f n32.hex) > "$OTA_SCRATCH/artifact.log" 2>&1 ||
    { cat "$OTA_SCRATCH/artifact.log"; exit 1; }

# Boots the slot the boot loader chose: the sync with its images, on a
# fresh simulated board process (the board's directory, and with it
# korrin's record, stays). $1 names the step.
boot() {
    w=$why
    board_start rollback
    why=$w
    rm -f "$board/received.bin"
    booted=$(cat "$ab/next")
    boot_sync "$ab/slot $booted"
    board_stop
    cp "$board/sync.log" "$board/sync-$1.log"
    [ "$status" = 0 ] || miss "the sync at $1 failed: status $status"
}
why=
board="$OTA_SCRATCH/board rollback"
new_data
: > "$ab/calls"
boot first
board_holds "$ab/slot A/main.bin"

mender_run install "$ab/rootfs.mender" > "$board/install.log" 2>&1
[ "$(cat "$ab/next")" = B ] || miss "the install did not make B the boot loader's choice"
[ "$(mender_run show-artifact 2> /dev/null)" != rootfs-2.0 ] || miss "the Artifact was committed before a reboot"
boot B
board_holds "$images/main.bin"

status=0
mender_run rollback > "$board/rollback.log" 2>&1 || status=$?
[ "$status" = 0 ] || miss "the rollback failed: status $status"
grep -q -x ArtifactRollback "$ab/calls" || miss "no ArtifactRollback"
[ "$(cat "$ab/next")" = A ] || miss "the rollback did not make A the boot loader's choice"
installed=$(mender_run show-artifact 2> /dev/null)
[ "$installed" != rootfs-2.0 ] || miss "Mender holds rootfs-2.0 after the rollback"
boot A-again
board_holds "$ab/slot A/main.bin"
result rollback
