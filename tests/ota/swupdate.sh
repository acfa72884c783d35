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
sha() { sha256sum "$swu/$1" | cut -d' ' -f1; }
cat > "$swu/sw-description" <<EOF
software = {
    version = "1.0.0";
    hardware-compatibility = [ "1.0" ];
    files: (
        { filename = "main.hex"; path = "$stage/main.hex"; sha256 = "$(sha main.hex)";
          properties: { create-destination = "true"; }; },
        { filename = "n32.hex"; path = "$stage/n32.hex"; sha256 = "$(sha n32.hex)";
          properties: { create-destination = "true"; }; }
    );
    scripts: (
        { filename = "korrin-swupdate.sh"; type = "postinstall"; sha256 = "$(sha korrin-swupdate.sh)";
          data = "$stage/main.hex $stage/n32.hex"; }
    );
};
EOF
openssl cms -sign -in "$swu/sw-description" -out "$swu/sw-description.sig" \
    -signer "$OTA_SCRATCH/cert.pem" -inkey "$OTA_SCRATCH/key.pem" -outform DER -nosmimecap -binary
(cd "$swu" && printf '%s\n' sw-description sw-description.sig main.hex n32.hex \
    korrin-swupdate.sh padding | cpio -o -H crc --quiet) > "$OTA_SCRATCH/update.swu"

# Runs case $1 (expecting "ok" or "fail", target $2) on a board with
# korrin-sim flags $3...
run_case() {
    name=$1 verdict=$2 target=$3
    shift 3
    board_start "$name" "$@"
    rm -rf "$stage"
    status=0
    timeout 120 swupdate -v -k "$OTA_SCRATCH/cert.pem" -H korrin-test:1.0 \
        -i "$OTA_SCRATCH/update.swu" > "$board/swupdate.log" 2>&1 || status=$?
    board_stop
    expect_status "$status" "$verdict"
    if [ "$verdict" = ok ]; then
        expect_log "$board/swupdate.log" '^\[INFO \] : .*: Connected to board\.$' \
            '^\[INFO \] : .*: Velmora finished\.$' '^\[INFO \] : SWUPDATE successful'
    else
        expect_log "$board/swupdate.log" '^\[INFO \] : .*: Can not connect to board,  timeout\.$' \
            '^\[ERROR\] : .*: korrin: Can not connect to board\.$' 'SWUpdate \*failed\*'
    fi
    board_check "$target"
    result "$name"
}

run_case success ok primary
run_case no-answer fail none --no-sync
run_case n32 ok n32 --n32
