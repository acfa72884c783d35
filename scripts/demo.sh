#!/bin/sh
# Updates a simulated board: korrin (test build: GPIO lines and marker file
# under a scratch directory) against korrin-sim on a pseudo-terminal.
# Usage: scripts/demo.sh BUILD_DIR
set -eu
build=$(cd "${1:-build}" && pwd)
work=$(mktemp -d /tmp/korrin-demo-XXXXXX)
sim_pid=
cleanup() {
    [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM
cd "$work"

# A fake sysfs with the two lines already exported, and a home for the marker.
mkdir -p sys/class/gpio/gpio136 sys/class/gpio/gpio226 root

# An example application: 10000 random bytes at the start of STM32 flash.
head -c 10000 /dev/urandom > app.bin
objcopy -I binary -O ihex --change-addresses 0x08000000 app.bin app.hex
echo "Image: app.hex, $(wc -c < app.bin) bytes at 0x08000000, $(wc -l < app.hex) records"

"$build/tools/sim/korrin-sim" --link ttySIM --out received.bin --stats stats.txt > sim.log 2>&1 &
sim_pid=$!
i=0
while [ ! -e ttySIM ]; do
    i=$((i + 1)); [ $i -gt 500 ] && { echo "korrin-sim did not start"; cat sim.log; exit 1; }
    sleep 0.01
done

echo "\$ korrin app.hex ttySIM 115200"
status=0
"$build/korrin-e2e" app.hex ttySIM 115200 || status=$?
echo "korrin exit status: $status; update flag left at $(cat sys/class/gpio/gpio226/value)"
wait "$sim_pid" || true
sim_pid=

# received.bin holds, per accepted page: sequence number, length (low byte
# first), 1024 data bytes. Rebuild the image from the used part of each page.
pages=$(( $(wc -c < received.bin) / 1027 ))
: > rebuilt.bin
p=0
while [ $p -lt $pages ]; do
    set -- $(od -An -tu1 -j $((p * 1027 + 1)) -N 2 received.bin)
    dd if=received.bin bs=1 skip=$((p * 1027 + 3)) count=$(($1 + $2 * 256)) status=none >> rebuilt.bin
    p=$((p + 1))
done
if [ "$status" -eq 0 ] && cmp -s app.bin rebuilt.bin; then
    echo "The simulated board received exactly the image: $pages pages, $(wc -c < rebuilt.bin) bytes."
else
    echo "The simulated board did NOT receive the image."
    exit 1
fi
