#!/bin/sh
# cmake --install puts boardtest and boardrun in bin/ and their manual pages in share/man/man1,
# and on request a link named after each test beside them (the names are the arguments after the
# build folder); each link, started by its name, runs its own test.
set -eu
build=$1
shift
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage" >/dev/null
[ -x "$stage/bin/boardtest" ] || { echo "boardtest not installed"; exit 1; }
[ -x "$stage/bin/boardrun" ] || { echo "boardrun not installed"; exit 1; }
for page in boardtest.1 boardrun.1; do
    [ -f "$stage/share/man/man1/$page" ] || { echo "manual page $page not installed"; exit 1; }
done
[ -z "$(ls "$stage/bin" | grep -v '^boardtest$' | grep -v '^boardrun$')" ] || { echo "links installed unasked"; exit 1; }
cmake --install "$build" --prefix "$stage" --component links >/dev/null
for name in "$@"; do
    [ "$(readlink "$stage/bin/$name")" = boardtest ] || { echo "no link $name"; exit 1; }
done
extra=$(ls "$stage/bin" | grep -v '^boardtest$' | grep -v '^boardrun$' | grep -vxF "$(printf '%s\n' "$@")" || true)
[ -z "$extra" ] || { echo "links not asked for: $extra"; exit 1; }
out=$(cd "$stage/bin" && ./SENSOR)
[ "$out" = "[SENSOR] start test
[SENSOR] end test" ] || { echo "./SENSOR printed: $out"; exit 1; }
echo "installed boardtest, boardrun, their manual pages and $# links"
