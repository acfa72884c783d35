#!/bin/sh
# SWUpdate script (type "shellscript") that writes the board's
# microcontroller with korrin. The images travel in the same .swu
# as "files" entries; the script's "data" names where they were written:
#     data = "/var/lib/korrin/main.hex /var/lib/korrin/n32.hex";
# korrin's lines go to SWUpdate's log at INFO as they come, and its end
# object of -status-fd after them (korrin: {"event":"end",...}); when korrin
# fails, its last line goes to stderr (logged as ERROR) and so does the
# update. The images are removed after the run, whatever its outcome, so
# that a later update never sends them. Settings: /etc/korrin/ota.conf, or
# the file $KORRIN_OTA_CONF, read as KEY=value data.

# "shellscript" runs it with a word first: "preinst" before the images are
# installed, "postinst" after, and from SWUpdate 2024.05 on "failure"
# (2024.05) or "postfailure" (2024.12 on) after a failed install. Type
# "postinstall" runs it only after a successful install, with the data
# alone: then nothing removes the images of a failed one, and the next
# update could send them. Type "preinstall" would run korrin before the
# images are written.
case "${1-}" in
    preinst | failure | postfailure) phase=$1; shift ;;
    postinst) phase=run; shift ;;
    /*) phase=run ;;
    '') echo "korrin: no image named in the script's data" >&2; exit 1 ;;
    *) echo "korrin: called with '$1', not a phase this script knows" >&2; exit 1 ;;
esac
main=${1-}
n32=${2-}
[ -n "$main" ] || { echo "korrin: no image named in the script's data" >&2; exit 1; }

# Before the install: images an earlier update left must not be taken for
# this one's. After a failed install: nothing is sent, its images go.
if [ "$phase" != run ]; then
    rm -f -- "$main" ${n32:+"$n32"}
    [ "$phase" = preinst ] || exit 0
    for f in "$main" ${n32:+"$n32"}; do
        [ ! -e "$f" ] || { echo "korrin: cannot remove $f of an earlier update" >&2; exit 1; }
    done
    exit 0
fi
last= events=
trap 'rm -f -- "$main" ${n32:+"$n32"} ${last:+"$last"} ${events:+"$events"}' EXIT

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
read_settings || exit 1
# BusyBox builds often leave the flock applet out.
command -v flock > /dev/null || { echo "korrin: flock is missing" >&2; exit 1; }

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

# SWUpdate logs the descriptor it names here at INFO, stdout only at TRACE.
# Only a single-digit descriptor that is open is taken (4 is SWUpdate's
# WARN); anything else would be a redirection to a file.
info=${SWUPDATE_INFO_FD-}
case "$info" in 3 | [5-9]) { true >&"$info"; } 2>/dev/null || info= ;; *) info= ;; esac
[ -n "$info" ] || { exec 5>&1; info=5; }
last=$(mktemp) || exit 1
events=$(mktemp) || exit 1

# korrin's lines go on at once, its progress events into a file ($events).
# The lock keeps two attempts from driving the board at the same time.
run_korrin "$info" "$main" "$KORRIN_PORT" "$KORRIN_RATE" ${n32:+"$n32"}
end=$(grep '^{"event":"end"' "$events" | tail -n 1)
[ -z "$end" ] || echo "korrin: $end" >&"$info"

[ "$status" = 0 ] && exit 0
reason=$(tail -n 1 "$last")
echo "korrin: ${reason:-exit status $status}" >&2
exit 1
