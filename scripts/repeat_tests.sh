#!/usr/bin/env bash
# repeat_tests.sh BINARY FILTER REPEATS COPIES: runs the tests of a GoogleTest binary that FILTER selects in COPIES
# processes side by side, each REPEATS times over. Every run must pass: a verdict that changes from run to run or
# with the load beside it is a race. The output of a copy that failed is shown. A filter that selects no test fails:
# a run of nothing says nothing.
set -euo pipefail
binary=$1 filter=$2 repeats=$3 copies=$4
if ! listed=$("$binary" --gtest_filter="$filter" --gtest_list_tests); then
    echo "$binary cannot list its tests"
    exit 1
fi
# The listing names each selected test on a line of its own, indented below its suite.
if ! grep -q '^  ' <<<"$listed"; then
    echo "no test of $binary matches $filter"
    exit 1
fi
logs=$(mktemp -d)
trap 'rm -rf -- "$logs"' EXIT
pids=()
for ((i = 0; i < copies; i++)); do
    "$binary" --gtest_filter="$filter" --gtest_repeat="$repeats" --gtest_brief=1 >"$logs/$i" 2>&1 &
    pids+=($!)
done
status=0
for ((i = 0; i < copies; i++)); do
    if ! wait "${pids[$i]}"; then
        echo "copy $i of $copies failed:"
        cat "$logs/$i"
        status=1
    fi
done
[ "$status" -eq 0 ] && echo "$copies copies, $repeats runs each: all passed"
exit "$status"
