#!/bin/bash
# Shows that the emulated board's checks catch real faults that only a boot
# can show: builds the board program with one planted fault at a time, runs
# the board case that must see it, and counts the fault as caught only when
# the board ran the case and every check the fault names (by its id, as
# "FAIL CASE: ID: ...") failed. The checker's own faults, planted into
# recordings, run in make test (ctest -L board-check); CI runs those, and
# only confirms with --check that every fault here can still be planted: the
# whole run builds the program and boots the board once per fault, after a
# control run of the unchanged program (about 8 minutes).
#
#   tests/board/faults.sh [--check] [--keep DIR] [FAULT...]   (default: all; see the table)
#
# --keep DIR keeps each run's whole report (DIR/control-CASE.log, DIR/FAULT.log).
#
# Runs from the top of the source tree. A fault is a build setting given to
# CMake, or a text replaced in a copy of the tracked files as they are in the
# working tree ("\n" in a text stands for a line break). A fault in a variant
# of the board program, built with other line settings (lines, cdev or a
# wiring build; see mk/board.mk), names the variant last. Its scratch
# directory is locked while it runs and removed at the end; one left by a
# run that was killed outright is removed by the next. Its builds and boots
# end with it.
set -euo pipefail
caller=$PWD
cd "$(dirname "$0")/../.."

# name | board case | check ids that must fail, ";" between | setting, or file | text | replacement | variant
faults=(
    "short-reset|primary|hold-asked;startup-asked;startup|KORRIN_RESET_HOLD_MS=20"
    "long-reset|primary|hold-asked;startup-asked|KORRIN_RESET_HOLD_MS=400"
    "hold-250|primary|hold-asked|KORRIN_RESET_HOLD_MS=250"
    "settle-800|primary|settle-asked;settle|KORRIN_SETTLE_MS=800"
    "no-settle|primary|settle-asked;settle|KORRIN_SETTLE_MS=0"
    "long-settle|primary|settle-asked|KORRIN_SETTLE_MS=1500"
    "short-read|silent|reads-asked;reads|KORRIN_READ_TIMEOUT_MS=4000"
    "long-read|silent|reads-asked|KORRIN_READ_TIMEOUT_MS=6000"
    "third-sync|silent|syncs;output|src/stm32.cpp|SYNC_ATTEMPTS = 2;|SYNC_ATTEMPTS = 3;"
    "flag-left-high|primary|lines-asked;flag;levels-end|src/stm32.cpp|return gpio_line_out(&flagLine, level) == 0|return gpio_line_out(&flagLine, 1 + 0 * level) == 0"
    "flag-after-connect|primary|lines-asked;settle-asked;flag|src/main.cpp|    if (stm32UpdateFLag(1) != 0)\n        return false;\n    // Raised, and no loader has answered: lowered as when none answers.\n    if (stopWaitUs(SETTLE_BEFORE_CONNECT_US) != 0) {\n        stopped(0);\n        return false;\n    }\n    *outcome = stm32Init(options.serialPort, static_cast<uint32_t>(options.baudRate));|    if (stopWaitUs(SETTLE_BEFORE_CONNECT_US) != 0) {\n        stopped(0);\n        return false;\n    }\n    *outcome = stm32Init(options.serialPort, static_cast<uint32_t>(options.baudRate));\n    if (stm32UpdateFLag(1) != 0)\n        return false;"
    "wrong-line|primary|lines-asked;sim-reset;status|KORRIN_RESET_LINE=137"
    "sync-before-reset|primary|startup-asked;startup;sim-reset;status|src/stm32.cpp|        if (stm32Reboot() != 0)\n            return CONNECT_NO_LINE;\n        int outcome = stm32Sync();|        int outcome = stm32Sync();\n        if (stm32Reboot() != 0)\n            return CONNECT_NO_LINE;"
    "odd-parity|primary|terminal-asked;uart|src/stm32.cpp|PARITY = 'E'|PARITY = 'O'"
    "wrong-rate|primary|terminal-asked;uart|src/serial.cpp|{115200, B115200}|{115200, B57600}"
    "out-direction|n32|lines-asked|src/gpio.cpp|value == 1 ? \"high\" : \"low\"|value == 0 ? \"low\" : \"out\""
    "cdev-wrong-offset|cdev|lines-asked;sim-reset;status;levels-end|src/gpio_cdev.cpp|request.offsets[0] = where.offset;|request.offsets[0] = where.offset + 1;|cdev"
    "cdev-long-reset|cdev|hold-asked;startup-asked|KORRIN_RESET_HOLD_MS=400|||cdev"
    "cdev-no-settle|cdev|settle-asked;settle|KORRIN_SETTLE_MS=0|||cdev"
    "sysfs-wrong-base|dynamic-lines|lines-asked;sim-reset;status|src/gpio.cpp|*number = base + offset;|*number = base + offset + 1;|lines"
    "term-reset-left-low|term-hold|lines-asked;pulses;levels-end|src/stm32.cpp|    if (board.resetHeld)\n        (void)gpio_line_set(&resetLine, 1);|    if (board.resetHeld)\n        (void)resetLine;"
    "eot-stop-fails|term-eot|status;output;stop|src/stm32.cpp|        eotAnswer = waitEndAfterStop(eotSent, &answer);|        eotAnswer = ANSWER_STOPPED + 0 * waitEndAfterStop(eotSent, &answer);"
)

