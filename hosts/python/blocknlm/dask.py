"""blocknlm on dask: chunked volumes, zarr stores and many NIfTI files.

Every chunk is filtered by the tile operation from the chunk grown by the
halo, taken from its neighbours, with the volume's own borders at the
volume's faces: the result equals ``blocknlm.denoise`` on the whole array,
bit for bit, for every chunking, with a mask or without. The same calls run
on a ``dask.distributed.Client``, on one machine or many.

Functions
---------
denoise
    Filter a dask array (lazy).
denoise_zarr
    Filter a zarr array into a new zarr array, chunk by chunk.
denoise_files
    Filter NIfTI files, one task per file.
"""

import os
import shutil
import subprocess
import tempfile
from dataclasses import dataclass
from typing import Optional

import dask
import dask.array as da
import numpy as np
from dask.array.overlap import ensure_minimum_chunksize

import blocknlm
from blocknlm import _core

__all__ = ["denoise", "denoise_zarr", "denoise_files", "FileResult"]


def _filter_chunk(block, mask=None, *, volume_shape, search_radius, patch_radius, strength, noise, threads,
                  block_info=None):
    """One output chunk, from its block grown by the halo (map_overlap), inside mask (its input box) when given."""
    location = block_info[None]["array-location"]
    spatial = len(volume_shape)
    output_box = tuple(location[:spatial])
    if mask is not None and mask.ndim > spatial:
        mask = mask[..., 0]  # a series' mask, given a fourth axis of one for map_overlap
    if block.ndim == spatial:
        return _core.denoise_tile(block, volume_shape, output_box, search_radius, patch_radius, strength, noise,
                                  threads, mask=mask)
    series = [
        _core.denoise_tile(block[..., index], volume_shape, output_box, search_radius, patch_radius, strength, noise,
                           threads, mask=mask) for index in range(block.shape[-1])
    ]
    return np.stack(series, axis=-1) if series else np.empty(block.shape, dtype=np.float64, order="F")


def _read_and_filter_chunk(source, mask_source=None, *, volume_shape, search_radius, patch_radius, strength, noise,
                           threads, block_info=None):
    """One output chunk, reading its input box straight from source and mask_source (zarr arrays)."""
    location = block_info[None]["array-location"]
    spatial = len(volume_shape)
    output_box = tuple(location[:spatial])
    input_box = _core.tile_input_box(volume_shape, output_box, search_radius, patch_radius)
    series = tuple(slice(start, stop) for start, stop in location[spatial:])
    block = np.asarray(source[input_box + series])
    mask = np.asarray(mask_source[input_box]) if mask_source is not None else None
    return _filter_chunk(block, mask, volume_shape=volume_shape, search_radius=search_radius,
                         patch_radius=patch_radius, strength=strength, noise=noise, threads=threads,
                         block_info=block_info)


def _plane_reader(volume, dtype=np.float64):
    """read(first, count) for the noise estimate: planes along z, computed a row of chunks at a time."""
    if volume.ndim == 2:
        volume = volume[:, :, None]
    bounds = np.cumsum((0,) + volume.chunks[2])
    slab = {"start": 0, "stop": 0, "samples": None}

    def read(first, count):
        if not (slab["start"] <= first and first + count <= slab["stop"]):
            start = int(bounds[np.searchsorted(bounds, first, side="right") - 1])
            stop = int(bounds[np.searchsorted(bounds, first + count, side="left")])
            slab.update(start=start, stop=stop, samples=None)
            slab["samples"] = np.asarray(volume[:, :, start:stop].compute(), dtype=dtype, order="F")
        offset = first - slab["start"]
        return slab["samples"][:, :, offset:offset + count]

    return read


def _checked_mask(mask, array):
    """mask as a lazy dask array of bytes, 1 inside, on array's spatial chunks, and the voxels inside.

    The check reads neither array, so a wrong mask is refused with
    blocknlm.denoise()'s message before anything is computed.
    """
    if not hasattr(mask, "dtype"):
        mask = np.asarray(mask)  # a list, as blocknlm.denoise() takes it
    _core.check_mask(mask, array)
    mask = (da.asarray(mask) != 0).astype(np.uint8)
    spatial = min(array.ndim, 3)
    mask = mask.rechunk(array.chunks[:spatial])
    return mask, int(mask.sum(dtype=np.int64).compute())


