#!/bin/sh
# Prints each GoogleTest case that skipped in this ctest run, with the
# reason it gave. ctest shows a skipped test as "Skipped" and nothing more,
# and a case that skipped inside a suite run as one test (suites.cmake) not
# at all. The test programs leave a report each under RESULTS; ctest empties
# it before the tests and runs this after them (CTestCustom.cmake). Never
# fails the run.
# Usage: tests/skip_reasons.sh RESULTS
[ -d "$1" ] || exit 0
reasons=$(find "$1" -name '*.xml' -type f -exec cat {} + 2> /dev/null | awk '
function attribute(line, key,   at, rest) {
    at = index(line, " " key "=\"")
    if (at == 0)
        return ""
    rest = substr(line, at + length(key) + 3)
    return substr(rest, 1, index(rest, "\"") - 1)
}
function unescape(s) {
    gsub(/&#x0A;/, "\n", s)
    gsub(/&#x0D;/, "", s)
    gsub(/&apos;/, "\047", s)
    gsub(/&quot;/, "\"", s)
    gsub(/&lt;/, "<", s)
    gsub(/&gt;/, ">", s)
    gsub(/&amp;/, "\\&", s)
    return s
}
/<testcase / { name = attribute($0, "classname") "." attribute($0, "name") }
/<skipped / {
    why = unescape(attribute($0, "message"))
    sub(/^[^\n]*\n?/, "", why)  # where it skipped: file:line
    gsub(/\n+/, " ", why)
    sub(/ +$/, "", why)
    print "  " name ": " (why == "" ? "(no reason given)" : why)
}' | sort -u)
[ -z "$reasons" ] || printf 'Skipped, and why:\n%s\n' "$reasons"
exit 0
