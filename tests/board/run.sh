#!/bin/bash
# The shipped program on an emulated 32-bit ARM board (make board-test).
#
#   tests/board/run.sh --program KORRIN --sim KORRIN_SIM --levels LEVELS --assets DIR
#                      [--program-lines KORRIN] [--program-cdev KORRIN]
#                      [--line-helper KORRIN_BOARD_LINE] [--keep DIR] [--only CASE]...
#
# KORRIN is the static armhf program built with the default settings; the
# cases of a board whose GPIO banks are numbered dynamically and of the
# character device need the builds with other line settings (see
# mk/board.mk) and the static armhf korrin-board-line. KORRIN_SIM
# and LEVELS (korrin-board-levels) are built for this machine, DIR holds what
# tests/board/assets.sh prepared. Every case boots the board afresh: korrin
# runs as its first process's child, against korrin-sim on the host end of
# ttyAMA1. Two witnesses record GPIO lines 136 and 226: the host reads the
# GPIO registers out of the guest's RAM file every millisecond, and a shell
# loop in the guest polls the sysfs files. The board's /bin/sh logs the
# commands korrin runs, and qemu's trace shows how the guest driver
# programmed the UART. --keep DIR keeps every case's files in DIR.
# The last line of the output is "N passed, N failed"; the exit status is 0
# only when nothing failed.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
program='' program_lines='' program_cdev='' line_helper='' sim='' levels='' assets='' keep='' only=()
while [ $# -gt 0 ]; do
    case "$1" in
        --program) program=$2; shift 2 ;;
        --program-lines) program_lines=$2; shift 2 ;;
        --program-cdev) program_cdev=$2; shift 2 ;;
        --line-helper) line_helper=$2; shift 2 ;;
        --sim) sim=$2; shift 2 ;;
        --levels) levels=$2; shift 2 ;;
        --assets) assets=$2; shift 2 ;;
        --keep) keep=$2; shift 2 ;;
        --only) only+=("$2"); shift 2 ;;
        *) echo "usage: $0 --program KORRIN --sim KORRIN_SIM --levels LEVELS --assets DIR [--program-lines KORRIN] [--program-cdev KORRIN] [--line-helper KORRIN_BOARD_LINE] [--keep DIR] [--only CASE]" >&2
           exit 2 ;;
    esac
done
for f in "$program" "$sim" "$levels" "$assets/vmlinuz" "$assets/board.dtb" "$assets/board-dynamic.dtb" "$assets/base.cpio"; do
    [ -f "$f" ] || { echo "board: missing $f" >&2; exit 2; }
done

BAUD=115200
BOOT_LIMIT_S=120          # one case, boot included; a loaded machine boots in 15 s
RAM_MIB=256
# Where the GPIO banks sit in the RAM file (see assets.sh) and the lines' bits.
BANK4_OFFSET=0x0ff00000   # gpio4: lines 128-159
BANK7_OFFSET=0x0ff04000   # gpio7: lines 224-255
# The reset pulse: 200 ms asleep, then a shell start-up to raise the line.
PULSE_MIN_MS=200
PULSE_MAX_MS=1000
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

passed=0 failed=0
ok() { passed=$((passed + 1)); echo "ok   $*"; }
fail() { failed=$((failed + 1)); echo "FAIL $*"; }
check() {  # check DESCRIPTION COMMAND...: passes when COMMAND prints nothing and succeeds
    local what=$1 why; shift
    if why=$("$@" 2>&1) && [ -z "$why" ]; then ok "$what"; else fail "$what${why:+: $why}"; fi
}

