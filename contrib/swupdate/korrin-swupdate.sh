#!/bin/sh
# SWUpdate script (type "postinstall", or "shellscript") that writes the
# board's microcontroller with korrin. The images travel in the same .swu
# as "files" entries; the script's "data" names where they were written:
#     data = "/var/lib/korrin/main.hex /var/lib/korrin/n32.hex";
# korrin's lines go to SWUpdate's log at INFO as they come; when korrin
# fails, its last line goes to stderr (logged as ERROR) and so does the
# update. Settings: /etc/korrin/ota.conf, or the file $KORRIN_OTA_CONF.

# "shellscript" runs before and after the images are installed;
# "postinstall" only after, with no phase argument.
case "${1-}" in
    preinst) exit 0 ;;
    postinst) shift ;;
esac
main=${1-}
n32=${2-}
[ -n "$main" ] || { echo "korrin: no image named in the script's data" >&2; exit 1; }

conf=${KORRIN_OTA_CONF:-/etc/korrin/ota.conf}
[ -r "$conf" ] || { echo "korrin: cannot read $conf" >&2; exit 1; }
# shellcheck source=../ota.conf
. "$conf"

# SWUpdate logs the descriptor it names here at INFO, stdout only at TRACE.
info=${SWUPDATE_INFO_FD-}
[ -n "$info" ] || { exec 5>&1; info=5; }
last=$(mktemp) || exit 1
trap 'rm -f "$last"' EXIT

# korrin's exit status leaves the pipe on fd 4, its lines go on at once.
status=$({ {
    cd "${KORRIN_DIR:-/}" &&
        "${KORRIN:-korrin}" "$main" "${KORRIN_PORT:-/dev/ttyS8}" \
            "${KORRIN_RATE:-115200}" ${n32:+"$n32"}
    echo "$?" >&4
} | tee "$last" >&"$info"; } 4>&1)

[ "$status" = 0 ] && exit 0
reason=$(tail -n 1 "$last")
echo "korrin: ${reason:-exit status $status}" >&2
exit 1
