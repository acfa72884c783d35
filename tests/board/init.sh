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

# The board's /bin/sh is busybox's shell with a log: for every "sh -c" it runs
# the command itself and notes when its process was forked (from the kernel's
# start time of the process, so a slow exec and shell start-up do not count)
# and when the command ended, both in ms since boot.
rm /bin/sh
cat > /bin/sh <<'SHELL'
#!/bin/busybox ash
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
# The sysfs numbers of the reset and flag lines, which the witness and the
# report call 136 and 226 whatever the kernel numbers them: on a board whose
# banks are numbered dynamically, line 8 of the first bank and 2 of the second.
reset=136 flag=226
case " $preset " in
    *" dynamic "*)
        for chip in $gpio/gpiochip*; do
            read -r label < "$chip/label"; read -r base < "$chip/base"
            case $label in
                8ff00000.gpio) reset=$((base + 8)) ;;
                8ff04000.gpio) flag=$((base + 2)) ;;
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

# Writes "ms before-ms line level" whenever a line changes (seen first at ms,
# the old level still seen at before-ms), polling about every ms, until
# /tmp/stop appears. Shell built-ins only (no command substitution, which
# forks), so the recorder steals little time from the single CPU.
record() {
    last136=; last226=
    now; before=$ms
    while [ ! -e /tmp/stop ]; do
        now
        level $reset
        [ "$lv" = "$last136" ] || { echo "$ms $before 136 $lv"; last136=$lv; }
        level $flag
        [ "$lv" = "$last226" ] || { echo "$ms $before 226 $lv"; last226=$lv; }
        before=$ms
        usleep 1000
    done
}

record > /tmp/levels &
recorder=$!
usleep 100000
now; start=$ms
# shellcheck disable=SC2086
/data/korrin $args > /tmp/out
status=$?
now; end=$ms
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
    if [ -e /root/N32 ]; then echo "@@ marker yes"; else echo "@@ marker no"; fi
    level $flag; echo "@@ flag $lv"
    level $reset; echo "@@ reset $lv"
    echo "@@ lines $reset $flag"
    echo "@@ out"
    cat /tmp/out
    echo "@@ levels"
    cat /tmp/levels
    echo "@@ commands"
    cat /tmp/commands 2>/dev/null
    echo "@@ done"
} > $report
reboot -f
