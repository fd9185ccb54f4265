#!/bin/sh
# cmake --install puts boardtest, boardrun, boardreport and boardstation in bin/, their manual pages in
# share/man/man1 and the record's schema in share/boardtest, and on request a link named after each test beside them (the names are the arguments after the
# build folder); each link, started by its name, runs its own test.
set -eu
build=$1
shift
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage" >/dev/null
for program in boardtest boardrun boardreport boardstation; do
    [ -x "$stage/bin/$program" ] || { echo "$program not installed"; exit 1; }
    [ -f "$stage/share/man/man1/$program.1" ] || { echo "manual page $program.1 not installed"; exit 1; }
done
[ -f "$stage/share/boardtest/boardrun-record.schema.json" ] || { echo "the record's schema not installed"; exit 1; }
programs() { grep -vx -e boardtest -e boardrun -e boardreport -e boardstation; }
[ -z "$(ls "$stage/bin" | programs)" ] || { echo "links installed unasked"; exit 1; }
cmake --install "$build" --prefix "$stage" --component links >/dev/null
for name in "$@"; do
    [ "$(readlink "$stage/bin/$name")" = boardtest ] || { echo "no link $name"; exit 1; }
done
extra=$(ls "$stage/bin" | programs | grep -vxF "$(printf '%s\n' "$@")" || true)
[ -z "$extra" ] || { echo "links not asked for: $extra"; exit 1; }
out=$(cd "$stage/bin" && ./SENSOR)
[ "$out" = "[SENSOR] start test
[SENSOR] end test" ] || { echo "./SENSOR printed: $out"; exit 1; }
echo "installed boardtest, boardrun, boardreport, boardstation, their manual pages, the schema and $# links"