def _automatic_strength(array, noise, mask):
    """h of strength "auto": the first volume of a series that allows an estimate, over mask's voxels when given,
    read one row of chunks along z at a time."""
    read_mask = _plane_reader(mask, np.uint8) if mask is not None else None
    return _core.automatic_strength_factor * blocknlm._estimate_series(
        lambda index: _core.noise_estimate_planes(_plane_reader(array[..., index] if array.ndim == 4 else array),
                                                  array.shape[:3], noise, read_mask),
        array.shape[3] if array.ndim == 4 else 1)


def _middle_first(chunks):
    """A task priority for dask.annotate: chunks nearer the volume's middle, where the head and most of the
    work usually are, first, so that the longest tasks do not come last and leave workers idle at the end."""
    middles = [(len(axis) - 1) / 2.0 for axis in chunks[:3]]

    def priority(key):
        indexes = key[1:1 + len(middles)] if isinstance(key, tuple) else ()
        if len(indexes) != len(middles) or not all(isinstance(index, int) for index in indexes):
            return 0
        return -int(sum((index - middle) ** 2 for index, middle in zip(indexes, middles)) * 4)

    return priority


def _overlap_chunks(chunks, halo):
    """Chunks along one axis whose neighbours each hold the halo, and the depth to take from them."""
    extent = sum(chunks)
    if halo == 0 or len(chunks) <= 1:
        return chunks, 0
    if extent <= halo:
        return (extent,), 0
    chunks = ensure_minimum_chunksize(halo, chunks)
    return chunks, (halo if len(chunks) > 1 else 0)


def denoise(array, *, search_radius=5, patch_radius=1, strength="auto", noise="rician", threads=1, mask=None):
    """Denoise a dask array, chunk by chunk, exactly as the whole.

    Parameters
    ----------
    array : dask.array.Array or numpy.ndarray
        Real samples, 2-D, 3-D, or 4-D for a series along the last axis, axis
        0 being x, in any chunking. Chunks thinner than the halo are merged
        with their neighbours for the run (the result has the input's chunks).
    search_radius, patch_radius, noise
        As for blocknlm.denoise().
    strength : float or "auto", default "auto"
        As for blocknlm.denoise(). "auto" estimates sigma once for the whole
        volume when this function is called, never per chunk: it computes the
        first volume of a series one row of chunks along z at a time, so the
        volume need not fit in memory.
    threads : int, default 1
        The engine's threads in each task: 1, so that dask's workers use the
        cores rather than pools nested in them.
    mask : numpy.ndarray or dask.array.Array, optional
        The voxels to filter, as for blocknlm.denoise(): on the volume's grid
        (one 3-D mask for a 4-D series), non-zero inside, in any chunking
        (it is rechunked to the array's). Each task reads the mask over its
        chunk grown by the halo. With strength "auto" its voxels are the
        object of the estimate. When called, the mask is read once to count
        its voxels: without one, the result is the input as float64, with a
        UserWarning, and nothing is estimated.

    Returns
    -------
    dask.array.Array
        float64, of the input's shape and chunks; every voxel equals
        blocknlm.denoise(array.compute(), ..., mask=mask) to the last bit.

    Raises
    ------
    TypeError, ValueError
        As blocknlm.denoise(), when called, before anything runs.
    """
    array = da.asarray(array)
    is_auto, _ = _core.check_call(array, search_radius, patch_radius, strength, noise, threads)
    if mask is not None:
        mask, inside = _checked_mask(mask, array)
        if inside == 0:
            blocknlm._warn_empty_mask(2)
            return array.astype(np.float64)
    if is_auto:
        strength = _automatic_strength(array, noise, mask)
    halo = _core.halo(search_radius, patch_radius)
    spatial = min(array.ndim, 3)
    chunks, depth = [], {}
    for axis, axis_chunks in enumerate(array.chunks):
        if axis < spatial:
            axis_chunks, depth[axis] = _overlap_chunks(axis_chunks, halo)
        else:
            depth[axis] = 0
        chunks.append(axis_chunks)
    chunks = tuple(chunks)
    work = [array.rechunk(chunks) if chunks != array.chunks else array]
    if mask is not None:
        # The same chunks and depth, so that each task gets the mask of its input box; a series' mask gains an
        # axis of one, which dask broadcasts along the series.
        mask = mask.rechunk(chunks[:spatial])
        work.append(mask[..., None] if array.ndim == 4 else mask)
    with dask.annotate(priority=_middle_first(chunks)):
        result = da.map_overlap(_filter_chunk, *work, depth=depth, boundary="none", trim=False, dtype=np.float64,
                                chunks=chunks, meta=np.empty((0,) * array.ndim, dtype=np.float64),
                                volume_shape=tuple(array.shape[:spatial]), search_radius=search_radius,
                                patch_radius=patch_radius, strength=strength, noise=noise, threads=threads)
    return result.rechunk(array.chunks) if chunks != array.chunks else result


