#!/usr/bin/env bash
# A field of 50 units through a day, 5 of them beyond the master's radio. At the start the
# master sets every unit it reaches tracking (a broadcast of work mode 0x20) and has unit 44,
# which hears the far five, send that broadcast on (the relay's send-on form); then every half
# hour it polls the 45 it reaches for registers 0 to 18 and the far five through unit 44 (the
# relay's list form). Prints the status lines, the poll cycles, the relayed answers, how closely
# every unit followed its targets by day, and draws the field at noon.
# Usage: bench/field/day.sh [VANEFIELD] [VANECTL] [OUT-DIR] (default: a temporary directory)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
vanefield=${1:-$here/../../build/default/vanefield}
vanectl=${2:-$here/../../build/default/vanectl}
out=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
[ -n "$out" ] && mkdir -p "$out"
python3 "$here/make_layout.py" 50 --far 5 >"$work/layout"
relay=$(printf %02X 44)  # the script's bytes are hex
{
    echo "@15 field 00 06 00 02 00 20"
    echo "@20 field $relay 70 FF FF 08 00 06 00 02 00 20"
    for h in $(seq 0 47); do
        t=$((1800 * h + 60))
        echo "@$t poll 1-45 0 19"
        echo "@$((t + 60)) field $relay 70 00 00 00 13 05 2E 2F 30 31 32"
    done
} >"$work/script"
TIMEFORMAT='%R %U %S'
{ time "$vanefield" --layout "$work/layout" --data "$work/d" --field none --speed max \
    --until 86400 --clock 2024-06-21T00:00:00 --script "$work/script" \
    --script-log "$work/script.log" --status 7200 --field-trace "$work/field.csv" \
    --field-trace-every 600 >"$work/out" 2>"$work/err"; } 2>"$work/time"
read -r wall user sys <"$work/time"
cat "$work/out" | grep -v "poll cycle" || true
echo "--- poll cycles (the 45 the master reaches):"
grep "poll cycle" "$work/out" | sed -n '1p;24p;48p'
echo "--- relayed answers (0x71) from the far five: $(grep -cE " 44: (2E|2F|30|31|32) 71 " "$work/d/air.log") frames (48 relays of 5)"
grep " 44: 32 71" "$work/d/air.log" | head -1 | cut -c1-150
echo "--- tracking by day (the field trace every 10 min, 05:00 to 19:00):"
python3 - "$work/field.csv" <<'PY'
import csv, sys
rows = list(csv.DictReader(open(sys.argv[1])))
by_unit = {}
for r in rows:
    t = float(r["sim_s"])
    if not (5 * 3600 <= t <= 19 * 3600):
        continue
    u = by_unit.setdefault(r["unit"], {"rows": 0, "tracking": 0, "worst": 0.0})
    u["rows"] += 1
    if r["state"] == "tracking":
        u["tracking"] += 1
        err = max(abs(float(r["target0"]) - float(r["angle0"])),
                  abs(float(r["target1"]) - float(r["angle1"])))
        # Once the axes have climbed from parking to the sun, and before the evening's move
        # to the night position.
        if 8 * 3600 <= t <= 18 * 3600:
            u["worst"] = max(u["worst"], err)
units = sorted(by_unit, key=lambda n: int(n))
tracking_all = sum(1 for n in units if by_unit[n]["tracking"] == by_unit[n]["rows"])
print(f"{len(units)} units; tracking at every trace row by day: {tracking_all}")
print("largest difference between target and angle from 08:00 to 18:00, degrees, per unit:")
print(" ".join(f"{n}:{by_unit[n]['worst']:.2f}" for n in units))
PY
echo "--- cost: $wall s wall, $(python3 -c "print(round($user + $sys, 1))") s CPU; $(tail -n 1 "$work/err")"
if [ -n "$out" ]; then
    cp "$work/field.csv" "$work/d/air.log" "$work/out" "$work/layout" "$work/script" "$out/"
    "$vanectl" plot "$work/field.csv" --field --at 43200 -o "$out/field-noon.png" \
        --title "50 units at noon"
fi
