#!/usr/bin/env bash
# The batch of many small files against as many one-thread processes side by
# side, in one run, as a ratio of wall times: 40 files of 64x64x48 by
# default. Usage: bench/batchBenchmark.sh BUILD [FILES] [EDGE_X,EDGE_Y,EDGE_Z]
# Prints the two times and the ratio (batch / side by side); each way's
# outputs are checked to hold the same samples. BATCH_OPTIONS adds options
# to the batch (BATCH_OPTIONS="--jobs 3" runs it as the earlier rule did).
set -euo pipefail
build=${1:?usage: bench/batchBenchmark.sh BUILD [FILES] [SIZE]}
count=${2:-40}
size=${3:-64,64,48}
blocknlm="$build/blocknlm"
cores=$(nproc)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/in" "$work/batch" "$work/alone"
for i in $(seq 1 "$count"); do
  "$blocknlm" phantom "$work/in/scan$i.nii" --size "$size" --seed "$i" >/dev/null 2>&1
done
seconds() { date +%s.%N; }
start=$(seconds)
"$blocknlm" denoise "$work"/in/*.nii --output-dir "$work/batch" -q ${BATCH_OPTIONS:-}
batch=$(echo "$(seconds) - $start" | bc)
start=$(seconds)
ls "$work"/in/*.nii | xargs -P "$cores" -I{} sh -c \
  'name=$(basename "$1" .nii); "$0" denoise "$1" "$2/${name}_desc-denoised.nii" -j 1 -q' "$blocknlm" {} "$work/alone"
alone=$(echo "$(seconds) - $start" | bc)
# The samples alone: the headers differ by the command line each records.
/usr/bin/python3 - "$work" <<'PYTHON'
import os, sys
import nibabel, numpy
work = sys.argv[1]
for name in sorted(os.listdir(os.path.join(work, "batch"))):
    a = numpy.asarray(nibabel.load(os.path.join(work, "batch", name)).dataobj)
    b = numpy.asarray(nibabel.load(os.path.join(work, "alone", name)).dataobj)
    if a.tobytes() != b.tobytes():
        sys.exit("outputs differ: " + name)
PYTHON
echo "files=$count size=$size cores=$cores"
echo "batch (--output-dir):        ${batch} s"
echo "$cores one-thread processes: ${alone} s"
echo "ratio batch / side by side:   $(echo "scale=3; $batch / $alone" | bc)"
