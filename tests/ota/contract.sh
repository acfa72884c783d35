#!/bin/sh
# Contract tests of the adapters of contrib/, no framework needed: each is
# called as its framework documents (SWUpdate's script with every phase
# word, korrin.lua's handlers under every Lua SWUpdate can embed, RAUC's
# hook, Mender's module) against a stub korrin (stub/korrin) that records
# its arguments and ends with 0, 255 or SIGKILL.
# Environment: OTA_CONTRIB, OTA_SCRATCH and OTA_RESULTS as for lib.sh;
# OTA_LUAS and OTA_SHELLS name the interpreters (default: all installed).
set -u
: "${OTA_CONTRIB:?}" "${OTA_SCRATCH:?}" "${OTA_RESULTS:?}"
here=$(cd "$(dirname "$0")" && pwd)
stubs=$here/stub

# Paths with a space in them, as a board's may have.
dir="$OTA_SCRATCH/contract dir"
rm -rf "$dir"
mkdir -p "$dir/bin dir" "$dir/work dir" "$dir/tmp" "$dir/images"
cp "$stubs/korrin" "$dir/bin dir/korrin"
export STUB_LOG="$dir/calls" STUB_SWLOG="$dir/swlog" STUB_TMPDIR="$dir/tmp"
export TMPDIR="$dir/tmp"
conf=$dir/ota.conf
port="$dir/tty S9"
# A rate that is not the default: a dropped rate shows.
cat > "$conf" <<EOF
# as installed on a board
KORRIN='$dir/bin dir/korrin'
KORRIN_PORT='$port'   # the loader's UART
KORRIN_RATE=38400
KORRIN_DIR="$dir/work dir"
KORRIN_LOCK='$dir/lock'
EOF
export KORRIN_OTA_CONF="$conf"
luas=${OTA_LUAS:-lua5.1 lua5.2 lua5.3 lua5.4 luajit}
# ash: BusyBox's, with BusyBox's applets first on PATH, as on a small board.
shells=${OTA_SHELLS:-dash bash ash}
busybox=$dir/busybox
mkdir -p "$busybox"
command -v busybox > /dev/null && busybox --install -s "$busybox"
ran_luas='' ran_shells=''
for l in $luas; do command -v "$l" > /dev/null && ran_luas="$ran_luas $l"; done
for s in $shells; do
    if [ "$s" = ash ]; then
        [ -x "$busybox/ash" ] && ran_shells="$ran_shells $s"
    else
        command -v "$s" > /dev/null && ran_shells="$ran_shells $s"
    fi
done
for s in $shells; do
    case " $ran_shells " in *" $s "*) ;; *) echo "FAIL contract/$s: not installed" | tee -a "$OTA_RESULTS" ;; esac
done
# A PATH with every program of this machine but flock, as a board whose
# BusyBox has no flock applet.
noflock="$dir/no flock"
mkdir -p "$noflock"
for p in /usr/bin/* /usr/sbin/*; do
    [ "${p##*/}" = flock ] || [ -e "$noflock/${p##*/}" ] || ln -s "$p" "$noflock/${p##*/}"
done
# Settings that pass [ -r ] yet cannot be read as a file.
sock=$dir/ota.sock
python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$sock"
mkdir -p "$dir/conf dir"
for l in $luas; do
    case " $ran_luas " in *" $l "*) ;; *) echo "FAIL contract/$l: not installed" | tee -a "$OTA_RESULTS" ;; esac
done

why=
miss() { why="$why; $*"; }
result() {
    if [ -z "$why" ]; then
        echo "PASS contract/$1" >> "$OTA_RESULTS"
        passed=$((passed + 1))
    else
        echo "FAIL contract/$1$why" | tee -a "$OTA_RESULTS"
        failed=$((failed + 1))
    fi
    why=
}
passed=0 failed=0
# The number of results each part must give, counted apart from its loops:
# a part that ends early (a case that swallows the rest of its table) shows.
planned=0
plan() { planned=$((planned + $1)); }
nshells=$(echo $ran_shells | wc -w) nluas=$(echo $ran_luas | wc -w)

# Fresh images for a call: main.hex and n32.hex whose first lines name
# them and the round $1.
images() {
    echo "MAIN-$1" > "$dir/images/main.hex"
    echo "N32-$1" > "$dir/images/n32.hex"
}
main=$dir/images/main.hex
n32=$dir/images/n32.hex
# RAUC's bundle as mounted: the images, their digest list (the slot's
# image) and the manifest; $bundle is set before the first call.
rauc_bundle() {
    cp "$main" "$n32" "$bundle/"
    (cd "$bundle" && sha256sum main.hex n32.hex > mcu.sha256)
}
# korrin's line in the stub's log for images $1 (main) and $2 (N32, absent
# when empty): working directory, images, port, rate.
want_call() {
    printf '%s|%s|%s|38400%s\n' "$dir/work dir" "$1" "$port" "${2:+|$2}"
}

# Runs the adapter "$@" with shell $sh, in the scratch directory (a broken
# adapter may write files where it runs); sets $status, $out, $err and the
# stub's $calls.
call() {
    : > "$STUB_LOG"
    status=0
    if [ "$sh" = ash ]; then
        (cd "$dir" && PATH="$busybox:$PATH" && exec ash "$@") > "$dir/out" 2> "$dir/err" < /dev/null || status=$?
    else
        (cd "$dir" && exec "$sh" "$@") > "$dir/out" 2> "$dir/err" < /dev/null || status=$?
    fi
    out=$(cat "$dir/out") err=$(cat "$dir/err") calls=$(cat "$STUB_LOG")
}
expect() {
    [ "$status" = "$1" ] || miss "exit status $status, not $1"
    [ "$calls" = "$2" ] || miss "korrin got '$calls', not '$2'"
}
# Checks that text $2 (what the adapter gave its framework's log) holds
# korrin's end object for a stub that ended as $1 ("killed": none).
expect_end() {
    case "$1" in
        0) want='korrin: {"event":"end","success":true}' ;;
        killed) want= ;;
        *) want='korrin: {"event":"end","success":false,"failure":"stub ends with '"$1"'"}' ;;
    esac
    if [ -n "$want" ]; then
        printf '%s\n' "$2" | grep -q -x -F "$want" || miss "$1: no end object in the log"
    else
        ! printf '%s\n' "$2" | grep -q '"event":"end"' || miss "$1: an end object without an end"
    fi
}

# ---- SWUpdate's script: every word it can be called with.
swu=$OTA_CONTRIB/swupdate/korrin-swupdate.sh
plan $((nshells * 14))
for sh in $ran_shells; do
    # word, korrin's end, exit status wanted, korrin called (1) or not
    while read -r name word end want called; do
        images "$name"
        [ "$word" = - ] && word=
        STUB_END=$end call "$swu" ${word:+"$word"} "$main" "$n32"
        wanted=
        [ "$called" = 1 ] && wanted=$(want_call "file:MAIN-$name" "file:N32-$name")
        expect "$want" "$wanted"
        # Run or not, the update's images are gone afterwards: a later
        # update that no longer ships one must not send this one. A word
        # the script does not know leaves everything alone.
        if [ "$name" = unknown-word ]; then
            [ -e "$main" ] && [ -e "$n32" ] || miss "an image was removed"
        else
            [ ! -e "$main" ] && [ ! -e "$n32" ] || miss "an image is left after '$word'"
        fi
        case "$want:$called" in
            1:1) [ "$err" = "korrin: stub ends with $end" ] || miss "stderr '$err'" ;;
            1:0) [ -n "$err" ] || miss "no reason on stderr" ;;
            0:1) printf '%s\n' "$out" | grep -q '^Connected to board\.$' || miss "korrin's lines not on stdout" ;;
        esac
        [ "$called" = 0 ] || expect_end "$end" "$out"
        result "swupdate-script-$sh/$name"
    done <<'EOF'