def _store_chunk(*, source_array, mask_array, target_array, failed_marker, volume_shape, search_radius, patch_radius,
                 strength, noise, threads, block_info=None):
    """Filters one chunk of the target and writes it; returns None, or the exception that stopped it.

    It never raises, so that the run ends only once every task has ended and
    nothing writes into the private folder after it is removed. After a
    failure, the tasks that have not begun see failed_marker and skip.
    """
    if os.path.exists(failed_marker):
        return np.full((1,) * target_array.ndim, None, dtype=object)
    try:
        chunk = _read_and_filter_chunk(source_array, mask_array, volume_shape=volume_shape,
                                       search_radius=search_radius, patch_radius=patch_radius, strength=strength,
                                       noise=noise, threads=threads, block_info=block_info)
        target_array[tuple(slice(start, stop) for start, stop in block_info[None]["array-location"])] = chunk
        error = None
    except BaseException as failure:  # passed to the caller, who raises it
        error = failure
        os.close(os.open(failed_marker, os.O_WRONLY | os.O_CREAT, 0o600))
    status = np.empty((1,) * target_array.ndim, dtype=object)
    status.flat[0] = error
    return status


def denoise_zarr(source, target, *, chunks=None, search_radius=5, patch_radius=1, strength="auto", noise="rician",
                 threads=1, mask=None, client=None):
    """Denoise a zarr array into a new zarr array, chunk by chunk.

    Each task reads its chunk grown by the halo from the source itself and
    writes its chunk of the target, so no samples pass between workers. The
    target is written into a private folder beside it (``.blocknlm-XXXXXX``)
    and renamed into place once every chunk is written: when the run fails,
    it ends once every task has ended, and nothing is left at target, nor the
    private folder. The result equals blocknlm.denoise on the whole array,
    bit for bit.

    Parameters
    ----------
    source : str, os.PathLike or zarr.Array
        The zarr array to read (a path opens it read-only): real samples,
        2-D, 3-D or 4-D, axis 0 being x.
    target : str or os.PathLike
        Where the float64 result goes, a zarr array of source's shape and
        attributes; it must not exist.
    chunks : optional
        The target's chunks, one task each, as zarr takes them; by default
        the source's.
    search_radius, patch_radius, strength, noise, threads
        As for denoise(); "auto" estimates sigma once, reading the source a
        row of chunks at a time.
    mask : str, os.PathLike, zarr.Array, numpy.ndarray or dask.array.Array, optional
        The voxels to filter, as for denoise(); a path opens a zarr array
        read-only. Tasks read their box of a zarr mask from it; any other
        mask is first written, as bytes, into the private folder.
    client : dask.distributed.Client, optional
        The cluster to compute on; by default dask's current scheduler (a
        Client made earlier becomes it). Workers on other machines need
        source and target on storage they share.

    Returns
    -------
    str
        target's path.

    Raises
    ------
    FileExistsError
        When target exists, or appeared during the run.
    TypeError, ValueError
        As denoise(), before anything is written.
    Exception
        The first exception a task met (a damaged chunk, a full disk).
    """
    import zarr

    target = os.fspath(target)
    if os.path.lexists(target):
        raise FileExistsError("cannot write '%s': it exists; remove it or choose another target" % target)
    source_array = source if isinstance(source, zarr.Array) else zarr.open_array(os.fspath(source), mode="r")
    array = da.from_zarr(source_array)
    is_auto, _ = _core.check_call(array, search_radius, patch_radius, strength, noise, threads)
    mask_source = mask_bytes = None
    if mask is not None:
        if isinstance(mask, (str, os.PathLike)):
            mask = zarr.open_array(os.fspath(mask), mode="r")
        if isinstance(mask, zarr.Array):
            mask_source = mask
            mask = da.from_zarr(mask)
        mask_bytes, inside = _checked_mask(mask, array)
        if inside == 0:
            blocknlm._warn_empty_mask(2)
            # No tile holds a voxel of the mask, so each copies its input and none uses the strength.
            strength, is_auto = 1.0, False
    if is_auto:
        strength = _automatic_strength(array, noise, mask_bytes)
    spatial = min(array.ndim, 3)
    parent = os.path.dirname(os.path.abspath(target))
    private = tempfile.mkdtemp(prefix=".blocknlm-", dir=parent)
    try:
        if mask_bytes is not None and mask_source is None:
            mask_path = os.path.join(private, "mask")
            written = da.to_zarr(mask_bytes, mask_path, compute=False)
            if client is not None:
                client.compute(written).result()
            else:
                written.compute()
            mask_source = zarr.open_array(mask_path, mode="r")
        staged = os.path.join(private, "target")
        output = zarr.open_array(staged, mode="w-", shape=source_array.shape,
                                 chunks=chunks if chunks is not None else source_array.chunks, dtype=np.float64,
                                 fill_value=None)
        output.attrs.update(source_array.attrs.asdict())
        task_chunks = da.core.normalize_chunks(output.chunks, output.shape)
        with dask.annotate(priority=_middle_first(task_chunks)):
            statuses = da.map_blocks(_store_chunk, dtype=object, chunks=task_chunks,
                                     meta=np.empty((0,) * array.ndim, dtype=object), source_array=source_array,
                                     mask_array=mask_source, target_array=output,
                                     failed_marker=os.path.join(private, "failed"),
                                     volume_shape=tuple(array.shape[:spatial]), search_radius=search_radius,
                                     patch_radius=patch_radius, strength=strength, noise=noise, threads=threads)
        # Each task returns one status, whatever the chunk it was told of.
        ended = client.compute(statuses).result() if client is not None else statuses.compute()
        for error in ended.flat:
            if error is not None:
                raise error
        if os.path.lexists(target):
            raise FileExistsError("cannot write '%s': it appeared during the run; the result was not kept" % target)
        os.rename(staged, target)
    finally:
        shutil.rmtree(private, ignore_errors=True)
    return target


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
    """

    input: str
    output: str
    ok: bool
    error: Optional[str]
    exit_code: int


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


def _denoise_file(input_path, output_path, arguments):
    """One file through the command line; never raises for the file's own faults."""
    command = [_command_line(), "denoise", input_path, output_path, "--quiet"] + arguments
    try:
        run = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, errors="replace")
    except OSError as error:
        return FileResult(input_path, output_path, False, "cannot run %s: %s" % (command[0], error), -1)
    if run.returncode == 0:
        return FileResult(input_path, output_path, True, None, 0)
    lines = [line for line in run.stderr.splitlines() if line.strip()]
    message = lines[-1] if lines else "the command line ended with exit code %d" % run.returncode
    if message.startswith("blocknlm: "):
        message = message[len("blocknlm: "):]
    return FileResult(input_path, output_path, False, message, run.returncode)


