#!/bin/bash
# The shipped program on an emulated 32-bit ARM board (make board-test).
#
#   tests/board/run.sh --program KORRIN --sim KORRIN_SIM --levels LEVELS --check CHECK
#                      --assets DIR [--program-VARIANT KORRIN]...
#                      [--line-helper KORRIN_BOARD_LINE] [--beat-helper KORRIN_BOARD_BEAT]
#                      [--stop-helper KORRIN_BOARD_STOP] [--lock FILE] [--keep DIR] [--only CASE]...
#
# This script boots and records; korrin-board-check (CHECK, tests/board/check/)
# judges. KORRIN is the static armhf program built with the default settings;
# the cases of a board whose GPIO banks are numbered dynamically and of the
# character device also need the builds with other line settings (see
# mk/board.mk); KORRIN_BOARD_LINE, KORRIN_BOARD_BEAT and KORRIN_BOARD_STOP
# (the stops' cases) are the static armhf helpers. KORRIN_SIM, LEVELS (korrin-board-levels) and CHECK are built for
# this machine, DIR holds what tests/board/assets.sh prepared. They are
# copied first, under an flock of FILE when given (the one the build holds
# while it writes them), so a build or another run cannot change them
# halfway. Every case boots the board afresh: korrin runs under strace as
# the guest's first process's child, against korrin-sim on the host end of
# ttyAMA1. The host witness reads GPIO lines 136 and 226 out of the guest's
# RAM file every millisecond, writes the reset line's level to a file that
# korrin-sim follows, as a microcontroller follows its reset pin, and
# watches line 255, which the board holds high while korrin runs. qemu's
# time-stamped trace shows how the guest driver programmed the UART and
# when each byte left. Each case's directory gets a manifest (versions,
# real-time priority, load, clock anchors) beside the recordings; the
# checker reads them and prints "ok", "FAIL", "SKIP" or "INCONCLUSIVE" lines.
# The boot sync's cases (preset "sync") boot a board with an SD card that
# holds korrin's state directory, which the host sets before each boot of
# the case to the state the case starts from (a new card, or one that holds
# korrin's record of an image): the board's BusyBox init mounts it and runs
# the boot sync of contrib/boot (korrin-sync.init, korrin-sync, sync.conf);
# the host reads the state directory back from the card image before and
# after each of them. No case depends on another: each can run alone.
# A case whose evidence was too thin for a verdict (a check INCONCLUSIVE)
# is booted again, at most twice more; one still inconclusive then is
# reported apart from the failures, on a line of its own before the last,
# and does not fail the run. --keep DIR keeps every case's files in DIR
# (the earlier tries' as CASE.try-N). "time CASE try N: S s" gives each
# boot's seconds. The last line of the output is "N passed, N failed, N
# skipped", counting the checks of each case's last try; the exit status is
# 0 only when nothing failed.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# The cases, in the order they run: name | program (default, lines: lines by
# name, cdev: character device; inverted: sysfs, both lines inverted;
# cdev-inverted: the character device, both inverted; open-drain: the
# character device, the reset driven open-drain; see mk/board.mk) | board (fixed: banks at 128
# and 224, dynamic: banks numbered dynamically, lines named; nosysfs:
# dynamic without /sys/class/gpio) | preset (init.sh; and here: "sync" the
# boot sync on a board with the SD card, "newcard" a new, empty card,
# "held=IMAGE" a new card that holds korrin's completed record of IMAGE, as
# an update with it leaves the card, "cut" a boot before, whose power is cut
# in the middle of the frames, "readonly" the card mounted read-only; in the
# guest: "termhold", "termsent", "killsent", "termeot" a stop of korrin by
# korrin-board-stop, "again" a second run after the first, "watch" the
# lines' info read back) | image
# korrin-sim must hold (the first file on the command line, but for n32,
# which is the fourth; with "sync" the image the root file system ships) |
# port | korrin-sim's flags. What each case must show is korrin-board-check's
# (tests/board/check/cases.cpp).
CASE_TABLE=(
    "primary|default|fixed||app|ttyAMA1|--line-rate 115200"
    "n32|default|fixed|flag1|n32|ttyAMA1|--n32"
    "silent|default|fixed||app|ttyAMA1|--no-sync"
    "dynamic|default|dynamic|dynamic|app|ttyAMA1|"
    "dynamic-lines|lines|dynamic|dynamic|app|ttyAMA1|--line-rate 115200"
    "cdev|cdev|nosysfs|nosysfs|app|ttyAMA1|--line-rate 115200"
    "cdev-n32|cdev|nosysfs|nosysfs cdevflag1|n32|ttyAMA1|--n32"
    "busy|cdev|nosysfs|nosysfs busy|app|ttyAMA1|"
    "busy-flag|cdev|nosysfs|nosysfs busyflag|app|ttyAMA1|"
    "resend|default|fixed||small|ttyAMA1|--line-rate 115200 --refuse 2:3"
    "give-up|default|fixed||small|ttyAMA1|--line-rate 115200 --refuse 2:10"
    "no-port|default|fixed||app|ttyAMA9|"
    "second|default|fixed|second|app|ttyAMA1|--line-rate 115200"
    "gapped|default|fixed||gapped|ttyAMA1|--line-rate 115200"
    "term-hold|default|fixed|termhold|app|ttyAMA1|"
    "term-transfer|default|fixed|termsent again|app|ttyAMA1|--line-rate 115200"
    "kill-transfer|default|fixed|killsent again|app|ttyAMA1|--line-rate 115200"
    "term-eot|default|fixed|termeot|app|ttyAMA1|--answer-delay-ms 100"
    "inverted|inverted|fixed||app|ttyAMA1|--line-rate 115200 --reset-inverted"
    "cdev-inverted|cdev-inverted|nosysfs|nosysfs watch|app|ttyAMA1|--line-rate 115200 --reset-inverted"
    "open-drain|open-drain|nosysfs|nosysfs watch|app|ttyAMA1|--line-rate 115200"
    "sync-first|default|fixed|sync newcard|app|ttyAMA1|--line-rate 115200"
    "sync-same|default|fixed|sync held=app|app|ttyAMA1|--line-rate 115200"
    "sync-cut|default|fixed|sync held=app cut|second|ttyAMA1|--line-rate 115200"
    "sync-rollback|default|fixed|sync held=second|app|ttyAMA1|--line-rate 115200"
    "sync-readonly|default|fixed|sync held=second readonly|app|ttyAMA1|--line-rate 115200"
)
CASES=()
for row in "${CASE_TABLE[@]}"; do CASES+=("${row%%|*}"); done

