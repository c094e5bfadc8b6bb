"""The overhead of blocknlm.denoise over the C++ engine, on the 128^3 phantom
at all cores (target: at most 1.05x).

    cmake -S . -B build-bench -DBLOCKNLM_BENCHMARKS=ON -DBLOCKNLM_TESTS=OFF
    cmake --build build-bench -j --target blocknlm_python blocknlm_bench_hook
    PYTHONPATH=build-bench/python:build-bench/bench /usr/bin/python3 bench/pythonOverhead.py [--repeat N] [--size N]

Both sides plan and run an engine per call (the C++ side with no Python in
between); each figure is the shortest of the repeats, taken in turns. Arrays
are Fortran-ordered float64 (as nibabel gives), and a C-ordered float32
array shows what the conversion costs on top.
"""

import argparse
import os
import time

import numpy as np

import blocknlm
import blocknlm_bench_hook as hook


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=11)
    parser.add_argument("--size", type=int, default=128)
    options = parser.parse_args()
    cores = len(os.sched_getaffinity(0))
    volume, sigma = hook.phantom(options.size, options.size, options.size, 3.0, 1)
    converted = np.ascontiguousarray(volume, dtype=np.float32)
    print("%d^3 phantom, 3 %% Rician noise, search radius 5, patch radius 1, strength sigma = %.4g, %d threads; "
          "shortest of %d runs" % (options.size, sigma, cores, options.repeat))
    print("| estimator | C++ engine s | blocknlm.denoise s | ratio of shortest | median ratio in turn | "
          "float32 C-order s | identical |")
    print("|---|---|---|---|---|---|---|")
    for noise in ("rician", "gaussian"):
        engine, module, cast = [], [], []
        identical = True
        for _ in range(options.repeat):
            seconds, expected = hook.engine_seconds(volume, 5, 1, sigma, noise == "rician", cores)
            engine.append(seconds)
            started = time.perf_counter()
            result = blocknlm.denoise(volume, strength=sigma, noise=noise, threads=0)
            module.append(time.perf_counter() - started)
            identical &= np.array_equal(result.view(np.uint64), expected.view(np.uint64))
            started = time.perf_counter()
            blocknlm.denoise(converted, strength=sigma, noise=noise, threads=0)
            cast.append(time.perf_counter() - started)
        ratios = sorted(m / e for m, e in zip(module, engine))
        print("| %s | %.3f | %.3f | %.3fx | %.3fx | %.3f | %s |" % (
            noise, min(engine), min(module), min(module) / min(engine), ratios[len(ratios) // 2], min(cast),
            "yes" if identical else "NO"))
    # The fixed cost of a call, where the engine has almost nothing to do.
    tiny = np.asfortranarray(volume[:8, :8, :8])
    engine = min(hook.engine_seconds(tiny, 5, 1, sigma, True, cores)[0] for _ in range(50))
    module = []
    for _ in range(50):
        started = time.perf_counter()
        blocknlm.denoise(tiny, strength=sigma, threads=0)
        module.append(time.perf_counter() - started)
    print("fixed cost of a call on 8^3: C++ engine %.0f us, blocknlm.denoise %.0f us (shortest of 50)" %
          (engine * 1e6, min(module) * 1e6))


if __name__ == "__main__":
    main()
