#!/bin/sh
# Mender with the Update Module contrib/mender/korrin: a module-image
# Artifact with the two images, installed standalone. Works with the client
# first on PATH: Mender 4 and later (`mender-update`, C++) take their
# directories from MENDER_CONF_DIR, MENDER_DATA_DIR and the datastore
# option; Debian's 3.4 (`mender`, Go) looks for modules only in
# /usr/share/mender/modules/v3, so this runs in a mount namespace of its own
# with scratch directories bound over that one and /etc/mender. Each case
# keeps Mender's state in a data directory of its own.
# The module is installed behind a wrapper that notes each call, and each
# query's answer, in $OTA_SCRATCH/calls.
# Environment: see lib.sh.
. "$(dirname "$0")/lib.sh"

real=$OTA_SCRATCH/module/korrin
mkdir -p "${real%/*}"
cp "$OTA_CONTRIB/mender/korrin" "$real"
if command -v mender-update > /dev/null; then
    client=mender-update
    export MENDER_CONF_DIR="$OTA_SCRATCH/mender-conf" MENDER_DATA_DIR="$OTA_SCRATCH/mender-data"
    modules=$MENDER_DATA_DIR/modules/v3
    mkdir -p "$modules" "$MENDER_CONF_DIR"
    # Its log: logfmt, the module's lines unquoted.
    out_re() { printf 'msg="Update Module output (%s): %s' "$1" "$2"; }
    json_re() { printf '%s' "$1"; }
    failed_re='Installation failed: .*Process returned non-zero exit status'
    committed_re='^Installed and committed\.$'
else
    client=mender
    modules=$OTA_SCRATCH/modules
    mkdir -p "$modules" "$OTA_SCRATCH/mender-conf"
    echo 'artifact_name=factory' > "$OTA_SCRATCH/mender-conf/artifact_info"
    mount --bind "$modules" /usr/share/mender/modules/v3 || exit 1
    mount --bind "$OTA_SCRATCH/mender-conf" /etc/mender || exit 1
    # Its log: logrus, the module's lines quoted with \".
    out_re() { printf 'Output (%s) from command .*korrin.*%s' "$1" "$2"; }
    json_re() { printf '%s' "$1" | sed -e 's/"/\\\\"/g'; }
    failed_re='level=error msg="Installation failed: Update module terminated abnormally'
    committed_re='^Committing Artifact'
fi
# The wrapper: the module itself runs each state (exec: the same process
# Mender started and signals); a query's answer is noted on the way.
cat > "$modules/korrin" <<EOF
#!/bin/sh
echo "\$1" >> '$OTA_SCRATCH/calls'
case "\$1" in
    Needs* | Supports* | Provide* | List* | Permitted*)
        answer=\$('$real' "\$@")
        status=\$?
        echo "\$1=\$answer" >> '$OTA_SCRATCH/calls'
        [ -z "\$answer" ] || printf '%s\\n' "\$answer"
        exit \$status ;;
esac
exec '$real' "\$@"
EOF
chmod +x "$modules/korrin"
echo '{}' > "$OTA_SCRATCH/mender.conf"
echo '{}' > "$OTA_SCRATCH/fallback.conf"

artifact=$OTA_SCRATCH/update.mender
(cd "$images" && mender-artifact write module-image -T korrin -n mcu-1.0 -t korrin-test \
    -o "$artifact" -f main.hex -f n32.hex) > "$OTA_SCRATCH/artifact.log" 2>&1 ||
    { cat "$OTA_SCRATCH/artifact.log"; exit 1; }

# Runs the client with configuration $1 and arguments $2..., its state in
# the case's data directory.
mender_with() {
    conf=$1
    shift
    if [ "$client" = mender-update ]; then
        # -d also sets the fallback configuration, which must exist: -b after it.
        timeout 120 mender-update -d "$board/data" -c "$conf" -b "$OTA_SCRATCH/fallback.conf" "$@"
    else
        timeout 120 mender --no-syslog -c "$conf" -b "$OTA_SCRATCH/no-fallback.conf" -d "$board/data" "$@"
    fi
}
mender_run() { mender_with "$OTA_SCRATCH/mender.conf" "$@"; }
new_data() {
    mkdir -p "$board/data"
    echo 'device_type=korrin-test' > "$board/data/device_type"
    : > "$OTA_SCRATCH/calls"
}

