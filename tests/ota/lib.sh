# Shared by the update framework tests (sourced): a simulated board per case,
# the checks every case makes, and the clean-up.
#
# The caller sets OTA_BUILD (build directory with korrin-e2e and korrin-sim),
# OTA_CONTRIB (the adapters, contrib/), OTA_SCRATCH (an empty directory of its
# own) and OTA_RESULTS (a file that gets one PASS or FAIL line per case), and
# runs the test in a mount namespace of its own; OTA_FW names the cases
# (default: the script's name).
# korrin-e2e resolves its GPIO directory and marker file in the working
# directory: every case gets a board directory with its own fake sysfs.
set -u
: "${OTA_BUILD:?}" "${OTA_CONTRIB:?}" "${OTA_SCRATCH:?}" "${OTA_RESULTS:?}"

fw=${0##*/}
fw=${OTA_FW:-${fw%.sh}}
sim_pid=
daemons=

# Waits up to $2 tenths of a second for process $1 to end; 0 if it did.
gone_within() {
    n=0
    while kill -0 "$1" 2>/dev/null; do
        n=$((n + 1))
        [ "$n" -gt "$2" ] && return 1
        sleep 0.1
    done
}

# Ends one process this script started: TERM, then KILL after 5 s.
stop_pid() {
    kill "$1" 2>/dev/null || return 0
    gone_within "$1" 50 || kill -9 "$1" 2>/dev/null
    wait "$1" 2>/dev/null || true
}

cleanup() {
    for p in $sim_pid $daemons; do stop_pid "$p"; done
    sim_pid='' daemons=''
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

export TMPDIR="$OTA_SCRATCH/tmp"
mkdir -p "$TMPDIR"
# Paths with a space in them, as a board's may have.
port="$OTA_SCRATCH/tty SIM"

# The adapters read their settings where a board keeps them, in
# /etc/korrin/ota.conf: here in an overlay of /etc that only this mount
# namespace sees. Never outside one: that would be the machine's /etc.
if [ "$(readlink /proc/self/ns/mnt)" = "$(readlink /proc/1/ns/mnt)" ]; then
    echo "$fw: not in a mount namespace of its own"
    exit 1
fi
unset KORRIN_OTA_CONF
mkdir -p "$OTA_SCRATCH/etc/upper" "$OTA_SCRATCH/etc/work"
mount -t overlay korrin-ota-etc \
    -o "lowerdir=/etc,upperdir=$OTA_SCRATCH/etc/upper,workdir=$OTA_SCRATCH/etc/work" /etc || exit 1
mkdir -p /etc/korrin

# korrin as the settings name it: a wrapper that notes its arguments, and
# one line per run, in the board directory, where the run starts, and runs
# the test build.
korrin="$OTA_SCRATCH/bin dir/korrin"
mkdir -p "${korrin%/*}"
printf '#!/bin/sh\nprintf "%%s\\n" "$@" > args\necho run >> runs\nexec %s "$@"\n' "'$OTA_BUILD/korrin-e2e'" \
    > "$korrin"
chmod +x "$korrin"
# Not the default of korrin and the adapters (57600).
rate=38400

# A main image and a different N32 image, and a signing certificate that is
# also the verification key (SWUpdate's CMS signature, RAUC's keyring).
images=$OTA_SCRATCH/images
mkdir -p "$images"
for img in main:5000 n32:3000; do
    head -c "${img#*:}" /dev/urandom > "$images/${img%:*}.bin"
    objcopy -I binary -O ihex --change-addresses 0x08000000 \
        "$images/${img%:*}.bin" "$images/${img%:*}.hex"
done
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=korrin-ota-test \
    -addext extendedKeyUsage=emailProtection \
    -keyout "$OTA_SCRATCH/key.pem" -out "$OTA_SCRATCH/cert.pem" 2>/dev/null

# Waits up to 10 s for program $2 to make file $1; ends the test with the
# program's log $3 if it does not.
wait_start() {
    n=0
    while [ ! -e "$1" ]; do
        n=$((n + 1))
        [ "$n" -gt 1000 ] && { echo "$2 did not start:"; cat "$3"; exit 1; }
        sleep 0.01
    done
}

# Starts a simulated board for case $1 with korrin-sim flags $2...; sets
# $board and points the adapters' settings at it.
board_start() {
    board="$OTA_SCRATCH/board $1"
    shift
    mkdir -p "$board/sys/class/gpio/gpio136" "$board/sys/class/gpio/gpio226" "$board/root"
    # The shipped settings, each value replaced.
    conf=/etc/korrin/ota.conf
    sed -e "s|^KORRIN=.*|KORRIN='$korrin'|" -e "s|^KORRIN_PORT=.*|KORRIN_PORT='$port'|" \
        -e "s|^KORRIN_RATE=.*|KORRIN_RATE=$rate|" -e "s|^KORRIN_DIR=.*|KORRIN_DIR='$board'|" \
        -e "s|^KORRIN_LOCK=.*|KORRIN_LOCK='$OTA_SCRATCH/korrin.lock'|" "$OTA_CONTRIB/ota.conf" > "$conf"
    for v in "KORRIN='$korrin'" "KORRIN_PORT='$port'" "KORRIN_RATE=$rate" "KORRIN_DIR='$board'" \
        "KORRIN_LOCK='$OTA_SCRATCH/korrin.lock'"; do
        grep -q -x -F "$v" "$conf" || { echo "$fw: contrib/ota.conf has no ${v%%=*} line"; exit 1; }
    done
    "$OTA_BUILD/tools/sim/korrin-sim" --link "$port" --out "$board/received.bin" \
        --idle-exit 60 "$@" > "$board/sim.log" 2>&1 &
    sim_pid=$!
    wait_start "$port" korrin-sim "$board/sim.log"
    why=
}

# Lets the board finish (it ends by itself after the end of transmission).
board_stop() {
    gone_within "$sim_pid" 50 || true
    stop_pid "$sim_pid"
    sim_pid=
}

miss() { why="$why; $*"; }

# Checks the framework's exit status $1: "ok" wants 0, "fail" anything else.
expect_status() {
    case "$2:$1" in
        ok:0) ;;
        ok:*) miss "exit status $1, not 0" ;;
        fail:0) miss "exit status 0 for a failed update" ;;
    esac
}