def _file_arguments(search_radius, patch_radius, strength, noise, threads, datatype, force):
    if noise not in ("auto", "rician", "gaussian"):
        raise ValueError("noise must be 'auto', 'rician' or 'gaussian', but %r was given" % (noise,))
    if datatype not in ("float32", "float64", "input"):
        raise ValueError("datatype must be 'float32', 'float64' or 'input', but %r was given" % (datatype,))
    probe = np.zeros((1, 1), dtype=np.float64)
    _core.check_call(probe, search_radius, patch_radius, strength, noise if noise != "auto" else "rician", threads)
    arguments = ["--search-radius", str(int(search_radius)), "--patch-radius", str(int(patch_radius)),
                 "--strength", strength if strength == "auto" else np.format_float_positional(float(strength)), "--noise", noise,
                 "--threads", str(int(threads)), "--datatype", datatype]
    return arguments + (["--force"] if force else [])


def denoise_files(inputs, outputs, client=None, *, search_radius=5, patch_radius=1, strength="auto", noise="auto",
                  threads=1, datatype="float32", force=False):
    """Denoise NIfTI files, one task per file.

    Each task runs the ``blocknlm denoise`` command on its file, so every
    output is written as the command line writes it: in a private folder
    beside it, synced, read back and renamed into place only on success, and
    never half-written. A file that fails fails only its own task.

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

    Returns
    -------
    list of FileResult
        One per input, in order, with ok, error and exit_code.
    """
    inputs = [os.fspath(path) for path in inputs]
    outputs = [os.fspath(path) for path in outputs]
    if len(inputs) != len(outputs):
        raise ValueError("inputs and outputs must pair up, but %d inputs and %d outputs were given" %
                         (len(inputs), len(outputs)))
    arguments = _file_arguments(search_radius, patch_radius, strength, noise, threads, datatype, force)
    _command_line()
    if client is not None:
        futures = client.map(_denoise_file, inputs, outputs, [arguments] * len(inputs), pure=False)
        return client.gather(futures)
    tasks = [dask.delayed(_denoise_file, pure=False)(i, o, arguments) for i, o in zip(inputs, outputs)]
    return list(dask.compute(*tasks))
