#!/usr/bin/env bash
# Installs what is missing, builds, and denoises a generated example volume
# with both plug-ins from Octave.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-dependencies.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build build -j "$(nproc)" > /dev/null

octave-cli --no-gui --norc --no-history --quiet --eval "
  addpath('build/octave');
  randn('state', 1);
  [x, y, z] = ndgrid(linspace(-1, 1, 64));
  clean = 100 * ((x.^2 / 0.8 + y.^2 / 0.6 + z.^2 / 0.5) < 0.8) + 60 * ((x.^2 + y.^2 + z.^2) < 0.2);
  sigma = 5;
  noisy = abs(clean + sigma * randn(size(clean)) + 1i * sigma * randn(size(clean)));
  tic; plain = kestal(noisy, 5, 1, sigma, 0); plainTime = toc;
  tic; rician = brenvik(noisy, 5, 1, sigma, 0); ricianTime = toc;
  rmse = @(v) sqrt(mean((v(:) - clean(:)).^2));
  printf('64^3 phantom, sigma %g: RMSE noisy %.2f, kestal %.2f (%.2f s), brenvik %.2f (%.2f s)\n', ...
         sigma, rmse(noisy), rmse(plain), plainTime, rmse(rician), ricianTime);
"
