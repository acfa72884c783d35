#!/bin/sh
# SWUpdate with contrib/swupdate/korrin-swupdate.sh: a .swu with the two
# images as files and the adapter as its script, installed with
# `swupdate -i`. Environment: see lib.sh; OTA_SWU_RELEASE is the release of
# the `swupdate` first on PATH, as it names itself ("unversioned" for a
# build that names none, Debian's 2022.12: taken for one before 2024.05.2,
# as korrin.lua takes a release it cannot read).
. "$(dirname "$0")/lib.sh"
: "${OTA_SWU_RELEASE:?}"

# The images are written here, the script is told so in its data.
stage=$OTA_SCRATCH/stage
swu=$OTA_SCRATCH/swu
mkdir -p "$swu"
cp "$images/main.hex" "$images/n32.hex" "$OTA_CONTRIB/swupdate/korrin-swupdate.sh" "$swu/"
echo "not for this board" > "$swu/other.bin"
# SWUpdate up to 2024.05 can report failure and exit while the install
# goes on when the whole .swu fits in its socket buffer; 1 MiB more that
# sw-description does not name keeps it from that.
head -c 1048576 /dev/zero > "$swu/padding"

# Packs update $1 with description $2 (images staged in the scratch
# directory) and every file of $swu.
pack() {
    sed -e "s|/var/lib/korrin/|$stage/|g" "$2" > "$swu/sw-description"
    for f in main.hex n32.hex korrin-swupdate.sh other.bin; do
        sum=$(sha256sum "$swu/$f" | cut -d' ' -f1)
        sed -i -e "s|SHA256-OF-$f|$sum|" "$swu/sw-description"
    done
    openssl cms -sign -in "$swu/sw-description" -out "$swu/sw-description.sig" \
        -signer "$OTA_SCRATCH/cert.pem" -inkey "$OTA_SCRATCH/key.pem" -outform DER -nosmimecap -binary
    (cd "$swu" && printf '%s\n' sw-description sw-description.sig main.hex n32.hex \
        korrin-swupdate.sh other.bin padding | cpio -o -H crc --quiet) > "$OTA_SCRATCH/$1.swu"
}
# The shipped examples: the script, and the Lua handlers.
pack script "$OTA_CONTRIB/swupdate/sw-description"
pack handler "$OTA_CONTRIB/swupdate/sw-description-handler"
# For the daemon: an update that fails after "korrin-n32" ran (its next
# image goes to a device that is not there), then one without an N32 image.
cat > "$OTA_SCRATCH/desc" <<'EOF'
software = {
    version = "1.0.0";
    hardware-compatibility = [ "1.0" ];
    images: (
        { filename = "n32.hex"; type = "korrin-n32"; sha256 = "SHA256-OF-n32.hex"; },
        { filename = "other.bin"; type = "raw"; device = "/var/lib/korrin/none/dev";
          sha256 = "SHA256-OF-other.bin"; },
        { filename = "main.hex"; type = "korrin"; sha256 = "SHA256-OF-main.hex"; }
    );
};
EOF
pack handler-broken "$OTA_SCRATCH/desc"
sed -i -e '/"korrin-n32"/d; /"raw"/,/other\.bin/d' "$OTA_SCRATCH/desc"
pack handler-main "$OTA_SCRATCH/desc"

# For the script: an update that fails after n32.hex and main.hex are
# written (other.bin goes into a directory that is not there; a file whose
# sha256 is wrong would stop the update before anything is written), then
# one that no longer ships n32.hex but whose script's data still names it.
sed -e '/^    files: ($/,/^    );$/d' "$OTA_CONTRIB/swupdate/sw-description" > "$OTA_SCRATCH/desc"
grep -q 'type = "' "$OTA_SCRATCH/desc" || { echo "swupdate: no script in sw-description"; exit 1; }
files='    files: (
        { filename = "n32.hex"; path = "/var/lib/korrin/n32.hex"; sha256 = "SHA256-OF-n32.hex";
          properties: { create-destination = "true"; }; },
        { filename = "main.hex"; path = "/var/lib/korrin/main.hex"; sha256 = "SHA256-OF-main.hex";
          properties: { create-destination = "true"; }; },
        { filename = "other.bin"; path = "/var/lib/korrin/none/other.bin"; sha256 = "SHA256-OF-other.bin"; }
    );'
{ sed -n '1,/hardware-compatibility/p' "$OTA_SCRATCH/desc"; printf '%s\n' "$files"
    sed -n '/hardware-compatibility/,$p' "$OTA_SCRATCH/desc" | sed 1d; } > "$OTA_SCRATCH/desc-1"
