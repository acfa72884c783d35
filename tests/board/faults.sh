#!/bin/bash
# Shows that the emulated board's checks catch real faults: builds the board
# program with one planted fault at a time and runs the board case that must
# see it; each build must fail at least one check. Not part of CI: it builds
# the program once per fault and boots the board once or twice per fault and
# for the controls (several minutes).
#
#   tests/board/faults.sh [FAULT...]     (default: all; see the table below)
#
# Runs from the top of the source tree. The faults are planted in a copy of the
# tracked files as they are in the working tree.
set -euo pipefail
cd "$(dirname "$0")/../.."

# name | file | text | replacement | board case | build (the line settings of
# make board-test's build-board-armhf-BUILD; none: the default settings)
faults=(
    "short-reset|src/stm32.cpp|RESET_HOLD_US = 200000|RESET_HOLD_US = 20000|primary|"
    "flag-left-high|src/stm32.cpp|gpio_line_out(&flagLine, level)|gpio_line_out(\&flagLine, 1 + 0 * level)|primary|"
    "wrong-line|CMakeLists.txt|set(KORRIN_RESET_LINE \"136\"|set(KORRIN_RESET_LINE \"137\"|primary|"
    "odd-parity|src/stm32.cpp|PARITY = 'E'|PARITY = 'O'|primary|"
    "cdev-wrong-offset|src/gpio_cdev.cpp|request.offsets[0] = where.offset;|request.offsets[0] = where.offset + 1;|cdev|cdev"
    "sysfs-wrong-base|src/gpio.cpp|*number = base + offset;|*number = base + offset + 1;|dynamic|lines"
)
wanted=("$@")

build=${BUILD_DIR:-build}
make -s board-test BOARD_ARGS="--only none" > /dev/null   # tools, assets and the board build
sim=$build/tools/sim/korrin-sim
levels=$build/tests/board/korrin-board-levels
assets=$build/board

helper=build-board-armhf/korrin-board-line
programs=(--program build-board-armhf/korrin.stripped
          --program-lines build-board-armhf-lines/korrin.stripped
          --program-cdev build-board-armhf-cdev/korrin.stripped --line-helper "$helper")

scratch=$(mktemp -d /tmp/korrin-faults.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

# The line settings of make board-test's build NAME, as configure arguments.
settings() {  # settings NAME
    [ -n "$1" ] || return 0
    sed -n 's/^\(KORRIN_GPIO\|KORRIN_RESET_LINE\|KORRIN_FLAG_LINE\):[A-Z]*=\(.*\)$/-D\1=\2/p' \
        "build-board-armhf-$1/CMakeCache.txt"
}

caught=0 missed=0
# The cases the wanted faults use must pass with the programs as they are.
cases=()
for fault in "${faults[@]}"; do
    IFS='|' read -r name _ _ _ case _ <<< "$fault"
    if [ ${#wanted[@]} -gt 0 ] && [[ " ${wanted[*]} " != *" $name "* ]]; then continue; fi
    [[ " ${cases[*]} " == *" --only $case "* ]] || cases+=(--only "$case")
done
echo "== control: the programs as they are (${cases[*]})"
if tests/board/run.sh "${programs[@]}" --sim "$sim" --levels "$levels" --assets "$assets" "${cases[@]}" \
       > "$scratch/control.log" 2>&1; then
    echo "   passes: $(tail -n 1 "$scratch/control.log")"
else
    echo "   the unchanged programs fail already; the faults prove nothing:"
    grep '^FAIL' "$scratch/control.log" | sed 's/^/   /'
    exit 1
fi

for fault in "${faults[@]}"; do
    IFS='|' read -r name file text replacement case build <<< "$fault"
    if [ ${#wanted[@]} -gt 0 ] && [[ " ${wanted[*]} " != *" $name "* ]]; then continue; fi
    echo "== $name: in $file, '$text' becomes '$replacement'"
    tree=$scratch/$name
    mkdir -p "$tree"
    git ls-files -z | xargs -0 cp --parents -t "$tree"
    grep -qF "$text" "$tree/$file" || { echo "   cannot plant: '$text' is not in $file"; missed=$((missed + 1)); continue; }
    TEXT=$text REPLACEMENT=$replacement perl -pi -e 's/\Q$ENV{TEXT}\E/$ENV{REPLACEMENT}/g' "$tree/$file"
    mapfile -t extra < <(settings "$build")
    (cd "$tree" && cmake -S . -B out -DCMAKE_TOOLCHAIN_FILE="$tree/cmake/toolchains/armhf.cmake" \
        -DKORRIN_STATIC=ON -DBUILD_TESTING=OFF -DKORRIN_BENCH=OFF "${extra[@]}" > "$scratch/$name.build" 2>&1 &&
     cmake --build out --target korrin -j "${JOBS:-2}" >> "$scratch/$name.build" 2>&1) ||
        { echo "   does not build:"; tail -n 20 "$scratch/$name.build"; missed=$((missed + 1)); continue; }
    arm-linux-gnueabihf-strip --strip-all -o "$tree/korrin" "$tree/out/korrin"
    # The faulty build stands in for the build of its settings.
    planted=("${programs[@]}")
    for ((i = 0; i < ${#planted[@]}; i += 2)); do
        [ "${planted[i]}" = "--program${build:+-$build}" ] && planted[i + 1]=$tree/korrin
    done
    if tests/board/run.sh "${planted[@]}" --sim "$sim" --levels "$levels" --assets "$assets" \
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
