#!/bin/sh
# Runs the update framework tests: SWUpdate, RAUC and Mender, each with its
# real client installing an update whose adapter runs korrin's test build
# against korrin-sim. Then checks that nothing of a test is left: no
# process, mount or loop device of its scratch directory.
# Usage: tests/ota/run.sh BUILD_DIR [CONTRIB_DIR [FRAMEWORK...]]   (as root)
set -u
here=$(cd "$(dirname "$0")" && pwd)
OTA_BUILD=$(cd "${1:-build}" && pwd)
OTA_CONTRIB=$(cd "${2:-$here/../../contrib}" && pwd)
[ $# -gt 2 ] && shift 2 && frameworks=$* || frameworks="swupdate rauc mender"
export OTA_BUILD OTA_CONTRIB

[ "$(id -u)" -eq 0 ] || { echo "ota-test: needs root (private mounts, loop devices)"; exit 1; }
for p in "$OTA_BUILD/korrin-e2e" "$OTA_BUILD/tools/sim/korrin-sim"; do
    [ -x "$p" ] || { echo "ota-test: $p was not built"; exit 1; }
done

top=$(mktemp -d /tmp/korrin-ota-XXXXXX)
export OTA_RESULTS="$top/results"
: > "$OTA_RESULTS"
# OTA_KEEP=1 keeps the scratch directory with every log.
[ "${OTA_KEEP:-0}" = 1 ] || trap 'rm -rf "$top"' EXIT

began=$(date +%s)
# RAUC mounts the bundle and Mender's modules are bind-mounted over the
# system's: both run in a mount namespace of their own.
for fw in $frameworks; do
    echo "==== $fw"
    export OTA_SCRATCH="$top/$fw"
    mkdir -p "$OTA_SCRATCH"
    start=$(date +%s)
    status=0
    case "$fw" in
        swupdate) sh "$here/swupdate.sh" || status=$? ;;
        rauc | mender) unshare -m --propagation private sh "$here/$fw.sh" || status=$? ;;
        *) echo "ota-test: no test for $fw"; exit 2 ;;
    esac
    echo "$fw took $(($(date +%s) - start)) s"
    [ "$status" -eq 0 ] || echo "FAIL $fw/all-cases: the test stopped with status $status" | tee -a "$OTA_RESULTS"
    left=$(pgrep -a -f "$OTA_SCRATCH/")
    left=$left$(grep -F "$OTA_SCRATCH/" /proc/self/mountinfo)
    left=$left$(losetup -a | grep -F "$OTA_SCRATCH/")
    if [ -z "$left" ]; then
        echo "PASS $fw/leaves-nothing" | tee -a "$OTA_RESULTS"
    else
        echo "FAIL $fw/leaves-nothing:"; echo "$left"
        echo "FAIL $fw/leaves-nothing" >> "$OTA_RESULTS"
    fi
done

echo "ota-test: the frameworks took $(($(date +%s) - began)) s"
passed=$(grep -c '^PASS' "$OTA_RESULTS")
failed=$(grep -c '^FAIL' "$OTA_RESULTS")
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
