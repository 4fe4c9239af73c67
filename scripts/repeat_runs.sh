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

# Runs one case $runs times and compares each run's output with the first's: its name, then the tool's arguments,
# each a word of its own as given (a path may hold spaces or any other character), an argument that is OUT alone
# standing for the file compared.
repeat() {
    local name=$1
    shift
    local first="$work/first.wav" r out arg args
    for ((r = 1; r <= runs; r++)); do
        out="$work/run-$r.wav"
        args=()
        for arg in "$@"; do
            if [[ $arg == OUT ]]; then args+=("$out"); else args+=("$arg"); fi
        done
        if ! "$tool" "${args[@]}" > "$work/log" 2>&1; then
            echo "$name: run $r failed:"
            cat "$work/log"
            return 1
        fi
        if ((r == 1)); then
            mv "$out" "$first"
        elif ! cmp -s "$first" "$out"; then
            echo "$name: run $r differs from run 1 ($(stat -c %s "$first") and $(stat -c %s "$out") bytes)"
            return 1
        else
            rm -f "$out"
        fi
    done
    rm -f "$first"
    echo "$name: $runs runs byte-identical"
}

failed=0
repeat "headset play" play --device headset --device-output OUT "$work/tone.wav" || failed=1
repeat "headset record" record --device headset --seconds 0.3 OUT || failed=1
repeat "gamepad record" record --descriptors "$here/tests/data/realdev/uac1-gamepad-054c-0ce6/descriptors" \
    --string 80=Generic --seconds 0.3 OUT || failed=1
exit $failed
