#!/bin/sh
# Runs the update framework tests: first the adapters' contract tests (no
# framework, a stub korrin), then SWUpdate, RAUC and Mender, each with its
# real client installing an update whose adapter runs korrin's test build
# against korrin-sim. SWUpdate runs as Debian's release and, when the
# framework sources are there (OTA_SOURCES, default ../shared/ota-sources
# beside the clone), as the current release built from them. After each
# framework, checks that nothing of its test is left: no process, mount or
# loop device of its scratch directory. The summary names every client and
# release that ran.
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

# Debian's release of a package, without the packaging suffixes.
debian_release() { dpkg-query -W -f '${Version}' "$1" 2>/dev/null | sed -e 's/^[0-9]*://; s/[+~-].*//'; }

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
        swupdate)
            run_one "swupdate-$(debian_release swupdate)" swupdate.sh OTA_SWU_RELEASE="$(debian_release swupdate)"
            if [ -d "$sources" ]; then
                if bin=$("$here/swupdate-src.sh" "$OTA_BUILD" "$sources"); then
                    release=${bin%/bin}
                    release=${release##*/swupdate-}
                    run_one "swupdate-$release" swupdate.sh OTA_SWU_RELEASE="$release" PATH="$bin:$PATH"
                else
                    echo "FAIL swupdate-src/build: SWUpdate from $sources did not build" | tee -a "$OTA_RESULTS"
                fi
            else
                not_ran="SWUpdate ran as Debian's release only: no framework sources in $sources"
                echo "ota-test: $not_ran"
            fi ;;
        rauc) run_one "rauc-$(debian_release rauc)" rauc.sh ;;
        mender) run_one "mender-$(debian_release mender-client)" mender.sh ;;
        *) echo "ota-test: no test for $fw"; exit 2 ;;
    esac
done

echo "ota-test: the frameworks took $(($(date +%s) - began)) s"
echo "ota-test: ran $ran"
[ -z "$not_ran" ] || echo "ota-test: $not_ran"
passed=$(grep -c '^PASS' "$OTA_RESULTS")
failed=$(grep -c '^FAIL' "$OTA_RESULTS")
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
