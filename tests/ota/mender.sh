#!/bin/sh
# Mender with the Update Module contrib/mender/korrin: a module-image
# Artifact with the two images, installed standalone with `mender install`.
# Mender looks for modules only in /usr/share/mender/modules/v3, so this
# runs in a mount namespace of its own with scratch directories bound over
# that one and /etc/mender; its state goes to a data directory of each case.
# Environment: see lib.sh.
. "$(dirname "$0")/lib.sh"

mkdir -p "$OTA_SCRATCH/modules" "$OTA_SCRATCH/etc"
cp "$OTA_CONTRIB/mender/korrin" "$OTA_SCRATCH/modules/"
echo 'artifact_name=factory' > "$OTA_SCRATCH/etc/artifact_info"
mount --bind "$OTA_SCRATCH/modules" /usr/share/mender/modules/v3 || exit 1
mount --bind "$OTA_SCRATCH/etc" /etc/mender || exit 1
echo '{}' > "$OTA_SCRATCH/mender.conf"

artifact=$OTA_SCRATCH/update.mender
(cd "$images" && mender-artifact write module-image -T korrin -n mcu-1.0 -t korrin-test \
    -o "$artifact" -f main.hex -f n32.hex) > "$OTA_SCRATCH/artifact.log" 2>&1 ||
    { cat "$OTA_SCRATCH/artifact.log"; exit 1; }

mender_run() {
    timeout 120 mender --no-syslog -c "$OTA_SCRATCH/mender.conf" \
        -b "$OTA_SCRATCH/no-fallback.conf" -d "$board/data" "$@"
}

# Runs case $1 (expecting "ok" or "fail", target $2) on a board with
# korrin-sim flags $3...
run_case() {
    name=$1 verdict=$2 target=$3
    shift 3
    board_start "$name" "$@"
    mkdir -p "$board/data"
    echo 'device_type=korrin-test' > "$board/data/device_type"
    status=0
    mender_run install "$artifact" > "$board/mender.log" 2>&1 || status=$?
    board_stop
    installed=$(mender_run show-artifact 2> /dev/null)
    expect_status "$status" "$verdict"
    if [ "$verdict" = ok ]; then
        [ "$installed" = mcu-1.0 ] || miss "Mender holds '$installed', not mcu-1.0"
        expect_log "$board/mender.log" 'Output (stdout) from command .*korrin.*Connected to board\.' \
            'Output (stdout) from command .*korrin.*Velmora finished\.' '^Committing Artifact' \
            'Output (stdout) from command .*korrin.*korrin: {\\"event\\":\\"end\\",\\"success\\":true}'
    else
        [ "$installed" = mcu-1.0_INCONSISTENT ] ||
            miss "Mender holds '$installed', not mcu-1.0_INCONSISTENT"
        expect_log "$board/mender.log" 'Output (stdout) from command .*korrin.*Can not connect to board,  timeout\.' \
            'Output (stderr) from command .*korrin.*korrin: Can not connect to board\.' \
            'Output (stdout) from command .*korrin.*korrin: {\\"event\\":\\"end\\",\\"success\\":false,\\"failure\\":\\"Can not connect to board\.\\"}' \
            'level=error msg="Installation failed: Update module terminated abnormally'
    fi
    board_check "$target"
    result "$name"
}

run_case success ok primary
run_case no-answer fail none --no-sync
run_case n32 ok n32 --n32

# Mender stops a module that outlives ModuleTimeoutSeconds: SIGTERM to its
# process group, SIGKILL a minute later. The board answers every frame as
# late as a 2400-baud line would, so the test build (300 ms reads) sends
# frame 0 again and again until the time-out: korrin must be stopped by it,
# leave the board as a stopped run does, and be gone when Mender goes on.
timeout_case() {
    board_start timeout --line-rate 2400 --stats "$OTA_SCRATCH/board timeout/stats.txt"
    mkdir -p "$board/data"
    echo 'device_type=korrin-test' > "$board/data/device_type"
    echo '{"ModuleTimeoutSeconds": 2}' > "$OTA_SCRATCH/timeout.conf"
    status=0
    timeout 120 mender --no-syslog -c "$OTA_SCRATCH/timeout.conf" -b "$OTA_SCRATCH/no-fallback.conf" \
        -d "$board/data" install "$artifact" > "$board/mender.log" 2>&1 || status=$?
    left=$(pgrep -a -f "$OTA_BUILD/korrin-e2e")
    board_stop
    installed=$(mender_run show-artifact 2> /dev/null)
    expect_status "$status" fail
    [ -z "$left" ] || miss "still running after Mender went on: $left"
    [ "$installed" = mcu-1.0_INCONSISTENT ] || miss "Mender holds '$installed', not mcu-1.0_INCONSISTENT"
    expect_log "$board/mender.log" 'Output (stdout) from command .*korrin.*Connected to board\.' \
        'timed out. Sending SIGTERM' 'Output (stdout) from command .*korrin.*Stopped by SIGTERM\.' \
        'Output (stderr) from command .*korrin.*korrin: Stopped by SIGTERM\.'
    ! grep -q 'Sending SIGKILL' "$board/mender.log" || miss "Mender had to kill the module"
    [ "$(cat "$board/sys/class/gpio/gpio226/value" 2>/dev/null)" = 0 ] || miss "update flag not 0"
    [ "$(cat "$board/sys/class/gpio/gpio136/value" 2>/dev/null)" = 1 ] || miss "reset line not released"
    grep -q -x 'eot=none' "$board/stats.txt" || miss "the board got an end of transmission"
    grep -q -x 'partial=0' "$board/stats.txt" || miss "the board got a frame cut short"
    result timeout
}
timeout_case