postinst postinst 0 0 1
no-word - 0 0 1
preinst preinst 0 0 0
failure failure 0 0 0
postfailure postfailure 0 0 0
unknown-word install 0 1 0
postinst-255 postinst 255 1 1
no-word-255 - 255 1 1
postinst-killed postinst killed 1 1
EOF

    images none
    call "$swu"
    expect 1 ''
    call "$swu" postinst
    expect 1 ''
    [ -e "$main" ] || miss "an image was removed"
    result "swupdate-script-$sh/no-image-named"

    # The images are removed also when korrin never runs (settings refused).
    images noconf
    KORRIN_OTA_CONF=$dir/none STUB_END=0 call "$swu" postinst "$main" "$n32"
    expect 1 ''
    [ "$err" = "korrin: cannot read $dir/none" ] || miss "stderr '$err'"
    [ ! -e "$main" ] || miss "main.hex is left"
    result "swupdate-script-$sh/no-settings"

    # An N32 image the update no longer ships: korrin is told its name, it
    # does not exist, nothing of an earlier update stands in for it.
    images old
    call "$swu" postinst "$main" "$n32"
    echo MAIN-new > "$main"
    call "$swu" postinst "$main" "$n32"
    expect 0 "$(want_call file:MAIN-new "$n32")"
    result "swupdate-script-$sh/n32-not-shipped"

    # SWUPDATE_INFO_FD: korrin's lines go to the descriptor SWUpdate names;
    # a value that is no descriptor is not taken as a file name.
    images fd
    : > "$dir/info"
    STUB_END=0 SWUPDATE_INFO_FD=3 call "$swu" postinst "$main" "$n32" 3> "$dir/info"
    expect 0 "$(want_call file:MAIN-fd file:N32-fd)"
    grep -q '^Connected to board\.$' "$dir/info" || miss "no korrin line on descriptor 3"
    [ -z "$out" ] || miss "korrin's lines on stdout too"
    for bad in "$dir/victim" 1x 4 12 7; do
        images fd
        echo "keep me" > "$dir/victim"
        SWUPDATE_INFO_FD=$bad call "$swu" postinst "$main" "$n32"
        expect 0 "$(want_call file:MAIN-fd file:N32-fd)"
        [ "$(cat "$dir/victim")" = "keep me" ] || miss "SWUPDATE_INFO_FD=$bad: the file was written"
        [ ! -e "$dir/$bad" ] || miss "SWUPDATE_INFO_FD=$bad: a file of that name was made"
        printf '%s\n' "$out" | grep -q '^Connected to board\.$' || miss "SWUPDATE_INFO_FD=$bad: korrin's lines lost"
    done
    result "swupdate-script-$sh/info-fd"

    # Before the install, an image of an earlier update that cannot be
    # removed stops the update: the install could not replace it.
    images left
    rm -f "$main"
    mkdir -p "$main/x"
    call "$swu" preinst "$main" "$n32"
    expect 1 ''
    [ "$(printf '%s\n' "$err" | tail -n 1)" = "korrin: cannot remove $main of an earlier update" ] ||
        miss "stderr '$err'"
    rm -rf "$main"
    result "swupdate-script-$sh/preinst-left"
done

# ---- korrin.lua under each Lua.
lua_run() {
    : > "$STUB_LOG"
    : > "$STUB_SWLOG"
    "$lua" "$stubs/driver.lua" "$stubs" "$OTA_CONTRIB/swupdate" "$@" > "$dir/out" 2>&1 < /dev/null || echo "the interpreter failed" >> "$dir/out"
    out=$(cat "$dir/out") calls=$(cat "$STUB_LOG") log=$(cat "$STUB_SWLOG")
}
# No kept image is left in tmpdir (one that is fails this case only).
lua_unstaged() {
    for f in "$dir/tmp"/korrin-*; do
        [ ! -e "$f" ] || miss "left in tmpdir: ${f##*/}"
        rm -rf "$f"
    done
}
lua_log() {
    printf '%s\n' "$log" | grep -q -x -e "$1" || miss "no log line like '$1'"
}
plan $((nluas * 9))
for lua in $ran_luas; do
    images lua
    for end in 0 255 killed; do
        STUB_END=$end lua_run desc:one "korrin-n32:$n32" "korrin:$main"
        want=1
        [ "$end" = 0 ] && want=0
        [ "$out" = "$(printf 'korrin-n32 returned 0\nkorrin returned %s' "$want")" ] || miss "$end: '$out'"
        [ "$calls" = "$(want_call file:MAIN-lua file:N32-lua)" ] || miss "$end: korrin got '$calls'"
        lua_log 'INFO Connected to board\.'
        if [ "$end" = 0 ]; then
            ! printf '%s\n' "$log" | grep -q '^ERROR' || miss "an error logged"
        else
            lua_log "ERROR korrin: stub ends with $end"
        fi
        # The step's percentage from korrin's frame events, climbing to 100;
        # the events themselves are no lines of korrin's.
        progress=$(printf '%s\n' "$log" | grep '^PROGRESS' | tr '\n' ' ')
        [ "$progress" = "PROGRESS 0 PROGRESS 50 PROGRESS 100 " ] || miss "$end: progress '$progress'"
        ! printf '%s\n' "$log" | grep -q '^INFO {' || miss "$end: an event logged as a line"
        expect_end "$end" "$(printf '%s\n' "$log" | sed -n 's/^INFO //p')"
        lua_unstaged
        result "lua-$lua/korrin-ends-$end"
    done

    # The settings file cannot be read: nothing runs.
    KORRIN_OTA_CONF=$dir/none lua_run desc:one "korrin-n32:$n32" "korrin:$main"
    [ "$out" = "$(printf 'korrin-n32 returned 0\nkorrin returned 1')" ] || miss "'$out'"
    [ -z "$calls" ] || miss "korrin ran: '$calls'"
    lua_log "ERROR korrin: cannot read $dir/none"
    lua_unstaged
    result "lua-$lua/no-settings"

    # One state for the daemon's life (no getversion, as before 2024.05.2):
    # the N32 image of an update that failed after "korrin-n32" stays out
    # of the next one.
    lua_run desc:one "korrin-n32:$n32" desc:two "korrin:$main"
    [ "$calls" = "$(want_call file:MAIN-lua)" ] || miss "korrin got '$calls'"
    lua_log 'WARN korrin: left out the N32 image of an earlier update'
    lua_unstaged
    result "lua-$lua/daemon-state-earlier-n32"

    # A state per update (2024.05.2 on): the hand-over needs no
    # sw-description in tmpdir (another name with CONFIG_SETSWDESCRIPTION),
    # and closing the state of an update that failed between the two images
    # removes the kept one.
    rm -f "$dir/tmp/sw-description"
    STUB_VERSION=2026.5.1 lua_run "korrin-n32:$n32" "korrin:$main"
    [ "$calls" = "$(want_call file:MAIN-lua file:N32-lua)" ] || miss "korrin got '$calls'"
    lua_unstaged
    STUB_VERSION=2024.5.2 lua_run "korrin-n32:$n32"
    lua_log 'INFO korrin: kept n32.hex for the N32 target'
    lua_unstaged
    result "lua-$lua/state-per-update"

    # The last release with one state for the daemon's life, and the first
    # with a state per update: only the first takes an N32 image kept under
    # another sw-description.
    STUB_VERSION=2024.5.1 lua_run desc:one "korrin-n32:$n32" desc:two "korrin:$main"
    [ "$calls" = "$(want_call file:MAIN-lua)" ] || miss "2024.05.1: korrin got '$calls'"
    lua_log 'WARN korrin: left out the N32 image of an earlier update'
    lua_unstaged
    STUB_VERSION=2024.5.2 lua_run desc:one "korrin-n32:$n32" desc:two "korrin:$main"
    [ "$calls" = "$(want_call file:MAIN-lua file:N32-lua)" ] || miss "2024.05.2: korrin got '$calls'"
    lua_unstaged
    result "lua-$lua/state-boundary"

    # Settings that are a socket or a directory: nothing runs.
    for conf_bad in "$sock" "$dir/conf dir"; do
        KORRIN_OTA_CONF=$conf_bad lua_run "korrin-n32:$n32" "korrin:$main"
        [ -z "$calls" ] || miss "korrin ran: '$calls'"
        lua_log "ERROR korrin: cannot read $conf_bad"
        lua_unstaged
    done
    result "lua-$lua/settings-unreadable"

    # No flock: nothing runs, and the log says why.
    PATH=$noflock lua_run "korrin-n32:$n32" "korrin:$main"
    [ -z "$calls" ] || miss "korrin ran: '$calls'"
    lua_log 'ERROR korrin: flock is missing'
    lua_unstaged
    result "lua-$lua/no-flock"