pack script-broken "$OTA_SCRATCH/desc-1"
{ sed -n '1,/hardware-compatibility/p' "$OTA_SCRATCH/desc"; printf '%s\n' "$files" | sed -e '2,3d; 6d; 5s/},$/}/'
    sed -n '/hardware-compatibility/,$p' "$OTA_SCRATCH/desc" | sed 1d; } > "$OTA_SCRATCH/desc-2"
pack script-main "$OTA_SCRATCH/desc-2"

# SWUpdate requires swupdate_handlers.lua through Lua's path at start-up.
mkdir -p "$OTA_SCRATCH/lua"
cp "$OTA_CONTRIB/swupdate/korrin.lua" "$OTA_SCRATCH/lua/"
echo 'require("korrin")' > "$OTA_SCRATCH/lua/swupdate_handlers.lua"
export LUA_PATH="$OTA_SCRATCH/lua/?.lua;;"

# Checks that the handlers removed every image they kept, and its directory
# (SWUpdate 2026.05.1 leaves the script of the update in TMPDIR itself).
expect_unstaged() {
    for f in "$TMPDIR"/korrin-??????; do
        [ ! -d "$f" ] || miss "left in TMPDIR: ${f##*/}"
    done
}

# The percentages a progress client saw for the step of image $1, from
# its log $2, one per line.
step_percent() {
    tr '\r' '\n' < "$2" | sed -n "s/^\[.*\] [0-9]* of [0-9]* \([0-9]*\)% ($1).*/\1/p"
}

# Runs case $2 of update $1 (expecting "ok" or "fail", target $3) on a
# board with korrin-sim flags $4...; the Lua handlers' successful updates
# with a progress client connected, as SWUpdate's web page or a display is.
run_case() {
    update=$1 name=$2 verdict=$3 target=$4
    shift 4
    progress=
    [ "$update" = handler ] && [ "$verdict" = ok ] && progress=1
    # Each frame's answer a little late, so that the step lasts long enough
    # to be watched.
    [ -n "$progress" ] && set -- "$@" --late 0:400 --late 1:400 --late 2:400 --late 3:400 --late 4:400
    board_start "$name" "$@"
    rm -rf "$stage"
    rm -f "$TMPDIR/swupdateprog"
    client=
    if [ -n "$progress" ]; then
        swupdate-progress -w > "$board/progress.log" 2>&1 &
        client=$!
    fi
    status=0
    timeout 120 swupdate -v -k "$OTA_SCRATCH/cert.pem" -H korrin-test:1.0 \
        -i "$OTA_SCRATCH/$update.swu" > "$board/swupdate.log" 2>&1 || status=$?
    board_stop
    if [ -n "$client" ]; then
        stop_pid "$client"
        # SWUpdate shows the step at 100 once the handler has copied the
        # image; the handler sets it back to 0 as korrin starts, and
        # korrin's frames move it from there through the shares between to
        # 100, never back.
        seen=$(step_percent main.hex "$board/progress.log" | uniq | tr '\n' ' ')
        climb=$(step_percent main.hex "$board/progress.log" | uniq | awk '$1 == 0 { run = "" } { run = run $1 " " } END { print run }')
        case "$climb" in
            "0 "*" 100 ") ;;
            *) miss "the korrin step's progress went '$seen', not from 0 to 100" ;;
        esac
        [ "$(echo $climb | wc -w)" -gt 2 ] || miss "no share between 0 and 100 in the korrin step: '$seen'"
        [ "$(echo $climb | tr ' ' '\n' | sort -n -c 2>&1)" = "" ] || miss "the korrin step's progress went back: '$seen'"
    fi
    expect_status "$status" "$verdict"
    if [ "$verdict" = ok ]; then
        expect_log "$board/swupdate.log" '^\[INFO \] : .*: Connected to board\.$' \
            '^\[INFO \] : .*: Velmora finished\.$' '^\[INFO \] : SWUPDATE successful'
    else
        expect_log "$board/swupdate.log" '^\[INFO \] : .*: Can not connect to board,  timeout\.$' \
            '^\[ERROR\] : .*korrin: Can not connect to board\.$' 'SWUpdate \*failed\*'
    fi
    board_check "$target"
    expect_unstaged
    result "$name"
}

