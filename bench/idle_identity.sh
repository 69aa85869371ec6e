#!/usr/bin/env bash
# Proof that a change to the machine or the world leaves the firmware's view alone: the same runs
# with two builds give byte-identical outputs. Runs (1) an idle day from a fresh data directory
# (status lines, the stderr, the firmware's log and every file the data directory keeps, a trace
# every minute), (2) two hours of tracking from 10:00 (work mode 0x20 written on the service
# line at 11 s, trace and world trace every second), (3) a field of three units and a relay, and
# a field with a collision, each with its air log, traces, script log and status lines.
# DAY_S shortens the idle day for a quick look.
# Usage: bench/idle_identity.sh OLD_BUILD_DIR NEW_BUILD_DIR  (each with solvane and vanefield)
set -euo pipefail
if [ $# -ne 2 ]; then
    echo "usage: $0 OLD_BUILD_DIR NEW_BUILD_DIR" >&2
    exit 2
fi
old=$(cd "$1" && pwd)
new=$(cd "$2" && pwd)
day_s=${DAY_S:-86400}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

printf '@11 service 01 06 00 02 00 20\n' >"$work/track.script"
cat >"$work/three.layout" <<'EOF'
master 0 0 range=400
1 100 0 range=300
2 200 0 range=300
3 450 0 range=300
EOF
cat >"$work/three.script" <<'EOF'
@12 field 01 03 00 05 00 01 expect 01 03 02 00 1C
@13 field 02 03 00 05 00 01 expect 02 03 02 00 1C
@14 field 03 03 00 05 00 01 expect none
@15 field 02 70 00 05 00 01 01 03
@20 field 02 70 FF FF 08 03 06 00 02 00 20
@25 field 02 70 00 02 00 01 01 03
EOF
cat >"$work/clash.layout" <<'EOF'
master 0 0
5 100 0
5 120 0
6 140 0
EOF
cat >"$work/clash.script" <<'EOF'
@12 field 05 03 00 00 00 13 expect none
@13 field 06 03 00 05 00 01 expect 06 03 02 00 1C
EOF

runs() {  # build directory, output directory
    local b=$1 o=$2
    mkdir -p "$o"
    "$b/solvane" --data "$o/idle" --speed max --until "$day_s" --clock 2024-06-21T00:00:00 \
        --service none --status 60 --trace "$o/idle.csv" --trace-every 60 \
        >"$o/idle.out" 2>"$o/idle.err"
    "$b/solvane" --data "$o/track" --speed max --until 7200 --clock 2024-06-21T10:00:00 \
        --service none --status 10 --script "$work/track.script" --script-log "$o/track.log" \
        --trace "$o/track.csv" --world-trace "$o/track-world.csv" --trace-every 1 \
        >"$o/track.out" 2>"$o/track.err"
    "$b/vanefield" --layout "$work/three.layout" --data "$o/three" --field none --speed max \
        --until 30 --clock 2024-06-21T10:00:00 --script "$work/three.script" \
        --script-log "$o/three.log" --trace-units all --status 10 \
        >"$o/three.out" 2>"$o/three.err"
    "$b/vanefield" --layout "$work/clash.layout" --data "$o/clash" --field none --speed max \
        --until 15 --clock 2024-06-21T10:00:00 --script "$work/clash.script" \
        --script-log "$o/clash.log" >"$o/clash.out" 2>"$o/clash.err"
    # Live files whose content is the host's (the ptys' names) would differ between any two
    # runs; none is written with --service none and --field none.
}

runs "$old" "$work/old" &
pid_old=$!
runs "$new" "$work/new"
wait "$pid_old"

# The programs name their data directories on stderr: the two trees differ there only in
# old/new.
for side in old new; do
    for f in "$work/$side"/*.err; do
        sed -i "s|$work/$side/|DIR/|g" "$f"
    done
done
files=$(cd "$work/old" && find . -type f | sort)
count=0
status=0
for f in $files; do
    count=$((count + 1))
    if ! cmp -s "$work/old/$f" "$work/new/$f"; then
        echo "DIFFERS: $f"
        status=1
    fi
done
if [ "$(cd "$work/new" && find . -type f | sort)" != "$files" ]; then
    echo "DIFFERS: the two runs left different files"
    diff <(cd "$work/old" && find . -type f | sort) <(cd "$work/new" && find . -type f | sort) || true
    status=1
fi
for f in idle.out track.csv track-world.csv three/air.log clash/air.log; do
    [ -s "$work/old/$f" ] || { echo "EMPTY: $f"; status=1; }
done
if [ "$status" -eq 0 ]; then
    echo "identical: $count files (idle ${day_s} s, tracking 7200 s, two fields)"
fi
exit "$status"
