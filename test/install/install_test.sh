#!/bin/sh
# cmake --install puts boardtest in bin/, and on request the 19 links named after the tests
# beside it; a link started by its name runs its test.
set -eu
build=$1
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage" >/dev/null
[ -x "$stage/bin/boardtest" ] || { echo "boardtest not installed"; exit 1; }
[ -z "$(ls "$stage/bin" | grep -v '^boardtest$')" ] || { echo "links installed unasked"; exit 1; }
cmake --install "$build" --prefix "$stage" --component links >/dev/null
count=0
for name in BACKLIGHT LED KEY911 KEYPOWER RTC VIBRATOR NORFLASH SENSOR SDCARD TOUCHPANEL LCD \
    AUDIO GPS GSM DIAL BLUETOOTH WIRELESS GRAPHICS BATTERY; do
    [ "$(readlink "$stage/bin/$name")" = boardtest ] || { echo "no link $name"; exit 1; }
    count=$((count + 1))
done
out=$(cd "$stage/bin" && ./SENSOR)
[ "$out" = "[SENSOR] start test
[SENSOR] end test" ] || { echo "./SENSOR printed: $out"; exit 1; }
echo "installed boardtest and $count links"