done

# ---- The settings: the shell adapters and korrin.lua read the same lines
# the same way, and what they take is what the shell would make of it.
# Expected: the port korrin gets, "default" for /dev/ttyS8, or "refused".
lua=$(echo $ran_luas | cut -d' ' -f1)
sh=dash
n=0
plan 22
while IFS='|' read -r want line; do
    n=$((n + 1))
    [ "$want" = default ] && want=/dev/ttyS8
    rm -f "$dir/sourced"
    printf '%s\nKORRIN=%s\nKORRIN_DIR=%s\nKORRIN_LOCK=%s\n' "$line" "'$dir/bin dir/korrin'" \
        "'$dir/work dir'" "'$dir/lock'" > "$dir/line.conf"
    case "$line" in
        # The last line without its newline.
        NOEOL) sed -i 1d "$dir/line.conf"; printf 'KORRIN_PORT=/dev/ttyS7' >> "$dir/line.conf" ;;
        # A line from an editor that ends lines with CR LF.
        CRLF) sed -i '1s/.*/KORRIN_PORT=\/dev\/ttyS9\r/' "$dir/line.conf" ;;
    esac
    images conf
    KORRIN_OTA_CONF=$dir/line.conf call "$swu" postinst "$main" "$n32"
    got_sh=$(printf '%s\n' "$calls" | cut -d'|' -f3)
    [ "$status" = 1 ] && [ -z "$calls" ] && got_sh=refused
    [ "$got_sh" = "$want" ] || miss "shell: '$got_sh', not '$want'"
    if [ "$want" = refused ]; then
        [ "$err" = "korrin: line 1 of $dir/line.conf is not KEY=value" ] || miss "shell: stderr '$err'"
    else
        # What the shell itself makes of the line (only lines taken are run).
        got=$(sh -c '. "$1" && printf %s "${KORRIN_PORT:-/dev/ttyS8}"' sh "$dir/line.conf")
        [ "$got" = "$want" ] || miss "the shell reads '$got'"
    fi
    [ ! -e "$dir/sourced" ] || miss "shell: the settings were run as code"
    if [ -n "$lua" ]; then
        images conf
        KORRIN_OTA_CONF=$dir/line.conf lua_run "korrin:$main"
        got_lua=$(printf '%s\n' "$calls" | cut -d'|' -f3)
        [ -z "$calls" ] && got_lua=refused
        [ "$got_lua" = "$want" ] || miss "$lua: '$got_lua', not '$want'"
        [ "$want" != refused ] || lua_log "ERROR korrin: line 1 of $dir/line.conf is not KEY=value"
    fi
    result "settings/$n"
done <<EOF
/dev/ttyS9|KORRIN_PORT=/dev/ttyS9  # comment
/dev/ttyS9|KORRIN_PORT=/dev/ttyS9
/dev/ttyS9|   KORRIN_PORT=/dev/ttyS9
/dev/tty S9|KORRIN_PORT='/dev/tty S9' # quoted
/dev/tty#9|KORRIN_PORT="/dev/tty#9"	# tab, then a comment
/dev/tty\$9|KORRIN_PORT='/dev/tty\$9'
default|# KORRIN_PORT=/dev/ttyS9
default|KORRIN_PORT=
default|KORRIN_PORT=''
default|OTHER_SETTING=1
/dev/ttyS7|NOEOL
refused|KORRIN_PORT=/dev/ttyS9; : > '$dir/sourced'
refused|KORRIN_PORT=\$(: > '$dir/sourced')
refused|KORRIN_PORT="\`: > '$dir/sourced'\`"
refused|KORRIN_PORT="\$HOME"
refused|KORRIN_PORT = /dev/ttyS9
refused|export KORRIN_PORT=/dev/ttyS9
refused|KORRIN_PORT='/dev/ttyS9
refused|KORRIN_PORT=/dev/ttyS9'x'
refused|KORRIN_PORT=/dev/ttyS9 tail
refused|KORRIN_PORT=/dev/ttyS9\\
refused|CRLF
EOF

# The three shell adapters and the boot sync carry the same settings reader.
reader() { sed -n '/^# BEGIN settings reader/,/^# END settings reader/p' "$OTA_CONTRIB/$1"; }
for a in rauc/korrin-hook.sh mender/korrin boot/korrin-sync; do
    [ "$(reader "$a")" = "$(reader swupdate/korrin-swupdate.sh)" ] || miss "$a reads the settings otherwise"
done
[ -n "$(reader mender/korrin)" ] || miss "no settings reader"
result "settings/one-reader"
plan 1

# ---- Every shell adapter: settings that cannot be read, or no flock on
# the board, stop the update before korrin runs, and say why.
hook=$OTA_CONTRIB/rauc/korrin-hook.sh
module=$OTA_CONTRIB/mender/korrin
bundle="$dir/bundle mnt"
mkdir -p "$bundle" "$dir/mender tree/files"
# Runs shell adapter $1 (swu, hook or module) on fresh images, as its
# framework calls it to install them.
call_adapter() {
    images "$1"
    echo "MAIN-$1" > "$dir/mender tree/files/main.hex"
    case $1 in
        swu) call "$swu" postinst "$main" "$n32" ;;
        hook) rauc_bundle
            RAUC_SLOT_DEVICE="$dir/slot dev" RAUC_IMAGE_NAME=$bundle/mcu.sha256 RAUC_BUNDLE_MOUNT_POINT=$bundle \
            call "$hook" slot-install ;;
        module) call "$module" ArtifactInstall "$dir/mender tree" ;;
    esac
}
plan $((nshells * 2))
for sh in $ran_shells; do
    for conf_bad in "$sock" "$dir/conf dir"; do
        for a in swu hook module; do
            KORRIN_OTA_CONF=$conf_bad call_adapter "$a"
            expect 1 ''
            [ "$(printf '%s\n' "$err" | tail -n 1)" = "korrin: cannot read $conf_bad" ] ||
                miss "$a, ${conf_bad##*/}: stderr '$err'"
        done
    done
    result "settings-unreadable-$sh"

    for a in swu hook module; do
        PATH=$noflock call_adapter "$a"
        expect 1 ''
        [ "$err" = "korrin: flock is missing" ] || miss "$a: stderr '$err'"
    done
    result "no-flock-$sh"
done

