#!/bin/bash
# The engine's scaling at 128^3 on all the cores, quiet and beside busy loops
# of its own (a shared machine's neighbours), for one or more builds run in
# turn so that each sees the same machine: one line per run, with the
# in-process accounting of engine_benchmark --accounting, which tells the
# waits of the engine's own ring from the machine's preemption.
#
#   bench/sharedMachineScaling.sh [-r ROUNDS] [-l "0 1 2 4"] [-t THREADS] BUILD_DIR [BUILD_DIR ...]
#
# Each build needs bench/engine_benchmark (-DBLOCKNLM_BENCHMARKS=ON). The busy
# loops are started and stopped by this script, by their own process ids;
# the load average before each run is printed, since others' work on the
# machine moves every figure.
set -euo pipefail
rounds=3
loops="0 1 2 4"
threads=$(nproc)
while getopts "r:l:t:" option; do
    case $option in
        r) rounds=$OPTARG ;;
        l) loops=$OPTARG ;;
        t) threads=$OPTARG ;;
        *) echo "usage: $0 [-r ROUNDS] [-l \"0 1 2 4\"] [-t THREADS] BUILD_DIR [BUILD_DIR ...]" >&2; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
[[ $# -ge 1 ]] || { echo "usage: $0 [-r ROUNDS] [-l \"0 1 2 4\"] [-t THREADS] BUILD_DIR [BUILD_DIR ...]" >&2; exit 2; }
for build in "$@"; do
    [[ -x "$build/bench/engine_benchmark" ]] || { echo "no $build/bench/engine_benchmark: configure with -DBLOCKNLM_BENCHMARKS=ON" >&2; exit 2; }
done

busy=()
stopLoops() {
    for pid in "${busy[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${busy[@]}"; do wait "$pid" 2>/dev/null || true; done
    busy=()
}
trap stopLoops EXIT

printf '| busy | build | load | 1T s | %dT s | %dT/1T | cores given | preemptions | running | slot waits | otherwise | statistics | output |\n' "$threads" "$threads"
printf '|---|---|---|---|---|---|---|---|---|---|---|---|---|\n'
for count in $loops; do
    for ((i = 0; i < count; ++i)); do
        sh -c 'while :; do :; done' &
        busy+=($!)
    done
    sleep 1
    for ((round = 0; round < rounds; ++round)); do
        for build in "$@"; do
            load=$(cut -d' ' -f1 /proc/loadavg)
            out=$("$build/bench/engine_benchmark" --quick --skip-reference --plugin kestal --threads "$threads" \
                  --repeat 3 --accounting)
            awk -v busy="$count" -v build="$(basename "$build")" -v load="$load" -v t="$threads" '
                /^\| kestal/ { one = $8; all = $10; ratio = $14 }
                $0 ~ ("\\| " t "T passes") {
                    match($0, /statistics [0-9.]+ %/); stats = substr($0, RSTART + 11, RLENGTH - 11)
                    match($0, /output [0-9.]+ %/); output = substr($0, RSTART + 7, RLENGTH - 7)
                    match($0, /[0-9.]+ cores given/); cores = substr($0, RSTART, RLENGTH - 12)
                    match($0, /[0-9]+ preemptions/); preempted = substr($0, RSTART, RLENGTH - 12)
                }
                $0 ~ ("\\| " t "T block pass") {
                    match($0, /running [0-9.]+ %/); running = substr($0, RSTART + 8, RLENGTH - 8)
                    match($0, /slot waits [0-9.]+ %/); waits = substr($0, RSTART + 11, RLENGTH - 11)
                    match($0, /runnable or idle [0-9.]+ %/); idle = substr($0, RSTART + 17, RLENGTH - 17)
                }
                END { printf "| %d | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n",
                      busy, build, load, one, all, ratio, cores, preempted, running, waits, idle, stats, output }' <<<"$out"
        done
    done
    stopLoops
done
