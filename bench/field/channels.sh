#!/usr/bin/env bash
# Past one machine: a plant's field split by radio channel, one vanefield per channel, each with
# its Modbus TCP gateway, and one master on the plant network polling both through the gateways
# (bench/field/two_gateways.py; mbpoll the same way). The two fields run as two processes here;
# on a plant they would run on two machines, the master reaching both over the network.
# Usage: bench/field/channels.sh [VANEFIELD] [UNITS per channel, default 3]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
vanefield=${1:-$here/../../build/default/vanefield}
n=${2:-3}
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait || true; rm -rf "$work"' EXIT
python3 "$here/make_layout.py" "$n" >"$work/a.layout"
python3 "$here/make_layout.py" "$n" --spacing 25 >"$work/b.layout"
# Every unit of both fields tracks the sun: a broadcast of work mode 0x20 on each channel.
echo "@12 field 00 06 00 02 00 20" >"$work/track"
for f in a:5602 b:5603; do
    name=${f%%:*} port=${f##*:}
    "$vanefield" --layout "$work/$name.layout" --data "$work/$name" --field "mbtcp:$port" \
        --speed 1 --clock 2024-06-21T10:00:00 --script "$work/track" \
        --script-log "$work/$name.script.log" --status 20 >"$work/$name.out" 2>"$work/$name.err" &
    pids+=($!)
done
sleep 20
/usr/bin/python3 "$here/two_gateways.py" "127.0.0.1:5602:1-$n" "127.0.0.1:5603:1-$n" --rounds 2
echo "--- mbpoll, unit 2 of the second channel, registers 0-5:"
mbpoll -m tcp -p 5603 -a 2 -0 -r 0 -c 6 -1 127.0.0.1 | tail -7
echo "--- the two fields' last status lines:"
tail -n 1 "$work/a.out" "$work/b.out"