only_check=0 keep=
while [ $# -gt 0 ]; do
    case $1 in
        --check) only_check=1; shift ;;
        --keep) [ $# -ge 2 ] || { echo "faults: --keep needs a directory" >&2; exit 2; }
                keep=$2; [[ "$keep" == /* ]] || keep=$caller/$keep; shift 2 ;;
        *) break ;;
    esac
done
wanted=("$@")
known=" "
for fault in "${faults[@]}"; do known+="${fault%%|*} "; done
for name in "${wanted[@]}"; do
    [[ "$known" == *" $name "* ]] || { echo "faults: no fault '$name' (faults:$known)" >&2; exit 2; }
done

# A run killed outright leaves its directory unlocked: the next one removes it.
find /tmp -maxdepth 1 -name 'korrin-faults.*' -type d -mmin +1 2>/dev/null | while read -r stale; do
    [ -f "$stale/.lock" ] || continue
    if flock -n "$stale/.lock" true 2>/dev/null; then rm -rf "$stale"; fi
done
scratch=$(mktemp -d /tmp/korrin-faults.XXXXXX)
exec {lockfd}> "$scratch/.lock"
flock "$lockfd"
child=
cleanup() {
    trap '' INT TERM HUP
    if [ -n "$child" ]; then
        kill "$child" 2>/dev/null || true
        wait "$child" 2>/dev/null || true
    fi
    rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
# Runs a command as this script's child, ended with it however it ends (a
# SIGKILL of this script included: PR_SET_PDEATHSIG).
tied() {
    setpriv --pdeathsig TERM -- "$@" &
    child=$!
    local status=0
    wait "$child" || status=$?
    child=
    return "$status"
}

# The line settings of make board-test's VARIANT of the board program
# (mk/board.mk), one CMake argument a line; nothing for the default build.
line_settings() {  # line_settings VARIANT
    [ -n "$1" ] || return 0
    local var
    var=$(echo "BOARD_$1_SETTINGS" | tr '[:lower:]-' '[:upper:]_')
    sed -n "s/^$var *:= *//p" mk/board.mk | tr ' ' '\n' | grep . ||
        { echo "no $var in mk/board.mk" >&2; return 1; }
}

# plant NAME TARGET_DIR SETTING_OR_FILE TEXT REPLACEMENT [VARIANT]: leaves the
# source tree to build in TARGET_DIR/src-tree and the CMake arguments in
# TARGET_DIR/cmake-args; fails, saying why, when the fault cannot be planted.
plant() {
    local name=$1 dir=$2 what=$3 text=${4:-} replacement=${5:-} variant=${6:-}
    mkdir -p "$dir/tree"
    git ls-files -z | xargs -0 cp --parents -t "$dir/tree"
    line_settings "$variant" > "$dir/cmake-args" || { echo "no line settings for the variant '$variant'"; return 1; }
    if [ -z "$text" ]; then
        local setting=${what%%=*}
        grep -q "^set($setting " CMakeLists.txt || { echo "$setting is no build setting in CMakeLists.txt"; return 1; }
        grep -rqw "$setting" src || { echo "no source in src/ uses $setting"; return 1; }
        echo "-D$what" >> "$dir/cmake-args"
        return 0
    fi
    local file=$dir/tree/$what
    [ -f "$file" ] || { echo "$what is not a tracked file"; return 1; }
    TEXT=$text REPLACEMENT=$replacement perl -0777 -i -e '
        my ($t, $r) = ($ENV{TEXT}, $ENV{REPLACEMENT});
        s/\\n/\n/g for $t, $r;
        local $/; my $all = <>;
        my $n = () = $all =~ /\Q$t\E/g;
        die "found $n times\n" unless $n == 1;
        $all =~ s/\Q$t\E/$r/;
        print $all;' "$file" 2> "$dir/plant.err" ||
        { echo "'$text' is not once in $what: $(cat "$dir/plant.err")"; return 1; }
    # The planted fault must still compile, with the shipped settings as the
    # build gives them to every source.
    g++ -std=c++20 -fsyntax-only -I"$dir/tree/src" -DKORRIN_GPIO_CDEV=0 -DKORRIN_RESET_LINE='"136"' \
        -DKORRIN_FLAG_LINE='"226"' -DKORRIN_GPIO_DIR='"/sys/class/gpio"' -DKORRIN_GPIO_DEV_DIR='"/dev"' \
        -DKORRIN_N32_MARKER='"/root/N32"' -DKORRIN_READ_TIMEOUT_MS=5000 -DKORRIN_SETTLE_MS=1000 \
        -DKORRIN_RESET_HOLD_MS=200 -DKORRIN_RESET_INVERTED=0 -DKORRIN_FLAG_INVERTED=0 \
        -DKORRIN_RESET_OPEN_DRAIN=0 -DKORRIN_VERSION='"faults"' "$file" 2> "$dir/syntax.err" ||
        { echo "$what does not compile with the fault:"; head -n 5 "$dir/syntax.err"; return 1; }
}

selected() {
    [ ${#wanted[@]} -eq 0 ] && return 0
    [[ " ${wanted[*]} " == *" $1 "* ]]
}

if [ "$only_check" -eq 1 ]; then
    bad=0
    for fault in "${faults[@]}"; do
        IFS='|' read -r name case checks what text replacement variant <<< "$fault"
        selected "$name" || continue
        if why=$(plant "$name" "$scratch/$name" "$what" "$text" "$replacement" "$variant"); then
            echo "ok   $name can be planted ($case: ${checks//;/, })"
        else
            echo "FAIL $name cannot be planted: $why"
            bad=$((bad + 1))
        fi
        rm -rf "${scratch:?}/$name"
    done
    [ "$bad" -eq 0 ]
    exit
fi

build=${BUILD_DIR:-build}
[ -z "$keep" ] || mkdir -p "$keep"
tied make -s board-inputs > "$scratch/inputs.log" 2>&1 || { tail -n 30 "$scratch/inputs.log"; exit 1; }
board() {  # board PROGRAM VARIANT CASE LOG: one run of the board, PROGRAM standing in for VARIANT's
    local programs=(--program build-board-armhf/korrin.stripped
                    --program-lines build-board-armhf-lines/korrin.stripped
                    --program-cdev build-board-armhf-cdev/korrin.stripped
                    --program-inverted build-board-armhf-inverted/korrin.stripped
                    --program-cdev-inverted build-board-armhf-cdev-inverted/korrin.stripped
                    --program-open-drain build-board-armhf-open-drain/korrin.stripped) i
    for ((i = 0; i < ${#programs[@]}; i += 2)); do
        [ "${programs[i]}" != "--program${2:+-$2}" ] || programs[i + 1]=$1
    done
    tied tests/board/run.sh "${programs[@]}" --line-helper build-board-armhf/korrin-board-line \
        --beat-helper build-board-armhf/korrin-board-beat --stop-helper build-board-armhf/korrin-board-stop --sim "$build/tools/sim/korrin-sim" \
        --levels "$build/tests/board/korrin-board-levels" \
        --check "$build/tests/board/check/korrin-board-check" --assets "$build/board" \
        --lock build-board-armhf/board.lock --only "$3" > "$4" 2>&1
}

cases=()
for fault in "${faults[@]}"; do
    IFS='|' read -r name case _ <<< "$fault"
    selected "$name" || continue
    [[ " ${cases[*]} " == *" $case "* ]] || cases+=("$case")
done
for case in "${cases[@]}"; do
    echo "== control: the program as it is, case $case"
    board build-board-armhf/korrin.stripped "" "$case" "$scratch/control-$case.log" && passed=1 || passed=0
    [ -z "$keep" ] || cp "$scratch/control-$case.log" "$keep/control-$case.log"
    if [ "$passed" -eq 1 ]; then
        echo "   passes: $(tail -n 1 "$scratch/control-$case.log")"
    else
        echo "   the unchanged program fails already; the faults prove nothing:"
        grep '^FAIL' "$scratch/control-$case.log" | sed 's/^/   /' ||
            tail -n 5 "$scratch/control-$case.log" | sed 's/^/   | /'
        exit 1
    fi
done

caught=0 missed=0
for fault in "${faults[@]}"; do
    IFS='|' read -r name case checks what text replacement variant <<< "$fault"
    selected "$name" || continue
    if [ -z "$text" ]; then echo "== $name: built with -D$what, case $case"
    else echo "== $name: in $what, '$text' becomes '$replacement', case $case"; fi
    dir=$scratch/$name
    if ! why=$(plant "$name" "$dir" "$what" "$text" "$replacement" "$variant"); then
        echo "   cannot plant: $why"; missed=$((missed + 1)); continue
    fi
    # shellcheck disable=SC2046  # one argument or none
    (cd "$dir/tree" && tied cmake -S . -B out -DCMAKE_TOOLCHAIN_FILE="$dir/tree/cmake/toolchains/armhf.cmake" \
        -DKORRIN_STATIC=ON -DBUILD_TESTING=OFF -DKORRIN_BENCH=OFF $(cat "$dir/cmake-args") > "$dir/build.log" 2>&1 &&
     tied cmake --build out --target korrin -j "${JOBS:-2}" >> "$dir/build.log" 2>&1) ||
        { echo "   does not build:"; tail -n 20 "$dir/build.log"; missed=$((missed + 1)); continue; }
    arm-linux-gnueabihf-strip --strip-all -o "$dir/korrin" "$dir/tree/out/korrin"
    board "$dir/korrin" "$variant" "$case" "$dir/board.log" || true
    [ -z "$keep" ] || cp "$dir/board.log" "$keep/$name.log"
    grep '^FAIL' "$dir/board.log" | sed 's/^/   fails: /' || true
    grep -E '^(INCONCLUSIVE|first try)' "$dir/board.log" | sed 's/^/   doubts: /' || true
    verdict=caught
    if ! grep -q "^ok   $case: ran: " "$dir/board.log"; then
        echo "   the board did not run the case: this proves nothing"; verdict=missed
    fi
    IFS=';' read -ra musts <<< "$checks"
    for must in "${musts[@]}"; do
        grep -q "^FAIL $case: $must: " "$dir/board.log" ||
            { echo "   MISSED: no failing check '$must'"; verdict=missed; }
    done
    if [ "$verdict" = caught ]; then
        echo "   caught by every check it names: ${checks//;/, }"
        caught=$((caught + 1))
    else
        missed=$((missed + 1))
    fi
    rm -rf "$dir/tree"
done
echo "$caught faults caught, $missed missed"
[ "$missed" -eq 0 ]
