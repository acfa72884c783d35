#!/bin/sh
# First process of the emulated board: one run of korrin as root (two with
# the presets "second" and "again"), each under strace, beside a record of the board's
# own clock and stops, then a report on the third UART and off. The run is
# described by /data/case (name, preset, args, args2), written by the host.
#
# With the preset "sync" the board boots as a BusyBox system does: this
# script prepares it, loads the SD card's driver and hands over to
# BusyBox's init (/etc/inittab, which the host wrote), whose sysinit mounts
# /etc/fstab (the card at /var/lib/korrin, korrin's state directory) and
# runs "/init rc": the board's rc, which starts each /etc/init.d/S??* in
# the order of their names, as BusyBox-based systems do; korrin's boot sync
# (S45korrin-sync) runs under strace there. Then init runs "/init finish":
# the report, and off.
mode=${1:-boot}
if [ "$mode" = boot ]; then
    export PATH=/bin
    /bin/busybox --install -s /bin
    mount -t proc proc /proc
    mount -t devtmpfs devtmpfs /dev
fi
# shellcheck disable=SC1091  # name, preset, args and args2, written by the host
. /data/case
: "${name:?}" "${args:?}" "${preset?}"
# A board without sysfs: no /sys/class/gpio, the character device only.
if [ "$mode" = boot ]; then
    case " $preset " in
        *" nosysfs "*) ;;
        *) mount -t sysfs sysfs /sys ;;
    esac
    insmod /lib/modules/gpio-mxc.ko
fi

gpio=/sys/class/gpio
# The sysfs numbers of the reset line, the flag and the run line (line 31 of
# the flag's bank), which the witness and the report call 136, 226 and 255
# whatever the kernel numbers them: a board whose banks are numbered
# dynamically has them at its banks' bases plus 8, 2 and 31.
reset=136 flag=226 run=255
case " $preset " in
    *" dynamic "*)
        for chip in $gpio/gpiochip*; do
            read -r label < "$chip/label"; read -r base < "$chip/base"
            case $label in
                8ff00000.gpio) reset=$((base + 8)) ;;
                8ff04000.gpio) flag=$((base + 2)) run=$((base + 31)) ;;
            esac
        done ;;
esac
# A board whose flag is already raised, as an N32 update leaves it: through
# sysfs, or through the character device by a program that then exits.
# Another program that holds the reset line (busy) or the flag (busyflag),
# as it is, for the whole run.
presets() {
    case " $preset " in
        *" flag1 "*) echo $flag > $gpio/export; echo high > $gpio/gpio$flag/direction ;;
        *" cdevflag1 "*) /data/korrin-board-line 8ff04000.gpio 2 high ;;
    esac
    case " $preset " in
        *" busy "*) held="8ff00000.gpio 8" ;;
        *" busyflag "*) held="8ff04000.gpio 2" ;;
        *) held= ;;
    esac
    if [ -n "$held" ]; then
        # shellcheck disable=SC2086  # label and offset
        /data/korrin-board-line $held as-is /tmp/held &
        until [ -e /tmp/held ]; do usleep 10000; done
    fi
}
# The run line, high while korrin runs; without sysfs through the character
# device (the driver keeps a released line's level).
run_line() {  # run_line high|low
    case " $preset " in
        *" nosysfs "*) /data/korrin-board-line 8ff04000.gpio 31 "$1" ;;
        *) if [ "$1" = high ]; then
               echo $run > $gpio/export
               echo high > $gpio/gpio$run/direction
           else
               echo 0 > $gpio/gpio$run/value
           fi ;;
    esac
}
# One level per line: 0 or 1 when driven, z when not exported or an input.
level() {
    d=; v=
    { read -r d < $gpio/gpio$1/direction; } 2>/dev/null
    { read -r v < $gpio/gpio$1/value; } 2>/dev/null
    if [ "$d" = out ]; then lv=$v; else lv=z; fi
}

