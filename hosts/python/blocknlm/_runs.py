"""Runs whose tasks write files, ended so that no task writes once the caller has returned: the runs of
denoise_zarr, whose tasks write chunks into a private folder, and of denoise_files, whose tasks start the command
line. Part of blocknlm.dask.

A run is live from its start until its caller ends it: on success, and on any failure or KeyboardInterrupt (a
Ctrl-C, a Jupyter interrupt, a KilledWorker). A task writes only within writing(), which lets it in only while the
run is live and holds the run's end until the task leaves, and checks the run again before each write (and from
the filter's progress, which stops the filter), so that ending a run waits only for the writes under way.

The tasks that run in the caller's process (dask's threaded and synchronous schedulers) find their run in this
module; the others (a cluster's workers, dask's process pool) go by the run's folder: its marker file says that
the run is live, and each task holds a lock on a file of its own there while it writes, which the kernel releases
when a worker dies. A task of a run without a folder that runs in another process is cancelled with its future."""

import contextlib
import fcntl
import os
import subprocess
import threading
import uuid

# The live runs that this process started, by token.
_RUNS = {}
_RUNS_LOCK = threading.Lock()

_LIVE_MARKER = "live"
_WRITER_PREFIX = "writing-"


class Ended(Exception):
    """The task's run has ended: the task stops and writes nothing."""


class _LocalRun:
    """What the tasks of a run in its caller's process share with it."""

    def __init__(self):
        self.condition = threading.Condition()
        self.live = True
        self.writers = 0          # tasks within writing() or process()
        self.processes = set()    # child processes of those tasks


class TaskRun:
    """A run that its tasks write for while it is live; ticket travels with each task (it pickles)."""

    def __init__(self, folder=None):
        self.folder = folder
        self.ticket = (os.getpid(), uuid.uuid4().hex, folder)
        self._local = _LocalRun()
        if folder is not None:
            os.close(os.open(os.path.join(folder, _LIVE_MARKER), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
        with _RUNS_LOCK:
            _RUNS[self.ticket[1]] = self._local

    def end(self):
        """Ends the run and returns once no task of it writes or will: the tasks let in have left writing(), the
        child processes started are terminated (SIGTERM: the command line removes its private files) and waited
        for. A KeyboardInterrupt while it waits does not cut the wait short (the tasks stop at their next check,
        within a fraction of a second); it is raised once the wait is over. Ending a run again does nothing more."""
        local = self._local
        with local.condition:
            local.live = False
            processes = list(local.processes)
        if self.folder is not None:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(os.path.join(self.folder, _LIVE_MARKER))
        for process in processes:
            with contextlib.suppress(ProcessLookupError):
                process.terminate()
        interrupted = _uninterrupted(self._wait_for_local_writers)
        if self.folder is not None:
            interrupted = _uninterrupted(self._wait_for_other_writers) or interrupted
        with _RUNS_LOCK:
            _RUNS.pop(self.ticket[1], None)
        # A Ctrl-C that came while the run was ending must not be lost: once
        # no task writes, it stops the caller (who ends the run again, at no
        # cost, on its way out).
        if interrupted:
            raise KeyboardInterrupt()

    def _wait_for_local_writers(self):
        with self._local.condition:
            while self._local.writers:
                self._local.condition.wait(0.1)

    def _wait_for_other_writers(self):
        # A writer that locks its file after this scan finds the marker gone and writes nothing.
        for name in os.listdir(self.folder):
            if not name.startswith(_WRITER_PREFIX):
                continue
            try:
                descriptor = os.open(os.path.join(self.folder, name), os.O_RDONLY)
            except FileNotFoundError:
                continue  # it has left
            try:
                fcntl.flock(descriptor, fcntl.LOCK_EX)
            finally:
                os.close(descriptor)


def _uninterrupted(wait):
    """wait(), finished even when a KeyboardInterrupt comes meanwhile; returns whether one came."""
    interrupted = False
    while True:
        try:
            wait()
            return interrupted
        except KeyboardInterrupt:
            interrupted = True


def _local_run(ticket):
    """The run of a task in its caller's process; None for a task in another process. Raises Ended for a run
    that has ended."""
    pid, token, _ = ticket
    if pid != os.getpid():
        return None
    with _RUNS_LOCK:
        local = _RUNS.get(token)
    if local is None:
        raise Ended()
    return local


@contextlib.contextmanager
def _entered(local):
    """The task counted among its run's writers while within; Ended when the run is no longer live."""
    with local.condition:
        if not local.live:
            raise Ended()
        local.writers += 1
    try:
        yield
    finally:
        with local.condition:
            local.writers -= 1
            local.condition.notify_all()


@contextlib.contextmanager
def writing(ticket):
    """The body of a task that writes into its run's folder: entered only while the run is live (else Ended),
    and ending the run waits for it to leave. Yields check(), which raises Ended once the run has ended: call it
    before each write, and pass it as the filter's progress."""
    local = _local_run(ticket)
    if local is not None:
        def check_local(*_):
            if not local.live:
                raise Ended()

        with _entered(local):
            yield check_local
        return
    folder = ticket[2]
    marker = os.path.join(folder, _LIVE_MARKER)
    path = os.path.join(folder, _WRITER_PREFIX + uuid.uuid4().hex)
    try:
        descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    except FileNotFoundError:
        raise Ended() from None  # the folder is gone: the run has ended
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX)

        def check_folder(*_):
            if not os.path.exists(marker):
                raise Ended()

        check_folder()
        yield check_folder
    finally:
        # Unlocked once its file is gone, so that the caller's wait never finds a free lock of a writer.
        with contextlib.suppress(OSError):
            os.unlink(path)
        os.close(descriptor)


@contextlib.contextmanager
def process(ticket, command, **options):
    """A task's child process (subprocess.Popen(command, **options)), started only while its run is live (else
    Ended); ending the run terminates it and waits for the task to leave."""
    local = _local_run(ticket) if ticket is not None else None
    if local is None:
        with subprocess.Popen(command, **options) as child:
            yield child
        return
    with _entered(local):
        with local.condition:
            if not local.live:
                raise Ended()
            child = subprocess.Popen(command, **options)
            local.processes.add(child)
        try:
            with child:
                yield child
        finally:
            with local.condition:
                local.processes.discard(child)