# Runs case $1 (expecting "ok" or "fail", target $2) on a board with
# korrin-sim flags $3...
run_case() {
    name=$1 verdict=$2 target=$3
    shift 3
    board_start "$name" "$@"
    new_data
    status=0
    mender_run install "$artifact" > "$board/mender.log" 2>&1 || status=$?
    board_stop
    cp "$OTA_SCRATCH/calls" "$board/calls"
    installed=$(mender_run show-artifact 2> /dev/null)
    expect_status "$status" "$verdict"
    if [ "$verdict" = ok ]; then
        [ "$installed" = mcu-1.0 ] || miss "Mender holds '$installed', not mcu-1.0"
        expect_log "$board/mender.log" "$(out_re stdout 'Connected to board\.')" \
            "$(out_re stdout 'Velmora finished\.')" "$committed_re" \
            "$(out_re stdout "$(json_re 'korrin: {"event":"end","success":true}')")"
    else
        [ "$installed" = mcu-1.0_INCONSISTENT ] ||
            miss "Mender holds '$installed', not mcu-1.0_INCONSISTENT"
        expect_log "$board/mender.log" "$(out_re stdout 'Can not connect to board,  timeout\.')" \
            "$(out_re stderr 'korrin: Can not connect to board\.')" \
            "$(out_re stdout "$(json_re 'korrin: {"event":"end","success":false,"failure":"Can not connect to board\."}')")" \
            "$failed_re"
    fi
    board_check "$target"
    result "$name"
}

run_case success ok primary
run_case no-answer fail none --no-sync
run_case n32 ok n32 --n32

# ProvidePayloadFileSizes, which Mender 4 and later ask before the
# download: answered No, so the client calls Download (the module reads no
# stream, Mender stores the files), never DownloadWithFileSizes. 3.4 does
# not ask.
board="$OTA_SCRATCH/board success" why=
if [ "$client" = mender-update ]; then
    grep -q -x 'ProvidePayloadFileSizes=No' "$board/calls" || miss "ProvidePayloadFileSizes not answered No"
    [ "$(grep -n -x -e ProvidePayloadFileSizes -e Download "$board/calls" | cut -d: -f2 | tr '\n' ' ')" = \
        'ProvidePayloadFileSizes Download ' ] || miss "calls: $(tr '\n' ' ' < "$board/calls")"
else
    ! grep -q ProvidePayloadFileSizes "$board/calls" || miss "3.4 asked ProvidePayloadFileSizes"
    grep -q -x Download "$board/calls" || miss "no Download"
fi
! grep -q DownloadWithFileSizes "$board/calls" || miss "the client called DownloadWithFileSizes"
grep -q -x ArtifactInstall "$board/calls" || miss "no ArtifactInstall"
result provide-payload-file-sizes

