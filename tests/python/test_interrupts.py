"""Runs stopped midway: a KeyboardInterrupt (a SIGINT to the Python process alone, as Jupyter's interrupt sends
it) and a worker that dies. Each run is a script in a process of its own that catches what stopped it, as a
notebook would, stays alive a few seconds and says what is in its folder then: denoise_zarr leaves nothing at or
beside the target, and no task writes there after the call has returned; denoise_files terminates the commands
under way, leaves no output and starts no other file."""

import glob
import json
import os
import signal
import subprocess
import sys
import time

import pytest

# The script's folder and its scheduler: "threads" (dask's default) or "cluster" (a LocalCluster of two worker
# processes). After the call it waits 3 s, time enough for a task still running to write, and prints the folder.
ZARR_CHILD = r"""
import json, os, sys, time
import dask, numpy as np, zarr
import blocknlm.dask

if __name__ == "__main__":
    folder, scheduler = sys.argv[1], sys.argv[2]
    shape, chunks = (128, 128, 96), (32, 32, 24)
    source = zarr.open_array(os.path.join(folder, "in.zarr"), mode="w", shape=shape, chunks=chunks, dtype="f8")
    source[...] = np.abs(50 + 10 * np.random.default_rng(0).standard_normal(shape))
    client = None
    if scheduler == "cluster":
        from distributed import Client, LocalCluster
        client = Client(LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None))
    print("ready", flush=True)
    try:
        blocknlm.dask.denoise_zarr(os.path.join(folder, "in.zarr"), os.path.join(folder, "out.zarr"),
                                   search_radius=5, patch_radius=2, strength=10.0, client=client)
        stopped = "finished"
    except BaseException as error:
        stopped = type(error).__name__
    time.sleep(3)
    print(json.dumps([stopped, sorted(os.listdir(folder))]), flush=True)
    os._exit(0)  # the cluster is left to end with the process
"""

# A worker that dies while the target is being written: the source's store ends the worker's process once a chunk
# of the target exists. The scheduler gives a task no second worker, so the run fails with KilledWorker.
KILLED_WORKER_CHILD = r"""
import glob, json, os, sys, time
import dask, numpy as np, zarr
import blocknlm.dask


class DyingStore(zarr.storage.DirectoryStore):
    caller = None

    def __getitem__(self, key):
        written = glob.glob(os.path.join(os.path.dirname(self.path), ".blocknlm-*", "target", "[0-9]*"))
        if os.getpid() != self.caller and written and key[0].isdigit():
            os._exit(1)
        return super().__getitem__(key)


if __name__ == "__main__":
    folder = sys.argv[1]
    shape, chunks = (128, 128, 96), (32, 32, 24)
    source = zarr.open_array(os.path.join(folder, "in.zarr"), mode="w", shape=shape, chunks=chunks, dtype="f8")
    source[...] = np.abs(50 + 10 * np.random.default_rng(0).standard_normal(shape))
    DyingStore.caller = os.getpid()
    dask.config.set({"distributed.scheduler.allowed-failures": 0})
    from distributed import Client, LocalCluster
    client = Client(LocalCluster(n_workers=3, threads_per_worker=1, processes=True, dashboard_address=None))
    try:
        blocknlm.dask.denoise_zarr(zarr.open_array(DyingStore(os.path.join(folder, "in.zarr")), mode="r"),
                                   os.path.join(folder, "out.zarr"), search_radius=5, patch_radius=2, strength=10.0,
                                   client=client)
        stopped = "finished"
    except BaseException as error:
        stopped = type(error).__name__
    time.sleep(3)
    print(json.dumps([stopped, sorted(os.listdir(folder))]), flush=True)
    os._exit(0)
"""