run_case script success ok primary
run_case script no-answer fail none --no-sync
run_case script n32 ok n32 --n32
run_case handler handler-success ok primary
run_case handler handler-no-answer fail none --no-sync
run_case handler handler-n32 ok n32 --n32

# The script's images of a failed update never reach the next one: the
# board answers as the N32 target, so only the first update's n32.hex
# could make the second succeed. SWUpdate 2024.05 on remove it after the
# failure (postfailure), every release before the install (preinst).
board_start script-left-n32 --n32
for update in script-broken script-main; do
    status=0
    timeout 120 swupdate -v -k "$OTA_SCRATCH/cert.pem" -H korrin-test:1.0 \
        -i "$OTA_SCRATCH/$update.swu" >> "$board/swupdate.log" 2>&1 || status=$?
    expect_status "$status" fail
done
board_stop
# The first update did write n32.hex: else the case proves nothing.
[ "$(grep -c 'Installing file n32\.hex on' "$board/swupdate.log")" = 1 ] || miss "the first update did not write n32.hex"
expect_log "$board/swupdate.log" 'I cannot open .*/none/other\.bin'
expect_log "$board/swupdate.log" "^\[ERROR\] : .*korrin: Can not open file $stage/n32\.hex\.\$"
! grep -q 'SWUPDATE successful' "$board/swupdate.log" || miss "an update reported a success"
[ ! -s "$board/received.bin" ] || miss "the board took pages"
[ ! -e "$board/root/N32" ] || miss "marker root/N32"
[ "$(cat "$board/runs" 2>/dev/null | wc -l)" = 1 ] || miss "korrin did not run once"
[ ! -e "$stage/n32.hex" ] && [ ! -e "$stage/main.hex" ] || miss "an image is left in $stage"
result script-left-n32

# A daemon installs one update after another: the N32 image of an update
# that failed before "korrin" ran must not reach the board with the next
# update, which has none. The board answers as the N32 target, so only
# that old image could make the update succeed. Up to 2024.05.1 the daemon
# keeps one Lua state, and the handlers drop the old image with a warning;
# from 2024.05.2 on each update has its own, whose end removes it.
board_start handler-left-n32 --n32
log=$board/swupdate.log
# Line-buffered: the case reads the log while the daemon runs.
stdbuf -oL -eL swupdate -v -k "$OTA_SCRATCH/cert.pem" -H korrin-test:1.0 > "$log" 2>&1 &
daemons=$!
wait_start "$TMPDIR/sockinstctrl" swupdate "$log"
installs=0
for update in handler-broken handler-main; do
    installs=$((installs + 1))
    status=0
    timeout 120 swupdate-client -q "$OTA_SCRATCH/$update.swu" >> "$board/client.log" 2>&1 || status=$?
    expect_status "$status" fail
    # The client can give up while the daemon installs on (the socket
    # buffer race): the daemon's own log tells when and how it ended.
    n=0
    until [ "$(grep -c 'Waiting for requests' "$log")" -ge "$installs" ]; do
        n=$((n + 1))
        [ "$n" -gt 1200 ] && { miss "the daemon did not end $update"; break; }
        sleep 0.1
    done
done
board_stop
stop_pid "$daemons"
daemons=
expect_log "$log" '^\[ERROR\] : .*korrin: Can not open file (none)\.$'
# The first update did keep an N32 image: else the case proves nothing.
expect_log "$log" '^\[INFO \] : .*korrin: kept n32\.hex for the N32 target$'
if [ "$OTA_SWU_RELEASE" != unversioned ] &&
    [ "$(printf '%s\n' 2024.05.2 "$OTA_SWU_RELEASE" | sort -V | head -n 1)" = 2024.05.2 ]; then
    ! grep -q 'left out the N32 image' "$log" || miss "a state per update, yet an earlier N32 image"
else
    expect_log "$log" '^\[WARN \] : .*korrin: left out the N32 image of an earlier update$'
fi
! grep -q 'SWUPDATE successful' "$log" || miss "the daemon reported a success"
[ ! -s "$board/received.bin" ] || miss "the board took pages"
[ ! -e "$board/root/N32" ] || miss "marker root/N32"
expect_unstaged
result handler-left-n32
