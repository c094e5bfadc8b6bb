#!/usr/bin/env bash
# A series in one run against one process a volume: a 96x96x60 float32 series
# of 64 phantom volumes (Rician noise, a seed each) filtered by one
# `blocknlm denoise -j 0`, against the same volumes as 64 single-volume files,
# each filtered by its own `-j 1` process, as many processes at once as there
# are cores. Checks that both give the same samples, and prints every time of
# each, the best, their ratio and the machine's load around each run (others'
# runs slow both). The two take turns, so that a neighbour's burst of work
# weighs on both alike.
# Target: the series at most 1.0x the processes
# (bench/seriesBenchmark.sh build --volumes 30).
#   bench/seriesBenchmark.sh [BUILD_FOLDER] [--volumes N] [--size NX,NY,NZ] [--repeat N] [--strength H]
set -euo pipefail
build=build
volumes=64
size=96,96,60
repeat=3
strength=3.2  # 1.05 x the phantoms' estimated sigma
while (($#)); do
  case $1 in
    --volumes) volumes=$2; shift 2 ;;
    --size) size=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --strength) strength=$2; shift 2 ;;
    *) build=$1; shift ;;
  esac
done
blocknlm=$(realpath "$build/blocknlm")
cores=$(nproc)
work=$(mktemp -d "${TMPDIR:-/tmp}/blocknlm-series-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
seq -f "%03g" 1 "$volumes" | xargs -P "$cores" -I{} "$blocknlm" phantom "v{}.nii" --size "$size" --seed {} >/dev/null
# The series: the first file's header, 4-D, without extensions, then every
# file's samples in turn.
/usr/bin/python3 - series.nii v*.nii <<'PY'
import struct, sys
out, files = sys.argv[1], sorted(sys.argv[2:])
def samples(path):
    with open(path, "rb") as f:
        data = f.read()
    return data, int(struct.unpack_from("<f", data, 108)[0])
first, offset = samples(files[0])
header = bytearray(first[:348]) + bytearray(4)
struct.pack_into("<h", header, 40, 4)
struct.pack_into("<h", header, 48, len(files))
struct.pack_into("<f", header, 108, 352.0)
with open(out, "wb") as f:
    f.write(header)
    for path in files:
        data, offset = samples(path)
        f.write(data[offset:])
PY

# Seconds that "$@" takes.
timed() {
  local start end
  start=$(date +%s.%N)
  "$@"
  end=$(date +%s.%N)
  echo "$start $end" | awk '{printf "%.3f", $2 - $1}'
}
series() { "$blocknlm" denoise series.nii out.nii -j 0 --strength "$strength" -q --force; }
processes() {
  ls v*.nii | xargs -P "$cores" -I{} "$blocknlm" denoise {} out-{} -j 1 --strength "$strength" -q --force
}
# The shortest of several runs, the two in turn: on a shared machine the
# others measure the neighbours as much as the code.
seriesSeconds=inf
processSeconds=inf
for ((run = 1; run <= repeat; ++run)); do
  load=$(cut -d' ' -f1 /proc/loadavg)
  s=$(timed series)
  p=$(timed processes)
  printf "run %d: one run %6.3f s, processes %6.3f s (load %s)\n" "$run" "$s" "$p" "$load"
  seriesSeconds=$(echo "$s $seriesSeconds" | awk '{print ($2 == "inf" || $1 < $2) ? $1 : $2}')
  processSeconds=$(echo "$p $processSeconds" | awk '{print ($2 == "inf" || $1 < $2) ? $1 : $2}')
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
/usr/bin/python3 - out.nii out-v*.nii <<'PY'
import struct, sys
def samples(path):
    with open(path, "rb") as f:
        data = f.read()
    return data[int(struct.unpack_from("<f", data, 108)[0]):]
whole, parts = samples(sys.argv[1]), b"".join(samples(p) for p in sorted(sys.argv[2:]))
if whole != parts:
    sys.exit("the series' samples differ from those of the volumes filtered one by one")
PY
printf "%s x %s voxels, %d cores, best of %d\n" "$volumes" "$size" "$cores" "$repeat"
printf "one run, -j 0:               %6.2f s\n" "$seriesSeconds"
printf "%3d processes, -j 1, %2d at once: %6.2f s\n" "$volumes" "$cores" "$processSeconds"
printf "ratio: %.2f (target at most 1.00)\n" "$(echo "$seriesSeconds $processSeconds" | awk '{print $1 / $2}')"
