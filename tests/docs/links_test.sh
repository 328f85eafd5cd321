#!/usr/bin/env bash
# links_test.sh SOURCE_DIR — the documentation holds together:
#  - every relative link of README.md and docs/*.md (Markdown links and images, HTML src and href) names a
#    file or directory that exists, and, where it gives an anchor (#...), a heading of that page (the
#    heading's slug as the repository's web view makes it: lower case, punctuation dropped, spaces to -,
#    a repeated heading numbered -1, -2, ...);
#  - every program named in the front door's table (the README's table whose first column is "program")
#    has a page: the row links to a page under docs/ whose title names the program.
# Links inside code (fenced blocks, `spans`) are text, not links. Links with a scheme (https:, file:) are
# not followed.
set -euo pipefail
cd "$1"
export LC_ALL=C
fail=0
bad() { echo "FAIL: $*"; fail=1; }

# The text of a page without its code: fenced blocks blanked (line numbers kept), `spans` removed.
prose() {
    awk '/^[ \t]*```/ { fence = !fence; print ""; next }
         fence { print ""; next }
         { gsub(/`[^`]*`/, ""); print }' "$1"
}

# Each heading's anchor, one per line, in order.
slugs() {
    awk '/^[ \t]*```/ { fence = !fence; next }
         fence || !/^#+ / { next }
         { s = $0
           sub(/^#+ +/, "", s); sub(/ +#+ *$/, "", s)
           gsub(/!?\[/, "", s); gsub(/\]\([^)]*\)/, "", s)   # a link in a heading counts by its text
           s = tolower(s)
           gsub(/[^a-z0-9 _-]/, "", s)
           gsub(/ /, "-", s)
           n = seen[s]++
           print (n ? s "-" n : s) }' "$1"
}

# The link targets of a page: "LINE TARGET" per link.
targets() {
    prose "$1" | awk '{
        line = $0
        while (match(line, /\]\([^)]*\)/)) {
            t = substr(line, RSTART + 2, RLENGTH - 3); sub(/ .*/, "", t)
            print NR, t; line = substr(line, RSTART + RLENGTH) }
        line = $0
        while (match(line, /(src|href)="[^"]*"/)) {
            t = substr(line, RSTART, RLENGTH); sub(/^[a-z]+="/, "", t); sub(/"$/, "", t)
            print NR, t; line = substr(line, RSTART + RLENGTH) }
    }'
}

pages=(README.md docs/*.md)
declare -A anchors   # page -> its headings' anchors, one a line, made once per page
links=0
for page in "${pages[@]}"; do
    dir=$(dirname "$page")
    while read -r line target; do
        links=$((links + 1))
        case "$target" in [a-zA-Z]*:*) continue ;; esac
        path=${target%%#*}
        anchor=
        [[ $target == *"#"* ]] && anchor=${target#*#}
        if [ -z "$path" ]; then
            file=$page
        else
            file=$dir/$path
            if [ ! -e "$file" ]; then bad "$page:$line: $target: no file $file"; continue; fi
        fi
        if [ -n "$anchor" ]; then
            if [[ $file != *.md ]]; then bad "$page:$line: $target: an anchor into a file that is no page"; continue; fi
            key=$(realpath -m "$file")
            [ -n "${anchors[$key]+set}" ] || anchors[$key]=$(slugs "$file")
            grep -qxF -- "$anchor" <<<"${anchors[$key]}" || bad "$page:$line: $target: $file has no heading #$anchor"
        fi
    done < <(targets "$page")
done
[ "$links" -gt 0 ] || bad "no links found at all: the link reader is broken"

# The front door's table of programs: its rows up to the first line that is no table row.
table=$(awk '/^[|] *program *[|]/ { on = 1; next } on && !/^[|]/ { exit } on && !/^[|][ |-]*$/ { print }' README.md)
[ -n "$table" ] || bad "README.md: no table whose first column is \"program\""
while IFS= read -r row; do
    [ -n "$row" ] || continue
    first=$(cut -d'|' -f2 <<<"$row")
    mapfile -t programs < <(grep -o '`[^`]*`' <<<"$first" | tr -d '`')
    mapfile -t linked < <(grep -o '](docs/[^)#]*\.md' <<<"$row" | sed 's/^](//')
    [ ${#programs[@]} -gt 0 ] || bad "README.md: a row of the program table names no program: $row"
    for prog in "${programs[@]}"; do
        found=0
        for p in "${linked[@]}"; do
            [ -f "$p" ] && grep -m1 '^# ' "$p" | grep -qF "\`$prog\`" && found=1
        done
        [ $found -eq 1 ] || bad "README.md: program $prog has no page (a linked docs/ page whose title names it)"
    done
done <<<"$table"

[ $fail -eq 0 ] && echo "docs: $links links in ${#pages[@]} pages resolve; every program of the front door has a page"
exit $fail