# ---- The reason an adapter gives its framework is korrin's last line of
# standard output, the failure line; what korrin writes on standard error
# after it (a record that could not be written) still reaches the log, apart.
record_line="Can not record the update in /var/lib/korrin: Read-only file system."
plan $((nshells + nluas))
for sh in $ran_shells; do
    for a in swu hook module; do
        STUB_END=255 STUB_STDERR=$record_line call_adapter "$a"
        [ "$status" = 1 ] || miss "$a: exit status $status, not 1"
        [ "$(printf '%s\n' "$err" | tail -n 1)" = "korrin: stub ends with 255" ] || miss "$a: stderr '$err'"
        printf '%s\n' "$err" | grep -q -x -F "$record_line" || miss "$a: korrin's standard error lost"
        ! printf '%s\n' "$out" | grep -q -F "$record_line" || miss "$a: korrin's standard error among its lines"
    done
    result "reason-$sh/last-line-of-standard-output"
done
for lua in $ran_luas; do
    images reason
    STUB_END=255 STUB_STDERR=$record_line lua_run "korrin:$main"
    [ "$out" = "korrin returned 1" ] || miss "'$out'"
    lua_log "ERROR korrin: stub ends with 255"
    ! printf '%s\n' "$log" | grep -q '^ERROR korrin: Can not record' || miss "the record's line given as the reason"
    printf '%s\n' "$log" | grep -q -x -F "WARN $record_line" || miss "korrin's standard error not logged as WARN"
    ! printf '%s\n' "$log" | grep -q -x -F "INFO $record_line" || miss "korrin's standard error among its lines"
    lua_unstaged
    result "lua-$lua/reason-is-the-last-line"
done
lua=$(echo $ran_luas | cut -d' ' -f1)

# ---- A stop passed on: SIGTERM, SIGINT or SIGHUP to the adapter, or SIGTERM
# to its whole process group (as Mender's time-out sends it), reaches korrin
# as SIGTERM; the adapter waits for korrin, reports its last line and
# fails, and no korrin is left running. korrin.lua's process ends on a stop
# (a SWUpdate stopped or killed): its korrin is stopped all the same.
# The three shell adapters carry the same runner.
runner() { sed -n '/^# BEGIN korrin runner/,/^# END korrin runner/p' "$OTA_CONTRIB/$1"; }
for a in rauc/korrin-hook.sh mender/korrin; do
    [ "$(runner "$a")" = "$(runner swupdate/korrin-swupdate.sh)" ] || miss "$a runs korrin otherwise"
done
[ -n "$(runner mender/korrin)" ] || miss "no korrin runner"
result "stop/one-runner"
plan 1
# Waits up to 10 s for the stub korrin to run until stopped; sets kpid (the
# stub's) and spid (its parent's).
stub_runs() {
    n=0
    while [ ! -s "$STUB_LOG.pid" ]; do
        n=$((n + 1))
        [ "$n" -gt 1000 ] && { miss "korrin never ran"; kpid='' spid=''; return 1; }
        sleep 0.01
    done
    read -r kpid spid < "$STUB_LOG.pid"
}
# Kills process group $1 after $2 seconds unless killed first: a stop that
# never reaches korrin fails its case instead of hanging the suite. Sets
# watchdog.
watch_group() {
    (sleep "$2" && /bin/kill -s KILL -- "-$1" 2> /dev/null) &
    watchdog=$!
}
# Waits up to 5 s for process $1 ($2 names it) to end; fails the case, and
# kills it, if it does not.
ends() {
    n=0
    while kill -0 "$1" 2>/dev/null; do
        n=$((n + 1))
        [ "$n" -gt 500 ] && { miss "${2:-korrin} still runs"; kill -KILL "$1"; return; }
        sleep 0.01
    done
}
fresh_stop() {
    : > "$STUB_LOG"
    rm -f "$STUB_LOG.pid" "$STUB_LOG.signals"
}
# Runs shell adapter $1 (swu, hook or module) with korrin running until
# stopped, in a session of its own, and sends signal $2 to the adapter ($3 =
# adapter) or to its process group ($3 = group) once korrin runs.
# Misses, as $2, when anything of the session led by $1 still runs a
# second after its leader ended (a process killed with the group may wait
# a moment to be reaped), and kills what is left.
nothing_left() {
    n=0
    while left=$(pgrep -s "$1" | tr '\n' ' ') && [ -n "$left" ] && [ "$n" -lt 100 ]; do
        n=$((n + 1))
        sleep 0.01
    done
    [ -z "$left" ] || { miss "$2: left running: $(ps -o comm= -p "${left% }" | tr '\n' ' ')"; /bin/kill -s KILL -- "-$1" 2> /dev/null; }
}
# Starts shell adapter $1 (swu, hook or module) under $sh in a session of
# its own with fresh images of round $2, the stand-in korrin ending with $3
# (STUB_END); its pid in apid, a watchdog on its group.
start_adapter() {
    fresh_stop
    images "$2"
    rauc_bundle
    echo "MAIN-$2" > "$dir/mender tree/files/main.hex"
    stub_end=$3
    case $1 in
        swu) set -- "$swu" postinst "$main" "$n32" ;;
        hook) set -- "$hook" slot-install ;;
        module) set -- "$module" ArtifactInstall "$dir/mender tree" ;;
    esac
    shell=$sh path=$PATH
    [ "$sh" = ash ] && shell=ash path=$busybox:$PATH
    # A background job of this shell would ignore SIGINT, and so would the
    # adapter; what started the suite (nohup, say) may have had others
    # ignored: a framework gives its step every signal at its default.
    (cd "$dir" && PATH=$path STUB_END=$stub_end RAUC_SLOT_DEVICE="$dir/slot dev" RAUC_IMAGE_NAME=$bundle/mcu.sha256 \
        RAUC_BUNDLE_MOUNT_POINT=$bundle exec /usr/bin/env --default-signal /usr/bin/setsid "$shell" "$@") \
        > "$dir/out" 2> "$dir/err" < /dev/null &
    apid=$!
    watch_group "$apid" 30
}
stop_adapter() {
    a=$1 sig=$2 target=$3
    start_adapter "$a" stop stop
    if stub_runs; then
        if [ "$target" = group ]; then /bin/kill -s "$sig" -- "-$apid"; else /bin/kill -s "$sig" "$apid"; fi
    fi
    status=0
    wait "$apid" || status=$?
    kill "$watchdog" 2> /dev/null
    out=$(cat "$dir/out") err=$(cat "$dir/err")
    [ "$status" = 1 ] || miss "$a, $sig to the $target: exit status $status, not 1"
    [ "$(printf '%s\n' "$err" | tail -n 1)" = "korrin: Stopped by SIGTERM." ] ||
        miss "$a, $sig to the $target: stderr '$err'"
    printf '%s\n' "$out" | grep -q '^Stopped by SIGTERM\.$' || miss "$a, $sig to the $target: korrin's last line not logged"
    [ "$(head -n 1 "$STUB_LOG.signals" 2>/dev/null)" = TERM ] || miss "$a, $sig to the $target: korrin got no SIGTERM"
    [ "$(grep -c . "$STUB_LOG")" = 1 ] || miss "$a, $sig to the $target: korrin ran $(grep -c . "$STUB_LOG") times"
    # The adapter returned after korrin had ended, not before.
    [ -z "$kpid" ] || ! kill -0 "$kpid" 2>/dev/null || { miss "$a, $sig to the $target: korrin outlived the adapter"; kill -KILL "$kpid"; }
    [ "$a" != swu ] || [ ! -e "$main" ] || miss "swu, $sig to the $target: main.hex is left"
}
plan $((nshells * 2 + 2))
for sh in $ran_shells; do
    for a in swu hook module; do stop_adapter "$a" TERM adapter; done
    result "stop-$sh/sigterm"
    for a in swu hook module; do stop_adapter "$a" TERM group; done
    result "stop-$sh/process-group"