# What korrin asks of the kernel, exactly and in order: its sleeps, its
# shell commands and what they write to the GPIO files, its GPIO ioctls, its
# terminal settings and every byte it writes or reads, each stamped on the
# board's CLOCK_REALTIME when strace saw the call begin (-ttt), with the
# time until it returned (-T). The seccomp filter stops only those calls, so
# the shells korrin starts run at nearly their own pace.
traced() {  # traced OUTPUT PROGRAM ARGS...
    out=$1; shift
    strace -f -q --seccomp-bpf -ttt -T -y -v -s 16 -o "$out" \
        -e signal=none -e trace=%process,/nanosleep,/poll,ioctl,read,write,openat,flock "$@"
}

# The board's clock beside the host's (a mark on the console, stamped by
# qemu's trace) and the stretches in which the board did not run.
start_beat() {
    /data/korrin-board-beat /dev/ttyAMA0 > /tmp/beat &
    beat=$!
    until grep -q '^ready' /tmp/beat 2>/dev/null; do usleep 10000; done
}

# Where a boot-sync boot has got to, on the console with the board's uptime:
# a boot that never finishes shows where it stopped. Never while korrin
# runs (line 255 high): then every UART write in qemu's trace is korrin's.
phase() {
    read -r up _ < /proc/uptime
    echo "@@ phase $1 $up" > /dev/ttyAMA0
}

# The SD card: its driver and ext4 loaded in order, then the card's block
# device awaited (the driver finds the card after it has loaded).
load_card() {
    for module in $(cat /lib/modules/card.order); do
        insmod /lib/modules/$module.ko || return 1
    done
    waited=0
    until [ -b /dev/mmcblk0 ]; do
        waited=$((waited + 1))
        [ $waited -lt 500 ] || { echo "board: no SD card after 5 s" > /dev/ttyAMA0; return 1; }
        usleep 10000
    done
}

# korrin's run (the preset "second": two of them), with line 255 high for
# the host's witness meanwhile.
run_korrin() {
    run_line high
    usleep 100000
    status2=
    case " $preset " in
        *" second "*)
            # A second korrin on the same port while the first holds it.
            # shellcheck disable=SC2086
            traced /tmp/strace /data/korrin $args > /tmp/out 2> /tmp/err &
            first=$!
            until pid=$(pidof korrin) && ls -l /proc/$pid/fd 2>/dev/null | grep -q ttyAMA1; do
                usleep 100000
            done
            # shellcheck disable=SC2086
            traced /tmp/strace2 /data/korrin $args2 > /tmp/out2 2> /tmp/err2
            status2=$?
            wait $first
            status=$? ;;
        *)
            stop_korrin
            watch_lines
            # shellcheck disable=SC2086
            traced /tmp/strace /data/korrin $args > /tmp/out 2> /tmp/err
            status=$?
            [ -z "$stopper" ] || wait $stopper
            if [ -n "$watcher" ]; then kill $watcher; wait $watcher; fi ;;
    esac
    run_line low
    usleep 100000
    case " $preset " in
        *" again "*)
            # The next run on the same boot, outside line 255's watch.
            # shellcheck disable=SC2086
            traced /tmp/strace2 /data/korrin $args2 > /tmp/out2 2> /tmp/err2
            status2=$? ;;
    esac
}

# The preset "watch": what the kernel holds of the reset line and the flag
# (their request flags, the consumer) read back while korrin uses them, for
# the character device; debugfs shows no open-drain.
watch_lines() {
    watcher=
    case " $preset " in *" watch "*) ;; *) return 0 ;; esac
    /data/korrin-board-line watch /tmp/watching 8ff00000.gpio 8 8ff04000.gpio 2 > /tmp/lineinfo &
    watcher=$!
    until [ -e /tmp/watching ] || ! kill -0 $watcher 2>/dev/null; do usleep 10000; done
}

