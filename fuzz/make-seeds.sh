#!/bin/sh
# Writes the seed corpora fuzz/corpus/hexfile/ and fuzz/corpus/options/ afresh.
# The files are committed; run this only to change them. Needs objcopy
# (binutils) and srec_cat (srecord) for the files that real tools write.
#
# Usage: fuzz/make-seeds.sh
set -eu

here=$(cd "$(dirname "$0")" && pwd)
hex=$here/corpus/hexfile
opt=$here/corpus/options
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

for tool in objcopy srec_cat awk od; do
    command -v $tool >/dev/null 2>&1 || { echo "make-seeds.sh: $tool is missing" >&2; exit 1; }
done

rm -rf "$hex" "$opt"
mkdir -p "$hex" "$opt"

# bin FILE COUNT SEED: COUNT bytes of a fixed pseudo-random sequence (small
# numbers only, so that every awk computes it exactly).
bin() {
    awk -v n="$2" -v s="$3" 'BEGIN {
        x = s
        for (i = 0; i < n; i++) { x = (x * 75 + 74) % 65537; printf "%c", x % 256 }
    }' > "$1"
}

# rec TYPE OFFSET [BYTE...]: one record, all numbers in hex, checksum computed.
rec() {
    t=$1
    o=$2
    shift 2
    awk -v t="$t" -v o="$o" -v bytes="$*" '
    function hx(s,   v, i) {
        v = 0
        s = toupper(s)
        for (i = 1; i <= length(s); i++) v = v * 16 + index("0123456789ABCDEF", substr(s, i, 1)) - 1
        return v
    }
    BEGIN {
        n = split(bytes, b, " ")
        off = hx(o)
        typ = hx(t)
        sum = n + int(off / 256) + off % 256 + typ
        line = sprintf(":%02X%04X%02X", n, off, typ)
        for (i = 1; i <= n; i++) { v = hx(b[i]); sum += v; line = line sprintf("%02X", v) }
        printf "%s%02X\n", line, (256 - sum % 256) % 256
    }'
}

EOF_REC=":00000001FF"

# --- written by the tools -----------------------------------------------------

bin "$scratch/a.bin" 300 1
bin "$scratch/b.bin" 200 2
bin "$scratch/c.bin" 512 3
bin "$scratch/d.bin" 1100 4
objcopy -I binary -O ihex "$scratch/a.bin" "$hex/objcopy-300.hex"
objcopy -I binary -O ihex --change-addresses 0x08000000 "$scratch/a.bin" "$hex/objcopy-300-flash.hex"
objcopy -I binary -O ihex --change-addresses 0x0800FF80 "$scratch/b.bin" "$hex/objcopy-across-64k.hex"
objcopy -I binary -O ihex --change-addresses 0xFFFFFC00 "$scratch/b.bin" "$hex/objcopy-top-window.hex"
objcopy -I binary -O ihex --change-addresses 0x20000000 "$scratch/c.bin" "$hex/objcopy-512-ram.hex"
objcopy -I binary -O ihex --change-addresses 0x08000000 "$scratch/d.bin" "$hex/objcopy-1100-two-windows.hex"
srec_cat "$scratch/a.bin" -binary -o - -intel > "$hex/srec-300.hex"
srec_cat "$scratch/a.bin" -binary -offset 0x08000000 -o - -intel > "$hex/srec-300-flash.hex"
srec_cat "$scratch/b.bin" -binary -offset 0x0800FF00 -o - -intel -Output_Block_Size=64 > "$hex/srec-across-64k-block64.hex"
srec_cat "$scratch/c.bin" -binary -offset 0x08003F00 -o - -intel -Output_Block_Size=255 > "$hex/srec-512-block255.hex"
srec_cat "$scratch/b.bin" -binary -offset 0x0400 -o - -intel -address-length=2 > "$hex/srec-200-16bit.hex"
srec_cat "$scratch/b.bin" -binary -offset 0x08000000 -o - -intel -Line_Termination=CRLF > "$hex/srec-200-crlf.hex"
srec_cat "$scratch/b.bin" -binary -offset 0x08000000 "$scratch/a.bin" -binary -offset 0x08000800 \
    -o - -intel -Output_Block_Size=32 > "$hex/srec-two-blocks.hex"
cat "$hex/objcopy-300-flash.hex" "$hex/srec-200-16bit.hex" > "$hex/concatenated-tools.hex"

# --- written by hand ------------------------------------------------------------