FILES_CHILD = r"""
import json, os, sys, time
import dask, nibabel, numpy as np
import blocknlm.dask

def commands_under(folder):
    '''The blocknlm commands whose arguments name a file of folder.'''
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            arguments = open("/proc/%s/cmdline" % pid, "rb").read().split(b"\0")
        except OSError:
            continue
        if b"denoise" in arguments and any(a.startswith(folder.encode()) for a in arguments):
            found.append(pid)
    return found

if __name__ == "__main__":
    folder = sys.argv[1]
    volume = np.abs(50 + 10 * np.random.default_rng(0).standard_normal((128, 128, 96)))
    nibabel.save(nibabel.Nifti1Image(volume, np.eye(4)), os.path.join(folder, "in.nii"))
    inputs = [os.path.join(folder, "in.nii")] * 4
    outputs = [os.path.join(folder, "out%d.nii" % index) for index in range(4)]
    dask.config.set(num_workers=2)  # two files at a time: the other two wait for a worker
    print("ready", flush=True)
    try:
        blocknlm.dask.denoise_files(inputs, outputs, search_radius=5, patch_radius=2, strength=10.0,
                                    datatype="float64")
        stopped = "finished"
    except BaseException as error:
        stopped = type(error).__name__
    running = commands_under(folder)
    time.sleep(3)
    print(json.dumps([stopped, running + commands_under(folder), sorted(os.listdir(folder))]), flush=True)
"""


def interrupted(script, folder, *arguments, started):
    """Runs script with folder and arguments, sends its process alone a SIGINT once started() holds, and returns
    what it printed last (decoded from JSON)."""
    child = subprocess.Popen([sys.executable, "-c", script, str(folder), *arguments], cwd=str(folder),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready"
        while not started():
            assert child.poll() is None, child.stderr.read()
            time.sleep(0.01)
        child.send_signal(signal.SIGINT)
        output, errors = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, errors
    return json.loads(output.strip().splitlines()[-1])


def some_chunk_written(folder):
    return lambda: bool(glob.glob(os.path.join(str(folder), ".blocknlm-*", "target", "[0-9]*")))


@pytest.mark.parametrize("scheduler", ["threads", "cluster"])
def test_an_interrupted_zarr_run_leaves_nothing_and_writes_nothing_after(tmp_path, scheduler):
    stopped, left = interrupted(ZARR_CHILD, tmp_path, scheduler, started=some_chunk_written(tmp_path))
    assert stopped == "KeyboardInterrupt"
    assert left == ["in.zarr"]


def test_a_zarr_run_whose_worker_dies_leaves_nothing_and_writes_nothing_after(tmp_path):
    child = subprocess.run([sys.executable, "-c", KILLED_WORKER_CHILD, str(tmp_path)], cwd=str(tmp_path),
                           capture_output=True, text=True, timeout=180)
    assert child.returncode == 0, child.stderr
    stopped, left = json.loads(child.stdout.strip().splitlines()[-1])
    assert stopped == "KilledWorker"
    assert left == ["in.zarr"]


def test_an_interrupted_batch_of_files_ends_its_commands_and_begins_no_other(tmp_path):
    def commands_running():
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                arguments = open("/proc/%s/cmdline" % pid, "rb").read().split(b"\0")
            except OSError:
                continue
            if b"denoise" in arguments and any(a.startswith(os.path.join(str(tmp_path), "out").encode())
                                               for a in arguments):
                return True
        return False

    stopped, running, left = interrupted(FILES_CHILD, tmp_path, started=commands_running)
    assert stopped == "KeyboardInterrupt"
    # Once the call has returned, no command runs, and none wrote its output or left its private files.
    assert running == []
    assert left == ["in.nii"]


def test_a_ctrl_c_while_a_run_ends_waits_for_its_writers_and_is_not_lost():
    """A Ctrl-C that lands as the run ends (a burst of them, say) must neither cut short the wait for the tasks
    still writing nor be swallowed: once no task writes, the caller sees KeyboardInterrupt."""
    import threading

    from blocknlm import _runs

    run = _runs.TaskRun()
    entered, left = threading.Event(), []

    def writer():
        with _runs.writing(run.ticket):
            entered.set()
            time.sleep(0.5)
            left.append(time.monotonic())

    thread = threading.Thread(target=writer)
    thread.start()
    entered.wait()
    interrupter = threading.Timer(0.1, lambda: os.kill(os.getpid(), signal.SIGINT))
    interrupter.start()
    with pytest.raises(KeyboardInterrupt):
        run.end()
    raised = time.monotonic()
    thread.join()
    assert left and left[0] <= raised, "the run ended before its writer left"
    run.end()  # ending it again, on the caller's way out, does nothing more