# A stop of korrin's run, as a framework's time-out or a shutdown sends it
# (korrin-board-stop): SIGTERM while the reset is held, SIGTERM or SIGKILL
# once the driver has sent the sync byte, 40 frames and half of the next (of
# 64: enough frames before the stop to judge korrin's turnaround on); SIGTERM
# once it has sent the sync byte, the 64 frames and the end of transmission
# (korrin-sim holds its answer 100 ms).
stop_korrin() {
    stopper=
    mid_frames=$((1 + 40 * 1030 + 515))
    all_bytes=$((1 + 64 * 1030 + 1))
    case " $preset " in
        *" termeot "*) /data/korrin-board-stop TERM sent 1 $all_bytes > /tmp/stop & ;;
        *" termhold "*) /data/korrin-board-stop TERM low $gpio/gpio$reset > /tmp/stop & ;;
        *" termsent "*) /data/korrin-board-stop TERM sent 1 $mid_frames > /tmp/stop & ;;
        *" killsent "*) /data/korrin-board-stop KILL sent 1 $mid_frames > /tmp/stop & ;;
        *) return 0 ;;
    esac
    stopper=$!
}

# The board's rc, run by init once the card is mounted: each start script
# with "start", in the order of their names; korrin's boot sync under
# strace, with line 255 high meanwhile, its output and exit status kept for
# the report. It runs in init's environment, as a start script would.
board_rc() {
    phase rc
    for script in /etc/init.d/S??*; do
        [ -x "$script" ] || continue
        case $script in
            */S45korrin-sync)
                run_line high
                usleep 100000
                traced /tmp/strace "$script" start > /tmp/out 2> /tmp/err
                echo $? > /tmp/status
                run_line low
                usleep 100000 ;;
            *) "$script" start ;;
        esac
    done
    phase rc-done
}

# The report on the third UART, then off.
finish() {
    kill $beat
    # init, not this shell, is the beat's parent after a sync boot
    while [ -n "$beat" ] && [ -e "/proc/$beat" ] && ! grep -q '^State:.*Z' "/proc/$beat/status" 2>/dev/null; do
        usleep 10000
    done
    wait $beat 2>/dev/null
    report=/dev/ttyAMA2
    stty -F $report 38400 raw -echo
    {
        echo "@@ case $name"
        echo "@@ status $status"
        [ -z "$status2" ] || echo "@@ status2 $status2"
        if [ -e /root/N32 ]; then echo "@@ marker yes"; else echo "@@ marker no"; fi
        level $flag; echo "@@ flag $lv"
        level $reset; echo "@@ reset $lv"
        echo "@@ lines $reset $flag"
        if [ -d $gpio ]; then echo "@@ sysfs yes"; else echo "@@ sysfs no"; fi
        echo "@@ chips"
        for chip in "$gpio"/gpiochip*; do
            [ -e "$chip/label" ] || continue
            read -r label < "$chip/label"
            read -r base < "$chip/base"
            read -r ngpio < "$chip/ngpio"
            echo "${chip##*/} $label base $base ngpio $ngpio"
        done
        # korrin's own bytes, whatever they are.
        for f in out err out2 err2; do
            [ -e /tmp/$f ] || continue
            echo "@@ $f base64"
            base64 /tmp/$f
        done
        echo "@@ beat"
        cat /tmp/beat
        if [ -e /tmp/lineinfo ]; then
            echo "@@ lineinfo"
            cat /tmp/lineinfo
        fi
        if [ -e /tmp/stop ]; then
            echo "@@ stop"
            cat /tmp/stop
        fi
        for f in strace strace2; do
            [ -e /tmp/$f ] || continue
            echo "@@ $f"
            cat /tmp/$f
        done
        echo "@@ done"
    } > $report
    reboot -f
}

case $mode in
    boot)
        presets
        start_beat
        case " $preset " in
            *" sync "*)
                # What the rest of the boot needs of this one.
                echo "beat=$beat reset=$reset flag=$flag run=$run" > /tmp/board.env
                load_card || { status=card; finish; }
                phase card
                exec /bin/busybox init ;;
        esac
        run_korrin
        finish ;;
    rc)
        # shellcheck disable=SC1091  # written above
        . /tmp/board.env
        board_rc ;;
    finish)
        # shellcheck disable=SC1091  # written above
        . /tmp/board.env
        status=$(cat /tmp/status 2>/dev/null)
        # the card put away as at a shutdown
        phase finish
        umount /var/lib/korrin 2>/dev/null
        phase unmounted
        finish ;;
esac