R=$(rec 00 10A0 AB CD EF 01)  # one four-byte record used throughout
{ echo "$R"; echo "$EOF_REC"; } > "$hex/lf.hex"
printf '%s\r\n%s\r\n' "$R" "$EOF_REC" > "$hex/crlf.hex"
printf '%s\n%s\n' "$R" "$EOF_REC" | tr 'A-F' 'a-f' > "$hex/lower-case.hex"
printf '\n\n%s\n\n\n%s\n\n' "$R" "$EOF_REC" > "$hex/blank-lines.hex"
printf '%s\r%s\r\rjunk\r' "$R" "$R" > "$hex/cr-line-ends.hex"                    # junk on line 4
printf '%s\r\n%s\n\r%s\r:04\r\n10A0' "$R" "$R" "$R" > "$hex/mixed-line-ends.hex"  # cut short on line 5
printf '\r6' > "$hex/cr-then-text.hex"
printf ': 04 10A0 00 AB CD EF 01 E4\n:\t00\v0000\f01\rFF\n' > "$hex/blanks-between-fields.hex"
printf ':04\n10A0\r\n00\nABCDEF01\n\nE4\n' > "$hex/line-breaks-in-record.hex"
printf '%s%s' "$R" "$EOF_REC" > "$hex/no-separator.hex"
printf '\357\273\277%s\r\n%s\r\n' "$R" "$EOF_REC" > "$hex/bom.hex"
printf '\357\273%s\n' "$R" > "$hex/bom-part.hex"
printf ' \357\273\277%s\n' "$R" > "$hex/bom-after-blank.hex"
printf '\357\273\277' > "$hex/bom-only.hex"
printf ':0410A000ABCDEF01E5\n%s\n' "$EOF_REC" > "$hex/bad-checksum.hex"
printf '%s\n:0410A000ABCD' "$R" > "$hex/cut-short.hex"
printf '%s\n:' "$R" > "$hex/colon-only.hex"
printf '%s\n%s\nthis is no record\n' "$R" "$EOF_REC" > "$hex/text-after-eof.hex"
printf '%s\n%s\n:0410A000ABCDEF01E5\n%s\n' "$R" "$EOF_REC" "$(rec 00 2000 05 06)" > "$hex/bad-checksum-after-eof.hex"
printf '%s\n%s\n%s\n' "$EOF_REC" "$R" "$(rec 00 2000 05 06)" > "$hex/data-after-eof.hex"
printf '%s\n%s\n' "$(rec 04 0000 12)" "$R" > "$hex/ela-one-byte.hex"
printf '%s\n%s\n%s\n' "$R" "$EOF_REC" "$(rec 04 0000 12)" > "$hex/ela-one-byte-after-eof.hex"
printf '%s%s\n' "$(rec 04 0000 12 34 56)" "$(rec 00 0010 01)" > "$hex/ela-three-bytes.hex"
printf '%s%s\n' "$(rec 00 FFF8 40 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F)" "$EOF_REC" > "$hex/across-64k.hex"
printf '%s%s%s' "$(rec 04 0000 00 02)" "$(rec 00 FFF8 40 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F)" \
    "$EOF_REC" > "$hex/across-64k-ela.hex"
printf '%s%s%s%s' "$(rec 04 0000 FF FF)" "$(rec 00 FC00 01 02)" "$(rec 00 FFFE 03)" "$EOF_REC" > "$hex/top-last-window.hex"
printf '%s%s' "$(rec 04 0000 FF FF)" "$(rec 00 FC01 01)" > "$hex/top-window-past.hex"
printf '%s%s' "$(rec 04 0000 FF FF)" "$(rec 00 FFFF 01)" > "$hex/top-write-reaches.hex"
printf '%s%s%s' "$(rec 04 0000 FF FF)" "$(rec 00 FF00 01)" "$(rec 00 FFFF)" > "$hex/top-empty-record.hex"
printf '%s\n%s\n%s\n' "$(rec 00 0010)" "$(rec 00 0800)" "$EOF_REC" > "$hex/zero-length-only.hex"
printf '%s\n%s\n' "$R" "$(rec 00 8000)" > "$hex/zero-length-among-data.hex"
printf '%s%s%s%s\n%s\n' "$(rec 03 0000 00 00 10 00)" "$(rec 05 0000 08 00 00 00)" "$(rec 02 0000 00 00)" \
    "$(rec FF 1234)" "$R" > "$hex/other-types.hex"
printf '%s\n%s\n%s\n' "$R" "$(rec 02 0000 10 00)" "$(rec 00 0010 01)" > "$hex/segment-nonzero.hex"
printf '%s\n%s\n%s\n' "$R" "$EOF_REC" "$(rec 02 0000 00)" > "$hex/segment-short-after-eof.hex"
printf '%s\n%s\n' "$(rec 00 0100 $(i=0; while [ $i -lt 255 ]; do printf '%02X ' $i; i=$((i + 1)); done))" \
    "$EOF_REC" > "$hex/longest-record.hex"
