#!/usr/bin/env bash
# A firmware roll-out of a 64 KB image to 100 units on one channel by broadcast (vanectl update
# --all), with 2 % of the receptions lost at random and the power of three units cut for a
# minute while the packets go out; then the same image by unicast to one unit of the same
# channel, the yardstick of a unicast roll-out. Runs in real time (the roll-out's own timing is
# the tool's, in wall-clock seconds): about half an hour. Prints each pass, the units' outcome,
# every unit's installed image against the image's SHA-256, and the virtual time and air time
# of both, from the air logs.
# Usage: bench/field/rollout.sh [VANEFIELD] [VANECTL]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
vanefield=${1:-$here/../../build/default/vanefield}
vanectl=${2:-$here/../../build/default/vanectl}
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
head -c 65536 /dev/urandom >"$work/image.bin"
sha=$(sha256sum "$work/image.bin" | cut -d' ' -f1)
export XDG_STATE_HOME="$work/state"

field() {  # name, units, script
    python3 "$here/make_layout.py" "$2" --loss 0.02 >"$work/$1.layout"
    printf '%b' "$3" >"$work/$1.script"
    "$vanefield" --layout "$work/$1.layout" --data "$work/$1" --field "pty:$work/$1.master" \
        --speed 1 --clock 2024-06-21T10:00:00 --script "$work/$1.script" \
        --script-log "$work/$1.script.log" --status 120 >"$work/$1.out" 2>"$work/$1.err" &
    pid=$!
    until "$vanectl" --port "$work/$1.master" --addr 1 --retries 1 get mode >/dev/null 2>&1; do
        sleep 1
    done
}

# Virtual time and air time of the roll-out, from its first start frame to the last frame.
air_figures() {  # air log
    python3 - "$1" <<'PY'
import re, sys
first = last = None
air = 0.0
for line in open(sys.argv[1]):
    m = re.match(r"#\d+ @([\d.]+) to ([\d.]+) (\S+): (.*?) \|", line)
    if not m:
        continue
    start, end, bytes_ = float(m.group(1)), float(m.group(2)), m.group(4).split()
    if first is None and len(bytes_) > 1 and bytes_[1] == "64":
        first = start
    if first is not None:
        last = end
        air += end - start
print(f"{last - first:.0f} s of virtual time, {air:.0f} s of air time")
PY
}

# The power of units 10, 50 and 90 goes for a minute each while the packets are on the air
# (they start about 250 s in: the starts, then the 150 s erase).
field many 100 "@300 unit 10 power cut 60\n@330 unit 50 power cut 60\n@360 unit 90 power cut 60\n"
echo "=== 100 units, broadcast"
"$vanectl" --port "$work/many.master" update --all 1-100 "$work/image.bin" --passes 2 \
    >"$work/rollout.out" 2>"$work/rollout.err" || true
grep -v "broadcast: " "$work/rollout.err"
grep -v "  installed " "$work/rollout.out" || true
echo "units installed: $(grep -c "  installed " "$work/rollout.out") of 100"
kill "$pid"
wait "$pid" || true
pid=
same=0
for d in "$work"/many/unit-*; do
    grep -q "sha256 $sha" "$d/installed.txt" 2>/dev/null && same=$((same + 1))
done
echo "installed.txt with the image's SHA-256 ($sha): $same of 100"
echo "broadcast roll-out: $(air_figures "$work/many/air.log")"

field one 1 ""
echo "=== 1 unit, unicast"
"$vanectl" --port "$work/one.master" update "$work/image.bin" --state-file "$work/state/one" \
    >"$work/one.out" 2>"$work/one.err" || true
tail -n 1 "$work/one.out"
kill "$pid"
wait "$pid" || true
pid=
grep -q "sha256 $sha" "$work/one/unit-1/installed.txt" && echo "installed, SHA-256 equal"
echo "unicast to one unit: $(air_figures "$work/one/air.log")"
