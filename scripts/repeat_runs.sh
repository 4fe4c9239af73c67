#!/usr/bin/env bash
# Runs on the virtual clock must repeat: plays and records a short signal N times on each device, while busy loops
# load the host, and checks that every run gives the same bytes as the first.
#
#   scripts/repeat_runs.sh USBAUDIO_SIM [N] [LOADERS]
#
# USBAUDIO_SIM is the host tool, N the runs per case (default 20), LOADERS the busy loops beside them (default 2).
set -euo pipefail

tool=${1:?usage: repeat_runs.sh USBAUDIO_SIM [N] [LOADERS]}
runs=${2:-20}
loaders=${3:-2}
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# The load: processes that want a processor all the time, so the machine's threads are preempted at random.
for ((i = 0; i < loaders; i++)); do
    (while :; do :; done) &
    pids+=($!)
done

"$tool" tone --seconds 0.3 "$work/tone.wav" > /dev/null

# name | command, options and arguments (OUT is the file compared)
cases=(
    "headset play|play --device headset --device-output OUT $work/tone.wav"
    "headset record|record --device headset --seconds 0.3 OUT"
    "gamepad record|record --descriptors $here/tests/data/realdev/uac1-gamepad-054c-0ce6/descriptors --string 80=Generic --seconds 0.3 OUT"
)

failed=0
for c in "${cases[@]}"; do
    IFS='|' read -r name command <<< "$c"
    first=""
    for ((r = 1; r <= runs; r++)); do
        out="$work/run-$r.wav"
        # shellcheck disable=SC2086
        if ! "$tool" ${command//OUT/$out} > "$work/log" 2>&1; then
            echo "$name: run $r failed:"
            cat "$work/log"
            failed=1
            break
        fi
        if [[ -z "$first" ]]; then
            first="$work/first.wav"
            mv "$out" "$first"
        elif ! cmp -s "$first" "$out"; then
            echo "$name: run $r differs from run 1 ($(stat -c %s "$first") and $(stat -c %s "$out") bytes)"
            failed=1
            break
        else
            rm -f "$out"
        fi
    done
    [[ $failed -eq 0 ]] && echo "$name: $runs runs byte-identical"
    rm -f "$work/first.wav"
done
exit $failed