# --- clean-up: nothing may outlive the run ---------------------------------
work=$(mktemp -d /tmp/korrin-board.XXXXXX)
ram=
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    pids=()
    [ -z "$ram" ] || rm -f "$ram"
    ram=
    if [ -n "$keep" ]; then
        mkdir -p "$keep" && cp -r "$work"/. "$keep"/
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
# and board.dtb unless a case sets them) and
# leaves in $work/CASE/: report (from the guest: status, output, its level
# history, the shell's log), host.levels, trace, sim.out, sim.stats,
# sim.status, console, and qemu.limit when the boot went wrong.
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
    "$sim" --idle-exit 0 --out "$dir/sim.out" --stats "$dir/sim.stats" "$@" \
        > "$dir/sim.path" 2> "$dir/sim.err" &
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

    ram=$(mktemp /dev/shm/korrin-board.XXXXXX)
    truncate -s ${RAM_MIB}M "$ram"
    $realtime "$levels" "$ram" "136:$((BANK4_OFFSET)):8" "226:$((BANK7_OFFSET)):2" > "$dir/host.levels" &
    local levels_pid=$!
    pids+=("$levels_pid")

    local started=$SECONDS
    qemu-system-arm -M vexpress-a15,memory-backend=ram -m ${RAM_MIB}M -smp 1 -accel tcg \
        -object memory-backend-file,id=ram,size=${RAM_MIB}M,mem-path="$ram",share=on \
        -kernel "$assets/vmlinuz" -dtb "${case_dtb:-$assets/board.dtb}" -initrd "$dir/initrd" \
        -append "console=ttyAMA0 mem=$((RAM_MIB - 1))M maxcpus=1 cryptomgr.notests quiet panic=-1" \
        -nodefaults -display none -no-reboot -audiodev none,id=silence -global pl041.audiodev=silence \
        -serial file:"$dir/console" -chardev serial,id=mcu,path="$pty" -serial chardev:mcu \
        -serial file:"$dir/report" \
        -trace pl011_write -D "$dir/trace" \
        > "$dir/qemu.err" 2>&1 &
    local qemu_pid=$!
    pids+=("$qemu_pid")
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
    rm -f "$ram"
    ram=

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
    return 0
}

# --- reading the results ----------------------------------------------------------
field() {  # field CASE KEY: the "@@ KEY value" line of the guest's report
    [ -f "$work/$1/report" ] || return 0
    sed -n "s/^@@ $2 //p" "$work/$1/report" | tr -d '\r' | head -n 1
}
section() {  # section CASE NAME: the report's lines between "@@ NAME" and the next "@@"
    [ -f "$work/$1/report" ] || return 0
    tr -d '\r' < "$work/$1/report" | awk -v s="@@ $2" '$0 == s { on = 1; next } /^@@ / { on = 0 } on'
}
witness() {  # witness CASE host|guest: "seen before line level" lines
    if [ "$2" = host ]; then grep -v '^#' "$work/$1/host.levels" || true; else section "$1" levels; fi
}

# The witnesses' histories: "seen before line level" lines, the change having
# happened after the sample at "before" and by the one at "seen". A check fails
# only when no moment in those windows would make it pass. The guest's clock
# has steps of 10 ms.
resolution() { if [ "$1" = host ]; then echo 1; else echo 10; fi; }

