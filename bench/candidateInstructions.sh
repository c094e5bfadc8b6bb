#!/bin/bash
# Instructions per accepted candidate of one plug-in's engine on one thread,
# counted by callgrind over the engine's runs alone (the phantom, the plan and
# the candidate count are left out). This virtual machine has no hardware
# counters, and the engine is bound by the instructions it retires, so this
# is the firm figure; wall times move by 10-20 % from minute to minute.
#
#   bench/candidateInstructions.sh BUILD_DIR [engine_benchmark options]
#   e.g. bench/candidateInstructions.sh build-bench --size 128,128,128 --integer --plugin brenvik
#
# The plug-in is kestal unless --plugin says otherwise. A 128^3 phantom takes
# about five minutes under callgrind. KEEP_PROFILE=FILE keeps the callgrind
# profile there, for callgrind_annotate.
set -euo pipefail
build=${1:?usage: bench/candidateInstructions.sh BUILD_DIR [engine_benchmark options]}
shift
benchmark="$build/bench/engine_benchmark"
[[ -x "$benchmark" ]] || { echo "no $benchmark: configure with -DBLOCKNLM_BENCHMARKS=ON and build engine_benchmark" >&2; exit 2; }
plugin=()
[[ " $* " == *" --plugin "* ]] || plugin=(--plugin kestal)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
valgrind --tool=callgrind --callgrind-out-file="$work/profile" \
    --toggle-collect='blocknlm::engineDetail::EngineCore<*>::run(*)' \
    "$benchmark" --skip-reference --threads 1 --repeat 1 --candidates "${plugin[@]}" "$@" >"$work/table" 2>"$work/log"
cat "$work/table"
[[ -z "${KEEP_PROFILE:-}" ]] || cp "$work/profile" "$KEEP_PROFILE"
instructions=$(awk '/^(summary|totals):/ {print $2; exit}' "$work/profile")
accepted=$(awk '/accepted candidates/ {print $3; exit}' "$work/table")
# The benchmark runs the engine twice, on one thread and on --threads 1.
awk -v i="$instructions" -v a="$accepted" 'BEGIN {
    printf "%.0f instructions in 2 runs, %.0f accepted candidates each: %.1f instructions per accepted candidate\n", i, a, i / (2 * a) }'
