#!/bin/sh
# cmake --install puts boardtest in bin/, and on request a link named after each test beside it
# (the names are the arguments after the build folder); each link, started by its name, runs
# its own test.
set -eu
build=$1
shift
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage" >/dev/null
[ -x "$stage/bin/boardtest" ] || { echo "boardtest not installed"; exit 1; }
[ -z "$(ls "$stage/bin" | grep -v '^boardtest$')" ] || { echo "links installed unasked"; exit 1; }
cmake --install "$build" --prefix "$stage" --component links >/dev/null
for name in "$@"; do
    [ "$(readlink "$stage/bin/$name")" = boardtest ] || { echo "no link $name"; exit 1; }
done
extra=$(ls "$stage/bin" | grep -v '^boardtest$' | grep -vxF "$(printf '%s\n' "$@")" || true)
[ -z "$extra" ] || { echo "links not asked for: $extra"; exit 1; }
out=$(cd "$stage/bin" && ./SENSOR)
[ "$out" = "[SENSOR] start test
[SENSOR] end test" ] || { echo "./SENSOR printed: $out"; exit 1; }
echo "installed boardtest and $# links"
