#!/bin/sh
# Shows that the update framework tests catch a broken adapter: runs them
# against copies of contrib/ with each adapter broken in one way, and wants
# exactly the cases that such a break must fail.
#   status: the adapter ignores korrin's exit status -> */no-answer fail
#           (and swupdate/handler-left-n32, whose last update must fail)
#   n32:    the adapter drops the N32 image           -> */n32 fail
# Usage: tests/ota/bite.sh BUILD_DIR   (as root; about twice `make ota-test`)
set -u
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
contrib=$(cd "$here/../../contrib" && pwd)
work=$(mktemp -d /tmp/korrin-ota-bite-XXXXXX)
trap 'rm -rf "$work"' EXIT
adapters="swupdate/korrin-swupdate.sh swupdate/korrin.lua rauc/korrin-hook.sh mender/korrin"

# Applies sed script $2 to every adapter in copy $1; fails if one is unchanged.
break_all() {
    cp -R "$contrib" "$work/$1"
    for a in $adapters; do
        sed -i -e "$2" "$work/$1/$a"
        if cmp -s "$contrib/$a" "$work/$1/$a"; then
            echo "bite: the $1 break does not apply to $a"
            return 1
        fi
    done
}

caught=0 missed=0
for b in status n32; do
    case "$b" in
        status) break_all status 's/^\[ "\$status" = 0 \] && exit 0$/exit 0/
            s/^    if ok then return 0 end$/    do return 0 end/' || exit 1 ;;
        n32) break_all n32 's/ \${n32:+"\$n32"}$//; s/ "\$n32"$//; s| "\$files/n32.hex"$||
            /^    if n32_path then command = /d' || exit 1 ;;
    esac
    case "$b" in
        status) want="swupdate/no-answer swupdate/handler-no-answer swupdate/handler-left-n32"
            want="$want rauc/no-answer mender/no-answer" ;;
        n32) want="swupdate/n32 swupdate/handler-n32 rauc/n32 mender/n32" ;;
    esac
    echo "==== adapters that break '$b'"
    sh "$here/run.sh" "$build" "$work/$b" > "$work/$b.log" 2>&1
    got=$(sed -n 's/^FAIL \([^;: ]*\).*/\1/p' "$work/$b.log" | sort -u | tr '\n' ' ')
    got=${got% }
    sorted=$(echo "$want" | tr ' ' '\n' | sort | tr '\n' ' ')
    if [ "$got" = "${sorted% }" ]; then
        echo "caught: the failed cases are $got"
        caught=$((caught + 1))
    else
        echo "MISSED: failed cases '$got', wanted '$want'"
        tail -n 30 "$work/$b.log"
        missed=$((missed + 1))
    fi
done
echo "$caught passed, $missed failed"
[ "$missed" -eq 0 ]
