#!/bin/sh
# RAUC bundle hook that installs the microcontroller's "raw" slot by
# running korrin: the slot's device is the serial port to its loader.
# Manifest:
#     [hooks]
#     filename=korrin-hook.sh
#     hooks=install-check
#     [image.mcu]
#     filename=main.hex
#     hooks=install
# The N32 image travels in the bundle as n32.hex, beside main.hex.
# korrin's lines go to the RAUC service's log (its stdout) as they come,
# and its end object of -status-fd after them (korrin: {"event":"end",...});
# when korrin fails, its last line goes to stderr and the slot fails.
# Rate and program: /etc/korrin/ota.conf, or the file $KORRIN_OTA_CONF,
# read as KEY=value data.

# Without "hooks=install" RAUC 1.15 and later write a raw slot's image
# byte for byte into its device, here the serial port, and call that a
# success: the check refuses such a bundle before anything is installed.
# Every image of a .hex file must be installed by this hook.
check_manifest() {
    # RAUC 1.8 names no bundle to this hook: it runs from the bundle.
    manifest=${RAUC_BUNDLE_MOUNT_POINT:-$(dirname -- "$0")}/manifest.raucm
    [ -r "$manifest" ] || { echo "korrin: cannot read $manifest" >&2; return 10; }
    bad=$(awk '
        function done() { if (image && hex && !install) print image; image = hex = install = 0 }
        /^[ \t]*\[/ { done(); if ($0 ~ /^[ \t]*\[image\./) { image = $0; gsub(/[][ \t]/, "", image) } next }
        image && /^[ \t]*filename[ \t]*=.*\.hex[ \t]*$/ { hex = 1 }
        image && /^[ \t]*hooks[ \t]*=/ { v = $0; sub(/^[^=]*=/, "", v); if (v ~ /(^|[ \t;])install([ \t;]|$)/) install = 1 }
        END { done() }' "$manifest" | tr '\n' ' ')
    [ -z "$bad" ] || {
        echo "korrin: ${bad% } without hooks=install would be written raw into the slot's device" >&2
        return 10
    }
    check_slots "$manifest"
}

# With install-same=false (its older name: ignore-checksum=false) RAUC
# skips the hook, and reports success, when main.hex's digest is the one
# it recorded for the slot, even if n32.hex is new. The check refuses a
# bundle for such a slot of the board's system.conf: $RAUC_SYSTEM_CONFIG,
# which RAUC 1.8 gives its handlers but not this hook; else the --conf of
# the RAUC service that runs the hook; else where RAUC looks by default.
check_slots() {
    system=${RAUC_SYSTEM_CONFIG-}
    [ -n "$system" ] || system=$({ tr '\0' '\n' < "/proc/$PPID/cmdline"; } 2>/dev/null |
        awk 'take { print; exit } /^--conf=/ { sub(/^--conf=/, ""); print; exit } /^(-c|--conf)$/ { take = 1 }')
    for c in /etc/rauc/system.conf /run/rauc/system.conf /usr/lib/rauc/system.conf; do
        [ -n "$system" ] || [ ! -e "$c" ] || system=$c
    done
    [ -n "$system" ] || { echo "korrin: cannot find RAUC's system.conf" >&2; return 10; }
    [ -f "$system" ] && [ -r "$system" ] || { echo "korrin: cannot read $system" >&2; return 10; }
    classes=$(awk '
        /^[ \t]*\[/ { image = ""; if ($0 ~ /^[ \t]*\[image\./) { image = $0; gsub(/[][ \t]/, "", image); sub(/^image\./, "", image); sub(/\..*/, "", image) } next }
        image && /^[ \t]*filename[ \t]*=.*\.hex[ \t]*$/ { print image }' "$1" | tr '\n' ' ')
    same=$(awk -v classes=" $classes" '
        /^[ \t]*\[/ { slot = ""; s = $0; gsub(/[][ \t]/, "", s)
            if (s ~ /^slot\./) { sub(/^slot\./, "", s); c = s; sub(/\.[^.]*$/, "", c); if (index(classes, " " c " ")) slot = s } next }
        slot && tolower($0) ~ /^[ \t]*(install-same|ignore-checksum)[ \t]*=[ \t]*(false|0)[ \t]*$/ {
            v = $0; gsub(/[ \t]/, "", v); print "slot." slot " has " v }
        ' "$system" | head -n 1)
    [ -z "$same" ] && return 0
    echo "korrin: $same: RAUC would skip this hook for an unchanged main.hex" >&2
    return 10
}

case "${1-}" in
    slot-install) ;;
    install-check) check_manifest; exit ;;
    *) exit 0 ;;
esac

# BEGIN settings reader (the same in every shell adapter)
# Reads the settings as data, never as shell code: KEY=value lines whose
# value is bare, '...' or "..." with nothing the shell would expand, then
# at most a # comment; blank lines and # lines. A line of another form
# stops the run, as does a file that cannot be read: a guess could reset
# the microcontroller or talk to the wrong port.
read_settings() {
    KORRIN='' KORRIN_PORT='' KORRIN_RATE='' KORRIN_DIR='' KORRIN_LOCK=''
    KORRIN_IMAGE='' KORRIN_N32_IMAGE=''
    conf=${KORRIN_OTA_CONF:-/etc/korrin/ota.conf}
    # Only a regular file: a socket passes -r and cannot be opened, a FIFO
    # would hold the update until something writes to it.
    if [ ! -f "$conf" ] || [ ! -r "$conf" ] || ! { true < "$conf"; } 2>/dev/null; then
        echo "korrin: cannot read $conf" >&2
        return 1
    fi
    n=0
    while IFS= read -r line || [ -n "$line" ]; do
        n=$((n + 1))
        rest=${line#"${line%%[![:blank:]]*}"}
        case "$rest" in '' | '#'*) continue ;; esac
        key=${rest%%=*} value=${rest#*=} ok=1
        case "$rest" in *=*) ;; *) ok= ;; esac
        case "$key" in '' | [0-9]* | *[!A-Za-z0-9_]*) ok= ;; esac
        case "$value" in
            \'* | \"*)
                quote=${value%"${value#?}"}
                rest=${value#?}
                value=${rest%%"$quote"*}
                rest=${rest#"$value"}
                case "$rest" in "$quote"*) rest=${rest#?} ;; *) ok= ;; esac
                [ "$quote" = \' ] || case "$value" in *[\$\`\\]*) ok= ;; esac ;;
            *)
                rest=${value#"${value%%[[:blank:]]*}"}
                value=${value%%[[:blank:]]*}
                case "$value" in *[!A-Za-z0-9_./:@%+,=#-]*) ok= ;; esac ;;
        esac
        case "$rest" in
            '') ;;
            [[:blank:]]*) case "${rest#"${rest%%[![:blank:]]*}"}" in '' | '#'*) ;; *) ok= ;; esac ;;
            *) ok= ;;
        esac
        [ -n "$ok" ] || { echo "korrin: line $n of $conf is not KEY=value" >&2; return 1; }
        case "$key" in
            KORRIN) KORRIN=$value ;;
            KORRIN_PORT) KORRIN_PORT=$value ;;
            KORRIN_RATE) KORRIN_RATE=$value ;;
            KORRIN_DIR) KORRIN_DIR=$value ;;
            KORRIN_LOCK) KORRIN_LOCK=$value ;;
            KORRIN_IMAGE) KORRIN_IMAGE=$value ;;
            KORRIN_N32_IMAGE) KORRIN_N32_IMAGE=$value ;;
        esac
    done < "$conf" || { echo "korrin: cannot read $conf" >&2; return 1; }
    : "${KORRIN:=korrin}" "${KORRIN_PORT:=/dev/ttyS8}" "${KORRIN_RATE:=57600}"
    : "${KORRIN_DIR:=/}" "${KORRIN_LOCK:=/run/korrin.lock}"
}
# END settings reader
# BEGIN korrin runner (the same in every shell adapter)
# run_korrin FD ARG...: runs korrin with ARG... under the lock, in
# KORRIN_DIR, its lines going to descriptor FD and to the file $last as they
# come and its progress events (-status-fd) to the file $events; sets status to korrin's exit status (the shell's when korrin never
# started). A stop of the adapter (SIGTERM, SIGINT or SIGHUP, to it alone or
# to its whole process group) is passed on to korrin as SIGTERM, and korrin
# is waited for: it leaves the board as a stopped run does, its status and
# last line are the outcome, and none outlives the adapter; a stop while
# the lock is awaited ends that wait at once, and korrin never starts. The copy of the
# lines ignores the stop, so that korrin's last line still reaches the log.
run_korrin() {
    fd=$1
    shift
    status=1 korrin_pid='' stopped='' caught=''
    lines=$(mktemp -d) && mkfifo "$lines/fifo" || return
    trap 'caught=1 stopped=1; [ -z "$korrin_pid" ] || kill -TERM "$korrin_pid" 2>/dev/null' TERM INT HUP
    (trap '' TERM INT HUP; exec tee "$last" < "$lines/fifo" >&"$fd") &
    tee_pid=$!
    # The lock's descriptor goes with korrin: held for as long as it runs.
    # flock waits in the background, and a stop of the subshell ends it: a
    # flock left waiting would hold the FIFO open, and this adapter with
    # it, until the lock came free.
    (lock_pid=''
     trap '[ -z "$lock_pid" ] || { kill -TERM "$lock_pid" 2>/dev/null; wait "$lock_pid"; }; exit 143' TERM INT HUP
     exec 9>>"$KORRIN_LOCK" || exit
     flock 9 &
     lock_pid=$!
     wait "$lock_pid" || exit
     trap - TERM INT HUP
     cd "$KORRIN_DIR" && exec "$KORRIN" "$@" -status-fd 8 8>"$events") > "$lines/fifo" &
    korrin_pid=$!
    [ -z "$stopped" ] || kill -TERM "$korrin_pid" 2>/dev/null
    while :; do
        caught=
        # The shell's own word on a korrin that was killed ("Killed") is
        # not korrin's last line.
        wait "$korrin_pid" 2>/dev/null
        status=$?
        # A stop cut the wait short: korrin, told to stop, ends soon.
        [ -n "$caught" ] && kill -0 "$korrin_pid" 2>/dev/null || break
    done
    korrin_pid=
    # All of korrin's lines in $last before it is read.
    while kill -0 "$tee_pid" 2>/dev/null; do wait "$tee_pid"; done
    rm -rf "$lines"
}
# END korrin runner
read_settings || exit 1
# BusyBox builds often leave the flock applet out.
command -v flock > /dev/null || { echo "korrin: flock is missing" >&2; exit 1; }

port=${RAUC_SLOT_DEVICE:?not run by RAUC}
main=${RAUC_IMAGE_NAME:?not run by RAUC}
# Always named: the loader's answer decides which image is sent.
n32=${RAUC_BUNDLE_MOUNT_POINT:?not run by RAUC}/n32.hex
last=$(mktemp) || exit 1
events=$(mktemp) || { rm -f "$last"; exit 1; }
trap 'rm -f "$last" "$events"' EXIT

# korrin's lines go on at once, its progress events into a file ($events).
# The lock keeps two attempts from driving the board at the same time.
exec 3>&1
run_korrin 3 "$main" "$port" "$KORRIN_RATE" "$n32"
end=$(grep '^{"event":"end"' "$events" | tail -n 1)
[ -z "$end" ] || echo "korrin: $end"

[ "$status" = 0 ] && exit 0
reason=$(tail -n 1 "$last")
echo "korrin: ${reason:-exit status $status}" >&2
exit 1
