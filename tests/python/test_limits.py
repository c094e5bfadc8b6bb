"""The doors under the limits of the process, each run in a process of its own: threads the system will not start
are a MemoryError (the command line's exit 5) at every door, and a volume that denoise() runs by tiles under an
address-space limit runs in one chunk through blocknlm.dask and denoise_zarr too, by sub-tiles, with the same
samples."""

import os
import subprocess
import sys

import pytest

NOBODY = 65534

THREADS_CHILD = r"""
import os, resource, sys
import dask, dask.array as da, numpy as np
import blocknlm, blocknlm.dask

def tasks_of(uid):
    '''The threads of every process of uid, which RLIMIT_NPROC counts.'''
    count = 0
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            status = dict(line.split(":", 1) for line in open("/proc/%s/status" % pid) if ":" in line)
        except OSError:
            continue
        if int(status["Uid"].split()[0]) == uid:
            count += int(status["Threads"])
    return count

door, spare = sys.argv[1], int(sys.argv[2])
volume = np.asfortranarray(np.abs(50 + 10 * np.random.default_rng(0).standard_normal((30, 30, 30))))
options = dict(search_radius=2, patch_radius=1, strength=10.0, threads=4)
calls = {
    "numpy": lambda: blocknlm.denoise(volume, **options),
    "tile": lambda: blocknlm.denoise_tile(volume, volume.shape, ((0, 30),) * 3, noise="rician", **options),
    "dask": lambda: blocknlm.dask.denoise(da.from_array(volume, chunks=15), **options).compute(),
}
dask.config.set(scheduler="sync")
resource.setrlimit(resource.RLIMIT_NPROC, (tasks_of(os.getuid()) + spare, resource.getrlimit(resource.RLIMIT_NPROC)[1]))
try:
    calls[door]()
    print("ran")
except Exception as error:
    print(type(error).__name__, error)
"""


def become_nobody():
    os.setgid(NOBODY)
    os.setuid(NOBODY)


@pytest.mark.skipif(os.geteuid() != 0, reason="the limit on threads binds only a process without privileges")
@pytest.mark.parametrize("door", ["numpy", "tile", "dask"])
@pytest.mark.parametrize("spare", [0, 1], ids=["the-run's-own-thread", "the-engine's-threads"])
def test_threads_the_system_will_not_start_are_a_memory_error(door, spare):
    child = subprocess.run([sys.executable, "-c", THREADS_CHILD, door, str(spare)], cwd="/", capture_output=True,
                           text=True, preexec_fn=become_nobody,
                           env=dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1"))
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() == ("MemoryError the system would not start the threads asked for (Resource "
                                    "temporarily unavailable); ask for fewer threads, or 1")


ONE_CHUNK_CHILD = r"""
import resource, sys
import dask, dask.array as da, numpy as np, zarr
import blocknlm, blocknlm.dask

door, folder = sys.argv[1], sys.argv[2]
shape = (96, 96, 96)
options = dict(search_radius=2, patch_radius=1, strength=10.0, threads=1)
volume = np.asfortranarray(np.abs(50 + 10 * np.random.default_rng(0).standard_normal(shape)))
source = zarr.open_array(folder + "/in.zarr", mode="w", shape=shape, chunks=shape, dtype=volume.dtype)
source[...] = volume
expected = blocknlm.denoise(volume, **options)
held = next(int(line.split()[1]) * 1024 for line in open("/proc/self/status") if line.startswith("VmSize"))
resource.setrlimit(resource.RLIMIT_AS, (held + 40 * 2**20, resource.RLIM_INFINITY))
_, _, edge = blocknlm._core.denoise(volume, 2, 1, 10.0, "auto", 1, None, None, None, None)
dask.config.set(scheduler="sync")
if door == "dask":
    result = blocknlm.dask.denoise(da.from_array(volume, chunks=shape), **options).compute()
else:
    result = zarr.open_array(blocknlm.dask.denoise_zarr(source, folder + "/out.zarr", **options), mode="r")[...]
print(edge, np.array_equal(result, expected))
"""


@pytest.mark.parametrize("door", ["dask", "zarr"])
def test_one_chunk_that_denoise_runs_by_tiles_runs_by_sub_tiles(door, tmp_path):
    child = subprocess.run([sys.executable, "-c", ONE_CHUNK_CHILD, door, str(tmp_path)], capture_output=True,
                           text=True, env=dict(os.environ, MALLOC_ARENA_MAX="1", OPENBLAS_NUM_THREADS="1"))
    assert child.returncode == 0, child.stderr
    edge, same = child.stdout.split()
    # Under the limit, denoise() itself runs by tiles; the chunk of the whole volume gives its samples.
    assert int(edge) > 0 and same == "True"
