#!/usr/bin/env bash
# What a field costs this machine: (1) UNITS_RT units (default 1000, over four radio channels of
# 250) at --speed 1, idle after their start: the CPU share of the whole field and its memory per
# unit, measured over a minute once they run; (2) UNITS_MAX units (default 100) at --speed max
# for MAX_S simulated seconds (default 600): simulated seconds per wall second, and how far apart
# the horizons at which the units are kept in step lie.
# Usage: bench/field/scale.sh [VANEFIELD]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
vanefield=${1:-$here/../../build/default/vanefield}
units_rt=${UNITS_RT:-1000}
units_max=${UNITS_MAX:-100}
max_s=${MAX_S:-600}
work=$(mktemp -d)
trap 'kill -- -$pgid 2>/dev/null || true; rm -rf "$work"' EXIT
hz=$(getconf CLK_TCK)
cores=$(nproc)

# CPU seconds (user + system) of every process of a process group so far, and their PSS (KB).
group_cpu() {
    local total=0
    for p in $(pgrep -g "$1"); do
        read -r -a f <"/proc/$p/stat" 2>/dev/null || continue
        total=$((total + f[13] + f[14]))
    done
    echo "$total"
}
group_pss() {
    local total=0 v
    for p in $(pgrep -g "$1"); do
        v=$(awk '/^Pss:/{print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)
        total=$((total + ${v:-0}))
    done
    echo "$total"
}

channels=$(( (units_rt + 249) / 250 ))
python3 "$here/make_layout.py" "$units_rt" --channels "$channels" --spacing 15 >"$work/rt.layout"
setsid "$vanefield" --layout "$work/rt.layout" --data "$work/rt" --field none --speed 1 \
    --clock 2024-06-21T10:00:00 --air-log none >"$work/rt.out" 2>"$work/rt.err" &
pgid=$!
sleep 45  # the units start and settle (their first ten simulated seconds are the busiest)
c0=$(group_cpu "$pgid")
t0=$(date +%s.%N)
sleep 60
c1=$(group_cpu "$pgid")
t1=$(date +%s.%N)
pss=$(group_pss "$pgid")
procs=$(pgrep -g "$pgid" | wc -l)
kill -TERM "$pgid"
wait "$pgid" || true
python3 - "$units_rt" "$channels" "$c0" "$c1" "$t0" "$t1" "$hz" "$cores" "$pss" "$procs" <<'PY'
import sys
n, ch, c0, c1, t0, t1, hz, cores, pss, procs = sys.argv[1:]
n, ch, hz, cores = int(n), int(ch), int(hz), int(cores)
cpu = (int(c1) - int(c0)) / hz
wall = float(t1) - float(t0)
print(f"{n} units ({ch} channels) at --speed 1, idle: {cpu / wall:.2f} CPU cores of {cores} "
      f"({100 * cpu / wall / cores:.0f} % of the machine), {1e6 * cpu / wall / n:.0f} us of CPU "
      f"a unit per second; {int(pss) / 1024:.0f} MB in {procs} processes, "
      f"{int(pss) / n / 1024:.2f} MB a unit")
PY

python3 "$here/make_layout.py" "$units_max" >"$work/max.layout"
TIMEFORMAT='%R %U %S'
{ time "$vanefield" --layout "$work/max.layout" --data "$work/max" --field none --speed max \
    --until "$max_s" --clock 2024-06-21T10:00:00 --air-log none >/dev/null 2>"$work/max.err"; } \
    2>"$work/time"
read -r wall user sys <"$work/time"
horizons=$(grep -o 'kept in step at [0-9]* horizons ([0-9.]* ms apart' "$work/max.err" || true)
python3 - "$units_max" "$max_s" "$wall" "$user" "$sys" "$horizons" <<'PY'
import sys
n, s, wall, user, sys_, hz = sys.argv[1:]
print(f"{n} units at --speed max for {s} simulated s: {float(wall):.1f} s wall, "
      f"{float(user) + float(sys_):.1f} s CPU ({float(sys_):.1f} s of it in the kernel): "
      f"{float(s) / float(wall):.1f} simulated s per wall s; {hz})")
PY
