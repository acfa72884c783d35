#!/bin/bash
# Shows that the emulated board's checks catch real faults: builds the board
# program with one planted fault at a time and runs the board case that must
# see it; each build must fail at least one check. Not part of CI: it builds
# the program five times and boots the board five times (a few minutes).
#
#   tests/board/faults.sh [FAULT...]     (default: all; see the table below)
#
# Runs from the top of the source tree. The faults are planted in a copy of the
# tracked files as they are in the working tree.
set -euo pipefail
cd "$(dirname "$0")/../.."

# name | file | text | replacement | board case
faults=(
    "short-reset|src/stm32.cpp|RESET_HOLD_US = 200000|RESET_HOLD_US = 20000|primary"
    "flag-left-high|src/stm32.cpp|GPIO_UPDATE_FLAG, level)|GPIO_UPDATE_FLAG, 1 + 0 * level)|primary"
    "wrong-line|src/stm32.cpp|GPIO_BOARD_RESET = 136|GPIO_BOARD_RESET = 137|primary"
    "odd-parity|src/stm32.cpp|PARITY = 'E'|PARITY = 'O'|primary"
)
wanted=("$@")

build=${BUILD_DIR:-build}
make -s board-test BOARD_ARGS="--only none" > /dev/null   # tools, assets and the board build
sim=$build/tools/sim/korrin-sim
levels=$build/tests/board/korrin-board-levels
assets=$build/board

scratch=$(mktemp -d /tmp/korrin-faults.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

caught=0 missed=0
control() {
    echo "== control: the program as it is"
    if tests/board/run.sh --program build-board-armhf/korrin.stripped --sim "$sim" --levels "$levels" \
           --assets "$assets" --only primary > "$scratch/control.log" 2>&1; then
        echo "   passes: $(tail -n 1 "$scratch/control.log")"
    else
        echo "   the unchanged program fails already; the faults prove nothing:"
        grep '^FAIL' "$scratch/control.log" | sed 's/^/   /'
        exit 1
    fi
}
control

for fault in "${faults[@]}"; do
    IFS='|' read -r name file text replacement case <<< "$fault"
    if [ ${#wanted[@]} -gt 0 ] && [[ " ${wanted[*]} " != *" $name "* ]]; then continue; fi
    echo "== $name: in $file, '$text' becomes '$replacement'"
    tree=$scratch/$name
    mkdir -p "$tree"
    git ls-files -z | xargs -0 cp --parents -t "$tree"
    grep -qF "$text" "$tree/$file" || { echo "   cannot plant: '$text' is not in $file"; missed=$((missed + 1)); continue; }
    TEXT=$text REPLACEMENT=$replacement perl -pi -e 's/\Q$ENV{TEXT}\E/$ENV{REPLACEMENT}/g' "$tree/$file"
    (cd "$tree" && cmake -S . -B out -DCMAKE_TOOLCHAIN_FILE="$tree/cmake/toolchains/armhf.cmake" \
        -DKORRIN_STATIC=ON -DBUILD_TESTING=OFF -DKORRIN_BENCH=OFF > "$scratch/$name.build" 2>&1 &&
     cmake --build out --target korrin -j "${JOBS:-2}" >> "$scratch/$name.build" 2>&1) ||
        { echo "   does not build:"; tail -n 20 "$scratch/$name.build"; missed=$((missed + 1)); continue; }
    arm-linux-gnueabihf-strip --strip-all -o "$tree/korrin" "$tree/out/korrin"
    if tests/board/run.sh --program "$tree/korrin" --sim "$sim" --levels "$levels" --assets "$assets" \
           --only "$case" > "$scratch/$name.log" 2>&1; then
        echo "   MISSED: every check passed"
        missed=$((missed + 1))
    else
        grep '^FAIL' "$scratch/$name.log" | sed 's/^/   caught: /'
        caught=$((caught + 1))
    fi
done
echo "$caught faults caught, $missed missed"
[ "$missed" -eq 0 ]
