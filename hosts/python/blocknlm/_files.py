"""denoise_files: NIfTI files through the command line, one task per file, planned as a batch first. Part of
blocknlm.dask, which exports it."""

import json
import os
import shutil
import subprocess
import tempfile
import warnings
from dataclasses import dataclass
from typing import Optional, Tuple

import dask
import numpy as np

import blocknlm
from blocknlm import _core, _runs

__all__ = ["denoise_files", "FileResult"]


@dataclass
class FileResult:
    """What became of one file of denoise_files().

    Attributes
    ----------
    input, output : str
        The file read and the file written.
    ok : bool
        True when output was written.
    error : str or None
        Why not, as the command line said it (its last message).
    exit_code : int
        The command line's exit code (0 on success; see the README).
    warnings : tuple of str
        What the run's record warns of (a mask without a voxel inside, so
        that nothing was filtered); denoise_files() also issues each as a
        UserWarning.
    record : dict or None
        The run's record, as the command line's --json writes it (the noise
        model, the strength, each volume's estimated sigma, the noise level
        followed), when output was written.
    """

    input: str
    output: str
    ok: bool
    error: Optional[str]
    exit_code: int
    warnings: Tuple[str, ...] = ()
    record: Optional[dict] = None


def _command_line():
    """The blocknlm command that travels with the package, or one on PATH."""
    given = os.environ.get("BLOCKNLM_EXECUTABLE")
    if given:
        return given
    packaged = os.path.join(os.path.dirname(os.path.abspath(blocknlm.__file__)), "bin", "blocknlm")
    if os.access(packaged, os.X_OK):
        return packaged
    found = shutil.which("blocknlm")
    if found:
        return found
    raise FileNotFoundError("the blocknlm command was not found beside the package nor on PATH; build it, or set "
                            "BLOCKNLM_EXECUTABLE to its path")


def _warnings_of(record, mask):
    """What a run's record warns of: a mask without a voxel inside, under which nothing was filtered."""
    if record.get("Filtered") is False:
        return ("MASK '%s' holds no voxel; OUTPUT is INPUT unfiltered" % (mask if mask is not None else ""),)
    return ()


def _denoise_file(input_path, output_path, arguments, run=None, mask=None):
    """One file through the command line; never raises for the file's own faults. run: the ticket of the
    batch's run (blocknlm._runs), whose end terminates the command and starts no other. The run's record comes
    back as the command's --json writes it, through an unnamed file that the command is handed open (no path
    another user could redirect), never from the wording of its messages."""
    with tempfile.TemporaryFile() as record_file:
        # The files come after "--", so that a name beginning with a dash is no option. Not --quiet, which
        # would silence the warnings too; stderr is a pipe, so the command draws no progress bar.
        descriptor = record_file.fileno()
        command = ([_command_line(), "denoise"] + arguments + ["--record-fd", str(descriptor), "--", input_path,
                                                                output_path])
        try:
            with _runs.process(run, command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, errors="replace", pass_fds=(descriptor,)) as child:
                _, stderr = child.communicate()
                returncode = child.returncode
        except OSError as error:
            return FileResult(input_path, output_path, False, "cannot run %s: %s" % (command[0], error), -1)
        except _runs.Ended:
            return FileResult(input_path, output_path, False, "the batch was stopped before this file", -1)
        if returncode == 0:
            record_file.seek(0)
            try:
                record = json.loads(record_file.read().decode("utf-8"))
            except ValueError:
                record = {}
            return FileResult(input_path, output_path, True, None, 0, _warnings_of(record, mask), record or None)
    lines = [line for line in stderr.splitlines() if line.strip()]
    message = lines[-1] if lines else "the command line ended with exit code %d" % returncode
    if message.startswith("blocknlm: "):
        message = message[len("blocknlm: "):]
    return FileResult(input_path, output_path, False, message, returncode)


