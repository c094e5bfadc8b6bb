#!/usr/bin/env bash
# A volume larger than this machine's memory, filtered to completion by tiles:
# a sparse uncompressed NIfTI-1 float32 file of 1536x1536x1024 voxels (9 GiB
# of samples; 108 GiB were it held in one piece), zeros but for a 256^3
# phantom at its centre. Prints the time and the peak resident memory. Needs
# about 10 GiB of free disk for the output.
#   bench/largeVolume.sh [BUILD_FOLDER] [NX NY NZ] [--memory GIB]
set -euo pipefail
build=${1:-build}
nx=${2:-1536} ny=${3:-1536} nz=${4:-1024}
memory=${5:-1}
work=$(mktemp -d "${TMPDIR:-/tmp}/blocknlm-large-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$build/blocknlm" phantom "$work/phantom.nii" --size 256,256,256 >/dev/null
/usr/bin/python3 - "$work/large.nii" "$nx" "$ny" "$nz" "$work/phantom.nii" <<'PY'
import struct, sys
path, nx, ny, nz, phantom = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
header = bytearray(352)
struct.pack_into("<i", header, 0, 348)
struct.pack_into("<8h", header, 40, 3, nx, ny, nz, 1, 1, 1, 1)
struct.pack_into("<hh", header, 70, 16, 32)            # float32
struct.pack_into("<8f", header, 76, 1, 1, 1, 1, 1, 1, 1, 1)
struct.pack_into("<f", header, 108, 352.0)             # vox_offset
struct.pack_into("<4s", header, 344, b"n+1\0")
with open(path, "wb") as f:
    f.write(header)
    f.truncate(352 + 4 * nx * ny * nz)                 # sparse: the samples read as zeros
    with open(phantom, "rb") as p:                     # float32, 352 bytes of header
        p.seek(352)
        n = 256
        x0, y0, z0 = (nx - n) // 2, (ny - n) // 2, (nz - n) // 2
        for z in range(n):
            for y in range(n):
                f.seek(352 + 4 * (((z0 + z) * ny + y0 + y) * nx + x0))
                f.write(p.read(4 * n))
PY
echo "input: $(du -h --apparent-size "$work/large.nii" | cut -f1) of samples (sparse)"
/usr/bin/time -f "denoise by tiles: %e s wall, peak resident memory %M KiB" \
  "$build/blocknlm" denoise "$work/large.nii" "$work/out.nii" --strength 3 --noise gaussian --memory "$memory" -q