done
sh=dash
for sig in INT HUP; do
    for a in swu hook module; do stop_adapter "$a" "$sig" adapter; done
    result "stop-dash/sig$(echo "$sig" | tr 'A-Z' 'a-z')"
done
# The update stopped while the adapter waits for the lock (held all the
# while), by a stop of its whole process group or of the adapter alone: the
# adapter ends at once, korrin never starts, and nothing of it is left
# running (a flock still waiting would hold the adapter until the lock came
# free).
lock_wait() {
    a=$1 target=$2
    start_adapter "$a" lockwait 0
    n=0
    until pgrep -s "$apid" -x flock > /dev/null; do
        n=$((n + 1))
        [ "$n" -gt 1000 ] && { miss "$a: the adapter never waited for the lock"; break; }
        sleep 0.01
    done
    if [ "$target" = group ]; then /bin/kill -s TERM -- "-$apid"; else /bin/kill -s TERM "$apid"; fi
    ends "$apid" "$a, TERM to the $target: the adapter"
    status=0
    wait "$apid" || status=$?
    nothing_left "$apid" "$a, TERM to the $target"
    kill "$watchdog" 2> /dev/null
    [ "$status" = 1 ] || miss "$a, TERM to the $target: exit status $status, not 1"
    [ -z "$(cat "$STUB_LOG")" ] || miss "$a, TERM to the $target: korrin ran"
}
exec 8>> "$dir/lock"
flock 8
plan $((nshells * 2))
for sh in $ran_shells; do
    for target in adapter group; do
        for a in swu hook module; do lock_wait "$a" "$target"; done
        result "stop-$sh/waiting-for-the-lock-$target"
    done
done
flock -u 8
exec 8>&-

# korrin.lua under each Lua: the Lua process stopped (SWUpdate ends, killed
# or not: its handler with it), its whole process group stopped, or only
# the shell that runs korrin.
plan "$nluas"
for stop_lua in $ran_luas; do
    for target in lua group shell; do
        fresh_stop
        : > "$STUB_SWLOG"
        images luastop
        (STUB_END=stop exec /usr/bin/env --default-signal /usr/bin/setsid "$stop_lua" "$stubs/driver.lua" "$stubs" \
            "$OTA_CONTRIB/swupdate" "korrin:$main") > "$dir/out" 2>&1 < /dev/null &
        lpid=$!
        if stub_runs; then
            case $target in
                lua) /bin/kill -s TERM "$lpid" ;;
                group) /bin/kill -s TERM -- "-$lpid" ;;
                shell) /bin/kill -s TERM "$spid" ;;
            esac
        fi
        # A handler that waits for a korrin nobody stopped would wait for ever.
        ends "$lpid" "the Lua handler"
        wait "$lpid"
        [ -z "$kpid" ] || ends "$kpid"
        [ "$(head -n 1 "$STUB_LOG.signals" 2>/dev/null)" = TERM ] || miss "$target: korrin got no SIGTERM"
        # With its Lua process alive, the handler tells the stop as korrin's outcome.
        if [ "$target" = shell ]; then
            [ "$(cat "$dir/out")" = "korrin returned 1" ] || miss "$target: '$(cat "$dir/out")'"
            log=$(cat "$STUB_SWLOG")
            lua_log 'INFO Stopped by SIGTERM\.'
            lua_log 'ERROR korrin: Stopped by SIGTERM\.'
            lua_unstaged
        fi
        rm -rf "$dir/tmp"/korrin-*
    done
    result "lua-$stop_lua/stop"
done

# korrin.lua stopped while its shell waits for the lock (held all the
# while): the Lua process ended, or the shell alone stopped. The handler, or
# the shell, ends at once, korrin never starts, and no flock is left waiting
# (it would hold the FIFO, and the handler, until the lock came free).
exec 8>> "$dir/lock"
flock 8
plan "$nluas"
for stop_lua in $ran_luas; do
    for target in lua shell; do
        fresh_stop
        : > "$STUB_SWLOG"
        images lualock
        (STUB_END=0 exec /usr/bin/env --default-signal /usr/bin/setsid "$stop_lua" "$stubs/driver.lua" "$stubs" \
            "$OTA_CONTRIB/swupdate" "korrin:$main") > "$dir/out" 2>&1 < /dev/null &
        lpid=$!
        watch_group "$lpid" 30
        n=0 fpid=
        until fpid=$(pgrep -s "$lpid" -x flock); do
            n=$((n + 1))
            [ "$n" -gt 1000 ] && { miss "$target: the handler never waited for the lock"; break; }
            sleep 0.01
        done
        if [ -n "$fpid" ]; then
            case $target in
                lua) /bin/kill -s TERM "$lpid" ;;
                shell) /bin/kill -s TERM "$(ps -o ppid= -p "$fpid" | tr -d ' ')" ;;
            esac
        fi
        ends "$lpid" "$target: the Lua handler"
        wait "$lpid"
        nothing_left "$lpid" "$target"
        kill "$watchdog" 2> /dev/null
        [ -z "$(cat "$STUB_LOG")" ] || miss "$target: korrin ran"
        if [ "$target" = shell ]; then
            [ "$(cat "$dir/out")" = "korrin returned 1" ] || miss "$target: '$(cat "$dir/out")'"
            lua_unstaged
        fi
        rm -rf "$dir/tmp"/korrin-*
    done
    result "lua-$stop_lua/stop-waiting-for-the-lock"
done
flock -u 8
exec 8>&-