# Mender stops a module that outlives ModuleTimeoutSeconds: SIGTERM to its
# process group, SIGKILL 10 s later (Mender 4 and later; a minute in 3.4).
# korrin must be stopped by the SIGTERM, leave the board as a stopped run
# does, and be gone, with the module, before Mender would kill them. Case
# $1 with ModuleTimeoutSeconds $2 on a board with korrin-sim flags $3...:
# mid-transfer, the board answers every frame as late as a 2400-baud line
# would, so the test build (300 ms reads) sends frame 0 again and again;
# silent, the board takes frame 0 and answers nothing more, so korrin waits
# for an answer (ten tries of 300 ms before it gives up: a board that never
# answers the sync is given up by the test build in well under the
# shortest time-out, 1 s). The times from the client's
# SIGTERM to korrin's end and to the module's are noted (Mender 4 and later
# log to the microsecond), not judged: the verdict is that no SIGKILL came.
timeout_case() {
    name=$1 seconds=$2
    shift 2
    board_start "$name" --stats "$OTA_SCRATCH/board $name/stats.txt" "$@"
    new_data
    echo "{\"ModuleTimeoutSeconds\": $seconds}" > "$OTA_SCRATCH/timeout.conf"
    # When korrin and the module end, as this machine's clock tells.
    (
        n=0
        until kp=$(pgrep -n -f "$OTA_BUILD/korrin-e2e") && mp=$(pgrep -o -f "$real ArtifactInstall"); do
            n=$((n + 1))
            [ "$n" -gt 3000 ] && exit 0
            sleep 0.01
        done
        (tail --pid="$kp" -s 0.01 -f /dev/null; date +%s.%N > "$board/korrin-ended") &
        tail --pid="$mp" -s 0.01 -f /dev/null
        date +%s.%N > "$board/module-ended"
        wait
    ) &
    watcher=$!
    status=0
    mender_with "$OTA_SCRATCH/timeout.conf" install "$artifact" > "$board/mender.log" 2>&1 || status=$?
    gone_within "$watcher" 50 || kill "$watcher" 2>/dev/null
    left=$(pgrep -a -f "$OTA_BUILD/korrin-e2e")
    board_stop
    installed=$(mender_run show-artifact 2> /dev/null)
    expect_status "$status" fail
    [ -z "$left" ] || miss "still running after Mender went on: $left"
    [ "$installed" = mcu-1.0_INCONSISTENT ] || miss "Mender holds '$installed', not mcu-1.0_INCONSISTENT"
    expect_log "$board/mender.log" "$(out_re stdout 'Stopped by SIGTERM\.')" \
        "$(out_re stderr 'korrin: Stopped by SIGTERM\.')"
    expect_log "$board/mender.log" "$(out_re stdout 'Connected to board\.')"
    if [ "$name" = silent ]; then
        expect_log "$board/mender.log" "$(out_re stdout 'The 0th frame data transmission is completed\.')"
        ! grep -q 'The 1th frame' "$board/mender.log" || miss "a silent board took frame 1"
    fi
    ! grep -q 'Sending SIGKILL' "$board/mender.log" || miss "Mender had to kill the module"
    if [ "$client" = mender-update ]; then
        expect_log "$board/mender.log" 'Sending SIGTERM to PID'
        # time="2026-Dec-18 09:40:00.123456"
        sent=$(sed -n 's/.*time="\([^"]*\)".*Sending SIGTERM to PID.*/\1/p' "$board/mender.log" | head -n 1)
        sent=$(date -d "$(echo "$sent" | sed 's/^\([0-9]*\)-\([A-Za-z]*\)-\([0-9]*\) /\3 \2 \1 /')" +%s.%N 2>/dev/null)
    else
        expect_log "$board/mender.log" 'timed out. Sending SIGTERM'
        sent=
    fi
    if [ -n "$sent" ] && [ -s "$board/korrin-ended" ] && [ -s "$board/module-ended" ]; then
        awk -v sent="$sent" -v k="$(cat "$board/korrin-ended")" -v m="$(cat "$board/module-ended")" -v c="$fw/$name" \
            'BEGIN { printf "TIME %s: from the SIGTERM to korrin'"'"'s end %.3f s, to the module'"'"'s %.3f s\n", c, k - sent, m - sent }' |
            tee -a "$OTA_RESULTS"
    fi
    [ "$(cat "$board/sys/class/gpio/gpio226/value" 2>/dev/null)" = 0 ] || miss "update flag not 0"
    [ "$(cat "$board/sys/class/gpio/gpio136/value" 2>/dev/null)" = 1 ] || miss "reset line not released"
    grep -q -x 'eot=none' "$board/stats.txt" || miss "the board got an end of transmission"
    grep -q -x 'partial=0' "$board/stats.txt" || miss "the board got a frame cut short"
    result "$name"
}
timeout_case timeout 2 --line-rate 2400
timeout_case silent 1 --silent-after 1

. "$(dirname "$0")/mender-rollback.sh"
