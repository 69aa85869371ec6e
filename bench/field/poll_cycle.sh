#!/usr/bin/env bash
# The polling cycle of a master on one radio channel: the time to read registers 0 to 18 of
# every unit once, in virtual time, against what the exchanges alone take on the air at 9600
# bit/s. One field per size (units on a grid, all in the master's reach), the script's polling
# master reading each unit in turn, the next request 0.25 s after an answer (the controllers
# take a frame only after a quiet spell: sooner, requests run into the last answer at the units
# that heard it). Prints a markdown table. Usage: bench/field/poll_cycle.sh [VANEFIELD] [SIZES]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
vanefield=${1:-$here/../../build/default/vanefield}
sizes=${2:-"10 100 250"}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "| units | cycle (s) | per unit (ms) | answer after request (ms) | air time alone (s) | air time + latency (s) | cycle / air time |"
echo "|---:|---:|---:|---:|---:|---:|---:|"
for n in $sizes; do
    python3 "$here/make_layout.py" "$n" >"$work/layout"
    echo "@15 poll 1-$n 0 19 cycles 2" >"$work/script"
    # Long enough for two cycles of 0.6 s a unit.
    until=$(python3 -c "print(int(20 + 2 * $n * 0.7 + 10))")
    rm -rf "$work/d"
    "$vanefield" --layout "$work/layout" --data "$work/d" --field none --speed max \
        --until "$until" --clock 2024-06-21T10:00:00 --script "$work/script" \
        --script-log /dev/null --air-log none >"$work/out" 2>"$work/err"
    line=$(grep "poll cycle 2:" "$work/out")
    python3 - "$n" "$line" <<'PY'
import re, sys
n, line = int(sys.argv[1]), sys.argv[2]
m = re.search(r"(\d+) of (\d+) units answered .* in ([\d.]+) s \(([\d.]+) ms a unit; the answers came ([\d.]+) ms .* alone ([\d.]+) s, with the modules' latency ([\d.]+) s", line)
ans, tot, cyc, per, lat, air, airl = m.groups()
print(f"| {n} ({ans} answered) | {float(cyc):.1f} | {float(per):.0f} | {float(lat):.0f} | {float(air):.2f} | {float(airl):.2f} | {float(cyc)/float(air):.1f} |")
PY
done