# ---- RAUC's hook: slot-install runs korrin with the slot's device and the
# bundle's images, when they are the ones the slot's image lists; other
# calls do nothing; install-check refuses a manifest that lets RAUC write an
# image into the port itself or skip a changed n32.hex, and reads nothing
# of the board's system.conf.
hook=$OTA_CONTRIB/rauc/korrin-hook.sh
bundle="$dir/bundle mnt"
mkdir -p "$bundle"
cp "$OTA_CONTRIB/rauc/manifest.raucm" "$bundle/"
# The board's system.conf, as RAUC names it to its handlers (never this
# machine's /etc/rauc).
cp "$OTA_CONTRIB/rauc/system.conf" "$dir/rauc system.conf"
export RAUC_SYSTEM_CONFIG="$dir/rauc system.conf"
plan $((nshells * 3 + 1))
for sh in $ran_shells; do
    for end in 0 255 killed; do
        images rauc
        rauc_bundle
        STUB_END=$end RAUC_SLOT_DEVICE="$dir/slot dev" RAUC_IMAGE_NAME=$bundle/mcu.sha256 \
            RAUC_BUNDLE_MOUNT_POINT=$bundle RAUC_SLOT_NAME=mcu.0 call "$hook" slot-install
        want=1
        [ "$end" = 0 ] && want=0
        expect "$want" "$dir/work dir|file:MAIN-rauc|$dir/slot dev|38400|file:N32-rauc"
        [ "$want" = 0 ] || [ "$err" = "korrin: stub ends with $end" ] || miss "$end: stderr '$err'"
        expect_end "$end" "$out"
        ! printf '%s\n' "$out" | grep -q 'transaction' || miss "$end: a transaction RAUC did not name"
    done
    # A transaction RAUC names: the hook's line says it, before korrin's.
    RAUC_TRANSACTION_ID=0f6a2c3e-1d2b-4c5d-8e9f-a0b1c2d3e4f5 RAUC_SLOT_DEVICE="$dir/slot dev" \
        RAUC_IMAGE_NAME=$bundle/mcu.sha256 RAUC_BUNDLE_MOUNT_POINT=$bundle RAUC_SLOT_NAME=mcu.0 \
        call "$hook" slot-install
    expect 0 "$dir/work dir|file:MAIN-rauc|$dir/slot dev|38400|file:N32-rauc"
    [ "$(printf '%s\n' "$out" | head -n 1)" = \
        "korrin: slot mcu.0, RAUC transaction 0f6a2c3e-1d2b-4c5d-8e9f-a0b1c2d3e4f5" ] ||
        miss "transaction: first line of '$out'"
    # Images that are not the ones the list names: korrin does not run.
    echo N32-other > "$bundle/n32.hex"
    RAUC_SLOT_DEVICE="$dir/slot dev" RAUC_IMAGE_NAME=$bundle/mcu.sha256 RAUC_BUNDLE_MOUNT_POINT=$bundle \
        call "$hook" slot-install
    expect 1 ''
    [ "$err" = "korrin: the bundle's images are not the ones mcu.sha256 lists" ] || miss "changed n32.hex: stderr '$err'"
    rauc_bundle
    for word in slot-pre-install slot-post-install install-check ''; do
        RAUC_SLOT_DEVICE="$dir/slot dev" RAUC_IMAGE_NAME=$bundle/mcu.sha256 RAUC_BUNDLE_MOUNT_POINT=$bundle \
            call "$hook" ${word:+"$word"}
        expect 0 ''
    done
    result "rauc-hook-$sh/calls"

    # install-check: manifest made from the shipped one by sed script, or a
    # change to the bundle; exit status and standard error wanted.
    while IFS='|' read -r edit change want reason; do
        sed -e "$edit" "$OTA_CONTRIB/rauc/manifest.raucm" > "$bundle/manifest.raucm"
        rauc_bundle
        case "$change" in
            new-n32) echo N32-new > "$bundle/n32.hex" ;;
            list-main) (cd "$bundle" && sha256sum main.hex > mcu.sha256) ;;
        esac
        RAUC_BUNDLE_MOUNT_POINT=$bundle call "$hook" install-check
        expect "$want" ''
        [ "$err" = "$reason" ] || miss "'$edit' $change: stderr '$err'"
    done <<'EOF'
/^hooks=install$/d||10|korrin: image.mcu without hooks=install would be written raw into the slot's device
s/^hooks=install$/hooks=pre-install/||10|korrin: image.mcu without hooks=install would be written raw into the slot's device
s/^hooks=install$/hooks=pre-install;install/||0|
s/^filename=mcu.sha256$/filename=main.hex/||10|korrin: image.mcu is main.hex: RAUC would skip it unchanged, whatever n32.hex is; make it mcu.sha256
/^\[image.mcu\]$/,$d||10|korrin: no image of the bundle is mcu.sha256
|new-n32|10|korrin: the bundle's images are not the ones mcu.sha256 lists
|list-main|10|korrin: mcu.sha256 does not list n32.hex: RAUC would not see it change
EOF
    cp "$OTA_CONTRIB/rauc/manifest.raucm" "$bundle/"
    rauc_bundle
    result "rauc-hook-$sh/install-check"

    # The board's system.conf plays no part: a slot of the images' class with
    # install-same=false, 0 or ignore-checksum=false, and none readable at
    # all, let the bundle through, as RAUC's service can be told otherwise
    # than its file says (-C).
    # system.conf lines
    while IFS='|' read -r lines; do
        printf '[system]\ncompatible=my-board\n[slot.rootfs.0]\ninstall-same=false\n%b\n' "$lines" \
            > "$dir/system.conf"
        RAUC_SYSTEM_CONFIG=$dir/system.conf RAUC_BUNDLE_MOUNT_POINT=$bundle call "$hook" install-check
        expect 0 ''
        [ -z "$err" ] || miss "'$lines': stderr '$err'"
    done <<'EOF'
[slot.mcu.0]\ndevice=/dev/ttyS8\ntype=raw\ninstall-same=false
[slot.mcu.0]\ndevice=/dev/ttyS8\ninstall-same = 0
[slot.mcu.0]\ndevice=/dev/ttyS8\nignore-checksum=false
[slot.mcu.0]\ndevice=/dev/ttyS8\ninstall-same=true
EOF
    RAUC_SYSTEM_CONFIG=$dir/none RAUC_BUNDLE_MOUNT_POINT=$bundle call "$hook" install-check
    expect 0 ''
    result "rauc-hook-$sh/install-same"
done
grep -q -x 'install-same=true' "$OTA_CONTRIB/rauc/system.conf" || miss "the slot does not set install-same=true"
result "rauc-slot/install-same"

# ---- Mender's module: ArtifactInstall runs korrin on the Artifact's files;
# the queries answer No; every other state does nothing.
module=$OTA_CONTRIB/mender/korrin
tree="$dir/mender tree"
mkdir -p "$tree/files"
plan "$nshells"
for sh in $ran_shells; do
    for end in 0 255 killed; do
        echo MAIN-mender > "$tree/files/main.hex"
        echo N32-mender > "$tree/files/n32.hex"
        STUB_END=$end call "$module" ArtifactInstall "$tree"
        want=1
        [ "$end" = 0 ] && want=0
        expect "$want" "$(want_call file:MAIN-mender file:N32-mender)"
        [ "$want" = 0 ] || [ "$err" = "korrin: stub ends with $end" ] || miss "$end: stderr '$err'"
        expect_end "$end" "$out"
    done
    for state in NeedsArtifactReboot SupportsRollback ProvidePayloadFileSizes; do
        call "$module" "$state" "$tree"
        expect 0 ''
        [ "$out" = No ] || miss "$state: '$out'"
    done
    for state in Download ArtifactReboot ArtifactVerifyReboot ArtifactCommit ArtifactRollback \
        ArtifactRollbackReboot ArtifactVerifyRollbackReboot ArtifactFailure Cleanup; do
        call "$module" "$state" "$tree"
        expect 0 ''
        [ -z "$out" ] || miss "$state: '$out'"
    done
    result "mender-module-$sh/calls"
done

