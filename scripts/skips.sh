#!/usr/bin/env bash
# skips.sh TREE JUNIT — every test of one ctest run that did not run, with its reason, and whether
# tests/skip-allow.txt allows that skip in TREE (normal or sanitize). Exit status 1 when a test skipped that
# the list does not allow for TREE, or when JUNIT (ctest --output-junit) is missing; 0 otherwise.
#
# A skip reaches the record in either form ctest knows: a GoogleTest GTEST_SKIP (gtest_discover_tests maps
# "[  SKIPPED ]" to a skip) and a script's exit status 77 (SKIP_RETURN_CODE). Its reason is what the test
# printed: GoogleTest's message after "Skipped", a script's lines that start with "SKIP". A test that did not
# run for another reason (a failed fixture) is listed with ctest's own word for it.
set -euo pipefail
cd "$(dirname "$0")/.."
tree=${1:?usage: skips.sh normal|sanitize JUNIT}
junit=${2:?usage: skips.sh normal|sanitize JUNIT}
allow_file=tests/skip-allow.txt

# The allow-list: "tree test" -> why.
declare -A allowed=()
while read -r kind name why; do
    case "$kind" in
        ''|'#'*) continue ;;
        normal|sanitize) allowed["$kind $name"]=$why ;;
        *) echo "skips: $allow_file: unknown tree '$kind' (normal or sanitize)" >&2; exit 2 ;;
    esac
done <"$allow_file"

if [ ! -f "$junit" ]; then
    echo "$tree build: no test record $junit, so its skips are unknown"
    exit 1
fi

# One line per test that did not run: its name, a tab, its reason. ctest writes each <testcase> and its end
# tag on lines of their own, one tab in; a test's output inside is escaped, so it cannot look like them.
list_skips() {
    awk '
        function unescape(s) {
            gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s); gsub(/&apos;/, "\047", s)
            gsub(/&amp;/, "\\&", s)
            return s
        }
        function attr(line, key) {
            if (!match(line, key "=\"[^\"]*\"")) return ""
            return unescape(substr(line, RSTART + length(key) + 2, RLENGTH - length(key) - 3))
        }
        function add(text) {
            sub(/^[ \t]+/, "", text); sub(/[ \t\r]+$/, "", text)
            if (text != "") reason = reason (reason == "" ? "" : " / ") text
        }
        /^\t<testcase / {
            name = attr($0, "name"); notrun = ($0 ~ /status="notrun"/)
            reason = ""; ctest = ""; msg = 0
            next
        }
        /^\t<\/testcase>/ {
            if (notrun) print name "\t" (reason != "" ? reason : ctest)
            notrun = 0; next
        }
        !notrun { next }
        /^\t\t<skipped message=/ { ctest = attr($0, "message"); next }
        {
            line = $0
            sub(/^\t\t<system-out>/, "", line); sub(/<\/system-out>$/, "", line)
            line = unescape(line)
            if (line ~ /^\[  SKIPPED \]/) { msg = 0; next }
            if (msg) { add(line); next }
            if (line ~ /: Skipped$/) { msg = 1; next }
            if (line ~ /^SKIP([: (]|$)/) { sub(/^SKIP: */, "", line); add(line) }
        }
    ' "$1"
}

mapfile -t skips < <(list_skips "$junit")
if [ ${#skips[@]} -eq 0 ]; then
    echo "$tree build: no test skipped"
    exit 0
fi
echo "$tree build: ${#skips[@]} test(s) skipped or not run ($junit):"
status=0
for entry in "${skips[@]}"; do
    name=${entry%%$'\t'*}
    reason=${entry#*$'\t'}
    if [ -n "${allowed["$tree $name"]+set}" ]; then
        echo "  allowed      $name: $reason"
    else
        echo "  NOT ALLOWED  $name: $reason"
        status=1
    fi
done
[ $status -eq 0 ] || echo "$tree build: a skip that $allow_file does not allow fails the run"
exit $status