usage() {
    echo "usage: $0 --program KORRIN --sim KORRIN_SIM --levels LEVELS --check CHECK --assets DIR [--program-VARIANT KORRIN]... [--line-helper KORRIN_BOARD_LINE] [--beat-helper KORRIN_BOARD_BEAT] [--stop-helper KORRIN_BOARD_STOP] [--lock FILE] [--keep DIR] [--only CASE]..." >&2
    echo "cases: ${CASES[*]}" >&2
    exit 2
}
program='' line_helper='' beat_helper='' stop_helper='' sim='' levels='' checker='' assets='' lock='' keep='' only=()
declare -A variants=()  # the other builds: variant -> program
while [ $# -gt 0 ]; do
    [ $# -ge 2 ] || usage
    case "$1" in
        --program) program=$2 ;;
        --program-*) variants[${1#--program-}]=$2 ;;
        --line-helper) line_helper=$2 ;;
        --beat-helper) beat_helper=$2 ;;
        --stop-helper) stop_helper=$2 ;;
        --sim) sim=$2 ;;
        --levels) levels=$2 ;;
        --check) checker=$2 ;;
        --assets) assets=$2 ;;
        --lock) lock=$2 ;;
        --keep) keep=$2 ;;
        --only) only+=("$2") ;;
        *) usage ;;
    esac
    shift 2
done
for name in "${only[@]}"; do
    [[ " ${CASES[*]} " == *" $name "* ]] || { echo "board: no case '$name' (cases: ${CASES[*]})" >&2; exit 2; }
done
for f in "$program" "$sim" "$levels" "$checker" "$beat_helper" "$assets/vmlinuz" "$assets/board.dtb" \
         "$assets/board-dynamic.dtb" "$assets/base.cpio"; do
    [ -n "$f" ] && [ -f "$f" ] || { echo "board: missing ${f:-an input} (see usage)" >&2; exit 2; }
done
# The checker and this table name the same cases.
if [ "$("$checker" --cases)" != "${CASES[*]}" ]; then
    echo "board: korrin-board-check knows the cases '$("$checker" --cases)', this script '${CASES[*]}'" >&2
    exit 2
fi

