#!/usr/bin/env bash
# Pace of a whole simulated day at --speed max, main configuration: an idle controller (fresh
# data directory, no work mode) and a tracking one (work mode 0x20 written on the service line
# at 11 s). Each is run RUNS times (default 3); prints the median wall and CPU seconds and the
# simulated seconds per wall second, then the tracking error table of the last tracking day
# (track_stats.py). Usage: bench/day_pace.sh [SOLVANE] [RUNS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
solvane=${1:-$here/../build/default/solvane}
runs=${2:-3}
seconds=${DAY_S:-86400}  # a shorter "day" for a quick look
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '@11 service 01 06 00 02 00 20\n' >"$work/track.txt"

median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

day() {  # name, extra options...
    local name=$1
    shift
    : >"$work/$name.wall"
    : >"$work/$name.cpu"
    for i in $(seq "$runs"); do
        rm -rf "$work/d"
        TIMEFORMAT='%R %U %S'
        { time "$solvane" --data "$work/d" --speed max --until "$seconds" \
            --clock 2024-06-21T00:00:00 --service none "$@" >/dev/null 2>"$work/err"; } 2>"$work/time"
        read -r wall user sys <"$work/time"
        echo "$wall" >>"$work/$name.wall"
        awk -v u="$user" -v s="$sys" 'BEGIN {print u + s}' >>"$work/$name.cpu"
    done
    local wall cpu
    wall=$(median <"$work/$name.wall")
    cpu=$(median <"$work/$name.cpu")
    printf '%-9s day: median of %d runs %7.1f s wall, %7.1f s CPU, %6.0f simulated s per wall s\n' \
        "$name" "$runs" "$wall" "$cpu" "$(awk -v w="$wall" -v s="$seconds" 'BEGIN {print s / w}')"
}

day idle --trace "$work/idle.csv" --trace-every 60
day tracking --script "$work/track.txt" --script-log /dev/null --trace "$work/t.csv" \
    --world-trace "$work/w.csv" --trace-every 10
python3 "$here/track_stats.py" "$work/t.csv" "$work/w.csv"