# ---- The boot sync: korrin -if-changed with the images sync.conf names,
# read by the adapters' settings reader, under their lock; the init script
# and the systemd unit run it. It runs korrin only where the run can do
# good, and says why not otherwise: status 0 where it left the board as it
# was on purpose, non-zero where the board may be out of step.
sync=$OTA_CONTRIB/boot/korrin-sync
syncconf=$dir/sync.conf
cat > "$syncconf" <<EOF
# as installed on a board
KORRIN_IMAGE='$main'
KORRIN_N32_IMAGE='$n32'
KORRIN='$dir/bin dir/korrin'
KORRIN_PORT='$port'
KORRIN_RATE=38400
KORRIN_DIR="$dir/work dir"
KORRIN_LOCK='$dir/lock'
EOF
# The ports are there, device nodes as on a board.
ln -sf /dev/null "$port"
ln -sf /dev/null "$dir/tty S8"
want_sync() { printf '%s|-if-changed|%s|%s|38400%s\n' "$dir/work dir" "$1" "${3:-$port}" "${2:+|$2}"; }
# The sync's last line on standard error when korrin is not run: $1 the
# reason, $2 "kept" (the board left as it was on purpose) or "out".
not_run() {
    case $2 in
        kept) printf 'korrin-sync: %s: korrin not run; the board left as it was, on purpose.' "$1" ;;
        *) printf 'korrin-sync: %s: korrin not run; the board may be out of step.' "$1" ;;
    esac
}
last_err() { printf '%s\n' "$err" | tail -n 1; }
# A state directory on a read-only mount (this mount namespace's own), and
# one whose parent is.
ro="$dir/ro state"
mkdir -p "$ro"
mount --bind "$ro" "$ro" && mount -o remount,bind,ro "$ro" || miss "no read-only mount"
plan $((nshells * 4))
for sh in $ran_shells; do
    for end in 0 255 killed; do
        images sync
        STUB_END=$end KORRIN_SYNC_CONF=$syncconf call "$sync"
        [ "$end" = killed ] && [ "$status" != 0 ] && status=killed
        expect "$end" "$(want_sync file:MAIN-sync file:N32-sync)"
        printf '%s\n' "$out" | grep -q '^Connected to board\.$' || miss "$end: korrin's lines not on stdout"
        [ -e "$main" ] && [ -e "$n32" ] || miss "$end: the system's images were removed"
        case $end in
            0) [ -z "$err" ] || miss "0: stderr '$err'" ;;
            255) [ "$err" = "korrin-sync: korrin failed (exit status 255); the board may be out of step." ] ||
                     miss "255: stderr '$err'" ;;
            killed) [ "$(last_err)" = "korrin-sync: korrin failed (exit status 137); the board may be out of step." ] ||
                        miss "killed: stderr '$err'" ;;
        esac
    done
    sed -e '/^KORRIN_N32_IMAGE=/d' "$syncconf" > "$dir/sync-main.conf"
    images sync
    KORRIN_SYNC_CONF=$dir/sync-main.conf call "$sync"
    expect 0 "$(want_sync file:MAIN-sync)"
    # The sync reads its own settings, whatever the adapters' say.
    images sync
    KORRIN_OTA_CONF=$dir/none KORRIN_SYNC_CONF=$syncconf call "$sync"
    expect 0 "$(want_sync file:MAIN-sync file:N32-sync)"
    # The port the unit's instance names comes first.
    images sync
    KORRIN_SYNC_CONF=$syncconf call "$sync" "$dir/tty S8"
    expect 0 "$(want_sync file:MAIN-sync file:N32-sync "$dir/tty S8")"
    result "boot-sync-$sh/calls"

    # No image named, settings that cannot be read or hold code, no flock:
    # korrin never runs, and the board may be out of step.
    sed -e '/^KORRIN_IMAGE=/d' "$syncconf" > "$dir/sync-none.conf"
    KORRIN_SYNC_CONF=$dir/sync-none.conf call "$sync"
    expect 1 ''
    [ "$err" = "korrin: $dir/sync-none.conf names no KORRIN_IMAGE
$(not_run "no image named" out)" ] || miss "no image: stderr '$err'"
    KORRIN_SYNC_CONF="$dir/conf dir" call "$sync"
    expect 1 ''
    [ "$err" = "korrin: cannot read $dir/conf dir
$(not_run "the settings were refused" out)" ] || miss "unreadable: stderr '$err'"
    printf 'KORRIN_IMAGE=$(: > %s)\n' "'$dir/sourced'" > "$dir/sync-code.conf"
    rm -f "$dir/sourced"
    KORRIN_SYNC_CONF=$dir/sync-code.conf call "$sync"
    expect 1 ''
    [ ! -e "$dir/sourced" ] || miss "the settings were run as code"
    PATH=$noflock KORRIN_SYNC_CONF=$syncconf call "$sync"
    expect 1 ''
    [ "$err" = "korrin: flock is missing
$(not_run "no flock" out)" ] || miss "no flock: stderr '$err'"
    result "boot-sync-$sh/refused"

    # Left as it was on purpose: an image named that is missing or cannot be
    # read (the loader could ask for it after the reset), a state directory
    # that cannot keep a record (korrin would send the image at every boot).
    # Status 0, korrin not run, the reason.
    # case | what is done first | STUB_STATE_DIR | the reason
    while IFS='|' read -r name setup state reason; do
        images left
        case $setup in
            rm-main) rm -f "$main" ;;
            rm-n32) rm -f "$n32" ;;
            dir-main) rm -f "$main"; mkdir "$main" ;;
            file-state) rm -rf "$dir/work dir/var"; mkdir -p "$dir/work dir/var/lib"; : > "$dir/work dir/var/lib/korrin" ;;
        esac
        [ "$state" = default ] && state=var/lib/korrin
        STUB_STATE_DIR=$(eval "printf '%s' \"$state\"") KORRIN_SYNC_CONF=$syncconf call "$sync"
        expect 0 ''
        reason=$(eval "printf '%s' \"$reason\"")
        [ "$err" = "$(not_run "$reason" kept)" ] || miss "$name: stderr '$err'"
        rm -rf "$main" "$dir/work dir/var"
    done <<'EOF'
main-missing|rm-main|default|the image $main is missing
n32-missing|rm-n32|default|the image $n32 is missing
main-unreadable|dir-main|default|the image $main cannot be read
read-only|-|$ro|the state directory $ro cannot keep a record (Read-only file system)
not-a-directory|file-state|default|the state directory var/lib/korrin cannot keep a record (not a directory)
parent-read-only|-|$ro/lib/korrin|the state directory $ro/lib/korrin cannot keep a record (cannot be made: Read-only file system)
no-record-kept|-|(none: no record is kept)|$dir/bin dir/korrin keeps no record (built without a state directory)
EOF
    result "boot-sync-$sh/left-as-it-was"

    # Out of step: the port missing, a korrin that cannot tell its state
    # directory, the lock held longer than the sync waits (1 s here, 60
    # shipped), a wait that is no number. Status 1, korrin not run.
    images out
    KORRIN_SYNC_CONF=$syncconf call "$sync" "$dir/no port"
    expect 1 ''
    [ "$err" = "$(not_run "the port $dir/no port is missing" out)" ] || miss "no port: stderr '$err'"
    sed -e "s|^KORRIN=.*|KORRIN='$dir/no korrin'|" "$syncconf" > "$dir/sync-nokorrin.conf"
    KORRIN_SYNC_CONF=$dir/sync-nokorrin.conf call "$sync"
    expect 1 ''
    [ "$err" = "$(not_run "$dir/no korrin cannot tell its state directory" out)" ] || miss "no korrin: stderr '$err'"
    STUB_STATE_DIR='' KORRIN_SYNC_CONF=$syncconf call "$sync"
    expect 1 ''
    [ "$err" = "$(not_run "$dir/bin dir/korrin cannot tell its state directory" out)" ] ||
        miss "no state directory named: stderr '$err'"
    KORRIN_SYNC_LOCK_WAIT=soon KORRIN_SYNC_CONF=$syncconf call "$sync"
    expect 1 ''
    [ "$err" = "$(not_run "KORRIN_SYNC_LOCK_WAIT=soon is not a number of seconds" out)" ] || miss "soon: stderr '$err'"
    # Held for 5 s: a sync that waits on past its limit runs korrin then.
    flock "$dir/lock" sleep 5 &
    holder=$!
    until ! flock -n "$dir/lock" true; do sleep 0.01; done
    began=$(date +%s%N)
    KORRIN_SYNC_LOCK_WAIT=1 KORRIN_SYNC_CONF=$syncconf call "$sync"
    took=$((($(date +%s%N) - began) / 1000000))
    wait "$holder"
    expect 1 ''
    [ "$err" = "$(not_run "the lock $dir/lock was not had within 1 s" out)" ] || miss "lock held: stderr '$err'"
    [ "$took" -ge 1000 ] && [ "$took" -lt 4500 ] || miss "lock held: gave up after $took ms, not 1 s"
    result "boot-sync-$sh/out-of-step"
done
umount "$ro"