BAUD=115200
BOOT_LIMIT_S=240          # one case, boot included: 15-25 s, 130 s seen with both cores four times over-booked
QEMU_END_WAIT_S=5         # the clean-up's wait for qemu after SIGTERM, before SIGKILL
RAM_MIB=256
# Where the GPIO banks sit in the RAM file (see assets.sh) and the lines' bits.
BANK4_OFFSET=0x0ff00000   # gpio4: lines 128-159
BANK7_OFFSET=0x0ff04000   # gpio7: lines 224-255
RUN_LINE=255              # high on the board while korrin runs (init.sh)
PAGE=1024
CARD_MIB=16               # the SD card: qemu wants a power of two
CUT_AFTER_FRAMES=12       # the power cut: once korrin-sim holds this many frames

# The host witness sleeps a millisecond between samples: a real-time priority,
# where allowed, keeps other work on the machine from delaying its wake-ups.
# Whether it got one is in each case's manifest; without it the checks that
# need a close watch may be inconclusive.
realtime=
if chrt -f 10 true 2>/dev/null; then realtime="chrt -f 10"; fi

# --- clean-up: nothing may outlive the run ---------------------------------
# Each run works in its own directory, locked while the run lives; one that
# was killed outright leaves its directory unlocked, and the next run removes
# it. Its processes went with it: each one is told to end when the run does
# (PR_SET_PDEATHSIG), and the RAM file has no name once qemu has it.
find /tmp -maxdepth 1 -name 'korrin-board.*' -type d -mmin +1 2>/dev/null | while read -r stale; do
    [ -f "$stale/.lock" ] || continue
    if flock -n "$stale/.lock" true 2>/dev/null; then rm -rf "$stale"; fi
done
work=$(mktemp -d /tmp/korrin-board.XXXXXX)
exec {lockfd}> "$work/.lock"
flock "$lockfd"
pids=()
# Ends PID: SIGTERM, a bounded wait, then SIGKILL.
end_process() {  # end_process PID
    local pid=$1 i
    kill "$pid" 2>/dev/null || return 0
    for ((i = 0; i < QEMU_END_WAIT_S * 20; i++)); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}
