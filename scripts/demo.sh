#!/usr/bin/env bash
# Installs what is missing, builds, writes a noisy head phantom, denoises it
# with a preview picture, and prints the PSNR before and after.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-dependencies.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build build -j "$(nproc)" --target blocknlm > /dev/null

out=build/demo
mkdir -p "$out"
build/blocknlm phantom "$out/noisy.nii.gz" --clean "$out/clean.nii.gz" --noise-percent 3 --seed 1 --force
build/blocknlm denoise "$out/noisy.nii.gz" "$out/denoised.nii.gz" --preview "$out/preview.png" --force

echo "PSNR before: $(build/blocknlm psnr "$out/clean.nii.gz" "$out/noisy.nii.gz") dB," \
     "after: $(build/blocknlm psnr "$out/clean.nii.gz" "$out/denoised.nii.gz") dB"
echo "Outputs: $out/noisy.nii.gz (input), $out/clean.nii.gz (ground truth), $out/denoised.nii.gz, $out/preview.png"
