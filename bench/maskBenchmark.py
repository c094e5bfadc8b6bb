#!/usr/bin/python3
"""Times `blocknlm denoise` on the 181x217x181 phantom with its head mask
(the clean phantom's non-zero voxels) against the run without a mask, at all
cores, and compares the ratio with the mask's share of the blocks (the block
centres, every second voxel, whose patch holds a mask voxel).

    bench/maskBenchmark.py [BUILD_FOLDER] [--repeat N]

Target: the masked time is within 1.2x of the mask's share of the blocks.
"""
import subprocess
import sys
import tempfile
import time

import nibabel
import numpy


def main():
    arguments = sys.argv[1:]
    repeat = 3
    if "--repeat" in arguments:
        at = arguments.index("--repeat")
        repeat = int(arguments[at + 1])
        del arguments[at:at + 2]
    build = arguments[0] if arguments else "build"
    blocknlm = f"{build}/blocknlm"
    with tempfile.TemporaryDirectory() as folder:
        noisy, clean, mask = f"{folder}/head.nii", f"{folder}/clean.nii", f"{folder}/mask.nii"
        subprocess.run([blocknlm, "phantom", noisy, "--size", "181,217,181", "--clean", clean],
                       check=True, capture_output=True)
        image = nibabel.load(clean)
        inside = numpy.asarray(image.dataobj) > 0
        nibabel.save(nibabel.Nifti1Image(inside.astype(numpy.uint8), image.affine), mask)
        padded = numpy.pad(inside, 1)
        touched = numpy.zeros_like(inside)
        for dx in range(3):
            for dy in range(3):
                for dz in range(3):
                    touched |= padded[dx:dx + inside.shape[0], dy:dy + inside.shape[1], dz:dz + inside.shape[2]]
        blockShare = touched[::2, ::2, ::2].mean()

        def best(extra):
            times = []
            for _ in range(repeat):
                start = time.perf_counter()
                subprocess.run([blocknlm, "denoise", noisy, f"{folder}/out.nii", "--strength", "3", "-q", "--force"]
                               + extra, check=True)
                times.append(time.perf_counter() - start)
            return min(times)

        whole = best([])
        masked = best(["--mask", mask])
        print(f"mask: {inside.mean():.3f} of the voxels, {blockShare:.3f} of the blocks")
        print(f"without mask {whole:.2f} s, with mask {masked:.2f} s: {masked / whole:.3f} of the time, "
              f"{masked / whole / blockShare:.2f}x the blocks' share (target at most 1.2x)")


if __name__ == "__main__":
    main()
