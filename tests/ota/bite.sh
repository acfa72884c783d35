#!/bin/sh
# Shows that the update framework tests catch a broken adapter: runs them
# against copies of contrib/ with the adapters broken in one way each, and
# wants exactly the cases that such a break must fail. A break that only
# the contract tests can show runs those alone; the others run the real
# clients too (each framework's releases count as one: rauc-1.8/x and
# rauc-1.15.2/x are both rauc/x).
# Usage: tests/ota/bite.sh BUILD_DIR [BREAK...]   (as root)
set -u
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
[ $# -gt 0 ] && shift
contrib=$(cd "$here/../../contrib" && pwd)
work=$(mktemp -d /tmp/korrin-ota-bite-XXXXXX)
trap 'rm -rf "$work"' EXIT
swu=swupdate/korrin-swupdate.sh lua=swupdate/korrin.lua hook=rauc/korrin-hook.sh module=mender/korrin
sync=boot/korrin-sync
shells="$swu $hook $module"
luas="lua5.1 lua5.2 lua5.3 lua5.4 luajit"

# Applies sed script $3 to each file $2 of copy $1 of contrib/; fails if one
# is unchanged.
break_copy() {
    rm -rf "${work:?}/$1"
    cp -R "$contrib" "$work/$1"
    for a in $2; do
        sed -i -e "$3" "$work/$1/$a"
        if cmp -s "$contrib/$a" "$work/$1/$a"; then
            echo "bite: the $1 break does not apply to $a"
            return 1
        fi
    done
}

# Contract case $2 of adapter $1 under each shell, case $1 under each Lua.
per_shell() { for s in dash bash ash; do printf ' contract/%s-%s/%s' "$1" "$s" "$2"; done; }
per_lua() { for l in $luas; do printf ' contract/lua-%s/%s' "$l" "$1"; done; }
# The shell adapters' stops while they wait for the lock, under each shell.
lock_waits() { for s in dash bash ash; do printf ' contract/stop-%s/waiting-for-the-lock-adapter' "$s"; [ -n "${1-}" ] || printf ' contract/stop-%s/waiting-for-the-lock-group' "$s"; done; }

all="status n32 rate phase stale-images info-fd source-settings lua-verdict lua-read lua-state
    lua-per-update lua-settings rauc-check install-same lock script-type preinst-left unreadable-settings
    no-flock busybox-awk list-check slot-image lua-boundary stop end-object progress sync-always sync-image
    sync-record sync-lock-wait sync-stop lock-wait lua-stderr"
caught=0 missed=0
# shellcheck disable=SC2048 # the breaks as words
for b in ${*:-$all}; do
    suites=contract
    case "$b" in
        # korrin's exit status ignored.
        status) files="$shells $lua" suites="swupdate rauc mender"
            sed='s/^\[ "\$status" = 0 \] && exit 0$/exit 0/; s/^    if status == 0 then return 0 end$/    do return 0 end/'
            want="swupdate/no-answer swupdate/handler-no-answer swupdate/handler-left-n32 swupdate/script-left-n32
                rauc/no-answer rauc/transaction mender/no-answer mender/timeout mender/silent" ;;
        # The N32 image dropped.
        n32) files="$shells $lua" suites="swupdate rauc mender"
            sed='s/ \${n32:+"\$n32"}$//; s/ "\$n32"$//; s| "\$files/n32.hex"$||; /^    if n32_path then korrin = /d'
            want="swupdate/n32 swupdate/handler-n32 swupdate/script-left-n32 rauc/n32 rauc/n32-only-changed
                rauc/install-same-false/changed rauc/install-same-false/n32-only-changed mender/n32" ;;
        # The rate korrin is given is the adapters' default, not the setting.
        rate) files="$shells $lua" suites="contract swupdate rauc mender"
            sed='s/"\$KORRIN_RATE"/57600/; s/quoted(s\.KORRIN_RATE)/"57600"/'
            want="swupdate/success swupdate/n32 swupdate/no-answer swupdate/handler-success swupdate/handler-n32
                swupdate/handler-no-answer rauc/success rauc/n32 rauc/no-answer rauc/n32-only-changed
                rauc/install-same-false/changed rauc/install-same-false/n32-only-changed mender/success
                mender/n32 mender/no-answer
                $(per_shell swupdate-script postinst) $(per_shell swupdate-script no-word)
                $(per_shell swupdate-script postinst-255) $(per_shell swupdate-script no-word-255)
                $(per_shell swupdate-script postinst-killed) $(per_shell swupdate-script n32-not-shipped)
                $(per_shell swupdate-script info-fd) $(per_shell rauc-hook calls) $(per_shell mender-module calls)
                $(per_lua korrin-ends-0) $(per_lua korrin-ends-255) $(per_lua korrin-ends-killed)
                $(per_lua daemon-state-earlier-n32) $(per_lua state-per-update) $(per_lua state-boundary)" ;;
        # SWUpdate's script takes any word but preinst as the main image.
        phase) files=$swu
            sed='s/^    preinst | failure | postfailure) phase=\$1; shift ;;$/    preinst) phase=$1; shift ;;/; s|^    /\*) phase=run ;;$|    ?*) phase=run ;;|'
            want="$(per_shell swupdate-script failure) $(per_shell swupdate-script postfailure)
                $(per_shell swupdate-script unknown-word)" ;;
        # SWUpdate's script leaves its images after the run.
        stale-images) files=$swu
            sed='s/^trap .rm -f -- "\$main" \${n32:+"\$n32"} /trap '"'"'rm -f -- /'
            want="$(per_shell swupdate-script postinst) $(per_shell swupdate-script no-word)
                $(per_shell swupdate-script postinst-255) $(per_shell swupdate-script no-word-255)
                $(per_shell swupdate-script postinst-killed) $(per_shell swupdate-script no-settings)
                $(per_shell swupdate-script n32-not-shipped)" ;;
        # SWUPDATE_INFO_FD used as it comes.
        info-fd) files=$swu
            sed='s/^case "\$info" in 3 | \[5-9\]).*$/:/'
            want="$(per_shell swupdate-script info-fd)" ;;
        # The settings file run as shell code before it is read: the lines
        # that run a command show, and so do the shell's own complaints
        # (dash and BusyBox ash end at a socket they cannot source).
        source-settings) files=$shells
            sed='s|^read_settings \|\| exit 1$|. "${KORRIN_OTA_CONF:-/etc/korrin/ota.conf}"; read_settings \|\| exit 1|'
            want="contract/settings/12 contract/settings/13 contract/settings/14 contract/settings/16
                contract/settings/18 $(per_shell swupdate-script no-settings)
                contract/settings-unreadable-dash contract/settings-unreadable-ash" ;;
        # korrin.lua takes closing the pipe to korrin's shell as its
        # verdict: true whatever korrin's exit status under Lua 5.1 and LuaJIT.
        lua-verdict) files=$lua
            sed='s/^    if run then run:close() end$/    local ok = run and run:close()/; s/^    if status == 0 then return 0 end$/    if ok then return 0 end/'
            want="contract/lua-lua5.1/korrin-ends-255 contract/lua-lua5.1/korrin-ends-killed
                contract/lua-luajit/korrin-ends-255 contract/lua-luajit/korrin-ends-killed
                contract/lua-lua5.1/stop contract/lua-luajit/stop" ;;
        # korrin.lua reads with the formats of Lua 5.3 on (LuaJIT 2.1 takes
        # them too); lua5.1 also reads the settings and takes the lock.
        lua-read) files=$lua
            sed='s/read("\*l")/read("l")/g; s/read("\*a")/read("a")/'
            # The settings lines all fail: a sw-description is left in
            # tmpdir by then, and reading it raises.
            want="contract/lock/lua-lua5.1 $(n=1; while [ $n -le 22 ]; do printf ' contract/settings/%s' $n; n=$((n + 1)); done)"
            for l in lua5.1 lua5.2; do
                for c in korrin-ends-0 korrin-ends-255 korrin-ends-killed no-settings daemon-state-earlier-n32 \
                    state-per-update state-boundary settings-unreadable no-flock; do
                    want="$want contract/lua-$l/$c"
                done
            done ;;
        # A kept N32 image outlives the Lua state it was kept in.
        lua-state) files=$lua
            sed='s/^local closing = at_close(function()$/local closing = (function()/'
            want="$(per_lua state-per-update)" ;;
        # The N32 hand-over rests on $TMPDIR/sw-description in every release.
        lua-per-update) files=$lua
            sed='s/^local per_update = state_per_update()$/local per_update = false/'
            want="$(per_lua state-per-update) $(per_lua state-boundary)" ;;
        # korrin.lua skips the settings lines it cannot read.
        lua-settings) files=$lua
            sed='s/^            if not key then$/            if false then/'
            want=$(for n in 12 13 14 15 16 17 18 19 20 21 22; do printf ' contract/settings/%s' "$n"; done) ;;
        # RAUC's install-check lets any manifest through.
        rauc-check) files=$hook
            sed='s/^    install-check) check_manifest; exit ;;$/    install-check) exit 0 ;;/'
            want="$(per_shell rauc-hook install-check)" ;;
        # The slot lets RAUC skip a bundle it installed last: the same
        # bundle again (no-answer, n32 after success) does not reach the board.
        install-same) files=rauc/system.conf suites="contract rauc"
            sed='s/^install-same=true$/install-same=false/'
            want="contract/rauc-slot/install-same rauc/no-answer rauc/n32 rauc/transaction" ;;
        # No lock around korrin.
        lock) files="$shells $lua $sync"
            sed='s/^     flock 9 \&$/     true \&/; s/"flock 9 3<\&- \& k=/"true \& k=/; s/^until flock -n 9; do$/until :; do/'
            want="contract/lock/swupdate-script contract/lock/rauc-hook contract/lock/mender-module
                contract/lock/lua-lua5.1 contract/lock/boot-sync $(lock_waits) $(per_lua stop-waiting-for-the-lock)
                $(per_shell boot-sync out-of-step)" ;;
        # A stop of the adapter is not passed on to korrin: it runs on behind
        # an adapter that is gone, or that cannot tell its outcome.
        stop) files="$shells $lua" suites="contract mender"
            sed="/^    trap 'caught=1 stopped=1; /d; s/kill -TERM \\\$\\\$; } > /:; } > /; s/ || kill -TERM \\\$k 2>\\/dev\\/null' TERM INT HUP/ || :' TERM INT HUP/"
            want="$(for s in dash bash ash; do printf ' contract/stop-%s/sigterm contract/stop-%s/process-group' "$s" "$s"; done)
                contract/stop-dash/sigint contract/stop-dash/sighup $(lock_waits)
                $(per_lua stop) $(per_lua stop-waiting-for-the-lock) mender/timeout mender/silent" ;;
        # A stop of the shell adapters' runner, or of korrin.lua's shell (which
        # then passes no stop on at all), while it waits for the lock leaves
        # flock waiting, and the adapter with it, until the lock is free.
        lock-wait) files="$shells $lua"
            sed='s/\[ -z "\$lock_pid" \] || { kill -TERM "\$lock_pid" 2>\/dev\/null; wait "\$lock_pid"; }; exit 143/exit 143/
                s/"flock 9 3<\&- \& k=\$!; "/"flock 9 3<\&- \& k=\$!; trap - TERM; "/'
            want="$(lock_waits adapter) $(per_lua stop-waiting-for-the-lock) $(per_lua stop)" ;;
        # korrin.lua takes korrin's standard error among its lines: a line
        # there becomes the reason.
        lua-stderr) files=$lua
            sed='s/ \.\. " 2> " \.\. quoted(errors_file)$/ .. " 2>\&1"/'
            want="$(per_lua reason-is-the-last-line)" ;;
        # SWUpdate's script as "postinstall": never called after a failed
        # install nor before the next one, whose korrin gets its images.
        script-type) files=swupdate/sw-description suites=swupdate
            sed='s/type = "shellscript";/type = "postinstall";/'
            want="swupdate/script-left-n32" ;;
        # An image of an earlier update that preinst cannot remove is let be.
        preinst-left) files=$swu
            sed='s/^        \[ ! -e "\$f" \] || /        true || /'
            want="$(per_shell swupdate-script preinst-left)" ;;
        # Settings that pass [ -r ] but cannot be opened read as empty.
        unreadable-settings) files="$shells $sync"
            sed='s/^    if \[ ! -f "\$conf" \] || .*; then$/    if [ ! -r "$conf" ] || [ -d "$conf" ]; then/
                s/^    done < "\$conf" || .*$/    done < "$conf"/'
            want="$(for s in dash bash ash; do printf ' contract/settings-unreadable-%s' "$s"; done)" ;;
        # No check for flock: korrin's runs end with "exit status 127".
        no-flock) files="$shells $lua"
            sed='/^command -v flock > \/dev\/null || /d; s/^    if found ~= 0 and found ~= true then$/    if false then/'
            want="$(for s in dash bash ash; do printf ' contract/no-flock-%s' "$s"; done) $(per_lua no-flock)" ;;
        # The manifest's sections read with a bracket expression that
        # BusyBox's awk reads otherwise.
        busybox-awk) files=$hook
            sed='s/gsub(\/\[\]\[ \\t\]\/, "", image)/gsub(\/[ \\t\\[\\]]\/, "", image)/'
            want="contract/rauc-hook-ash/install-check" ;;
        # The RAUC hook takes images that are not the ones the slot's image
        # lists.
        list-check) files=$hook
            sed='s/^check_list() {$/check_list() { return 0/'
            want="$(per_shell rauc-hook install-check) $(per_shell rauc-hook calls)" ;;
        # The slot's image is main.hex again, and nothing checks it: RAUC
        # with install-same=false skips a bundle whose n32.hex alone changed
        # (and names main.hex, not the list, when it skips the same bundle).
        slot-image) files="rauc/manifest.raucm $hook" suites="contract rauc"
            sed='s/^filename=mcu\.sha256$/filename=main.hex/
                s/^    install-check) check_manifest; exit ;;$/    install-check) exit 0 ;;/
                s/^check_list() {$/check_list() { return 0/'
            want="$(per_shell rauc-hook install-check) $(per_shell rauc-hook calls)
                rauc/install-same-false/changed rauc/install-same-false/same-bundle
                rauc/install-same-false/n32-only-changed" ;;
        # korrin.lua takes 2024.05.1 for a release with a state per update.
        lua-boundary) files=$lua
            sed='s/>= 20240502$/>= 20240501/'
            want="$(per_lua state-boundary)" ;;
        # korrin's end object kept out of the frameworks' logs.
        end-object) files="$shells $lua" suites="contract mender"
            sed='/^\[ -z "\$end" \] || echo "korrin: \$end"/d; s/^\( *\)swupdate\.info("korrin: " \.\. line)$/\1local _ = line/'
            want="$(per_shell swupdate-script postinst) $(per_shell swupdate-script no-word)
                $(per_shell swupdate-script postinst-255) $(per_shell swupdate-script no-word-255)
                $(per_shell rauc-hook calls) $(per_shell mender-module calls)
                $(per_lua korrin-ends-0) $(per_lua korrin-ends-255) mender/success mender/no-answer mender/n32" ;;
        # SWUpdate is never told the korrin step's progress.
        progress) files=$lua suites="contract swupdate"
            sed='s/^\( *\)swupdate\.progress_update(now)$/\1local _ = now/'
            want="$(per_lua korrin-ends-0) $(per_lua korrin-ends-255) $(per_lua korrin-ends-killed)
                swupdate/handler-success swupdate/handler-n32" ;;
        # The boot sync sends the image at every start.
        sync-always) files=$sync
            sed='s/"\$KORRIN" -if-changed /"$KORRIN" /'
            want="$(per_shell boot-sync calls) contract/boot-sync/init-script" ;;
        # The boot sync runs korrin with an image missing: a loader that
        # asks for that one is left waiting.
        sync-image) files=$sync
            sed='s/^    \[ -e "\$image" \] || not_run 0 .*$/    :/; /^    \[ -f "\$image" \] \&\& \[ -r "\$image" \] || /d'
            want="$(per_shell boot-sync left-as-it-was)" ;;
        # The boot sync runs korrin where no record can be kept: the image
        # goes out at every boot.
        sync-record) files=$sync
            sed='s/^can_record "\$dir" || /true || /; s/^    .(none.\*) not_run 0 /    no-record) not_run 0 /'
            want="$(per_shell boot-sync left-as-it-was) contract/boot-sync/state-directory-of-korrin" ;;
        # The boot sync waits for the lock without end.
        sync-lock-wait) files=$sync
            sed='s/^    \[ "\$waited" -lt "\$lock_wait" \] || /    true || /'
            want="$(per_shell boot-sync out-of-step)" ;;
        # A stop of the boot sync leaves korrin running.
        sync-stop) files=$sync
            sed="/^trap 'caught=1; /d"
            want="contract/boot-sync/stop" ;;
        *) echo "bite: no break $b"; exit 2 ;;
    esac
    break_copy "$b" "$files" "$sed" || exit 1
    echo "==== adapters that break '$b' ($suites)"
    start=$(date +%s)
    # shellcheck disable=SC2086 # the suites as words
    sh "$here/run.sh" "$build" "$work/$b" $suites > "$work/$b.log" 2>&1
    got=$(sed -n 's/^FAIL \([^;: ]*\).*/\1/p' "$work/$b.log" |
        sed -e 's/^\(swupdate\|rauc\|mender\)-[^/]*\//\1\//' | sort -u | tr '\n' ' ')
    got=${got% }
    sorted=$(echo $want | tr ' ' '\n' | sort -u | tr '\n' ' ')
    if [ "$got" = "${sorted% }" ]; then
        echo "caught in $(($(date +%s) - start)) s: the failed cases are $got"
        caught=$((caught + 1))
    else
        echo "MISSED: failed cases '$got', wanted '${sorted% }'"
        tail -n 30 "$work/$b.log"
        missed=$((missed + 1))
    fi
done
echo "$caught passed, $missed failed"
[ "$missed" -eq 0 ]
