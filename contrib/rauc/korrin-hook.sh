#!/bin/sh
# RAUC bundle hook that installs the microcontroller's "raw" slot by
# running korrin: the slot's device is the serial port to its loader.
# Manifest:
#     [hooks]
#     filename=korrin-hook.sh
#     hooks=install-check
#     [image.mcu]
#     filename=mcu.sha256
#     hooks=install
# main.hex and n32.hex travel in the bundle beside mcu.sha256, the slot's
# image, which lists their digests (sha256sum main.hex n32.hex > mcu.sha256).
# korrin's lines go to the RAUC service's log (its stdout) as they come,
# and its end object of -status-fd after them (korrin: {"event":"end",...});
# when korrin fails, its last line goes to stderr and the slot fails.
# Rate and program: /etc/korrin/ota.conf, or the file $KORRIN_OTA_CONF,
# read as KEY=value data.

# RAUC skips a slot, hooks and all, when install-same is false and the
# image's digest is the one it recorded for the slot at its last install.
# Whether it is false this hook cannot know: system.conf comes from one of
# several places, and RAUC 1.15's service takes -C SECTION:KEY=VALUE over
# the file. The slot's image is therefore the list of both images'
# digests: a new main.hex or n32.hex is a new image to RAUC, whatever
# install-same says. The list must name what the bundle ships: checked
# before the install, and again before korrin runs.
# $1: the bundle's directory, $2: the list's file name in it.
check_list() {
    named=" $(awk '{ print $2 }' "$1/$2" 2>/dev/null | tr '\n' ' ')"
    for f in main.hex n32.hex; do
        [ "$f" = main.hex ] || [ -e "$1/$f" ] || continue
        case "$named" in
            *" $f "*) ;;
            *) echo "korrin: $2 does not list $f: RAUC would not see it change" >&2; return 10 ;;
        esac
    done
    (cd "$1" && sha256sum -c "$2") > /dev/null 2>&1 ||
        { echo "korrin: the bundle's images are not the ones $2 lists" >&2; return 10; }
}

# Without "hooks=install" RAUC 1.15 and later write a raw slot's image
# byte for byte into its device, here the serial port, and call that a
# success; a .hex file as the slot's image would let RAUC skip a new
# n32.hex (above). The check refuses either bundle before anything is
# installed.
check_manifest() {
    # RAUC 1.8 names no bundle to this hook: it runs from the bundle.
    bundle=${RAUC_BUNDLE_MOUNT_POINT:-$(dirname -- "$0")}
    manifest=$bundle/manifest.raucm
    [ -r "$manifest" ] || { echo "korrin: cannot read $manifest" >&2; return 10; }
    # A line per image: its section, whether hooks names install, its file.
    images=$(awk '
        function done() { if (image) print image, install, file; image = file = ""; install = 0 }
        /^[ \t]*\[/ { done(); if ($0 ~ /^[ \t]*\[image\./) { image = $0; gsub(/[][ \t]/, "", image) } next }
        image && /^[ \t]*filename[ \t]*=/ { file = $0; sub(/^[^=]*=[ \t]*/, "", file); sub(/[ \t]*$/, "", file) }
        image && /^[ \t]*hooks[ \t]*=/ { v = $0; sub(/^[^=]*=/, "", v); if (v ~ /(^|[ \t;])install([ \t;]|$)/) install = 1 }
        END { done() }' "$manifest")
    lists=0
    while read -r image install file; do
        case "$file" in
            *.hex)
                echo "korrin: $image is $file: RAUC would skip it unchanged, whatever n32.hex is; make it mcu.sha256" >&2
                return 10 ;;
            *.sha256)
                [ "$install" = 1 ] || {
                    echo "korrin: $image without hooks=install would be written raw into the slot's device" >&2
                    return 10
                }
                check_list "$bundle" "$file" || return
                lists=$((lists + 1)) ;;
        esac
    done <<IMAGES
$images
IMAGES
    [ "$lists" -gt 0 ] || { echo "korrin: no image of the bundle is mcu.sha256" >&2; return 10; }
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
list=${RAUC_IMAGE_NAME:?not run by RAUC}
bundle=${RAUC_BUNDLE_MOUNT_POINT:?not run by RAUC}
check_list "$bundle" "${list##*/}" || exit 1
main=$bundle/main.hex
# Always named: the loader's answer decides which image is sent.
n32=$bundle/n32.hex
last=$(mktemp) || exit 1
events=$(mktemp) || { rm -f "$last"; exit 1; }
trap 'rm -f "$last" "$events"' EXIT

# korrin's lines go on at once, its progress events into a file ($events).
# The lock keeps two attempts from driving the board at the same time.
exec 3>&1
# RAUC logs "Installation ID started" and "... succeeded" or "failed"
# around these lines (1.10 on). Where it names the transaction to the hook
# too (RAUC 1.15.2 gives it to its handlers, not to hooks), the lines say
# which install they belong to.
[ -z "${RAUC_TRANSACTION_ID-}" ] || echo "korrin: slot ${RAUC_SLOT_NAME-}, RAUC transaction $RAUC_TRANSACTION_ID"
run_korrin 3 "$main" "$port" "$KORRIN_RATE" "$n32"
end=$(grep '^{"event":"end"' "$events" | tail -n 1)
[ -z "$end" ] || echo "korrin: $end"

[ "$status" = 0 ] && exit 0
reason=$(tail -n 1 "$last")
echo "korrin: ${reason:-exit status $status}" >&2
exit 1
