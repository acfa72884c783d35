#!/bin/bash
# The shipped program on an emulated 32-bit ARM board (make board-test).
#
#   tests/board/run.sh --program KORRIN --sim KORRIN_SIM --levels LEVELS --assets DIR
#                      [--program-lines KORRIN] [--program-cdev KORRIN]
#                      [--line-helper KORRIN_BOARD_LINE] [--lock FILE] [--keep DIR]
#                      [--only CASE]...
#
# KORRIN is the static armhf program built with the default settings; the
# cases of a board whose GPIO banks are numbered dynamically and of the
# character device also need the builds with other line settings (see
# mk/board.mk) and the static armhf korrin-board-line. KORRIN_SIM
# and LEVELS (korrin-board-levels) are built for this machine, DIR holds what
# tests/board/assets.sh prepared. They are copied first, under an flock of
# FILE when given (the one the build holds while it writes them), so a build
# or another run cannot change them halfway. Every case boots the board
# afresh: korrin runs as its first process's child, against korrin-sim on the
# host end of ttyAMA1. Two witnesses record GPIO lines 136 and 226: the host
# reads the GPIO registers out of the guest's RAM file every millisecond, and
# a shell loop in the guest polls the sysfs files. The host witness also
# writes the reset line's level to a file that korrin-sim follows, as a
# microcontroller follows its reset pin, and watches line 255, which the
# board holds high while korrin runs. The board's /bin/sh logs the commands
# korrin runs, and qemu's time-stamped trace shows how the guest driver
# programmed the UART and when each byte left. --keep DIR keeps every case's
# files in DIR. The last line of the output is "N passed, N failed, N
# skipped"; the exit status is 0 only when nothing failed.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# The cases, in the order they run; each is a function case_NAME below.
CASES=(primary n32 silent dynamic cdev busy)

usage() {
    echo "usage: $0 --program KORRIN --sim KORRIN_SIM --levels LEVELS --assets DIR [--program-lines KORRIN] [--program-cdev KORRIN] [--line-helper KORRIN_BOARD_LINE] [--lock FILE] [--keep DIR] [--only CASE]..." >&2
    echo "cases: ${CASES[*]}" >&2
    exit 2
}
program='' program_lines='' program_cdev='' line_helper='' sim='' levels='' assets='' lock='' keep='' only=()
while [ $# -gt 0 ]; do
    [ $# -ge 2 ] || usage
    case "$1" in
        --program) program=$2 ;;
        --program-lines) program_lines=$2 ;;
        --program-cdev) program_cdev=$2 ;;
        --line-helper) line_helper=$2 ;;
        --sim) sim=$2 ;;
        --levels) levels=$2 ;;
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
for f in "$program" "$sim" "$levels" "$assets/vmlinuz" "$assets/board.dtb" "$assets/board-dynamic.dtb" \
         "$assets/base.cpio"; do
    [ -f "$f" ] || { echo "board: missing $f" >&2; exit 2; }
done

BAUD=115200
BOOT_LIMIT_S=120          # one case, boot included; a loaded machine boots in 15 s
RAM_MIB=256
# Where the GPIO banks sit in the RAM file (see assets.sh) and the lines' bits.
BANK4_OFFSET=0x0ff00000   # gpio4: lines 128-159
BANK7_OFFSET=0x0ff04000   # gpio7: lines 224-255
RUN_LINE=255              # high on the board while korrin runs (init.sh)
# The times korrin keeps, as the README states them, and how much later
# than each the board may act: korrin's wake-up, the 2 ms between its GPIO
# steps and the fork of its next shell, or its write of a sync byte, on an
# emulated CPU that the guest witness's own loop keeps busy (30-110 ms seen
# on a loaded machine). Time in which the guest witness saw the whole
# emulated board stopped (a loaded host deschedules qemu) when korrin should
# have woken is allowed on top, never guessed.
SETTLE_MS=1000            # flag raised, then this long before the reset
HOLD_MS=200               # reset held low
STARTUP_MS=200            # reset released, then this long before the sync byte
READ_MS=5000              # silence limit of one read
LATE_MS=120
SETTLE_LATE_MS=150        # the settle ends with opening the port
PULSE_MIN_MS=$HOLD_MS     # the reset pulse as the witnesses see it
# The shortest glitch a witness must be able to see: a level that one of
# korrin's shell commands sets and the next one undoes lasts that long at
# least: the rest of one shell, a fork, an exec and the next shell's
# start-up (80 ms and more on the emulated board, where a direction "out"
# before the value dips a raised line for 80-120 ms).
GLITCH_MS=50
# A silent board: 1 s flag settle, then twice a reset of 0.4 s and two 5 s
# reads, about 22 s as the README states. korrin's own share is checked: the
# time its shell commands take on the emulated board (0.1-0.3 s each, more
# under load) is left out, and the whole is held to a looser bound.
SILENT_MIN_MS=21000
SILENT_MAX_MS=24000
SILENT_TOTAL_MAX_MS=40000
UART_CLOCK_HZ=24000000    # the vexpress UARTs' reference clock, as the device tree gives it
PAGE=1024
FRAME_BITS=$(( 1031 * 11 ))   # 1030-byte frame and its answer, 11 bits a byte on 8E1

# The host witness sleeps a millisecond between samples: a real-time priority,
# where allowed, keeps other work on the machine from delaying its wake-ups.
realtime=
if chrt -f 10 true 2>/dev/null; then realtime="chrt -f 10"; fi

