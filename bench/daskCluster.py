"""blocknlm.dask.denoise on the 256^3 phantom in 64^3 chunks on a LocalCluster
of 15 single-threaded worker processes, against the whole-volume engine at
15 threads (target: at most 1.3x), with the peak memory of each worker.

    cmake -S . -B build-bench -DBLOCKNLM_BENCHMARKS=ON -DBLOCKNLM_TESTS=OFF
    cmake --build build-bench -j --target blocknlm_python blocknlm_bench_hook
    PYTHONPATH=build-bench/python:build-bench/bench /usr/bin/python3 bench/daskCluster.py [--size N] [--chunk N]

The phantom is stored once as an uncompressed zarr array in 64^3 chunks,
which the workers read themselves. Timed: dask.denoise (map_overlap) with its
result kept on the workers and gathered into the client's memory, and
denoise_zarr from zarr to zarr (each task reads its own halo); each the
shortest of --repeat runs after a warm-up. Both results are checked against the whole
run, bit for bit.
"""

import argparse
import os
import shutil
import tempfile
import time

import dask.array as da
import numpy as np


def peak_rss_mib():
    """The process's peak resident memory (VmHWM: getrusage's ru_maxrss carries the parent's over a fork)."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def main():
    import zarr
    from distributed import Client, LocalCluster, wait

    import blocknlm.dask
    import blocknlm_bench_hook as hook

    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=int, default=256)
    parser.add_argument("--chunk", type=int, default=64)
    parser.add_argument("--workers", type=int, default=15)
    parser.add_argument("--repeat", type=int, default=2)
    options = parser.parse_args()
    n, chunk, workers = options.size, options.chunk, options.workers

    volume, sigma = hook.phantom(n, n, n, 3.0, 1)
    whole_seconds, whole = min(
        (hook.engine_seconds(volume, 5, 1, sigma, True, workers) for _ in range(options.repeat)),
        key=lambda run: run[0])
    folder = tempfile.mkdtemp(prefix="blocknlm-bench-")
    try:
        source = zarr.open_array(os.path.join(folder, "in.zarr"), mode="w", shape=volume.shape,
                                 chunks=(chunk,) * 3, dtype=np.float64, compressor=None)
        source[...] = volume
        del volume
        with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None,
                          memory_limit=0) as cluster, Client(cluster) as client:
            baseline = client.run(peak_rss_mib)
            array = da.from_zarr(source)
            client.compute(blocknlm.dask.denoise(array[:chunk, :chunk, :chunk], strength=sigma)).result()
            kept, gathered, stored = [], [], []
            identical = True
            for run in range(options.repeat):
                started = time.perf_counter()
                result = client.persist(blocknlm.dask.denoise(array, strength=sigma))
                wait(result)
                kept.append(time.perf_counter() - started)
                del result
                started = time.perf_counter()
                result = client.compute(blocknlm.dask.denoise(array, strength=sigma)).result()
                gathered.append(time.perf_counter() - started)
                identical &= np.array_equal(result.view(np.uint64), whole.view(np.uint64))
                del result
                target = os.path.join(folder, "out%d.zarr" % run)
                started = time.perf_counter()
                blocknlm.dask.denoise_zarr(source, target, strength=sigma, client=client)
                stored.append(time.perf_counter() - started)
                written = zarr.open_array(target, mode="r")[...]
                identical &= np.array_equal(written.view(np.uint64), whole.view(np.uint64))
                del written
                shutil.rmtree(target)
            peaks = client.run(peak_rss_mib)
        print("%d^3 phantom (3 %% Rician, search radius 5, patch radius 1, strength sigma) in %d^3 chunks, "
              "%d single-threaded workers; shortest of %d runs" % (n, chunk, workers, options.repeat))
        print("| run | seconds | vs whole engine |")
        print("|---|---|---|")
        print("| whole-volume engine, %d threads | %.2f | 1.00x |" % (workers, whole_seconds))
        print("| dask.denoise, kept on the workers (persist) | %.2f | %.2fx |" % (min(kept), min(kept) / whole_seconds))
        print("| dask.denoise, gathered to the client | %.2f | %.2fx |" % (min(gathered), min(gathered) / whole_seconds))
        print("| denoise_zarr, zarr to zarr | %.2f | %.2fx |" % (min(stored), min(stored) / whole_seconds))
        print("identical to the whole run: %s" % ("yes" if identical else "NO"))
        values = [peaks[address] for address in sorted(peaks)]
        rises = [peaks[address] - baseline[address] for address in sorted(peaks)]
        print("peak RSS per worker: %.0f-%.0f MiB (%.0f-%.0f MiB above the idle worker's %.0f MiB)" %
              (min(values), max(values), min(rises), max(rises), min(baseline.values())))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
