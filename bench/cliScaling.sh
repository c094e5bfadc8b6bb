#!/bin/bash
# The command line's scaling on a shared machine: `blocknlm denoise` of one
# phantom on all the cores, quiet and beside busy loops of its own (a
# cluster node's neighbours), against one thread on the quiet machine. The
# whole command counts: reading, the summary and the noise estimate, the
# filter, the conversion and the write. One line per run, the best of
# ROUNDS, and the load average before it (others' work moves every figure).
#
#   bench/cliScaling.sh [-r ROUNDS] [-l "0 1 2 4"] [-s NX,NY,NZ] [-t THREADS] BUILD_DIR
#
# Target: 15 threads beside 2 busy loops at least 10x one quiet thread.
set -euo pipefail
rounds=3
loops="0 1 2 4"
size=192,192,160
threads=$(nproc)
usage="usage: $0 [-r ROUNDS] [-l \"0 1 2 4\"] [-s NX,NY,NZ] [-t THREADS] BUILD_DIR"
while getopts "r:l:s:t:" option; do
    case $option in
        r) rounds=$OPTARG ;;
        l) loops=$OPTARG ;;
        s) size=$OPTARG ;;
        t) threads=$OPTARG ;;
        *) echo "$usage" >&2; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
[[ $# -eq 1 && -x "$1/blocknlm" ]] || { echo "$usage (BUILD_DIR/blocknlm must exist)" >&2; exit 2; }
blocknlm=$(realpath "$1/blocknlm")
work=$(mktemp -d "${TMPDIR:-/tmp}/blocknlm-cli-scaling-XXXXXX")
busy=()
stopLoops() {
    for pid in "${busy[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${busy[@]}"; do wait "$pid" 2>/dev/null || true; done
    busy=()
}
trap 'stopLoops; rm -rf "$work"' EXIT
"$blocknlm" phantom "$work/in.nii" --size "$size" --noise-profile rising --seed 1 >/dev/null

# The best wall time of ROUNDS runs, in seconds.
best() {
    local fastest=""
    for ((round = 0; round < rounds; ++round)); do
        local start end
        start=$(date +%s.%N)
        "$blocknlm" denoise "$work/in.nii" "$work/out.nii" --force -q -j "$1"
        end=$(date +%s.%N)
        fastest=$(echo "$start $end ${fastest:-1e9}" | awk '{t = $2 - $1; print (t < $3 ? t : $3)}')
    done
    echo "$fastest"
}

load() { cut -d' ' -f1 /proc/loadavg; }
echo "load $(load): one thread, quiet" >&2
one=$(best 1)
printf '| busy loops | load | 1T quiet s | %dT s | %dT / 1T quiet |\n|---|---|---|---|---|\n' "$threads" "$threads"
for count in $loops; do
    for ((i = 0; i < count; ++i)); do (while :; do :; done) & busy+=($!); done
    sleep 1
    before=$(load)
    many=$(best "$threads")
    stopLoops
    printf '| %d | %s | %.3f | %.3f | %.2fx |\n' "$count" "$before" "$one" "$many" "$(echo "$one $many" | awk '{print $1 / $2}')"
done