passed=0 failed=0 skipped=0
ok() { passed=$((passed + 1)); echo "ok   $*"; }
fail() { failed=$((failed + 1)); echo "FAIL $*"; }
skip() { skipped=$((skipped + 1)); echo "SKIP $*"; }
check() {  # check DESCRIPTION COMMAND...: passes when COMMAND prints nothing and succeeds
    local what=$1 why; shift
    if why=$("$@" 2>&1) && [ -z "$why" ]; then ok "$what"; else fail "$what${why:+: ${why//$'\n'/ / }}"; fi
}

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
cleanup() {
    trap '' INT TERM HUP   # a second Ctrl-C must not cut the clean-up short
    local pid
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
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

# --- what this run uses, copied once ----------------------------------------
mkdir -p "$work/in"
(
    if [ -n "$lock" ]; then exec {held}> "$lock"; flock "$held"; fi
    cp "$program" "$work/in/korrin"
    cp "$sim" "$work/in/korrin-sim"
    cp "$levels" "$work/in/korrin-board-levels"
    cp "$assets/vmlinuz" "$assets/board.dtb" "$assets/board-dynamic.dtb" "$assets/base.cpio" "$work/in/"
    [ -z "$program_lines" ] || cp "$program_lines" "$work/in/korrin-lines"
    [ -z "$program_cdev" ] || cp "$program_cdev" "$work/in/korrin-cdev"
    [ -z "$line_helper" ] || cp "$line_helper" "$work/in/korrin-board-line"
    cp "$assets/kernel.txt" "$work/in/" 2>/dev/null || echo unknown > "$work/in/kernel.txt"
)
program_size=$(stat -c %s "$program")
program=$work/in/korrin sim=$work/in/korrin-sim levels=$work/in/korrin-board-levels assets=$work/in
[ -z "$program_lines" ] || program_lines=$work/in/korrin-lines
[ -z "$program_cdev" ] || program_cdev=$work/in/korrin-cdev
[ -z "$line_helper" ] || line_helper=$work/in/korrin-board-line

# --- images -----------------------------------------------------------------
# A seeded random image of N KiB, its HEX file at the usual flash address, and
# the pages korrin-sim must hold afterwards (sequence, length, data).
make_image() {  # make_image NAME KIB SEED
    local name=$1 kib=$2 seed=$3 i
    LC_ALL=C awk -v n=$((kib * PAGE)) -v s="$seed" \
        'BEGIN { srand(s); for (i = 0; i < n; i++) printf "%c", int(rand() * 256) }' > "$work/$name.bin"
    srec_cat "$work/$name.bin" -binary -offset 0x08000000 -o "$work/$name.hex" -intel -obs=16
    for ((i = 0; i < kib; i++)); do
        printf "\\x$(printf %02x $((i % 256)))\\x00\\x04"
        dd if="$work/$name.bin" bs=$PAGE skip=$i count=1 status=none
    done > "$work/$name.pages"
}
make_image app 64 7
make_image n32 8 11

# What korrin prints for a whole update of PAGES pages.
update_output() {
    local i
    printf 'nationsFileName: /data/n32.hex\nSerial port /dev/ttyAMA1 open.\nstm32 reset\n.\nConnected to board.\nSTM-32 Wirting\n'
    for ((i = 0; i < $1; i++)); do echo "The ${i}th frame data transmission is completed."; done
    printf 'STM32Write: success.\nVelmora finished.\n'
}
silent_output() {
    printf 'nationsFileName: /data/n32.hex\nSerial port /dev/ttyAMA1 open.\n'
    printf 'stm32 reset\n..\nCan not connect to board,  timeout.\n%.0s' 1 2
    printf 'Can not connect to board.\n'
}

# --- one boot ------------------------------------------------------------------
# boot CASE PRESET SIM_FLAGS...: boots the board for one run of korrin (the
# program in $case_program, the device tree in $case_dtb: the default build
# and board.dtb unless a case sets them) and leaves in $work/CASE/: report (from the guest: status, output, standard
# error, GPIO chips, its level history, the shell's log), host.levels,
# trace, uart (the trace's writes on the host witness's clock), sim.out,
# sim.stats, sim.status, console, and qemu.limit when the boot went wrong.
boot() {
    local name=$1 preset=$2; shift 2
    local dir=$work/$name
    mkdir -p "$dir/root/data"
    cp "$here/init.sh" "$dir/root/init"
    chmod 755 "$dir/root/init"
    cp "${case_program:-$program}" "$dir/root/data/korrin"
    [ -z "$line_helper" ] || cp "$line_helper" "$dir/root/data/korrin-board-line"
    cp "$work/app.hex" "$work/n32.hex" "$dir/root/data/"
    printf 'name=%s\npreset="%s"\nargs="/data/app.hex /dev/ttyAMA1 %s /data/n32.hex"\n' \
        "$name" "$preset" "$BAUD" > "$dir/root/data/case"
    (cd "$dir/root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0) |
        cat "$assets/base.cpio" - > "$dir/initrd"

    # The simulator never gives up by itself: the board may take long to boot.
    # It hears nothing until the reset line, as the host witness sees it, has
    # been low and high again, nor while it is low.
    "${orphanless[@]}" "$sim" --idle-exit 0 --out "$dir/sim.out" --stats "$dir/sim.stats" \
        --reset-line "$dir/reset.level" --reset-first "$@" > "$dir/sim.path" 2> "$dir/sim.err" &
    local sim_pid=$!
    pids+=("$sim_pid")
    local waited=0
    until [ -s "$dir/sim.path" ]; do
        sleep 0.05
        waited=$((waited + 1))
        [ "$waited" -lt 200 ] || { echo "korrin-sim did not start: $(cat "$dir/sim.err")"; return 1; }
    done
    local pty
    pty=$(head -n 1 "$dir/sim.path")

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
    "${orphanless[@]}" qemu-system-arm -M vexpress-a15,memory-backend=ram -m ${RAM_MIB}M -smp 1 -accel tcg \
        -object memory-backend-file,id=ram,size=${RAM_MIB}M,mem-path="$ram",share=on \
        -kernel "$assets/vmlinuz" -dtb "${case_dtb:-$assets/board.dtb}" -initrd "$dir/initrd" \
        -append "console=ttyAMA0 mem=$((RAM_MIB - 1))M maxcpus=1 cryptomgr.notests quiet loglevel=1 panic=-1" \
        -nodefaults -display none -no-reboot -audiodev none,id=silence -global pl041.audiodev=silence \
        -serial file:"$dir/console" -chardev serial,id=mcu,path="$pty" -serial chardev:mcu \
        -serial file:"$dir/report" \
        -msg timestamp=on -trace pl011_write -D "$dir/trace" \
        > "$dir/qemu.err" 2>&1 &
    local qemu_pid=$!
    pids+=("$qemu_pid")
    exec {ramfd}>&-
    while kill -0 "$qemu_pid" 2>/dev/null && [ $((SECONDS - started)) -lt $BOOT_LIMIT_S ]; do
        sleep 0.2
    done
    local qemu_status=0
    if kill -0 "$qemu_pid" 2>/dev/null; then
        echo "the board did not finish within $BOOT_LIMIT_S s" > "$dir/qemu.limit"
        kill "$qemu_pid" 2>/dev/null || true
    fi
    wait "$qemu_pid" || qemu_status=$?
    forget "$qemu_pid"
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
    [ "$qemu_status" -eq 0 ] || echo "qemu ended with status $qemu_status: $(head -c 2000 "$dir/qemu.err")" >> "$dir/qemu.limit"
    uart_writes "$name" > "$dir/uart"
    return 0
}

# --- reading the results ----------------------------------------------------------
field() {  # field CASE KEY: the "@@ KEY value" line of the guest's report
    [ -f "$work/$1/report" ] || return 0
    sed -n "s/^@@ $2 //p" "$work/$1/report" | tr -d '\r' | head -n 1
}
section() {  # section CASE NAME: the report's lines between "@@ NAME" and the next "@@"
    [ -f "$work/$1/report" ] || return 0
    # Split once: the checks read the sections many times.
    if [ ! -d "$work/$1/sections" ]; then
        mkdir -p "$work/$1/sections"
        tr -d '\r' < "$work/$1/report" | awk -v d="$work/$1/sections" '
            /^@@ [a-z]+$/ { if (out != "") close(out); out = d "/" $2; printf "" > out; next }
            /^@@ / { if (out != "") close(out); out = ""; next }
            out != "" { print >> out }'
    fi
    cat "$work/$1/sections/$2" 2>/dev/null || true
}
witness() {  # witness CASE host|guest: "seen before line level" and "seen before gap" lines
    if [ "$2" = host ]; then grep -v '^#' "$work/$1/host.levels" || true; else section "$1" levels | grep -v '^#' || true; fi
}

# The witnesses' histories: "seen before line level" lines, the change having
# happened after the sample that began at "before" and by the end of the one
# at "seen", and "seen before gap" for each longer stretch between samples.
# A check fails only when no moment in those windows would make it pass. The
# guest's clock has steps of 10 ms.
resolution() { if [ "$1" = host ]; then echo 1; else echo 10; fi; }

# korrin's run on a witness's clock: "from to", the widest the window allows.
run_span() {  # run_span CASE WITNESS
    if [ "$2" = guest ]; then echo "$(field "$1" start) $(field "$1" end)"; return; fi
    witness "$1" host | awk -v line=$RUN_LINE '
        $3 == line && $4 == "1" { from = $2 }
        $3 == line && $4 == "0" { to = $1 }
        END { if (from != "" && to != "") print from, to }'
}

# When korrin, asleep until AT (guest clock), can have run again at the
# earliest: AT, or when the emulated board came back, if the guest witness
# took no sample for more than a step of its clock across AT (a loaded host
# had stopped qemu). Stops elsewhere in a sleep delay nothing: the guest's
# clock runs on while qemu is stopped, and the sleep ends on time.
resumed() {  # resumed CASE AT
    witness "$1" guest | awk -v at="$2" '
        $3 == "gap" && $2 <= at && $1 > at { back = $1 }
        END { print (back != "" ? back : int(at)) }'
}

# How far the guest's clock is behind the host witness's, as "offset error":
# both witnesses saw each fall and each release of the reset line, each
# within its window; the offsets that fit every pair are kept, and the
# middle of them is given with half their spread. A board whose guest
# witness saw no line change (no sysfs) is set by the mark its first process
# wrote on the console before korrin ran (clock_mark).
guest_offset() {  # guest_offset CASE
    local pairs
    pairs=$(guest_offset_by_resets "$1")
    if [ -n "$pairs" ]; then echo "$pairs"; else clock_mark "$1"; fi
}
guest_offset_by_resets() {  # guest_offset_by_resets CASE
    { witness "$1" host | awk '$3 == 136 && $4 != level { if (level != "") print "h", $4, $2, $1; level = $4 }'
      witness "$1" guest | awk '$3 == 136 && $4 != level { if (level != "") print "g", $4, $2, $1; level = $4 }'; } |
        awk '$1 == "h" { hb[$2, ++h[$2]] = $3; hs[$2, h[$2]] = $4; next }
             { gb[$2, ++g[$2]] = $3; gs[$2, g[$2]] = $4 }
             END {
                 lo = -1e18; hi = 1e18
                 for (key in gb) if (key in hb) {
                     # the guest stamps in steps of 10 ms, rounded down
                     if (hb[key] - gs[key] - 10 > lo) lo = hb[key] - gs[key] - 10
                     if (hs[key] - gb[key] < hi) hi = hs[key] - gb[key]
                 }
                 if (lo == -1e18) exit
                 if (lo > hi) { m = (lo + hi) / 2; lo = hi = m }
                 printf "%d %d\n", (lo + hi) / 2, (hi - lo) / 2 + 1
             }'
}
# The offset from the console mark: the guest read its clock (steps of
# 10 ms, rounded down) before and after writing "@@ clock" to the console
# UART (the report's "@@ clock BEFORE AFTER"), and qemu's trace stamps the
# mark's first byte on the host witness's clock.
clock_mark() {  # clock_mark CASE
    local span
    span=$(field "$1" clock)
    [ -n "$span" ] || return 0
    awk -v from="${span% *}" -v to="${span#* }" -v mark="@@ clock" '
        $1 == "-" || $2 != 0 { next }
        {
            c = sprintf("%c", $3)
            if (c != substr(mark, k + 1, 1)) k = 0
            if (c == substr(mark, k + 1, 1)) { if (k == 0) t = $1; k++ }
            if (k == length(mark)) {
                printf "%d %d\n", t - (from + to + 10) / 2, (to + 10 - from) / 2 + 1
                exit
            }
        }' "$work/$1/uart"
}
# How late the board acted at AT when korrin, sure to be asleep at FROM, was
# to act WAIT ms later, allowing LATE ms: nothing when on time, else a
# phrase. Both times are on the host witness's clock, so the error of
# setting the clocks side by side only widens the stretch of the guest's
# clock in which the board may have been stopped when korrin should have
# woken (as resumed() tells it): the longest such stop there is allowed on
# top, and a step of the guest's clock.
overdue() {  # overdue CASE FROM WAIT AT LATE
    local offset err
    read -r offset err <<< "$(guest_offset "$1")"
    [ -n "$offset" ] || { echo "at an unknown time: the guest's clock could not be set beside the host witness's"; return; }
    witness "$1" guest | awk -v f="$2" -v w="$3" -v at="$4" -v late="$5" -v o="$offset" -v e="$err" '
        BEGIN { from = f - o + w - e; to = f - o + w + e }
        $3 == "gap" && $2 <= to && $1 > from { s = $1 - ($2 > from ? $2 : from); if (s > stopped) stopped = s }
        END {
            if (at - f > w + late + 10 + stopped)
                printf "%.0f ms after %.0f ms (the board stopped %d ms when korrin should have woken)", at - f, f, stopped }'
}

# The end of each command that raised the reset line, in the shell's log.
raise_ends() {  # raise_ends CASE
    local reset _
    read -r reset _ <<< "$(sysfs_lines "$1")"
    commands "$1" | awk -v reset="$reset" '
        { command = $0; sub(/^[0-9]+ [0-9]+ /, "", command) }
        command ~ ("^echo (1 > [^ ]*/gpio" reset "/value|high > [^ ]*/gpio" reset "/direction)$") { print $2 }'
}

# Checks a history of line 136: COUNT low pulses of at least PULSE_MIN_MS,
# each followed by a high level by the end of the command that raises the
# line (the shell's log, on the witness's clock): how long the emulated
# shell takes to start is not korrin's, its hold is checked from the log.
# High at the end. With "unlogged" (korrin drove the line with no shell
# command, through the character device) each release instead comes at
# most LATE_MS after the hold, counted from the last sample that showed the
# line high, as overdue() allows.
check_pulses() {  # check_pulses CASE WITNESS COUNT [unlogged]
    local offset="0 0"
    if [ "$2" = host ] && [ -z "${4:-}" ]; then offset=$(guest_offset "$1"); fi
    { raise_ends "$1" | awk '{ print "r", $1 }'; witness "$1" "$2"; } |
    awk -v want="$3" -v min=$PULSE_MIN_MS -v res="$(resolution "$2")" -v offset="$offset" \
        -v unlogged="${4:+$work/$1/unlogged}" '
        BEGIN { split(offset, o, " ") }
        $1 == "r" { raised[++raises] = $2; next }
        $3 == 136 {
            if ($4 == "0" && level != "0") { n++; fell_seen = $1; fell_before = $2 }
            if ($4 != "0" && level == "0") {
                longest = $1 - fell_before + res; shortest = $2 - fell_seen - res
                lens = lens " " $1 - fell_seen (longest - shortest > 2 * res + 2 ? "(" shortest "-" longest ")" : "")
                if (longest < min) bad = bad " a pulse shorter than " min " ms;"
                if (unlogged != "") print "u", fell_seen, $2 > unlogged
                else if (o[1] == "") bad = bad " cannot set the clocks side by side;"
                else if (!(n in raised)) bad = bad " released with no command that raises it;"
                else if ($2 - o[1] > raised[n] + o[2] + 10)
                    bad = bad sprintf(" released %d ms after the command that raises it ended;", $2 - o[1] - raised[n])
                if ($4 != "1") bad = bad " released to " $4 ";"
            }
            level = $4
        }
        END {
            if (n != want) bad = bad " " n + 0 " low pulses, want " want ";"
            if (level != "1") bad = bad " ends at " (level == "" ? "nothing" : level) ";"
            if (bad != "") print "136 pulses [" lens " ] ms:" bad
        }'
    if [ -n "${4:-}" ] && [ -f "$work/$1/unlogged" ]; then
        local fell released late
        while read -r _ fell released; do
            measured "$1" "reset held $((released - fell)) ms (host witness)"
            late=$(overdue "$1" "$fell" $HOLD_MS "$released" $LATE_MS)
            [ -z "$late" ] || echo "136 released $late, held $HOLD_MS ms"
        done < "$work/$1/unlogged"
        rm -f "$work/$1/unlogged"
    fi
}

# Checks a history of line 226 against how korrin must drive it.
#   raise-lower HOLD_MS: raised before the first reset, then high without a
#     break until it falls to 0 for good, no sooner than HOLD_MS after the last
#     release of the reset line. Before the raise it may be undriven or low.
#   held: once high (the case raised it before korrin started), never
#     anything else.
check_flag() {  # check_flag CASE WITNESS MODE [HOLD_MS]
    witness "$1" "$2" | awk -v mode="$3" -v hold="${4:-0}" -v res="$(resolution "$2")" '
        BEGIN { n = 0 }
        $3 == 136 && $4 == "0" && first_reset == "" { first_reset = $1 }
        $3 == 136 && $4 == "1" { last_release = $2 }
        $3 == 226 { seen[n] = $1; before[n] = $2; l[n] = $4; seq = seq " " $4 "@" $1; n++ }
        END {
            for (i = 0; i < n && l[i] != "1"; i++) {}
            if (i == n) { print "226 never raised:" seq; exit }
            if (first_reset == "") { print "no reset seen on 136:" seq; exit }
            if (before[i] > first_reset + res)
                print "226 raised at " seen[i] " ms, after the first reset at " first_reset " ms:" seq
            if (mode == "held") {
                if (n - i != 1) print "226 not held high:" seq
                exit
            }
            if (n - i != 2 || l[i + 1] != "0") { print "226 not high until it fell to 0 for good:" seq; exit }
            if (seen[i + 1] + res < last_release + hold)
                print "226 fell at " seen[i + 1] " ms, before " hold " ms after the reset line was released at " last_release " ms:" seq
        }'
}

# A witness that took no sample for longer than GLITCH_MS while one of
# korrin's shell commands ran (only they drive the lines) could have slept
# through a glitch: its "no glitch" proves nothing. Says for each witness
# whether it could judge; the case fails when neither could.
judge_gaps() {  # judge_gaps CASE
    local name=$1 w verdict=() could=0 i offset
    offset=$(guest_offset "$name")
    for w in host guest; do
        local gap
        if [ "$w" = host ] && [ -z "$offset" ]; then
            verdict+=("could not set its clock beside the board's")
            continue
        fi
        # The commands' times on the witness's clock, widened by the error.
        gap=$({ commands "$name" | awk -v w="$w" -v offset="${offset:-0 0}" '
                  BEGIN { split(offset, o, " "); if (w == "guest") o[1] = o[2] = 0 }
                  { print "c", $1 + o[1] - o[2] - 10, $2 + o[1] + o[2] + 10 }'
                witness "$name" "$w" | awk '$3 == "gap" { print "g", $2, $1 }'; } |
            awk -v res="$(resolution "$w")" '
                $1 == "c" { from[++n] = $2; to[n] = $3; next }
                {
                    for (i = 1; i <= n; i++)
                        if ($2 < to[i] && $3 > from[i] && $3 - $2 + res - 1 > longest) { longest = $3 - $2 + res - 1; at = $2 }
                }
                END { if (!n) print "none"; else print longest + 0, at + 0 }')
        if [ "$gap" = none ]; then
            verdict+=("no command of korrin's in the shell's log")
        elif [ "${gap% *}" -gt "$GLITCH_MS" ]; then
            verdict+=("could not judge: it took no sample for ${gap% *} ms from ${gap#* } ms, while korrin ran a command")
        else
            verdict+=("")
            could=$((could + 1))
        fi
    done
    i=0
    for w in host guest; do
        local what="$name: the $w witness watched korrin's commands closely enough to see a ${GLITCH_MS} ms glitch"
        if [ -z "${verdict[$i]}" ]; then ok "$what"
        elif [ "$could" -gt 0 ]; then skip "$what: ${verdict[$i]}"
        else fail "$what: ${verdict[$i]}"; fi
        i=$((i + 1))
    done
}

measured() {  # measured CASE TEXT: notes a figure for the case's time line
    echo "$2" >> "$work/$1/measured"
}

# The sysfs numbers of the reset line and the flag as the board numbered them
# (the report's "@@ lines RESET FLAG"): "136 226" unless its banks are
# numbered dynamically.
sysfs_lines() {  # sysfs_lines CASE
    local lines
    lines=$(field "$1" lines)
    echo "${lines:-136 226}"
}

# The board shell's log of korrin's commands ("forked ended command"), in
# ms of the guest's clock (steps of 10 ms). Unlike the level histories it
# leaves out the time a shell takes to start, which on an emulated CPU can
# outlast a short reset.
commands() { section "$1" commands; }

# Checks COUNT commands that raise the reset line, each forked HOLD_MS to
# HOLD_MS + LATE_MS after the end of the command before it that drove the
# line low (or after the board came back, when it was stopped then).
check_hold() {  # check_hold CASE COUNT
    local holds reset _
    read -r reset _ <<< "$(sysfs_lines "$1")"
    holds=$(commands "$1" | awk -v reset="$reset" '
        { command = $0; sub(/^[0-9]+ [0-9]+ /, "", command) }
        command ~ ("^echo (1 > [^ ]*/gpio" reset "/value|high > [^ ]*/gpio" reset "/direction)$") {
            print (low_end == "" ? "unlowered" : low_end), $1; low_end = ""; next
        }
        command ~ ("/gpio" reset "/") { low_end = $2 }')
    local from to bad='' list='' n=0 back
    while read -r from to; do
        [ -n "$to" ] || continue
        n=$((n + 1))
        if [ "$from" = unlowered ]; then bad+=" raised without being driven low first;"; continue; fi
        back=$(resumed "$1" $((from + HOLD_MS)))
        list+=" $((to - from))"
        [ "$back" -eq $((from + HOLD_MS)) ] || list+="(board back at $((back - from)))"
        [ $((to - from + 10)) -ge $HOLD_MS ] || bad+=" held $((to - from)) ms;"
        [ $((to - 10)) -le $((back + LATE_MS)) ] || bad+=" held $((to - from)) ms;"
    done <<< "$holds"
    [ "$n" -eq "$2" ] || bad+=" $n commands raised it, want $2;"
    measured "$1" "reset held [$list ] ms"
    [ -z "$bad" ] || echo "reset holds [$list ] ms:$bad"
}

# Checks the settle: from the end of the last command on the flag before the
# first command that drives the reset line to that command's fork, SETTLE_MS
# to SETTLE_MS + SETTLE_LATE_MS (korrin opens the port in between). The
# exports, which drive nothing, come before both.
check_settle() {  # check_settle CASE
    local span from to back reset flag
    read -r reset flag <<< "$(sysfs_lines "$1")"
    span=$(commands "$1" | awk -v reset="$reset" -v flag="$flag" '
        { command = $0; sub(/^[0-9]+ [0-9]+ /, "", command) }
        command ~ ("/gpio" flag "/") || command ~ ("^echo " flag " > ") { flag_end = $2 }
        command ~ ("/gpio" reset "/") { if (flag_end != "") print flag_end, $1; exit }')
    [ -n "$span" ] || { echo "no command on the flag before the first on the reset line"; return; }
    read -r from to <<< "$span"
    back=$(resumed "$1" $((from + SETTLE_MS)))
    measured "$1" "flag settled $((to - from)) ms$([ "$back" -eq $((from + SETTLE_MS)) ] || echo " (board back at $((back - from)))")"
    if [ $((to - from + 10)) -lt $SETTLE_MS ] || [ $((to - 10)) -gt $((back + SETTLE_LATE_MS)) ]; then
        echo "the flag settled $((to - from)) ms before the reset$([ "$back" -eq $((from + SETTLE_MS)) ] || echo ", the board back $((back - from)) ms after it was raised")"
    fi
}

# The trace's UART writes as "ms register value": ms on the host witness's
# clock (the trace's time stamps are the host's real time when the guest
# wrote), register and value as numbers. The trace line is read by its
# keywords, whatever else a qemu version puts in it.
uart_writes() {  # uart_writes CASE
    local origin
    origin=$(sed -n 's/^# realtime-us //p' "$work/$1/host.levels" 2>/dev/null | head -n 1)
    [ -f "$work/$1/trace" ] || return 0
    awk -v origin="${origin:-}" '
        function hex(s,    i, n) {
            s = tolower(s); sub(/^0x/, "", s); n = 0
            for (i = 1; i <= length(s); i++) n = n * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
            return n
        }
        !/pl011_write/ { next }
        {
            addr = value = ""; t = "-"
            for (i = 1; i < NF; i++) {
                if ($i == "addr") addr = $(i + 1)
                else if ($i == "value") value = $(i + 1)
            }
            if (match($0, /[0-9]+@[0-9]+\.[0-9]+:/) && origin != "") {
                stamp = substr($0, RSTART, RLENGTH - 1); sub(/^[0-9]+@/, "", stamp)
                split(stamp, p, ".")
                t = sprintf("%.3f", ((p[1] * 1000000 - origin) + p[2]) / 1000)
            }
            if (addr != "" && value != "") print t, hex(addr), hex(value)
        }' "$work/$1/trace"
}

# The UART writes of korrin's run: from the first line control setting with
# parity (only korrin asks for parity; the console and the report port stay
# at 8N1) to the end of its run as the host witness saw it.
korrin_uart() {  # korrin_uart CASE
    local span
    span=$(run_span "$1" host)
    awk -v to="${span#* }" '
        $1 != "-" && to != "" && $1 > to { exit }
        !on && $2 == 36 { ibrd = $0 }
        !on && $2 == 40 { fbrd = $0 }
        !on && $2 == 44 && int($3 / 2) % 2 {
            on = 1                              # with the divisors that setting takes
            if (ibrd != "") print ibrd
            if (fbrd != "") print fbrd
        }
        on' "$work/$1/uart"
}

# The UART the guest programmed for korrin: every write of the line control
# register (0x2c) and the control register (0x30) in korrin's run. Each line
# control setting must be 8E1, no break, at the rate that the divisors
# (0x24, 0x28) give with the UARTs' 24 MHz reference clock (qemu knows no
# clock for them and cannot say); the control register must never turn on
# flow control, loopback or IrDA.
check_uart() {  # check_uart CASE
    korrin_uart "$1" | awk -v baud=$BAUD -v clock=$UART_CLOCK_HZ '
        function bit(n, k) { return int(n / 2 ^ k) % 2 }
        function rate_ok(   rate) {
            rate = 64 * ibrd + fbrd ? clock * 4 / (64 * ibrd + fbrd) : 0
            if (rate < baud * 0.99 || rate > baud * 1.01)
                bad = bad sprintf(" divisors %d + %d/64 give %.0f bit/s, not %d;", ibrd, fbrd, rate, baud)
            divisors = 0
        }
        $2 == 36 { ibrd = $3; divisors = 1; next }
        $2 == 40 { fbrd = $3; divisors = 1; next }
        $2 == 44 {
            lcr = $3; found++
            # 8 data bits (WLEN 3), even parity (PEN, EPS), 1 stop bit (no STP2), no stick parity, no break
            if (!bit(lcr, 5) || !bit(lcr, 6) || !bit(lcr, 1) || !bit(lcr, 2) || bit(lcr, 3) || bit(lcr, 7) || bit(lcr, 0))
                bad = bad sprintf(" line control 0x%02x is not 8E1;", lcr)
            rate_ok()
            next
        }
        $2 == 48 {
            cr = $3; crs++
            # CTSEn, RTSEn, loopback, SIR
            if (bit(cr, 15) || bit(cr, 14) || bit(cr, 7) || bit(cr, 1))
                bad = bad sprintf(" control 0x%04x turns on flow control, loopback or IrDA;", cr)
        }
        END {
            if (divisors) rate_ok()
            if (!found) print "no parity-enabled setting of a UART in the trace"
            else if (bad != "") print "UART (" found " line control, " crs + 0 " control writes):" bad
        }'
}

# The sync bytes korrin sent, as "ms" on the host witness's clock: bytes
# written to the data register (0x00) of korrin's UART that are 0x43 outside
# a frame (0x01 and 1029 more bytes).
syncs_sent() {  # syncs_sent CASE
    korrin_uart "$1" | awk '
        $2 != 0 { next }
        skip > 0 { skip--; next }
        $3 == 1 { skip = 1029; next }
        $3 == 67 { print $1 }'
}

# Checks every reset's release against the sync bytes that follow it: the
# first comes STARTUP_MS to STARTUP_MS + LATE_MS after the release, and no
# sync byte comes while the line is low or before it was first released.
# When READS is given, every sync byte but a reset's last waits READ_MS to
# READ_MS + LATE_MS for an answer before the next, and a reset's last at
# least READ_MS before the next reset or the flag's fall. Lower bounds come
# from the host witness's windows and the trace; upper bounds on the guest's
# clock, from the end of the command that released the line (the shell's
# log) or the sync byte before, allowing for the board being stopped when
# korrin should have woken and for the error of setting the clocks side by
# side.
check_syncs() {  # check_syncs CASE [reads]
    local name=$1 reads=${2:-} offset
    if ! awk '$1 == "-" { exit 1 }' "$work/$name/uart"; then echo "qemu's trace has no time stamps"; return; fi
    offset=$(guest_offset "$name")
    [ -n "$offset" ] || { echo "the witnesses did not both see the reset line fall and rise"; return; }
    witness "$name" guest | awk '$3 == "gap"' > "$work/$name/guest.gaps"
    raise_ends "$name" > "$work/$name/raised"
    {
        witness "$name" host | awk '
            $3 == 136 && $4 == "0" && level != "0" { print $2, "fall", $1 }
            $3 == 136 && $4 == "1" && level == "0" { print $2, "release", $1 }
            $3 == 226 && $4 == "0" && flag == "1" { print $2, "flag", $1 }
            $3 == 136 { level = $4 } $3 == 226 { flag = $4 }'
        syncs_sent "$name" | awk '{ print $1, "sync", $1 }'
    } | sort -n -k1,1 | awk -v startup=$STARTUP_MS -v read_ms=$READ_MS -v late=$LATE_MS -v reads="$reads" \
        -v offset="${offset% *}" -v err="${offset#* }" -v measured="$work/$name/measured" \
        -v gaps_file="$work/$name/guest.gaps" -v raised_file="$work/$name/raised" '
        FILENAME == gaps_file { gap_from[++gaps] = $2; gap_to[gaps] = $1; next }
        FILENAME == raised_file { raised[++raises] = $1; next }
        function resumed(at,    i, back) {
            back = at
            for (i = 1; i <= gaps; i++) if (gap_from[i] <= at && gap_to[i] > at) back = gap_to[i]
            return back
        }
        function late_by(guest_from, wait, at_host,    due) {
            due = resumed(guest_from + wait) + late + err + 10
            return at_host - offset > due
        }
        $2 == "fall" { if (last_sync != "" && reads != "") end_read($1, $3); last_sync = ""; released = ""; next }
        $2 == "flag" { if (last_sync != "" && reads != "") end_read($1, $3); last_sync = ""; next }
        $2 == "release" { released = $1; released_seen = $3; first = 1; releases++; next }
        $2 == "sync" {
            syncs++
            if (released == "") { bad = bad sprintf(" a sync byte at %.0f ms, with the reset line low or never released;", $1); next }
            if (first) {
                longest = $1 - released
                list = list sprintf(" %.0f", $1 - released_seen)
                if (longest < startup) bad = bad sprintf(" a sync byte %.0f ms after the reset was released;", longest)
                if (releases in raised && late_by(raised[releases], startup, $1))
                    bad = bad sprintf(" a sync byte %.0f ms after the reset was released, %.0f ms after the command that released it ended;",
                                      $1 - released_seen, $1 - offset - raised[releases])
                if (!(releases in raised)) bad = bad " no command that released the reset line in the shell log;"
                first = 0
            } else if (reads != "") {
                took = $1 - last_sync
                reads_list = reads_list sprintf(" %.0f", took)
                if (took < read_ms || late_by(last_sync - offset, read_ms, $1))
                    bad = bad sprintf(" a read waited %.0f ms;", took)
            }
            last_sync = $1
        }
        function end_read(earliest, latest,    took) {
            took = latest - last_sync
            reads_list = reads_list sprintf(" >%.0f", took)
            if (took < read_ms) bad = bad sprintf(" a last read gave up after %.0f ms at most;", took)
        }
        END {
            if (!syncs) bad = bad " no sync byte in the trace;"
            print "first sync [" list " ] ms after the release" (reads != "" ? ", reads [" reads_list " ] ms" : "") >> measured
            if (bad != "") print "sync bytes [" list " ] ms after the release" (reads != "" ? ", reads [" reads_list " ] ms" : "") ":" bad
        }' "$work/$name/guest.gaps" "$work/$name/raised" -
}

# korrin-sim followed the reset line: it saw COUNT resets and heard every byte
# (none came while it was held in reset, or before the first reset).
check_sim_reset() {  # check_sim_reset CASE COUNT
    local stats=$work/$1/sim.stats
    [ -f "$stats" ] || { echo "korrin-sim wrote no stats"; return; }
    local resets unheard
    resets=$(sed -n 's/^resets=//p' "$stats") unheard=$(sed -n 's/^unheard=//p' "$stats")
    [ "$resets" = "$2" ] || echo "korrin-sim saw $resets resets, want $2"
    [ "$unheard" = 0 ] || echo "$unheard bytes came while korrin-sim was in reset or before the first"
}

check_output() {  # check_output CASE EXPECTED_FILE
    section "$1" out | diff "$2" - | head -n 20 || true
}
check_equal() {  # check_equal WHAT GOT WANT
    [ "$2" = "$3" ] || echo "$1 is '$2', want '$3'"
}
check_image() {  # check_image CASE IMAGE
    cmp "$work/$1/sim.out" "$work/$2.pages" 2>&1 | head -n 1 || true
}

# The board ran the case to its end: a whole report, the two GPIO chips of
# the device tree at their bases (the board in $case_board: "fixed", the
# default, at 128 and 224; "dynamic", anywhere else; "nosysfs", no sysfs to
# show them), and the run line seen by the host witness.
check_ran() {  # check_ran CASE
    [ ! -s "$work/$1/qemu.limit" ] || { cat "$work/$1/qemu.limit"; return; }
    tr -d '\r' < "$work/$1/report" 2>/dev/null | grep -qx '@@ done' ||
        { echo "no complete report from the board: $(tail -n 5 "$work/$1/console" 2>/dev/null)"; return; }
    local base label chips
    chips=$(section "$1" chips | tr '\n' ';')
    case ${case_board:-fixed} in
        fixed)
            for base in 128 224; do
                section "$1" chips | grep -q " base $base " || echo "no GPIO chip at $base; the board has: $chips"
            done ;;
        dynamic)
            for label in 8ff00000.gpio 8ff04000.gpio; do
                section "$1" chips | awk -v l="$label" '$2 == l && $4 != 128 && $4 != 224 { found = 1 } END { exit !found }' ||
                    echo "no GPIO chip $label numbered dynamically; the board has: $chips"
            done ;;
        nosysfs)
            [ "$(field "$1" sysfs)" = no ] || echo "the board has /sys/class/gpio" ;;
    esac
    [ -n "$(run_span "$1" host)" ] || echo "the host witness did not see line $RUN_LINE rise and fall"
}

both_witnesses() {  # both_witnesses CASE DESCRIPTION CHECK ARGS...: the check on each witness
    local name=$1 what=$2 fn=$3; shift 3
    check "$name: $what (host witness)" "$fn" "$name" host "$@"
    check "$name: $what (guest witness)" "$fn" "$name" guest "$@"
}

# What every case checks: the board ran it; the witnesses could see a glitch;
# RESETS reset pulses, each held HOLD_MS and followed by a sync byte after
# STARTUP_MS; the flag settled SETTLE_MS before the first; the flag as
# FLAG_MODE has it (see check_flag); the UART; korrin-sim followed the reset
# line.
common_checks() {  # common_checks CASE RESETS FLAG_MODE [FLAG_HOLD_MS]
    local name=$1 resets=$2 mode=$3 hold=${4:-}
    local times="$resets times"
    [ "$resets" -ne 1 ] || times="once"
    check "$name: the board ran the case" check_ran "$name"
    judge_gaps "$name"
    both_witnesses "$name" "reset line 136 low $times for $PULSE_MIN_MS ms or more, high by the end of the command that raises it" check_pulses "$resets"
    check "$name: reset held low $HOLD_MS-$((HOLD_MS + LATE_MS)) ms (board shell's log)" check_hold "$name" "$resets"
    check "$name: flag settled $SETTLE_MS-$((SETTLE_MS + SETTLE_LATE_MS)) ms before the reset (board shell's log)" check_settle "$name"
    if [ "$mode" = held ]; then
        both_witnesses "$name" "flag 226 high all the time, no glitch" check_flag held
    else
        both_witnesses "$name" "flag 226 raised before the reset, high until korrin is done, then 0" check_flag raise-lower "$hold"
    fi
    check "$name: UART kept at 8E1 $BAUD without flow control (qemu's trace)" check_uart "$name"
    check "$name: korrin-sim followed the reset line: $resets resets, every byte heard" check_sim_reset "$name" "$resets"
}

# The sync bytes' check; silent passes "reads".
check_startup() {  # check_startup CASE [reads]
    check "$1: each reset's first sync byte $STARTUP_MS-$((STARTUP_MS + LATE_MS)) ms after its release${2:+, each read $READ_MS-$((READ_MS + LATE_MS)) ms} (qemu's trace, host witness)" \
        check_syncs "$1" "${2:-}"
}

frame_ms() { awk -v b=$FRAME_BITS -v r=$BAUD 'BEGIN { printf "%.1f", b * 1000 / r }'; }
# How long the flag must stay high after the reset line's release in an
# update of PAGES pages: the loader's start-up, then the frames on the line.
flag_hold_ms() {  # flag_hold_ms PAGES
    awk -v n="$1" -v b=$FRAME_BITS -v r=$BAUD 'BEGIN { printf "%d", 200 + n * b * 1000 / r }'
}

# What an update of PAGES pages of IMAGE (app or n32) leaves: exit status 0,
# the exact output, the image in korrin-sim.
update_checks() {  # update_checks CASE PAGES IMAGE
    local name=$1 which=''
    [ "$3" != n32 ] || which='N32 '
    check "$name: exit status 0" check_equal "exit status" "$(field "$name" status)" 0
    update_output "$2" > "$work/$name.want"
    check "$name: output" check_output "$name" "$work/$name.want"
    check "$name: korrin-sim holds the ${which}image" check_image "$name" "$3"
}

# Checks that a witness never saw either line driven (both stay inputs, z).
check_undriven() {  # check_undriven CASE WITNESS
    witness "$1" "$2" | awk '($3 == 136 || $3 == 226) && $4 != "z" { bad = bad " " $3 "=" $4 "@" $1 }
        END { if (bad != "") print "a line was driven:" bad }'
}
# The level a line kept after korrin had exited: the host witness's last
# sample, taken after the board had reported and shut down.
after_exit() {  # after_exit CASE LINE
    witness "$1" host | awk -v l="$2" '$3 == l { v = $4 } END { print v }'
}
# Checks that the guest never wrote a UART's line control register while
# korrin ran: it did not open the port.
check_no_port() {  # check_no_port CASE
    local span
    span=$(run_span "$1" host)
    [ -n "$span" ] || { echo "the host witness did not see line $RUN_LINE rise and fall"; return; }
    awk -v from="${span% *}" -v to="${span#* }" '$1 != "-" && $1 >= from && $1 <= to && $2 == 44 { n++ }
        END { if (n) print n " line control writes while korrin ran" }' "$work/$1/uart"
}
# Checks that korrin ran no shell command on a GPIO line (the character
# device needs none).
check_no_gpio_commands() {  # check_no_gpio_commands CASE
    commands "$1" | grep gpio | head -n 3 || true
}
# Checks the first sync byte after each release of the reset line, where no
# shell log times the release on the guest's clock: STARTUP_MS to
# STARTUP_MS + LATE_MS after the release as the host witness saw it (the
# longest the windows allow for the lower bound, the shortest for the upper,
# as overdue() allows).
check_startup_unlogged() {  # check_startup_unlogged CASE
    local firsts before seen at late bad='' list=''
    firsts=$({ witness "$1" host | awk '$3 == 136 && $4 == "1" && level == "0" { print $2, "release", $1 } $3 == 136 { level = $4 }'
               syncs_sent "$1" | awk '{ print $1, "sync" }'; } | sort -n -k1,1 | awk '
        $2 == "release" { before = $1; seen = $3; first = 1; next }
        $2 == "sync" && first { first = 0; print before, seen, $1 }
        $2 == "sync" && before == "" { print "-", "-", $1 }')
    [ -n "$firsts" ] || { echo "no sync byte after a release"; return; }
    while read -r before seen at; do
        if [ "$before" = - ]; then bad+=" a sync byte at $at ms before the reset line was released;"; continue; fi
        list+=" $(awk -v a="$at" -v s="$seen" 'BEGIN { printf "%.0f", a - s }')"
        awk -v a="$at" -v b="$before" -v m=$STARTUP_MS 'BEGIN { exit !(a - b < m) }' &&
            bad+=" a sync byte $(awk -v a="$at" -v b="$before" 'BEGIN { printf "%.0f", a - b }') ms after the release at most;"
        late=$(overdue "$1" "$seen" $STARTUP_MS "$at" $LATE_MS)
        [ -z "$late" ] || bad+=" a sync byte $late;"
    done <<< "$firsts"
    measured "$1" "first sync [$list ] ms after the release"
    [ -z "$bad" ] || echo "first sync bytes [$list ] ms after the release:$bad"
}
# Checks the settle where no shell log times it: from the flag's rise to the
# reset line's first fall (host witness), SETTLE_MS to SETTLE_MS +
# SETTLE_LATE_MS (korrin opens the port in between), as overdue() allows.
check_settle_unlogged() {  # check_settle_unlogged CASE
    local span rose_before rose_seen fell_before fell_seen late
    span=$(witness "$1" host | awk '
        $3 == 226 && $4 == "1" && rose == "" { rose = $2 " " $1 }
        $3 == 136 && $4 == "0" && rose != "" { print rose, $2, $1; exit }')
    [ -n "$span" ] || { echo "the host witness saw no rise of 226 before a fall of 136"; return; }
    read -r rose_before rose_seen fell_before fell_seen <<< "$span"
    measured "$1" "flag settled $((fell_seen - rose_seen)) ms (host witness, $((fell_before - rose_seen))-$((fell_seen - rose_before)))"
    if [ $((fell_seen - rose_before)) -lt $SETTLE_MS ]; then
        echo "the flag settled $((fell_seen - rose_before)) ms at most before the reset"
    fi
    late=$(overdue "$1" "$rose_seen" $SETTLE_MS "$fell_before" $SETTLE_LATE_MS)
    [ -z "$late" ] || echo "the reset fell $late, after the flag rose"
}
# What korrin prints when a line cannot be had.
refusal_output() {  # refusal_output LINE REASON
    printf 'nationsFileName: /data/n32.hex\nGPIO line %s is not available: %s.\n' "$1" "$2"
}
# What a refused run leaves: the line's message, exit 255, no sync byte, the
# port not set up, neither line driven.
refusal_checks() {  # refusal_checks CASE LINE REASON WITNESSES...
    local name=$1 line=$2 reason=$3 w; shift 3
    check "$name: the board ran the case" check_ran "$name"
    check "$name: exit status 255" check_equal "exit status" "$(field "$name" status)" 255
    refusal_output "$line" "$reason" > "$work/$name.want"
    check "$name: output" check_output "$name" "$work/$name.want"
    check "$name: korrin-sim got no sync byte" check_equal "syncs" "$(sed -n 's/^syncs=//p' "$work/$name/sim.stats")" 0
    check "$name: the serial port was not set up (qemu's trace)" check_no_port "$name"
    for w in "$@"; do
        check "$name: neither line driven ($w witness)" check_undriven "$name" "$w"
    done
}

# --- the cases ----------------------------------------------------------------
# 1. A primary update of 64 KiB at 115200, the simulator keeping a real line's
#    pace; on a board that was never updated (no line exported yet).
case_primary() {
    boot primary "" --line-rate $BAUD || true
    local hold
    hold=$(flag_hold_ms 64)
    common_checks primary 1 raise-lower "$hold"
    check_startup primary
    update_checks primary 64 app
    check "primary: korrin-sim saw the end of transmission" check_equal "korrin-sim's status" "$(cat "$work/primary/sim.status")" 0
    check "primary: flag 226 is 0 and reset 136 is 1 at the end" check_equal "226/136" "$(field primary flag)/$(field primary reset)" 0/1
    check "primary: no marker file" check_equal "/root/N32" "$(field primary marker)" no
    # The whole run, and the transfer alone: from the reset line's release
    # and the loader's 200 ms start-up to the fork of the command that lowers
    # the flag (the board shell's log), against what the line allows.
    local start end transfer
    start=$(field primary start) end=$(field primary end)
    transfer=$(commands primary | awk '
        /\/gpio136\// { from = $2 + 200 }
        / > [^ ]*\/gpio226\// && from != "" { to = $1 }
        END { if (to != "") print to - from }')
    if [ -n "$start" ] && [ -n "$end" ] && [ -n "$transfer" ]; then
        awk -v took=$((end - start)) -v transfer="$transfer" -v f="$(frame_ms)" -v n=64 -v b=$BAUD 'BEGIN {
            line = n * f + 2 * 2 * 11 * 1000 / b               # frames, sync and EOT with their answers
            ideal = 1000 + 400 + line                          # flag settle, reset and loader start-up
            printf "time primary: %d frames at %d bit/s (korrin-sim --line-rate %d): the run took %.2f s on the board, line-bound ideal %.2f s (%.0f%%); the transfer %.2f s, ideal %.2f s (%.0f%%)\n",
                n, b, b, took / 1000, ideal / 1000, 100 * took / ideal, transfer / 1000, line / 1000, 100 * transfer / line }'
    fi
}

# 2. An N32 update on a board whose flag an earlier N32 update left raised.
case_n32() {
    boot n32 flag1 --n32 || true
    common_checks n32 1 held
    check_startup n32
    update_checks n32 8 n32
    check "n32: /root/N32 exists" check_equal "/root/N32" "$(field n32 marker)" yes
    check "n32: flag 226 is 1 at the end" check_equal "226" "$(field n32 flag)" 1
}

# 3. A board whose loader never answers.
case_silent() {
    boot silent "" --no-sync || true
    # Two 5 s reads follow the last reset before the flag may fall.
    common_checks silent 2 raise-lower 10000
    check_startup silent reads
    check "silent: exit status 255" check_equal "exit status" "$(field silent status)" 255
    silent_output > "$work/silent.want"
    check "silent: output" check_output silent "$work/silent.want"
    check "silent: korrin-sim got 4 sync bytes" check_equal "syncs" "$(sed -n 's/^syncs=//p' "$work/silent/sim.stats")" 4
    local start end took shell own stopped
    start=$(field silent start) end=$(field silent end)
    took=$(( ${end:-0} - ${start:-0} ))
    shell=$(commands silent | awk '{ sum += $2 - $1 } END { print sum + 0 }')
    own=$((took - shell))
    # The board stopped outside korrin's shell commands, which lengthens
    # korrin's time and only that: the guest witness's windows, less the
    # 50 ms that two of its samples take on a loaded emulated CPU; its
    # windows overlap, so counted in steps of its clock.
    stopped=$({ commands silent | awk '{ print "c", $1, $2 }'; witness silent guest | awk '$3 == "gap" { print "g", $2 + 50, $1 }'; } |
        awk '{ for (t = $2 - $2 % 10; t < $3; t += 10) if ($1 == "c") busy[t] = 1; else idle[t] = 1 }
             END { for (t in idle) if (!(t in busy)) sum += 10; print sum + 0 }')
    check "silent: gave up after $SILENT_MIN_MS-$SILENT_MAX_MS ms besides its shell commands and the board's stops" \
        awk -v t=$own -v stopped="$stopped" -v lo=$SILENT_MIN_MS -v hi=$SILENT_MAX_MS \
        'BEGIN { if (t < lo || t - stopped > hi) print "took " t " ms, the board stopped for " stopped " ms of it" }'
    check "silent: gave up within $SILENT_TOTAL_MAX_MS ms in all" \
        awk -v t=$took -v hi=$SILENT_TOTAL_MAX_MS 'BEGIN { if (t > hi) print "took " t " ms" }'
    awk -v t=$took -v sh="$shell" 'BEGIN {
        printf "time silent: korrin gave up after %.2f s, %.2f s of it in its shell commands\n", t / 1000, sh / 1000 }'
    measured silent "the board stopped for $stopped ms outside korrin's shell commands"
    check "silent: flag 226 is 0 at the end" check_equal "226" "$(field silent flag)" 0
}

# 4. A board whose kernel numbers its GPIO banks dynamically (a device tree
#    without the gpio aliases) and whose lines are named: the default build's
#    136 is no line there, and it stops before it drives anything; a build
#    that names the lines (MCU_RESET and 8ff04000.gpio:2) updates the board
#    as the primary case does.
case_dynamic() {
    case_dtb=$assets/board-dynamic.dtb case_board=dynamic
    boot dynamic dynamic || true
    refusal_checks dynamic 136 "no gpio136 directory in /sys/class/gpio after the export" host guest
    if [ -n "$program_lines" ]; then
        case_program=$program_lines
        boot dynamic-lines dynamic --line-rate $BAUD || true
        common_checks dynamic-lines 1 raise-lower "$(flag_hold_ms 64)"
        check_startup dynamic-lines
        update_checks dynamic-lines 64 app
        check "dynamic-lines: korrin-sim saw the end of transmission" check_equal "korrin-sim's status" "$(cat "$work/dynamic-lines/sim.status")" 0
        check "dynamic-lines: flag 0 and reset 1 at the end" check_equal "flag/reset" "$(field dynamic-lines flag)/$(field dynamic-lines reset)" 0/1
    else
        fail "dynamic-lines: no build with the lines by name (--program-lines)"
    fi
    case_program='' case_dtb='' case_board=''
}

# 5. The character-device build (lines 8ff00000.gpio:8 and MCU_UPDATE) on a
#    board without /sys/class/gpio (sysfs not mounted): a primary update, and
#    an N32 update on a board whose flag another program left raised. Only
#    the host witness sees the lines (the guest's polls sysfs), and no shell
#    log times korrin's steps: the hold, settle and start-up pause are
#    timed on the host witness and the trace, the guest's recorder still
#    telling when the board was stopped (its clock set by the console mark).
#    A glitch between two of korrin's steps here
#    would last an ioctl, far less than a witness's sample: that each line
#    becomes an output at its level in one step is shown by the unit and
#    end-to-end tests' record of the requests (tests/fake_gpiochip.h).
cdev_checks() {  # cdev_checks CASE FLAG_MODE [FLAG_HOLD_MS]
    local name=$1 mode=$2 hold=${3:-}
    check "$name: the board ran the case" check_ran "$name"
    check "$name: korrin ran no shell command on a GPIO line" check_no_gpio_commands "$name"
    check "$name: reset line 136 low once for $HOLD_MS-$((HOLD_MS + LATE_MS)) ms, then high (host witness)" check_pulses "$name" host 1 unlogged
    if [ "$mode" = held ]; then
        check "$name: flag 226 high all the time, no glitch (host witness)" check_flag "$name" host held
    else
        check "$name: flag 226 raised before the reset, high until korrin is done, then 0 (host witness)" check_flag "$name" host raise-lower "$hold"
        check "$name: flag settled $SETTLE_MS-$((SETTLE_MS + SETTLE_LATE_MS)) ms before the reset fell (host witness)" check_settle_unlogged "$name"
    fi
    check "$name: first sync byte $STARTUP_MS-$((STARTUP_MS + LATE_MS)) ms after the reset's release (qemu's trace, host witness)" check_startup_unlogged "$name"
    check "$name: UART kept at 8E1 $BAUD without flow control (qemu's trace)" check_uart "$name"
    check "$name: korrin-sim followed the reset line: 1 resets, every byte heard" check_sim_reset "$name" 1
}
case_cdev() {
    if [ -z "$program_cdev" ] || [ -z "$line_helper" ]; then
        fail "cdev: no character-device build (--program-cdev) or no --line-helper"
        return
    fi
    case_program=$program_cdev case_dtb=$assets/board-dynamic.dtb case_board=nosysfs
    boot cdev nosysfs --line-rate $BAUD || true
    cdev_checks cdev raise-lower "$(flag_hold_ms 64)"
    update_checks cdev 64 app
    check "cdev: korrin-sim saw the end of transmission" check_equal "korrin-sim's status" "$(cat "$work/cdev/sim.status")" 0
    check "cdev: flag 0 and reset 1 after korrin exited (host witness)" check_equal "flag/reset" "$(after_exit cdev 226)/$(after_exit cdev 136)" 0/1
    local start end
    start=$(field cdev start) end=$(field cdev end)
    if [ -n "$start" ] && [ -n "$end" ]; then
        measured cdev "the run took $((end - start)) ms on the board"
    fi

    boot cdev-n32 "nosysfs cdevflag1" --n32 || true
    cdev_checks cdev-n32 held
    update_checks cdev-n32 8 n32
    check "cdev-n32: /root/N32 exists" check_equal "/root/N32" "$(field cdev-n32 marker)" yes
    check "cdev-n32: flag 1 and reset 1 after korrin exited (host witness)" check_equal "flag/reset" "$(after_exit cdev-n32 226)/$(after_exit cdev-n32 136)" 1/1
    case_program='' case_dtb='' case_board=''
}

# 6. The character-device build on a board where another program holds the
#    reset line (korrin-board-line, requested as it is): refused before
#    anything is driven or the port opened.
case_busy() {
    if [ -z "$program_cdev" ] || [ -z "$line_helper" ]; then
        fail "busy: no character-device build (--program-cdev) or no --line-helper"
        return
    fi
    case_program=$program_cdev case_dtb=$assets/board-dynamic.dtb case_board=nosysfs
    boot busy "nosysfs busy" || true
    refusal_checks busy 8ff00000.gpio:8 "Device or resource busy, held by korrin-board-line" host
    case_program='' case_dtb='' case_board=''
}

echo "board: $(cat "$assets/kernel.txt") on qemu-system-arm -M vexpress-a15 (TCG), $(basename "$program") $program_size bytes"
for name in "${CASES[@]}"; do
    if [ ${#only[@]} -gt 0 ] && [[ " ${only[*]} " != *" $name "* ]]; then continue; fi
    failed_before=$failed
    "case_$name"
    # korrin's standard error, when the case failed and it said something.
    if [ "$failed" -gt "$failed_before" ] && [ -n "$(section "$name" err)" ]; then
        echo "     korrin's standard error in $name:"
        section "$name" err | head -n 20 | sed 's/^/     | /'
    fi
done

# Each case's boots: the case's own, then any it named CASE-something.
boots=()
for name in "${CASES[@]}"; do
    boots+=("$name")
    for dir in "$work/$name"-*/; do [ -d "$dir" ] && boots+=("$(basename "$dir")"); done
done
for name in "${boots[@]}"; do
    [ -f "$work/$name/seconds" ] || continue
    gap=$(sed -n 's/^# samples \([0-9]*\) longest-gap-ms \([0-9.]*\) at-ms \([0-9]*\)/\1 samples, longest gap \2 ms at \3 ms/p' "$work/$name/host.levels")
    guest=$(section "$name" levels | sed -n 's/^# samples \([0-9]*\) longest-gap-ms \([0-9]*\) at-ms \([0-9]*\)/\1 samples, longest gap \2 ms at \3 ms/p')
    echo "time $name: boot and run $(cat "$work/$name/seconds") s; host witness ${gap:-gave no summary}; guest witness ${guest:-gave no summary}"
    [ ! -f "$work/$name/measured" ] || echo "time $name: $(paste -sd ';' "$work/$name/measured" | sed 's/;/; /g')"
    echo "levels $name: after korrin exited (host witness) reset 136=$(after_exit "$name" 136) flag 226=$(after_exit "$name" 226)"
done
echo "time total: $SECONDS s"
echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