# Checks a history of line 136: COUNT low pulses of PULSE_MIN_MS to
# PULSE_MAX_MS, each followed by a high level, and high at the end.
check_pulses() {  # check_pulses CASE WITNESS COUNT
    witness "$1" "$2" | awk -v want="$3" -v min=$PULSE_MIN_MS -v max=$PULSE_MAX_MS -v res="$(resolution "$2")" '
        $3 == 136 {
            if ($4 == "0" && level != "0") { n++; fell_seen = $1; fell_before = $2 }
            if ($4 != "0" && level == "0") {
                longest = $1 - fell_before + res; shortest = $2 - fell_seen - res
                lens = lens " " $1 - fell_seen (longest - shortest > 2 * res + 2 ? "(" shortest "-" longest ")" : "")
                if (longest < min || shortest > max) bad = bad " a pulse out of " min "-" max " ms;"
                if ($4 != "1") bad = bad " released to " $4 ";"
            }
            level = $4
        }
        END {
            if (n != want) bad = bad " " n + 0 " low pulses, want " want ";"
            if (level != "1") bad = bad " ends at " (level == "" ? "nothing" : level) ";"
            if (bad != "") print "136 pulses [" lens " ] ms:" bad
        }'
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

# Checks the board shell's log of korrin's commands ("forked ended command"):
# COUNT commands that raise the reset line, each forked at least PULSE_MIN_MS
# after the end of the command before it that drove the line. Unlike the
# level histories this leaves out the time a shell takes to start, which on an
# emulated CPU can outlast a short reset. The log's clock has steps of 10 ms.
# The reset line's sysfs number as the board numbered it (the report's
# "@@ lines RESET FLAG"), 136 unless its banks are numbered dynamically.
reset_number() {  # reset_number CASE
    local lines
    lines=$(field "$1" lines)
    echo "${lines%% *}"
}
check_hold() {  # check_hold CASE COUNT
    section "$1" commands | awk -v want="$2" -v min=$PULSE_MIN_MS -v res=10 -v line="$(reset_number "$1")" '
        { command = $0; sub(/^[0-9]+ [0-9]+ /, "", command) }
        command ~ ("^echo (1 > [^ ]*/gpio" line "/value|high > [^ ]*/gpio" line "/direction)$") {
            n++
            if (low_end == "") { bad = bad " raised without being driven first;"; next }
            hold = $1 - low_end; holds = holds " " hold
            if (hold + res < min) bad = bad " held " hold " ms;"
            low_end = ""
            next
        }
        command ~ ("/gpio" line "/") { low_end = $2 }
        END {
            if (n != want) bad = bad " " n + 0 " commands raised it, want " want ";"
            if (bad != "") print "reset holds [" holds " ] ms:" bad
        }'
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

# The UART the guest programmed for korrin: each write of the line control
# register (0x2c) that turns parity on, and the rate that the divisors written
# just before it give with the UARTs' 24 MHz reference clock (qemu knows no
# clock for them and cannot say). Only korrin asks for parity; the console and
# the report port stay at 8N1.
check_uart() {  # check_uart CASE
    awk -v baud=$BAUD -v clock=$UART_CLOCK_HZ '
        function hex(s,    i, n) {
            s = tolower(substr(s, 3)); n = 0
            for (i = 1; i <= length(s); i++) n = n * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
            return n
        }
        function bit(n, k) { return int(n / 2 ^ k) % 2 }
        !/pl011_write addr / { next }
        $(NF - 2) == "0x00000024" { ibrd = hex($NF); next }
        $(NF - 2) == "0x00000028" { fbrd = hex($NF); next }
        $(NF - 2) != "0x0000002c" { next }
        {
            lcr = hex($NF)
            if (!bit(lcr, 1)) next                            # no parity: not korrin
            found++
            rate = 64 * ibrd + fbrd ? clock * 4 / (64 * ibrd + fbrd) : 0
            # 8 data bits (WLEN 3), even parity (EPS), 1 stop bit (no STP2), no stick parity
            if (!bit(lcr, 5) || !bit(lcr, 6) || !bit(lcr, 2) || bit(lcr, 3) || bit(lcr, 7))
                bad = bad sprintf(" line control 0x%02x is not 8E1;", lcr)
            if (rate < baud * 0.99 || rate > baud * 1.01)
                bad = bad sprintf(" divisors %d + %d/64 give %.0f bit/s, not %d;", ibrd, fbrd, rate, baud)
        }
        END {
            if (!found) print "no parity-enabled setting of a UART in the trace"
            else if (bad != "") print "UART:" bad
        }' "$work/$1/trace"
}

# Checks that hold for every case: the board ran the case to its end, and
# korrin-sim saw what it should.
check_ran() {  # check_ran CASE
    [ ! -s "$work/$1/qemu.limit" ] || { cat "$work/$1/qemu.limit"; return; }
    tr -d '\r' < "$work/$1/report" 2>/dev/null | grep -qx '@@ done' ||
        echo "no complete report from the board: $(tail -n 5 "$work/$1/console" 2>/dev/null)"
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
# Checks that the guest never set a UART to 8E1: korrin did not open the port.
check_no_port() {  # check_no_port CASE
    check_uart "$1" | grep -q '^no parity-enabled' || echo "a UART was set up for korrin"
}
# Checks that korrin ran no shell command (the character device needs none).
check_no_commands() {  # check_no_commands CASE
    section "$1" commands | head -n 3
}
# What korrin prints when a line cannot be had.
refusal_output() {  # refusal_output LINE REASON
    printf 'nationsFileName: /data/n32.hex\nGPIO line %s is not available: %s.\n' "$1" "$2"
}

both_witnesses() {  # both_witnesses CASE DESCRIPTION CHECK ARGS...: the check on each witness
    local name=$1 what=$2 fn=$3; shift 3
    check "$name: $what (host witness)" "$fn" "$name" host "$@"
    check "$name: $what (guest witness)" "$fn" "$name" guest "$@"
}

selected() {
    [ ${#only[@]} -eq 0 ] && return 0
    local c
    for c in "${only[@]}"; do [ "$c" = "$1" ] && return 0; done
    return 1
}

# How long the flag must stay high after the reset line's release in an
# update of PAGES pages: the loader's start-up, then the frames on the line.
flag_hold_ms() {  # flag_hold_ms PAGES
    awk -v n="$1" -v b=$FRAME_BITS -v r=$BAUD 'BEGIN { printf "%d", 200 + n * b * 1000 / r }'
}
frame_ms() { awk -v b=$FRAME_BITS -v r=$BAUD 'BEGIN { printf "%.1f", b * 1000 / r }'; }

echo "board: $(cat "$assets/kernel.txt" 2>/dev/null) on qemu-system-arm -M vexpress-a15 (TCG), $(basename "$program") $(stat -c %s "$program") bytes"

# 1. A primary update of 64 KiB at 115200, the simulator keeping a real line's
#    pace; on a board that was never updated (no line exported yet).
if selected primary; then
    boot primary "" --line-rate $BAUD || true
    check "primary: the board ran the case" check_ran primary
    check "primary: exit status 0" check_equal "exit status" "$(field primary status)" 0
    update_output 64 > "$work/primary.want"
    check "primary: output" check_output primary "$work/primary.want"
    check "primary: korrin-sim holds the image" check_image primary app
    check "primary: korrin-sim saw the end of transmission" check_equal "korrin-sim's status" "$(cat "$work/primary/sim.status")" 0
    both_witnesses primary "reset line 136 low once for 200 ms, then high" check_pulses 1
    check "primary: reset held low 200 ms (board shell's log)" check_hold primary 1
    hold=$(flag_hold_ms 64)
    both_witnesses primary "flag 226 raised before the reset, high through the transfer, then 0" check_flag raise-lower "$hold"
    check "primary: flag 226 is 0 and reset 136 is 1 at the end" check_equal "226/136" "$(field primary flag)/$(field primary reset)" 0/1
    check "primary: no marker file" check_equal "/root/N32" "$(field primary marker)" no
    check "primary: UART programmed for 8E1 at $BAUD" check_uart primary
    # The whole run, and the transfer alone: from the reset line's release
    # and the loader's 200 ms start-up to the fork of the command that lowers
    # the flag (the board shell's log), against what the line allows.
    start=$(field primary start) end=$(field primary end)
    transfer=$(section primary commands | awk '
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
fi

# 2. An N32 update on a board whose flag an earlier N32 update left raised.
if selected n32; then
    boot n32 flag1 --n32 || true
    check "n32: the board ran the case" check_ran n32
    check "n32: exit status 0" check_equal "exit status" "$(field n32 status)" 0
    update_output 8 > "$work/n32.want"
    check "n32: output" check_output n32 "$work/n32.want"
    check "n32: korrin-sim holds the N32 image" check_image n32 n32
    check "n32: /root/N32 exists" check_equal "/root/N32" "$(field n32 marker)" yes
    check "n32: flag 226 is 1 at the end" check_equal "226" "$(field n32 flag)" 1
    both_witnesses n32 "flag 226 high all the time, no glitch" check_flag held
    both_witnesses n32 "reset line 136 low once for 200 ms, then high" check_pulses 1
    check "n32: reset held low 200 ms (board shell's log)" check_hold n32 1
    check "n32: UART programmed for 8E1 at $BAUD" check_uart n32
fi

# 3. A board whose loader never answers.
if selected silent; then
    boot silent "" --no-sync || true
    check "silent: the board ran the case" check_ran silent
    check "silent: exit status 255" check_equal "exit status" "$(field silent status)" 255
    silent_output > "$work/silent.want"
    check "silent: output" check_output silent "$work/silent.want"
    check "silent: korrin-sim got 4 sync bytes" check_equal "syncs" "$(sed -n 's/^syncs=//p' "$work/silent/sim.stats")" 4
    start=$(field silent start) end=$(field silent end)
    took=$(( ${end:-0} - ${start:-0} ))
    shell=$(section silent commands | awk '{ sum += $2 - $1 } END { print sum + 0 }')
    own=$((took - shell))
    check "silent: gave up after $SILENT_MIN_MS-$SILENT_MAX_MS ms besides its shell commands" \
        awk -v t=$own -v lo=$SILENT_MIN_MS -v hi=$SILENT_MAX_MS 'BEGIN { if (t < lo || t > hi) print "took " t " ms" }'
    check "silent: gave up within $SILENT_TOTAL_MAX_MS ms in all" \
        awk -v t=$took -v hi=$SILENT_TOTAL_MAX_MS 'BEGIN { if (t > hi) print "took " t " ms" }'
    awk -v t=$took -v sh="$shell" 'BEGIN {
        printf "time silent: korrin gave up after %.2f s, %.2f s of it in its shell commands\n", t / 1000, sh / 1000 }'
    both_witnesses silent "reset line 136 low twice for 200 ms, then high" check_pulses 2
    check "silent: reset held low 200 ms twice (board shell's log)" check_hold silent 2
    # Two 5 s reads follow the last reset before the flag may fall.
    both_witnesses silent "flag 226 raised before the reset, high until korrin gives up, then 0" check_flag raise-lower 10000
    check "silent: flag 226 is 0 at the end" check_equal "226" "$(field silent flag)" 0
    check "silent: UART programmed for 8E1 at $BAUD" check_uart silent
fi

# 4. A board whose kernel numbers its GPIO banks dynamically (a device tree
#    without the gpio aliases) and whose lines are named: the default build's
#    136 is no line there, and it stops before it drives anything; a build
#    that names the lines (MCU_RESET and 8ff04000.gpio:2) updates the board
#    as the primary case does.
if selected dynamic; then
    case_dtb=$assets/board-dynamic.dtb
    boot dynamic dynamic || true
    check "dynamic: the board ran the case" check_ran dynamic
    check "dynamic: the banks are numbered dynamically" \
        awk -v l="$(field dynamic lines)" 'BEGIN { if (l == "136 226" || l == "") print "lines " l }'
    check "dynamic: exit status 255" check_equal "exit status" "$(field dynamic status)" 255
    refusal_output 136 "export failed" > "$work/dynamic.want"
    check "dynamic: output" check_output dynamic "$work/dynamic.want"
    check "dynamic: korrin-sim got no sync byte" check_equal "syncs" "$(sed -n 's/^syncs=//p' "$work/dynamic/sim.stats")" 0
    check "dynamic: the serial port was not set up" check_no_port dynamic
    both_witnesses dynamic "neither line driven" check_undriven
    if [ -n "$program_lines" ]; then
        case_program=$program_lines
        boot dynamic-lines dynamic --line-rate $BAUD || true
        check "dynamic-lines: the board ran the case" check_ran dynamic-lines
        check "dynamic-lines: exit status 0" check_equal "exit status" "$(field dynamic-lines status)" 0
        update_output 64 > "$work/dynamic-lines.want"
        check "dynamic-lines: output" check_output dynamic-lines "$work/dynamic-lines.want"
        check "dynamic-lines: korrin-sim holds the image" check_image dynamic-lines app
        check "dynamic-lines: korrin-sim saw the end of transmission" check_equal "korrin-sim's status" "$(cat "$work/dynamic-lines/sim.status")" 0
        both_witnesses dynamic-lines "reset line low once for 200 ms, then high" check_pulses 1
        check "dynamic-lines: reset held low 200 ms (board shell's log)" check_hold dynamic-lines 1
        both_witnesses dynamic-lines "flag raised before the reset, high through the transfer, then 0" check_flag raise-lower "$(flag_hold_ms 64)"
        check "dynamic-lines: flag 0 and reset 1 at the end" check_equal "flag/reset" "$(field dynamic-lines flag)/$(field dynamic-lines reset)" 0/1
        check "dynamic-lines: UART programmed for 8E1 at $BAUD" check_uart dynamic-lines
    else
        fail "dynamic-lines: no build with the lines by name (--program-lines)"
    fi
    case_program='' case_dtb=''
fi

# 5. The character-device build (lines 8ff00000.gpio:8 and MCU_UPDATE) on a
#    board without /sys/class/gpio (sysfs not mounted): a primary update, and
#    an N32 update on a board whose flag another program left raised. The
#    lines are seen by the host witness alone (the guest's polls sysfs).
if selected cdev; then
    if [ -n "$program_cdev" ] && [ -n "$line_helper" ]; then
        case_program=$program_cdev case_dtb=$assets/board-dynamic.dtb
        boot cdev nosysfs --line-rate $BAUD || true
        check "cdev: the board ran the case" check_ran cdev
        check "cdev: exit status 0" check_equal "exit status" "$(field cdev status)" 0
        update_output 64 > "$work/cdev.want"
        check "cdev: output" check_output cdev "$work/cdev.want"
        check "cdev: korrin-sim holds the image" check_image cdev app
        check "cdev: korrin-sim saw the end of transmission" check_equal "korrin-sim's status" "$(cat "$work/cdev/sim.status")" 0
        check "cdev: no shell command run" check_no_commands cdev
        check "cdev: reset line low once for 200 ms, then high (host witness)" check_pulses cdev host 1
        check "cdev: flag raised before the reset, high through the transfer, then 0 (host witness)" check_flag cdev host raise-lower "$(flag_hold_ms 64)"
        check "cdev: flag 0 and reset 1 after korrin exited (host witness)" check_equal "flag/reset" "$(after_exit cdev 226)/$(after_exit cdev 136)" 0/1
        check "cdev: UART programmed for 8E1 at $BAUD" check_uart cdev
        start=$(field cdev start) end=$(field cdev end)
        if [ -n "$start" ] && [ -n "$end" ]; then
            echo "time cdev: the run took $(awk -v t=$((end - start)) 'BEGIN { printf "%.2f", t / 1000 }') s on the board, no shell command among it"
        fi

        boot cdev-n32 "nosysfs cdevflag1" --n32 || true
        check "cdev-n32: the board ran the case" check_ran cdev-n32
        check "cdev-n32: exit status 0" check_equal "exit status" "$(field cdev-n32 status)" 0
        update_output 8 > "$work/cdev-n32.want"
        check "cdev-n32: output" check_output cdev-n32 "$work/cdev-n32.want"
        check "cdev-n32: korrin-sim holds the N32 image" check_image cdev-n32 n32
        check "cdev-n32: /root/N32 exists" check_equal "/root/N32" "$(field cdev-n32 marker)" yes
        check "cdev-n32: flag high all the time, no glitch (host witness)" check_flag cdev-n32 host held
        check "cdev-n32: reset line low once for 200 ms, then high (host witness)" check_pulses cdev-n32 host 1
        check "cdev-n32: flag 1 and reset 1 after korrin exited (host witness)" check_equal "flag/reset" "$(after_exit cdev-n32 226)/$(after_exit cdev-n32 136)" 1/1
        case_program='' case_dtb=''
    else
        fail "cdev: no character-device build (--program-cdev) or no --line-helper"
    fi
fi

# 6. The character-device build on a board where another program holds the
#    reset line (korrin-board-line, requested as it is): refused before
#    anything is driven or the port opened.
if selected busy; then
    if [ -n "$program_cdev" ] && [ -n "$line_helper" ]; then
        case_program=$program_cdev case_dtb=$assets/board-dynamic.dtb
        boot busy "nosysfs busy" || true
        check "busy: the board ran the case" check_ran busy
        check "busy: exit status 255" check_equal "exit status" "$(field busy status)" 255
        refusal_output 8ff00000.gpio:8 "Device or resource busy" > "$work/busy.want"
        check "busy: output" check_output busy "$work/busy.want"
        check "busy: korrin-sim got no sync byte" check_equal "syncs" "$(sed -n 's/^syncs=//p' "$work/busy/sim.stats")" 0
        check "busy: the serial port was not set up" check_no_port busy
        check "busy: neither line driven (host witness)" check_undriven busy host
        case_program='' case_dtb=''
    else
        fail "busy: no character-device build (--program-cdev) or no --line-helper"
    fi
fi

for name in primary n32 silent dynamic dynamic-lines cdev cdev-n32 busy; do
    [ -f "$work/$name/seconds" ] || continue
    gap=$(sed -n 's/^# samples \([0-9]*\) longest-gap-ms \([0-9.]*\) at-ms \([0-9]*\)/\1 samples, longest gap \2 ms at \3 ms/p' "$work/$name/host.levels")
    echo "time $name: boot and run $(cat "$work/$name/seconds") s; host witness ${gap:-gave no summary}"
    echo "levels $name: after korrin exited (host witness) reset 136=$(after_exit "$name" 136) flag 226=$(after_exit "$name" 226)"
done
echo "time total: $SECONDS s"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