# A record below the first one, off its 1 KiB grid: the frames start anew from it.
printf '%s\n%s\n%s\n' "$(rec 00 0100 11 22)" "$(rec 00 0050 33 44)" "$(rec 00 0300 55)" > "$hex/overlapping-windows.hex"
# A later, shorter write over an earlier one: only its byte changes.
printf '%s\n%s\n' "$(rec 00 0010 01 02 03 04)" "$(rec 00 0010 09)" > "$hex/rewrite-shorter.hex"
# A record that continues into the next frame (a split line): the frame at 0
# takes the first eight bytes, the one at 0x400 the rest.
printf '%s\n%s\n' "$(rec 00 0000 AA)" "$(rec 00 03F8 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10)" \
    > "$hex/split-across-window.hex"
# A gap across a frame boundary, as objcopy leaves between two sections.
printf '%s\n%s\n%s\n' "$(rec 00 03F0 01 02 03 04 05 06 07 08)" "$(rec 00 0408 09 0A)" "$EOF_REC" \
    > "$hex/gap-across-frame.hex"
# Segments and linear bases mixed, the latest deciding.
printf '%s\n%s\n%s\n%s\n%s\n' "$(rec 02 0000 F0 00)" "$(rec 00 FFF0 01 02)" "$(rec 04 0000 00 0F)" \
    "$(rec 00 0004 03)" "$EOF_REC" > "$hex/segment-then-linear.hex"
# Two bytes 16 MiB apart: one byte too wide.
printf '%s\n%s\n%s\n%s\n' "$(rec 04 0000 08 00)" "$(rec 00 0000 01)" "$(rec 04 0000 09 00)" \
    "$(rec 00 0000 02)" > "$hex/span-too-large.hex"
# More than 256 frames, so that the frame sequence number wraps.
{
    echo "$(rec 04 0000 00 01)"
    echo "$(rec 00 0000 5A)"
    i=1
    while [ $i -le 260 ]; do
        [ $((i % 64)) -eq 0 ] && echo "$(rec 04 0000 00 $(printf '%02X' $((i / 64 + 1))))"
        rec 00 "$(printf '%04X' $(((i % 64) * 1024)))"
        i=$((i + 1))
    done
    echo "$EOF_REC"
} > "$hex/sequence-wraps.hex"
# Padded inputs (see bodyFor() in hexfile_fuzz.cpp): "\0 P B" puts the end of
# the reader's first buffer B * 4 + (P >> 1 & 3) bytes into what follows.
printf '\0\0\3%s\n%s\n' "$R" "$EOF_REC" > "$hex/refill-in-data.hex"     # 12 bytes in: in the data
printf '\0\6\5%s\n%s\n' "$R" "$EOF_REC" > "$hex/refill-second-record.hex" # 23 bytes in
printf '\0\1\2%s\n%s\n' "$R" "$EOF_REC" > "$hex/refill-newlines.hex"     # line-end padding, 8 bytes in
printf '\0\0\1%s\n:0410A000ABCDEF01E5\n' "$R" > "$hex/refill-bad-line.hex" # 4 bytes in
printf 'junk\n' > "$hex/text-only.hex"
printf ' \r\n\t\n\v\f' > "$hex/whitespace-only.hex"
: > "$hex/empty.hex"

# --- command lines (arguments separated by NUL) -------------------------------

args() { out=$1; shift; : > "$opt/$out"; first=1; for a in "$@"; do
    [ $first -eq 1 ] || printf '\0' >> "$opt/$out"; first=0; printf '%s' "$a" >> "$opt/$out"; done; }
args plain fw.hex /dev/ttyS0 115200
args verbose-n32 -verbose fw.hex /dev/ttyUSB0 921600 n32.hex
args unknown-option -help
args stop-before-verbose fw.hex -x -verbose
args baud-junk a b "  -42junk"
args baud-too-large a b 2147483648
args baud-lowest a b -2147483648 d e f
args baud-plus-zeros a b +0009600
args baud-no-digits a b "+ 5"
args verbose-twice -verbose -verbose
args dash-alone - x
args empty-arguments a "" "" ""
args file-only fw.hex
args probe-with-image -probe /dev/ttyS0 115200 app.hex
args question-stops-walk a.hex /dev/ttyS0 -verbose --version -x
: > "$opt/none"

echo "make-seeds.sh: $(ls "$hex" | wc -l) HEX files, $(ls "$opt" | wc -l) command lines," \
     "$(du -sk "$here/corpus" | cut -f1) KiB"