cleanup() {
    trap '' INT TERM HUP   # a second Ctrl-C must not cut the clean-up short
    local pid
    for pid in "${pids[@]}"; do end_process "$pid"; done
    pids=()
    if [ -n "$keep" ]; then
        mkdir -p "$keep" && cp -r "$work"/. "$keep"/ && rm -f "$keep/.lock"
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
forget() {  # forget PID: drops a process that has ended from the clean-up list
    local kept=() p
    for p in "${pids[@]}"; do [ "$p" = "$1" ] || kept+=("$p"); done
    pids=("${kept[@]}")
}
# Put before a command started in the background, so that it is this
# script's own child and ends when the script does, however it ends.
orphanless=(setpriv --pdeathsig TERM --)

# The guest's RAM is a file in /dev/shm: there must be room for it.
shm_free_mib=$(( $(stat -f -c '%a * %S' /dev/shm) / 1048576 ))
if [ "$shm_free_mib" -lt "$RAM_MIB" ]; then
    echo "board: /dev/shm has $shm_free_mib MiB free, the board's RAM file needs $RAM_MIB MiB" >&2
    exit 2
fi

# --- what this run uses, copied once ----------------------------------------
mkdir -p "$work/in"
(
    if [ -n "$lock" ]; then exec {held}> "$lock"; flock "$held"; fi
    cp "$program" "$work/in/korrin"
    cp "$sim" "$work/in/korrin-sim"
    cp "$levels" "$work/in/korrin-board-levels"
    cp "$checker" "$work/in/korrin-board-check"
    cp "$beat_helper" "$work/in/korrin-board-beat"
    cp "$assets/vmlinuz" "$assets/board.dtb" "$assets/board-dynamic.dtb" "$assets/base.cpio" "$work/in/"
    for variant in "${!variants[@]}"; do cp "${variants[$variant]}" "$work/in/korrin-$variant"; done
    [ -z "$line_helper" ] || cp "$line_helper" "$work/in/korrin-board-line"
    [ -z "$stop_helper" ] || cp "$stop_helper" "$work/in/korrin-board-stop"
    cp "$assets/kernel.txt" "$work/in/" 2>/dev/null || echo unknown > "$work/in/kernel.txt"
    cp "$here/../../contrib/boot/korrin-sync" "$here/../../contrib/boot/korrin-sync.init" \
       "$here/../../contrib/boot/sync.conf" "$work/in/"
)
program_size=$(stat -c %s "$program")
program=$work/in/korrin sim=$work/in/korrin-sim levels=$work/in/korrin-board-levels assets=$work/in
checker=$work/in/korrin-board-check beat_helper=$work/in/korrin-board-beat
for variant in "${!variants[@]}"; do variants[$variant]=$work/in/korrin-$variant; done
[ -z "$line_helper" ] || line_helper=$work/in/korrin-board-line
[ -z "$stop_helper" ] || stop_helper=$work/in/korrin-board-stop
qemu_version=$(qemu-system-arm --version | head -n 1)

# --- images -----------------------------------------------------------------
# A seeded random image of N KiB at ADDRESS, as a binary.
random_bin() {  # random_bin FILE KIB SEED
    LC_ALL=C awk -v n=$(($2 * PAGE)) -v s="$3" \
        'BEGIN { srand(s); for (i = 0; i < n; i++) printf "%c", int(rand() * 256) }' > "$1"
}
# The pages korrin-sim must hold after an update with the binary image BIN
# (sequence, length, data).
pages_of() {  # pages_of BIN
    local i n
    n=$(( $(stat -c %s "$1") / PAGE ))
    for ((i = 0; i < n; i++)); do
        printf "\\x$(printf %02x $((i % 256)))\\x00\\x04"
        dd if="$1" bs=$PAGE skip=$i count=1 status=none
    done
}
make_image() {  # make_image NAME KIB SEED: NAME.hex at the usual flash address, NAME.pages
    random_bin "$work/$1.bin" "$2" "$3"
    srec_cat "$work/$1.bin" -binary -offset 0x08000000 -o "$work/$1.hex" -intel -obs=16
    pages_of "$work/$1.bin" > "$work/$1.pages"
}
make_image app 64 7
make_image n32 8 11
make_image small 8 13
make_image second 32 23
# A gapped image: 8 KiB at the flash address, 2 KiB at 0x08003000, the 4 KiB
# between them filled with 0xFF on the board.
random_bin "$work/gap-low.bin" 8 17
random_bin "$work/gap-high.bin" 2 19
srec_cat "$work/gap-low.bin" -binary -offset 0x08000000 "$work/gap-high.bin" -binary -offset 0x08003000 \
    -o "$work/gapped.hex" -intel -obs=16
{ cat "$work/gap-low.bin"; head -c $((4 * PAGE)) /dev/zero | tr '\0' '\377'; cat "$work/gap-high.bin"; } > "$work/gapped.bin"
pages_of "$work/gapped.bin" > "$work/gapped.pages"

# --- the boot sync's card ----------------------------------------------------------
row_of() {  # row_of CASE: its line of CASE_TABLE
    local row
    for row in "${CASE_TABLE[@]}"; do
        [ "${row%%|*}" != "$1" ] || { echo "$row"; return 0; }
    done
}
# A new, empty SD card with an ext4 file system, as a board's state partition.
new_card() {  # new_card IMAGE
    rm -f "$1"
    truncate -s ${CARD_MIB}M "$1"
    mkfs.ext4 -q -F -L korrin-state "$1"
}
# The card a case starts from, set by the host before each boot of it, so
# that no case depends on what another left: new and empty ("newcard"), or
# holding what an update with IMAGE leaves ("held=IMAGE"): korrin's
# completed record of it, in korrin's own format, and the target written to
# last, mode 0644 as korrin writes them.
KORRIN_VERSION=$(sed -n 's/^project(korrin VERSION \([0-9.]*\).*/\1/p' "$here/../../CMakeLists.txt")
set_card() {  # set_card IMAGE PRESET
    local held='' pages main dir=$work/card.files
    new_card "$1"
    for word in $2; do
        case $word in held=*) held=${word#held=} ;; esac
    done
    [ -n "$held" ] || return 0
    main=$(sed -n 's/^KORRIN_IMAGE=//p' "$work/in/sync.conf")
    pages=$(( $(stat -c %s "$work/$held.bin") / PAGE ))
    rm -rf "$dir"
    mkdir -p "$dir"
    printf 'target: primary\nstate: completed\nsha256: %s\nframes: %d\nlow: 0x08000000\nhigh: 0x%08X\nfile: %s\ntime: %s\nkorrin: %s\n' \
        "$(sha256sum < "$work/$held.bin" | cut -d' ' -f1)" "$pages" $((0x08000000 + pages * PAGE - 1)) \
        "$main" "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$KORRIN_VERSION" > "$dir/primary.record"
    echo primary > "$dir/last-target"
    chmod 644 "$dir/primary.record" "$dir/last-target"
    printf 'write %s primary.record\nwrite %s last-target\n' "$dir/primary.record" "$dir/last-target" |
        debugfs -w -f - "$1" > /dev/null 2>&1
    rm -rf "$dir"
}
# The files of the card's root (korrin's state directory on the board), each
# as "@@ NAME MODE" and its text, read from a copy whose journal has been
# replayed as the board's next mount would: after a power cut, or a board
# that went off without unmounting, its last writes may be in the journal
# alone.
read_card() {  # read_card IMAGE
    local copy=$work/card.read name mode
    cp "$1" "$copy"
    e2fsck -p -E journal_only "$copy" > /dev/null 2>&1 || [ $? -le 1 ] || {
        echo "@@ unreadable"
        rm -f "$copy"
        return 0
    }
    debugfs -R "ls -p /" "$copy" 2>/dev/null |
        awk -F/ '$6 != "" && $6 != "." && $6 != ".." && $6 != "lost+found" { print $6, $3 }' |
        while read -r name mode; do
            echo "@@ $name $mode"
            debugfs -R "cat /$name" "$copy" 2>/dev/null
        done
    rm -f "$copy"
}
# The root file system of a board that syncs at boot, beside the case's own:
# korrin where the Debian package puts it, the boot sync's script and its
# init script from contrib/boot, its settings (the sample with the board's
# port and rate), the images at the paths they name, BusyBox init's table
# (mount the card, the board's rc, the report) and the card in /etc/fstab
# (read-only with the preset "readonly").
sync_root() {  # sync_root ROOT PROGRAM IMAGE PORT PRESET
    local root=$1 main n32 options=defaults
    [[ " $5 " != *" readonly "* ]] || options=ro
    main=$(sed -n 's/^KORRIN_IMAGE=//p' "$work/in/sync.conf")
    n32=$(sed -n 's/^KORRIN_N32_IMAGE=//p' "$work/in/sync.conf")
    [ -n "$main" ] && [ -n "$n32" ] || return 1
    mkdir -p "$root/etc/init.d" "$root/etc/korrin" "$root/usr/bin" "$root/usr/libexec/korrin" \
             "$root/var/lib/korrin" "$root/run" "$root${main%/*}" "$root${n32%/*}"
    cp "$2" "$root/usr/bin/korrin"
    cp "$work/in/korrin-sync" "$root/usr/libexec/korrin/korrin-sync"
    cp "$work/in/korrin-sync.init" "$root/etc/init.d/S45korrin-sync"
    chmod 755 "$root/usr/bin/korrin" "$root/usr/libexec/korrin/korrin-sync" "$root/etc/init.d/S45korrin-sync"
    sed -e "s|^KORRIN_PORT=.*|KORRIN_PORT=/dev/$4|" -e "s|^KORRIN_RATE=.*|KORRIN_RATE=$BAUD|" \
        "$work/in/sync.conf" > "$root/etc/korrin/sync.conf"
    grep -qx "KORRIN_PORT=/dev/$4" "$root/etc/korrin/sync.conf" &&
        grep -qx "KORRIN_RATE=$BAUD" "$root/etc/korrin/sync.conf" || return 1
    cp "$work/$3.hex" "$root$main"
    cp "$work/n32.hex" "$root$n32"
    printf '::sysinit:/bin/mount -a\n::sysinit:/init rc\n::wait:/init finish\n' > "$root/etc/inittab"
    echo "/dev/mmcblk0 /var/lib/korrin ext4 $options 0 0" > "$root/etc/fstab"
}

# --- one boot ------------------------------------------------------------------
# boot CASE ATTEMPT: boots the board for one case of CASE_TABLE and leaves in
# $work/CASE/ (the last attempt's): manifest, report (from the guest: status,
# output and standard error in base64, GPIO chips, the board's clock record,
# korrin's strace), host.levels, trace, sim.out, sim.stats, sim.status,
# image.pages (what korrin-sim must hold), qemu.sched (how long qemu waited
# for a CPU), console, and qemu.limit when the boot went wrong.
# boot CASE ATTEMPT DIR cut: the boot before a case "cut", into DIR, whose
# power is cut (qemu killed) as soon as korrin-sim holds CUT_AFTER_FRAMES
# frames.
boot() {
    local name=$1 attempt=$2 row variant board preset image port simflags
    row=$(row_of "$name")
    IFS='|' read -r _ variant board preset image port simflags <<< "$row"
    local dir=${3:-$work/$name} cut=${4:-} case_program=$program dtb=$assets/board.dtb
    [ -z "$cut" ] || simflags="$simflags --hangup-after $CUT_AFTER_FRAMES"
    rm -rf "$dir"
    mkdir -p "$dir/root/data"
    case $variant in
        default) ;;
        *) case_program=${variants[$variant]:-} ;;
    esac
    [ "$board" = fixed ] || dtb=$assets/board-dynamic.dtb
    if [ -z "$case_program" ] || { [ "$board" = nosysfs ] && [ -z "$line_helper" ]; }; then
        echo "no build of the $variant variant (--program-$variant) or no --line-helper" > "$dir/qemu.limit"
        return 0
    fi
    if [[ " $preset " =~ " "(termhold|termsent|killsent|termeot)" " ]] && [ -z "$stop_helper" ]; then
        echo "no --stop-helper for a case that stops korrin" > "$dir/qemu.limit"
        return 0
    fi
    cp "$here/init.sh" "$dir/root/init"
    chmod 755 "$dir/root/init"
    cp "$case_program" "$dir/root/data/korrin"
    cp "$beat_helper" "$dir/root/data/korrin-board-beat"
    [ -z "$line_helper" ] || cp "$line_helper" "$dir/root/data/korrin-board-line"
    [ -z "$stop_helper" ] || cp "$stop_helper" "$dir/root/data/korrin-board-stop"
    local first=$image
    [ "$image" != n32 ] || first=app
    cp "$work/$first.hex" "$work/n32.hex" "$dir/root/data/"
    cp "$work/$image.pages" "$dir/image.pages"
    local args="/data/$first.hex /dev/$port $BAUD /data/n32.hex"
    printf 'name=%s\npreset="%s"\nargs="%s"\nargs2="%s"\n' "$name" "$preset" "$args" "$args" > "$dir/root/data/case"
    local card=()
    if [[ " $preset " == *" sync "* ]]; then
        sync_root "$dir/root" "$case_program" "$image" "$port" "$preset" || {
            echo "the boot sync's files could not be laid out" > "$dir/qemu.limit"
            return 0
        }
        card=(-drive "if=sd,format=raw,file=$work/card.img")
    fi
    (cd "$dir/root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0) |
        cat "$assets/base.cpio" - > "$dir/initrd"

    # The simulator never gives up by itself: the board may take long to boot.
    # It hears nothing until the reset line, as the host witness sees it, has
    # been low and high again, nor while it is low.
    # shellcheck disable=SC2086  # the flags are words
    "${orphanless[@]}" "$sim" --idle-exit 0 --out "$dir/sim.out" --stats "$dir/sim.stats" \
        --reset-line "$dir/reset.level" --reset-first $simflags > "$dir/sim.path" 2> "$dir/sim.err" &
    local sim_pid=$!
    pids+=("$sim_pid")
    local waited=0
    until [ -s "$dir/sim.path" ]; do
        sleep 0.05
        waited=$((waited + 1))
        [ "$waited" -lt 200 ] || { echo "korrin-sim did not start: $(cat "$dir/sim.err")" > "$dir/qemu.limit"; return 0; }
    done
    local pty
    pty=$(head -n 1 "$dir/sim.path")

    {
        echo "case $name"
        echo "attempt $attempt"
        echo "qemu $qemu_version"
        echo "kernel $(cat "$assets/kernel.txt")"
        echo "program $variant $(stat -c %s "$case_program")"
        echo "host-cpus $(nproc)"
        if [ -n "$realtime" ]; then echo "realtime-asked yes"; else echo "realtime-asked no (chrt refused)"; fi
        echo "load-start $(cut -d' ' -f1-3 /proc/loadavg)"
        [ ! -r /proc/pressure/cpu ] || echo "cpu-pressure-start $(head -n 1 /proc/pressure/cpu)"
    } > "$dir/manifest"

    # The RAM file is unlinked as soon as it is open: it goes with the last
    # process that holds it, whatever ends the run.
    local ram ramfd
    ram=$(mktemp /dev/shm/korrin-board.XXXXXX)
    truncate -s ${RAM_MIB}M "$ram"
    exec {ramfd}<> "$ram"
    rm -f "$ram"
    ram=/proc/self/fd/$ramfd
    $realtime "$levels" --follow "136:$dir/reset.level" "$ram" "136:$((BANK4_OFFSET)):8" \
        "226:$((BANK7_OFFSET)):2" "$RUN_LINE:$((BANK7_OFFSET)):31" > "$dir/host.levels" &
    local levels_pid=$!
    pids+=("$levels_pid")

    local started=$SECONDS
    # loglevel=1: no kernel message reaches the console UART during the run,
    # so every UART write in the trace then is korrin's.
    # debug-threads: the virtual CPU's thread is named ("CPU 0/TCG"), so its
    # wait for a host CPU can be told from the other threads' (qemu.sched).
    "${orphanless[@]}" qemu-system-arm -M vexpress-a15,memory-backend=ram -m ${RAM_MIB}M -smp 1 -accel tcg \
        -name korrin-board,debug-threads=on \
        -object memory-backend-file,id=ram,size=${RAM_MIB}M,mem-path="$ram",share=on \
        -kernel "$assets/vmlinuz" -dtb "$dtb" -initrd "$dir/initrd" "${card[@]}" \
        -append "console=ttyAMA0 mem=$((RAM_MIB - 1))M maxcpus=1 cryptomgr.notests quiet loglevel=1 panic=-1" \
        -nodefaults -display none -no-reboot -audiodev none,id=silence -global pl041.audiodev=silence \
        -serial file:"$dir/console" -chardev serial,id=mcu,path="$pty" -serial chardev:mcu \
        -serial file:"$dir/report" \
        -msg timestamp=on -trace pl011_write -D "$dir/trace" \
        > "$dir/qemu.err" 2>&1 &
    local qemu_pid=$!
    pids+=("$qemu_pid")
    exec {ramfd}>&-
    # How long qemu's virtual CPU waited for a host CPU (its thread's
    # schedstat run delay, in ns), on the wall clock, every 50 ms: the board
    # does not run then, while its clock runs on.
    "${orphanless[@]}" bash -c 'vcpu=
        while kill -0 "$1" 2>/dev/null; do
            if [ -z "$vcpu" ]; then
                for task in /proc/$1/task/*; do
                    read -r name < "$task/comm" 2>/dev/null || continue
                    case $name in CPU*) vcpu=$task/schedstat ;; esac
                done
            fi
            if [ -n "$vcpu" ] && read -r _ delay _ < "$vcpu" 2>/dev/null; then
                echo "$EPOCHREALTIME $delay"
            fi
            sleep 0.05
        done' _ "$qemu_pid" > "$dir/qemu.sched" 2>/dev/null &
    local sched_pid=$!
    pids+=("$sched_pid")
    while kill -0 "$qemu_pid" 2>/dev/null && [ $((SECONDS - started)) -lt $BOOT_LIMIT_S ]; do
        if [ -n "$cut" ]; then
            # korrin-sim hangs up once it holds the frames, and writes its
            # files as it ends: then the power goes.
            if [ -e "$dir/sim.stats" ]; then
                kill -9 "$qemu_pid" 2>/dev/null || true
                echo "power cut $((SECONDS - started)) s after the start" > "$dir/cut"
                break
            fi
            sleep 0.02
            continue
        fi
        sleep 0.2
    done
    local qemu_status=0
    if kill -0 "$qemu_pid" 2>/dev/null && [ ! -e "$dir/cut" ]; then
        echo "the board did not finish within $BOOT_LIMIT_S s" > "$dir/qemu.limit"
        end_process "$qemu_pid"
    fi
    wait "$qemu_pid" 2>/dev/null || qemu_status=$?
    forget "$qemu_pid"
    wait "$sched_pid" 2>/dev/null || true
    forget "$sched_pid"
    echo "$((SECONDS - started))" > "$dir/seconds"

    kill "$levels_pid" 2>/dev/null || true
    wait "$levels_pid" || true
    forget "$levels_pid"

    # After an update the simulator ends by itself; otherwise stop it now.
    local sim_status=0
    for ((waited = 0; waited < 40; waited++)); do
        kill -0 "$sim_pid" 2>/dev/null || break
        sleep 0.05
    done
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" || sim_status=$?
    forget "$sim_pid"
    echo "$sim_status" > "$dir/sim.status"
    [ "$qemu_status" -eq 0 ] || [ -e "$dir/cut" ] ||
        echo "qemu ended with status $qemu_status: $(head -c 2000 "$dir/qemu.err")" >> "$dir/qemu.limit"
    {
        echo "seconds $((SECONDS - started))"
        echo "load-end $(cut -d' ' -f1-3 /proc/loadavg)"
        [ ! -r /proc/pressure/cpu ] || echo "cpu-pressure-end $(head -n 1 /proc/pressure/cpu)"
        sed -n 's/^# policy /realtime-granted /p' "$dir/host.levels" | sed 's/fifo$/yes/; s/other$/no/'
        sed -n 's/^# anchor /host-anchor /p' "$dir/host.levels"
    } >> "$dir/manifest"
    rm -f "$dir/initrd"
    rm -rf "$dir/root"
    return 0
}

# --- the cases ----------------------------------------------------------------
# A case whose evidence was too thin for a verdict (INCONCLUSIVE, the
# checker's status 3) is booted again, up to this many boots in all; one
# still inconclusive then is reported as such, apart from the failures.
ATTEMPTS=3
echo "board: $(cat "$assets/kernel.txt") on $qemu_version, -M vexpress-a15 (TCG), $(basename "$program") $program_size bytes"
passed=0 failed=0 skipped=0 again=() doubtful=()
for name in "${CASES[@]}"; do
    if [ ${#only[@]} -gt 0 ] && [[ " ${only[*]} " != *" $name "* ]]; then continue; fi
    IFS='|' read -r _ _ _ preset image _ <<< "$(row_of "$name")"
    sync=
    [[ " $preset " != *" sync "* ]] || sync=yes
    rm -rf "$work/$name".try-*
    for ((attempt = 1; attempt <= ATTEMPTS; attempt++)); do
        if [ -n "$sync" ]; then
            # Each try starts from the card the case sets for itself.
            set_card "$work/card.img" "$preset"
            rm -rf "$work/$name.cut"
            [[ " $preset " != *" cut "* ]] || boot "$name" "$attempt" "$work/$name.cut" cut
            read_card "$work/card.img" > "$work/card.before"
        fi
        boot "$name" "$attempt"
        if [ -n "$sync" ]; then
            mv "$work/card.before" "$work/$name/card.before"
            read_card "$work/card.img" > "$work/$name/card.after"
            sha256sum < "$work/$image.bin" | cut -d' ' -f1 > "$work/$name/image.sha256"
            [ ! -e "$work/$name.cut/sim.stats" ] || cp "$work/$name.cut/sim.stats" "$work/$name/cut.sim.stats"
            [ ! -e "$work/$name.cut/cut" ] || cp "$work/$name.cut/cut" "$work/$name/cut"
            [ ! -e "$work/$name.cut/qemu.limit" ] || sed 's/^/the boot before: /' "$work/$name.cut/qemu.limit" > "$work/$name/cut.limit"
        fi
        verdict=0
        "$checker" "$name" "$work/$name" > "$work/$name.verdict" || verdict=$?
        echo "time $name try $attempt: $(cat "$work/$name/seconds" 2>/dev/null || echo '?') s"
        if [ "$verdict" -eq 3 ] && [ "$attempt" -lt "$ATTEMPTS" ]; then
            # Too little evidence for a verdict: shown, then booted again.
            grep '^INCONCLUSIVE' "$work/$name.verdict" | sed "s/^/try $attempt: /"
            [[ " ${again[*]} " == *" $name "* ]] || again+=("$name")
            mv "$work/$name" "$work/$name.try-$attempt"
            [ ! -d "$work/$name.cut" ] || mv "$work/$name.cut" "$work/$name.try-$attempt.cut"
            continue
        fi
        break
    done
    grep -v "^# counts" "$work/$name.verdict" || true
    read -r _ _ p f s i < <(grep '^# counts' "$work/$name.verdict" || echo "# counts 0 1 0 0")
    passed=$((passed + p)) failed=$((failed + f)) skipped=$((skipped + s))
    # Inconclusive after every try: no verdict on korrin, and no failure.
    if [ "$f" -eq 0 ] && [ "$i" -gt 0 ]; then
        doubtful+=("$name ($(sed -n 's/^INCONCLUSIVE [^:]*: \([^:]*\):.*/\1/p' "$work/$name.verdict" | paste -sd, -))")
    fi
done
[ ${#again[@]} -eq 0 ] || echo "board: booted again for want of evidence: ${again[*]}"
echo "time total: $SECONDS s"
if [ ${#doubtful[@]} -gt 0 ]; then
    listed=$(printf '; %s' "${doubtful[@]}")
    echo "board: inconclusive after $ATTEMPTS boots, no verdict (not failed): ${#doubtful[@]} cases: ${listed#; }"
fi
echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
