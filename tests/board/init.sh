#!/bin/sh
# First process of the emulated board: one run of korrin as root, watched by a
# recorder that polls the GPIO files, then a report on the third UART and off.
# The run is described by /data/case (name, preset, args), written by the host.
export PATH=/bin
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t devtmpfs devtmpfs /dev
# shellcheck disable=SC1091  # name, preset and args, written by the host
. /data/case
: "${name:?}" "${args:?}" "${preset?}"
# A board without sysfs: no /sys/class/gpio, the character device only.
case " $preset " in
    *" nosysfs "*) ;;
    *) mount -t sysfs sysfs /sys ;;
esac
insmod /lib/modules/gpio-mxc.ko

# The board's /bin/sh is busybox's shell with a log: for every "sh -c CMD"
# (or "sh -c -- CMD", as newer C libraries' system() runs it) it runs the
# command itself and notes when its process was forked (from the kernel's
# start time of the process, so a slow exec and shell start-up do not count)
# and when the command ended, both in ms since boot.
rm /bin/sh
cat > /bin/sh <<'SHELL'
#!/bin/busybox ash
if [ "$1" = -c ] && [ "$2" = -- ] && [ $# -eq 3 ]; then
    set -- -c "$3"
fi
[ "$1" = -c ] && [ $# -eq 2 ] || exec /bin/busybox ash "$@"
command=$2
read -r stat < /proc/self/stat
set -- $stat
forked=$(( ${22} * 10 ))
eval "$command"
status=$?
read -r up _ < /proc/uptime
echo "$forked $(( ${up%.*} * 1000 + 1${up#*.} * 10 - 1000 )) $command" >> /tmp/commands
exit $status
SHELL
chmod 755 /bin/sh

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
case " $preset " in
    *" flag1 "*) echo $flag > $gpio/export; echo high > $gpio/gpio$flag/direction ;;
    *" cdevflag1 "*) /data/korrin-board-line 8ff04000.gpio 2 high ;;
esac
# Another program that holds the reset line, as it is, for the whole run.
case " $preset " in
    *" busy "*)
        /data/korrin-board-line 8ff00000.gpio 8 as-is /tmp/held &
        until [ -e /tmp/held ]; do usleep 10000; done ;;
esac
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

# Uptime in milliseconds (the kernel gives hundredths).
now() {
    read -r up _ < /proc/uptime
    ms=$(( ${up%.*} * 1000 + 1${up#*.} * 10 - 1000 ))
}

# One level per line: 0 or 1 when driven, z when not exported or an input.
level() {
    d=; v=
    { read -r d < $gpio/gpio$1/direction; } 2>/dev/null
    { read -r v < $gpio/gpio$1/value; } 2>/dev/null
    if [ "$d" = out ]; then lv=$v; else lv=z; fi
}

# Writes "ms before-ms line level" whenever a line changes (seen first by the
# sample that ended at ms, the old level still seen by the one before, which
# began at before-ms), polling about every ms, until /tmp/stop appears; "ms before-ms
# gap" for every stretch between samples longer than a step of the clock,
# and at the end "# samples N longest-gap-ms G at-ms T". Shell built-ins only (no
# command substitution and no sleep program, which may fork: a read that
# times out on a FIFO nobody writes), so the recorder steals little time
# from the single CPU.
record() {
    last136=; last226=; longest=0; longest_at=0; samples=0
    mkfifo /tmp/tick
    exec 3<> /tmp/tick
    now; before=$ms
    while [ ! -e /tmp/stop ]; do
        now; began=$ms
        level $reset; l136=$lv
        level $flag; l226=$lv
        now
        # A change came after the last sample's reads began, and by now.
        gap=$((ms - before))
        if [ $gap -gt 10 ]; then
            echo "$ms $before gap"
            [ $gap -le $longest ] || { longest=$gap; longest_at=$before; }
        fi
        [ "$l136" = "$last136" ] || { echo "$ms $before 136 $l136"; last136=$l136; }
        [ "$l226" = "$last226" ] || { echo "$ms $before 226 $l226"; last226=$l226; }
        samples=$((samples + 1))
        before=$began
        # shellcheck disable=SC3045  # busybox's read takes a time-out in fractions
        read -r -t 0.001 _ <&3
    done
    echo "# samples $samples longest-gap-ms $longest at-ms $longest_at"
}

record > /tmp/levels &
recorder=$!
# The guest's clock beside the host's, for a board whose recorder sees no
# line change (no sysfs): a mark on the console UART, whose write qemu's
# trace stamps on the host's clock, between two readings of this clock.
now; mark=$ms
echo "@@ clock" > /dev/ttyAMA0
now; clock="$mark $ms"
# Line 255 is high while korrin runs, for the host's witness.
run_line high
usleep 100000
now; start=$ms
# shellcheck disable=SC2086
/data/korrin $args > /tmp/out 2> /tmp/err
status=$?
now; end=$ms
run_line low
usleep 100000
touch /tmp/stop
wait $recorder

report=/dev/ttyAMA2
stty -F $report 38400 raw -echo
{
    echo "@@ case $name"
    echo "@@ status $status"
    echo "@@ start $start"
    echo "@@ end $end"
    echo "@@ clock $clock"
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
    echo "@@ out"
    cat /tmp/out
    echo "@@ err"
    cat /tmp/err
    echo "@@ levels"
    cat /tmp/levels
    echo "@@ commands"
    cat /tmp/commands 2>/dev/null
    echo "@@ done"
} > $report
reboot -f
