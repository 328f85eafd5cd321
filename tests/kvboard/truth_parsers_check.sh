#!/bin/sh
# Only kvboard reads the simulation's truth: the scene and the machine file. Their parsers live in the
# simulator's libraries (kvboard_sim, kvboard_errors), and no other program of the suite may hold them:
# this looks for the parsers' symbols in every program of BIN_DIR. kvboard itself must hold them, which
# keeps the check honest (a renamed parser fails it rather than passing unseen).
#
#   truth_parsers_check.sh BIN_DIR
set -eu
bin=${1:?usage: truth_parsers_check.sh BIN_DIR}
command -v nm >/dev/null || { echo "nm is missing (binutils)" >&2; exit 1; }
parsers='kvboard::(parse_scene|load_scene)\(|kvboard::errors::(ParseMachineErrors|LoadMachineErrors)\('
[ -x "$bin/kvboard" ] || { echo "$bin/kvboard is missing: build the programs first" >&2; exit 1; }
if ! nm -C --defined-only "$bin/kvboard" | grep -Eq "$parsers"; then
    echo "kvboard holds none of the parsers' symbols ($parsers): has one been renamed?" >&2
    exit 1
fi
bad=0
for f in "$bin"/*; do
    [ -f "$f" ] && [ -x "$f" ] || continue
    name=$(basename "$f")
    [ "$name" = kvboard ] && continue
    # Scripts and other files that are no programs have no symbols to look at.
    head -c 4 "$f" | grep -q 'ELF' || continue
    found=$(nm -C --defined-only "$f" 2>/dev/null | grep -Eo "$parsers" | sort -u | tr '\n' ' ' || true)
    if [ -n "$found" ]; then
        echo "$name holds the simulation's truth parsers: $found" >&2
        bad=1
    fi
done
[ "$bad" -eq 0 ] && echo "only kvboard holds the scene and machine-file parsers"
exit "$bad"
