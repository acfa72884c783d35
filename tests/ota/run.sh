#!/bin/sh
# Runs the update framework tests: first the adapters' contract tests (no
# framework, a stub korrin), then SWUpdate, RAUC and Mender, each with its
# real client installing an update whose adapter runs korrin's test build
# against korrin-sim. Each framework runs as Debian's release and, when the
# framework sources are there (OTA_SOURCES, default ../shared/ota-sources
# beside the clone), as the current release built from them. After each
# client, checks that nothing of its test is left: no process, mount or
# loop device of its scratch directory. The summary names every client and
# release that ran, each release as the client's program names its own.
# Usage: tests/ota/run.sh BUILD_DIR [CONTRIB_DIR [FRAMEWORK...]]   (as root)
#        FRAMEWORK: contract swupdate rauc mender
set -u
here=$(cd "$(dirname "$0")" && pwd)
OTA_BUILD=$(cd "${1:-build}" && pwd)
OTA_CONTRIB=$(cd "${2:-$here/../../contrib}" && pwd)
[ $# -gt 2 ] && shift 2 && frameworks=$* || frameworks="contract swupdate rauc mender"
sources=${OTA_SOURCES:-$here/../../../shared/ota-sources}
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
ran=''
not_ran=''
built=''

# The release the framework's program found first on PATH (or on the PATH
# $2) says it is, without a distribution's suffixes: what ran, not what a
# package claims. Debian's SWUpdate 2022.12 is built without one
# ("SWUpdate v"): "unversioned".
client_release() {
    case "$1" in
        swupdate) said=$(PATH=${2:-$PATH} swupdate --version 2>/dev/null | sed -n 's/^SWUpdate v//p' | head -n 1) ;;
        rauc) said=$(PATH=${2:-$PATH} rauc --version 2>/dev/null | sed -n 's/^rauc //p' | head -n 1) ;;
        mender)
            if PATH=${2:-$PATH} command -v mender-update > /dev/null; then
                said=$(PATH=${2:-$PATH} mender-update --version 2>/dev/null | head -n 1)
            else
                said=$(PATH=${2:-$PATH} mender --version 2>/dev/null | head -n 1 | cut -f 1)
            fi ;;
    esac
    said=$(printf '%s' "$said" | sed -e 's/[+~ ].*//')
    echo "${said:-unversioned}"
}

# Runs test script $2 as case set $1 in a mount namespace of its own (the
# tests mount over /etc, RAUC mounts the bundle, Mender's modules are
# bound over the system's), with the environment "$3"...; then checks
# what it left.
run_one() {
    name=$1 script=$2
    shift 2
    echo "==== $name"
    export OTA_SCRATCH="$top/$name"
    mkdir -p "$OTA_SCRATCH"
    start=$(date +%s)
    status=0
    env OTA_FW="$name" "$@" unshare -m --propagation private sh "$here/$script" || status=$?
    took=$(($(date +%s) - start))
    echo "$name took $took s"
    ran="$ran${ran:+, }$name ($took s)"
    [ "$status" -eq 0 ] || echo "FAIL $name/all-cases: the test stopped with status $status" | tee -a "$OTA_RESULTS"
    left=$(pgrep -a -f "$OTA_SCRATCH/")
    left=$left$(grep -F "$OTA_SCRATCH/" /proc/self/mountinfo)
    left=$left$(losetup -a | grep -F "$OTA_SCRATCH/")
    if [ -z "$left" ]; then
        echo "PASS $name/leaves-nothing" | tee -a "$OTA_RESULTS"
    else
        echo "FAIL $name/leaves-nothing:"; echo "$left"
        echo "FAIL $name/leaves-nothing" >> "$OTA_RESULTS"
    fi
}

began=$(date +%s)
for fw in $frameworks; do
    case "$fw" in
        contract)
            run_one contract contract.sh
            ran="$ran [$(sed -n 's/^CLIENT contract: //p' "$OTA_RESULTS")]" ;;
        swupdate | rauc | mender)
            release=$(client_release "$fw")
            run_one "$fw-$release" "$fw.sh" OTA_SWU_RELEASE="$release"
            if [ ! -d "$sources" ]; then
                not_ran="$not_ran${not_ran:+; }$fw ran as Debian's release only: no framework sources in $sources"
                echo "ota-test: $fw ran as Debian's release only: no framework sources in $sources"
                continue
            fi
            start=$(date +%s)
            case "$fw" in
                swupdate) bin=$("$here/swupdate-src.sh" "$OTA_BUILD" "$sources" 2> "$top/build.err") ;;
                *) bin=$("$here/client-src.sh" "$fw" "$OTA_BUILD" "$sources" 2> "$top/build.err") ;;
            esac || {
                cat "$top/build.err"
                echo "FAIL $fw-src/build: $fw from $sources did not build" | tee -a "$OTA_RESULTS"
                continue
            }
            cat "$top/build.err"
            release=$(client_release "$fw" "$bin:$PATH")
            # The build scripts say "building" only when the cache did not hold.
            if grep -q 'building' "$top/build.err"; then
                built="$built${built:+, }$fw-$release in $(($(date +%s) - start)) s"
            else
                built="$built${built:+, }$fw-$release reused"
            fi
            run_one "$fw-$release" "$fw.sh" OTA_SWU_RELEASE="$release" PATH="$bin:$PATH" ;;
        *) echo "ota-test: no test for $fw"; exit 2 ;;
    esac
done

echo "ota-test: the frameworks took $(($(date +%s) - began)) s"
echo "ota-test: ran $ran"
[ -z "$built" ] || echo "ota-test: clients built from source: $built"
[ -z "$not_ran" ] || echo "ota-test: $not_ran"
passed=$(grep -c '^PASS' "$OTA_RESULTS")
failed=$(grep -c '^FAIL' "$OTA_RESULTS")
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