# The init script runs the sync on start (BusyBox's rcS says "start"), and
# tells a failure; it does nothing on stop.
sh=dash
init=$OTA_CONTRIB/boot/korrin-sync.init
plan 4
for word in start '' restart; do
    images init
    STUB_END=255 KORRIN_SYNC=$sync KORRIN_SYNC_CONF=$syncconf call "$init" ${word:+"$word"}
    expect 255 "$(want_sync file:MAIN-init file:N32-init)"
    printf '%s\n' "$out" | grep -q '^Connected to board\.$' || miss "'$word': korrin's lines not on stdout"
    [ "$(last_err)" = "korrin-sync: failed (exit status 255)" ] || miss "'$word': stderr '$err'"
done
for word in stop status; do
    KORRIN_SYNC=$sync KORRIN_SYNC_CONF=$syncconf call "$init" "$word"
    expect 0 ''
done
KORRIN_SYNC=$sync KORRIN_SYNC_CONF=$syncconf call "$init" bogus
expect 1 ''
grep -q '^# Required-Start: *\$local_fs$' "$init" || miss "the init script is not ordered after the local file systems"
result "boot-sync/init-script"

# The unit, one instance per port named by its path below /dev, as the
# port's getty is: a oneshot after the local file systems and the port's
# device, bound to it, in conflict with the port's getty, before the unit
# the integrator names, with the state directory mounted; it runs the
# script where the init script looks for it, with the instance's port.
# systemd's own check finds nothing, and the port it gives the script is
# the instance's, for /dev/ttyS8 and for a name systemd-escape makes.
unit=$OTA_CONTRIB/boot/korrin-sync@.service
for line in Type=oneshot After=local-fs.target RequiresMountsFor=/var/lib/korrin \
    'ExecStart=/usr/libexec/korrin/korrin-sync /dev/%I' BindsTo=dev-%i.device After=dev-%i.device \
    Conflicts=serial-getty@%i.service WantedBy=multi-user.target DefaultInstance=ttyS8; do
    grep -q -x -F "$line" "$unit" || miss "no $line"
done
grep -q '^Before=..*\.service$' "$unit" || miss "no Before= unit"
grep -q -F 'sync=${KORRIN_SYNC:-/usr/libexec/korrin/korrin-sync}' "$init" || miss "the init script runs another path"
if command -v systemd-analyze > /dev/null; then
    # systemd checks that the program it would run is there: the port's
    # path is made the program's, below a directory of the test's own.
    udir=$OTA_SCRATCH/unit
    mkdir -p "$udir/port/dev/serial/by-id"
    sed -e "s|^ExecStart=/usr/libexec/korrin/korrin-sync /dev/|ExecStart=$udir/port/dev/|" "$unit" \
        > "$udir/korrin-sync@.service"
    for p in ttyS8 serial/by-id/usb-Board_Serial-if00; do
        printf '#!/bin/sh\n' > "$udir/port/dev/$p"
        chmod +x "$udir/port/dev/$p"
        # The name the port's getty takes: the path below /dev, escaped.
        instance=$(systemd-escape --path "/dev/$p")
        instance=${instance#dev-}
        said=$(systemd-analyze verify --man=no "$udir/korrin-sync@$instance.service" 2>&1) ||
            miss "systemd-analyze failed for $p: $said"
        [ -z "$said" ] || miss "systemd-analyze, $p: $said"
        rm -f "$udir/port/dev/$p"
    done
else
    miss "no systemd-analyze"
fi
result "boot-sync/unit"

# korrin's own --version names the state directory the sync checks: the
# test build's, var/lib/korrin in its working directory, here a file.
korrin_e2e=${OTA_BUILD:-}/korrin-e2e
if [ -x "$korrin_e2e" ]; then
    sed -e "s|^KORRIN=.*|KORRIN='$korrin_e2e'|" "$syncconf" > "$dir/sync-e2e.conf"
    images e2e
    rm -rf "$dir/work dir/var"
    mkdir -p "$dir/work dir/var/lib"
    : > "$dir/work dir/var/lib/korrin"
    KORRIN_SYNC_CONF=$dir/sync-e2e.conf call "$sync"
    [ "$status" = 0 ] || miss "exit status $status, not 0"
    [ "$err" = "$(not_run "the state directory var/lib/korrin cannot keep a record (not a directory)" kept)" ] ||
        miss "stderr '$err'"
    [ -z "$out" ] || miss "korrin ran: '$out'"
    rm -rf "$dir/work dir/var"
else
    miss "no $korrin_e2e"
fi
result "boot-sync/state-directory-of-korrin"

# A stop of the sync reaches korrin, which ends as a stopped run does; the
# sync waits for it and fails with its status.
fresh_stop
images syncstop
(cd "$dir" && KORRIN_SYNC_CONF=$syncconf STUB_END=stop exec /usr/bin/env --default-signal /usr/bin/setsid dash "$sync") \
    > "$dir/out" 2> "$dir/err" < /dev/null &
apid=$!
watch_group "$apid" 30
stub_runs && /bin/kill -s TERM "$apid"
status=0
wait "$apid" || status=$?
kill "$watchdog" 2> /dev/null
err=$(cat "$dir/err")
[ "$status" = 255 ] || miss "exit status $status, not 255"
[ "$(head -n 1 "$STUB_LOG.signals" 2>/dev/null)" = TERM ] || miss "korrin got no SIGTERM"
grep -q '^Stopped by SIGTERM\.$' "$dir/out" || miss "korrin's last line not on stdout"
[ "$err" = "korrin-sync: korrin failed (exit status 255); the board may be out of step." ] || miss "stderr '$err'"
[ -z "$kpid" ] || ! kill -0 "$kpid" 2>/dev/null || { miss "korrin outlived the sync"; kill -KILL "$kpid"; }
result "boot-sync/stop"

# ---- The lock: two attempts at once drive the board one after the other.
sh=dash
plan 4
[ -n "$lua" ] && plan 1
lock_case() {
    name=$1
    shift
    : > "$STUB_LOG"
    rm -rf "$STUB_LOG.busy"
    images lock
    STUB_HOLD=0.5 "$@" > /dev/null 2>&1 &
    pid1=$!
    STUB_HOLD=0.5 "$@" > /dev/null 2>&1 &
    pid2=$!
    wait "$pid1" || miss "the first attempt failed"
    wait "$pid2" || miss "the second attempt failed"
    [ "$(grep -c -v overlap "$STUB_LOG")" = 2 ] || miss "korrin ran $(grep -c -v overlap "$STUB_LOG") times"
    ! grep -q overlap "$STUB_LOG" || miss "two korrin runs overlapped"
    result "lock/$name"
}
lock_case swupdate-script sh -c 'cp "$1" "$1.$$"; exec "$0" "$2" postinst "$1.$$"' "$sh" "$main" "$swu"
rauc_bundle
lock_case rauc-hook env RAUC_SLOT_DEVICE=/dev/null RAUC_IMAGE_NAME="$bundle/mcu.sha256" RAUC_BUNDLE_MOUNT_POINT="$bundle" \
    "$sh" "$hook" slot-install
lock_case mender-module "$sh" "$module" ArtifactInstall "$tree"
lock_case boot-sync env KORRIN_SYNC_CONF="$syncconf" "$sh" "$sync"
[ -n "$lua" ] && lock_case "lua-$lua" "$lua" "$stubs/driver.lua" "$stubs" "$OTA_CONTRIB/swupdate" "korrin:$main"

[ $((passed + failed)) = "$planned" ] ||
    echo "FAIL contract/count: $((passed + failed)) results, not $planned" | tee -a "$OTA_RESULTS"
echo "contract: $passed passed; shells:$ran_shells; Lua:$ran_luas"
echo "CLIENT contract: adapters by contract with stub korrin; shells:$ran_shells; Lua:$ran_luas" >> "$OTA_RESULTS"