def _file_arguments(search_radius, patch_radius, strength, noise, threads, datatype, force, noise_level):
    if datatype not in ("float32", "float64", "input"):
        raise ValueError("datatype must be 'float32', 'float64' or 'input', but %r was given" % (datatype,))
    probe = np.zeros((1, 1), dtype=np.float64)
    _core.check_call(probe, search_radius, patch_radius, strength, noise, threads, noise_level)
    arguments = ["--search-radius", str(int(search_radius)), "--patch-radius", str(int(patch_radius)),
                 "--strength", strength if strength == "auto" else np.format_float_positional(float(strength)),
                 "--noise", noise, "--threads", str(int(threads)), "--datatype", datatype]
    # The command's own default is "auto": the option is given only when another level is asked for.
    if noise_level != "auto":
        arguments += ["--noise-level", noise_level]
    # Without force, an output that a retried task's first attempt completed is kept as the task's own.
    return arguments + (["--force"] if force else ["--keep-complete"])


def _task_arguments(arguments, mask, memory_bytes):
    """One file's arguments: the batch's, its own mask, and its share of the memory."""
    # "--mask=NAME": a name beginning with a dash stays the option's value.
    own = ["--mask=" + mask] if mask is not None else []
    if memory_bytes is not None:
        own += ["--memory", repr(memory_bytes / 2.0 ** 30)]
    return arguments + own


def _masks_of(mask, inputs):
    """The mask of each input: one for all (a path), one each (a sequence, as long as inputs), or what a function
    of the input's path gives (a path or None)."""
    if mask is None or isinstance(mask, (str, bytes, os.PathLike)):
        return [os.fspath(mask) if mask is not None else None] * len(inputs)
    if callable(mask):
        masks = [mask(path) for path in inputs]
        for path, given in zip(inputs, masks):
            if given is not None and not isinstance(given, (str, bytes, os.PathLike)):
                raise TypeError("mask(%r) must give a path or None, but gave a %s" % (path, type(given).__name__))
        return [os.fspath(given) if given is not None else None for given in masks]
    masks = list(mask)
    if len(masks) != len(inputs):
        raise ValueError("mask must be one path for every input, a path per input or a function of the input's "
                         "path, but %d masks were given for %d inputs" % (len(masks), len(inputs)))
    for given in masks:
        if given is not None and not isinstance(given, (str, bytes, os.PathLike)):
            raise TypeError("each mask must be a path or None, but a %s was given" % type(given).__name__)
    return [os.fspath(given) if given is not None else None for given in masks]


def _local_memory_share(count):
    """Each local task's share of the memory, as the command line's batch gives its children theirs: the budget
    over the files dask's local scheduler runs at once (bytes), or None when nothing bounds it."""
    at_once = dask.config.get("num_workers", None) or os.cpu_count() or 1
    _, _, memory_each = _core.share_batch(count, at_once, None)
    return memory_each


def _check_batch(inputs, outputs, force, mask):
    """Refuses, before any task runs, a batch whose outputs collide, name an input or the mask, or exist (without
    force): core's plan of a batch, as the command line's --output-dir plans it."""
    problem = _core.batch_problem(inputs, outputs, force, sorted({m for m in mask if m is not None}))
    if problem is not None:
        message, output_exists = problem
        raise (FileExistsError if output_exists else ValueError)(message)


