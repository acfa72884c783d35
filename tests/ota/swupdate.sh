#!/bin/sh
# SWUpdate with contrib/swupdate/korrin-swupdate.sh: a .swu with the two
# images as files and the adapter as its postinstall script, installed with
# `swupdate -i`. Environment: see lib.sh.
. "$(dirname "$0")/lib.sh"

# The images are written here, the script is told so in its data.
stage=$OTA_SCRATCH/stage
swu=$OTA_SCRATCH/swu
mkdir -p "$swu"
cp "$images/main.hex" "$images/n32.hex" "$OTA_CONTRIB/swupdate/korrin-swupdate.sh" "$swu/"
# SWUpdate up to 2024.05 can report failure and exit while the install
# goes on when the whole .swu fits in its socket buffer; 1 MiB more that
# sw-description does not name keeps it from that.
head -c 1048576 /dev/zero > "$swu/padding"
# The shipped examples: the script with the images staged in the scratch
# directory, and the Lua handlers.
for d in script handler; do
    case "$d" in
        script) desc=sw-description ;;
        handler) desc=sw-description-handler ;;
    esac
    sed -e "s|/var/lib/korrin/|$stage/|g" "$OTA_CONTRIB/swupdate/$desc" > "$swu/sw-description"
    for f in main.hex n32.hex korrin-swupdate.sh; do
        sum=$(sha256sum "$swu/$f" | cut -d' ' -f1)
        sed -i -e "s|SHA256-OF-$f|$sum|" "$swu/sw-description"
    done
    openssl cms -sign -in "$swu/sw-description" -out "$swu/sw-description.sig" \
        -signer "$OTA_SCRATCH/cert.pem" -inkey "$OTA_SCRATCH/key.pem" -outform DER -nosmimecap -binary
    (cd "$swu" && printf '%s\n' sw-description sw-description.sig main.hex n32.hex \
        korrin-swupdate.sh padding | cpio -o -H crc --quiet) > "$OTA_SCRATCH/$d.swu"
done
# SWUpdate requires swupdate_handlers.lua through Lua's path at start-up.
mkdir -p "$OTA_SCRATCH/lua"
cp "$OTA_CONTRIB/swupdate/korrin.lua" "$OTA_SCRATCH/lua/"
echo 'require("korrin")' > "$OTA_SCRATCH/lua/swupdate_handlers.lua"
export LUA_PATH="$OTA_SCRATCH/lua/?.lua;;"

# Runs case $2 of update $1 (expecting "ok" or "fail", target $3) on a
# board with korrin-sim flags $4...
run_case() {
    update=$1 name=$2 verdict=$3 target=$4
    shift 4
    board_start "$name" "$@"
    rm -rf "$stage"
    status=0
    timeout 120 swupdate -v -k "$OTA_SCRATCH/cert.pem" -H korrin-test:1.0 \
        -i "$OTA_SCRATCH/$update.swu" > "$board/swupdate.log" 2>&1 || status=$?
    board_stop
    expect_status "$status" "$verdict"
    if [ "$verdict" = ok ]; then
        expect_log "$board/swupdate.log" '^\[INFO \] : .*: Connected to board\.$' \
            '^\[INFO \] : .*: Velmora finished\.$' '^\[INFO \] : SWUPDATE successful'
    else
        expect_log "$board/swupdate.log" '^\[INFO \] : .*: Can not connect to board,  timeout\.$' \
            '^\[ERROR\] : .*korrin: Can not connect to board\.$' 'SWUpdate \*failed\*'
    fi
    board_check "$target"
    result "$name"
}

run_case script success ok primary
run_case script no-answer fail none --no-sync
run_case script n32 ok n32 --n32
run_case handler handler-success ok primary
run_case handler handler-no-answer fail none --no-sync
run_case handler handler-n32 ok n32 --n32