# Checks that log $1 has a line matching each basic regular expression $2...
expect_log() {
    log=$1
    shift
    for re in "$@"; do
        grep -q -e "$re" "$log" || miss "no line like '$re' in ${log##*/}"
    done
}

# Checks the board after a case: $1 is the target that took an image
# (primary, n32) or none. The simulator's out file holds, per page, its
# sequence number, length (low byte first) and 1024 data bytes.
board_check() {
    target=$1
    flag=$(cat "$board/sys/class/gpio/gpio226/value" 2>/dev/null || echo none)
    case "$1" in
        n32) want_flag=1 ;;
        *) want_flag=0 ;;
    esac
    [ "$flag" = "$want_flag" ] || miss "update flag $flag, not $want_flag"
    # The settings reached korrin: its port and rate.
    if [ -e "$board/args" ]; then
        [ "$(sed -n 2p "$board/args")" = "$port" ] || miss "korrin's port is not $port"
        [ "$(sed -n 3p "$board/args")" = "$rate" ] || miss "korrin's rate is not $rate"
    else
        miss "korrin never ran"
    fi
    runs=$(cat "$board/runs" 2>/dev/null | wc -l)
    [ "$runs" = 1 ] || miss "korrin ran $runs times"
    if [ "$1" = n32 ]; then
        [ -e "$board/root/N32" ] || miss "no marker root/N32"
    else
        [ ! -e "$board/root/N32" ] || miss "marker root/N32 after a $1 update"
    fi
    if [ "$1" = none ]; then
        [ ! -s "$board/received.bin" ] || miss "the board took pages"
        return
    fi
    want=$images/main.bin
    [ "$target" = n32 ] && want=$images/n32.bin
    board_holds "$want"
}

# Checks that the board took exactly image $1 (a .bin file).
board_holds() {
    want=$1 out=$board/received.bin
    pages=0
    [ ! -e "$out" ] || pages=$(($(wc -c < "$out") / 1027))
    : > "$board/rebuilt.bin"
    p=0
    while [ $p -lt $pages ]; do
        # shellcheck disable=SC2046 # the two bytes as two arguments
        set -- $(od -An -tu1 -j $((p * 1027 + 1)) -N 2 "$out")
        dd if="$out" bs=1 skip=$((p * 1027 + 3)) count=$(($1 + $2 * 256)) status=none >> "$board/rebuilt.bin"
        p=$((p + 1))
    done
    cmp -s "$want" "$board/rebuilt.bin" || miss "the board holds $pages pages that are not ${want##*/}"
}

# The boot sync (contrib/boot/korrin-sync) as a start of the system in
# directory $1 runs it: with the images $1/main.hex and $1/n32.hex, the
# board's port, rate and directory, the adapters' lock. Its output goes to
# $board/sync.log; sets status.
boot_sync() {
    cat > "$OTA_SCRATCH/sync.conf" <<EOF
KORRIN='$korrin'
KORRIN_PORT='$port'
KORRIN_RATE=$rate
KORRIN_DIR='$board'
KORRIN_LOCK='$OTA_SCRATCH/korrin.lock'
KORRIN_IMAGE='$1/main.hex'
KORRIN_N32_IMAGE='$1/n32.hex'
EOF
    status=0
    KORRIN_SYNC_CONF=$OTA_SCRATCH/sync.conf sh "$OTA_CONTRIB/boot/korrin-sync" > "$board/sync.log" 2>&1 ||
        status=$?
}

# Makes images main and n32 of the sizes $2 and $3 in directory $1: .bin
# and .hex at the microcontroller's flash.
make_images() {
    mkdir -p "$1"
    for img in "main:$2" "n32:$3"; do
        head -c "${img#*:}" /dev/urandom > "$1/${img%:*}.bin"
        objcopy -I binary -O ihex --change-addresses 0x08000000 "$1/${img%:*}.bin" "$1/${img%:*}.hex"
    done
}

# Records case $1's result.
result() {
    if [ -z "$why" ]; then
        echo "PASS $fw/$1" | tee -a "$OTA_RESULTS"
    else
        echo "FAIL $fw/$1$why" | tee -a "$OTA_RESULTS"
        echo "---- logs of $fw/$1:"
        for f in "$board"/*.log; do echo "== ${f##*/}"; tail -n 40 "$f"; done
        echo "----"
    fi
}