def denoise_files(inputs, outputs, client=None, *, search_radius=5, patch_radius=1, strength="auto", noise="auto",
                  threads=1, datatype="float32", force=False, mask=None, noise_level="auto"):
    """Denoise NIfTI files, one task per file.

    Each task runs the ``blocknlm denoise`` command on its file, so every
    output is written as the command line writes it: in a private folder
    beside it, synced, read back and renamed into place only on success, and
    never half-written. A file that fails fails only its own task. The batch
    is planned before any task runs: two outputs that name one file (o.nii.gz
    and ./o.nii.gz), an output that names an input of the batch or the mask,
    and, without force, an output that exists are refused. Names beginning
    with a dash are passed as names, never as options.

    Parameters
    ----------
    inputs, outputs : sequence of str or os.PathLike
        NIfTI files (.nii, .nii.gz) to read, and the files to write, pairwise.
    client : dask.distributed.Client, optional
        The cluster to run on; by default dask's current scheduler. Workers
        on other machines need the files on storage they share.
    search_radius, patch_radius, strength, threads
        As for denoise(); threads is the command's --threads in each task.
    noise : {"auto", "rician", "gaussian"}, default "auto"
        As the command's --noise: "auto" is Rician unless a sample is negative.
    datatype : {"float32", "float64", "input"}, default "float32"
        As the command's --datatype.
    force : bool, default False
        Replace outputs that exist.
    mask : str, os.PathLike, sequence of them, or callable, optional
        A NIfTI mask, as the command's --mask: the voxels to filter, inside
        where neither 0 nor NaN, on the grid of its input. One path for every
        input, a sequence of one path (or None) per input, or a function of
        an input's path that gives its mask's path (or None), such as
        ``lambda path: path.replace("_T1w", "_desc-brain_mask")``.
    noise_level : {"auto", "global", "map"}, default "auto"
        As the command's --noise-level, and denoise()'s noise_level: each
        file is decided on its own samples. The command records the level
        taken in its output's record.

    Returns
    -------
    list of FileResult
        One per input, in order, with ok, error and exit_code.

    Raises
    ------
    TypeError, ValueError
        For arguments the command would refuse (TypeError for inputs or
        outputs given as one path rather than a sequence of them), and for a
        batch whose outputs collide or name an input or the mask, before any
        task runs.
    FileExistsError
        Without force, when an output exists, before any task runs.
    KeyboardInterrupt
        On dask's local schedulers the commands under way are terminated
        (each removes its private files, so their outputs stay absent) and
        waited for, and no other file is begun; on a client the futures are
        cancelled.
    """
    strength, noise, noise_level, datatype = (blocknlm._choice(strength), blocknlm._choice(noise),
                                             blocknlm._choice(noise_level), blocknlm._choice(datatype))
    for name, paths in (("inputs", inputs), ("outputs", outputs)):
        if isinstance(paths, (str, bytes, os.PathLike)):
            raise TypeError("%s must be a sequence of paths, one per file, but a %s was given; for one file give "
                            "[%r]" % (name, type(paths).__name__, os.fsdecode(paths)))
    inputs = [os.fspath(path) for path in inputs]
    outputs = [os.fspath(path) for path in outputs]
    if len(inputs) != len(outputs):
        raise ValueError("inputs and outputs must pair up, but %d inputs and %d outputs were given" %
                         (len(inputs), len(outputs)))
    masks = _masks_of(mask, inputs)
    arguments = _file_arguments(search_radius, patch_radius, strength, noise, threads, datatype, force, noise_level)
    _check_batch(inputs, outputs, force, masks)
    _command_line()
    if client is not None:
        # A worker plans its task against its own machine: the cluster, not this process, knows what runs beside it.
        task_arguments = [_task_arguments(arguments, m, None) for m in masks]
        futures = client.map(_denoise_file, inputs, outputs, task_arguments, [None] * len(inputs), masks, pure=False)
        try:
            results = client.gather(futures)
        except BaseException:
            client.cancel(futures)
            raise
    else:
        run = _runs.TaskRun()
        try:
            memory_each = _local_memory_share(len(inputs))
            tasks = [dask.delayed(_denoise_file, pure=False)(i, o, _task_arguments(arguments, m, memory_each),
                                                             run.ticket, m)
                     for i, o, m in zip(inputs, outputs, masks)]
            results = list(dask.compute(*tasks))
        finally:
            run.end()
    for result in results:
        for warning in result.warnings:
            warnings.warn("%s: %s" % (result.input, warning), UserWarning, stacklevel=2)
    return results
