#!/bin/sh
# Runs a test program whole, all its cases in one process, in shuffled order: every case must
# pass whatever ran before it in the same process, and the program must run every case (one
# that ends the process early must not pass for the cases after it).
# usage: whole_program.sh PROGRAM SEED
program=$1
seed=$2
count=$("$program" --gtest_list_tests | grep -c '^  ')
if [ "$count" -le 1 ]; then
    echo "$program: $count case, the same as its own run"
    exit 0
fi
out=$("$program" --gtest_shuffle --gtest_random_seed="$seed" --gtest_brief=1 2>&1)
status=$?
printf '%s\n' "$out"
if [ "$status" -ne 0 ]; then
    echo "$program: exit status $status (seed $seed)"
    exit 1
fi
if ! printf '%s\n' "$out" | grep -q "^\[  PASSED  \] $count test"; then
    echo "$program: exit status 0, but not all $count cases passed (seed $seed)"
    exit 1
fi
