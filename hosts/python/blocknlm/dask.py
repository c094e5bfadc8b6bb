"""blocknlm on dask: chunked volumes, zarr stores and many NIfTI files.

The run is decided once for the whole volume, by the rules blocknlm.denoise
follows (the noise model, the strength, the mask, the guards), from a
summary of every chunk and the first volume's noise estimate read in
bounded memory. Every chunk is then filtered by the tile operation from the
chunk grown by the halo, taken from its neighbours, with the volume's own
borders at the volume's faces, and with the decided model and strength (and,
when the run follows the local noise map, the whole volume's map, whose few
cells travel with every task): the result equals ``blocknlm.denoise`` on the
whole array, bit for bit, for every chunking, with a mask or without. The
same calls run on a ``dask.distributed.Client``, on one machine or many.

Functions
---------
denoise
    Filter a dask array (lazy).
denoise_zarr
    Filter a zarr array into a new zarr array, chunk by chunk.
denoise_files
    Filter NIfTI files, one task per file.
"""

import contextlib
import itertools
import os

import dask
import dask.array as da
import numpy as np
from dask.array.overlap import ensure_minimum_chunksize

import blocknlm
from blocknlm import _core, _runs
from blocknlm._files import FileResult, _command_line, denoise_files  # noqa: F401 (the module's API)
from blocknlm._zarr import (STAGED, PrivateFolder, StagedArray, _refuse_target_within, _status, _store_block,
                            _target_path)
from blocknlm._zarr import _rename_without_replacing  # noqa: F401 (its tests reach it here)

__all__ = ["denoise", "denoise_zarr", "denoise_files", "FileResult"]


# The most bytes that the noise estimate reads at once: it takes the planes
# of a volume in slabs of whole z-planes of about this size, and computes
# each slab from groups of chunks that hold about this many bytes in all, one
# group after another, so that what is held is bounded whatever the chunking
# and however many workers compute a group. A chunk that spans several slabs
# is computed once for each: larger slabs read the chunks fewer times.
_READ_BYTES = 32 * 2**20

# The most bytes of chunks that the summary of every sample computes at
# once: groups of whole chunks of about this size, one group after another,
# each computed by as many workers as it has chunks (16 chunks of 64^3
# doubles, 2 of a 320^3 volume's x-slabs 20 voxels thick).
_SUMMARY_BYTES = _READ_BYTES


# The tasks call _core through these: a worker process finds a function of
# this module by its name, whereas the adapter's own functions cannot be sent.
def _chunk_summary(block):
    return _core.sample_summary(block)


def _chunk_inside(block):
    return _core.mask_inside(block)


def _chunk_inside_count(block):
    return int(np.count_nonzero(block))


def _stored_chunk(block, dtype):
    return _core.store(block, dtype)


@contextlib.contextmanager
def _memory_worded(doing):
    """Words a MemoryError of zarr's or numpy's, some of which have no message, while the run was doing what doing
    says (the tile's own say what they need and what to do): a chunk is read whole, so smaller ones need less."""
    try:
        yield
    except MemoryError as error:
        raise MemoryError("not enough memory to %s%s; give smaller chunks (rechunk the array; for denoise_zarr, a "
                          "source and chunks= with smaller chunks), fewer tasks at once, or free memory" %
                          (doing, " (%s)" % error if str(error) else "")) from error


def _chunk_memory(location):
    """_memory_worded() for the task of the chunk at location."""
    return _memory_worded("read, filter and write the chunk of %s voxels at %s" % (
        "x".join(str(stop - start) for start, stop in location), tuple(start for start, _ in location)))


def _filter_chunk(block, mask=None, *, volume_shape, search_radius, patch_radius, strength, noise, threads,
                  result_dtype, noise_map=None, progress=None, block_info=None):
    """One output chunk, from its block grown by the halo (map_overlap), inside mask (its input box) when given,
    under the whole volume's noise_map (its cells) when given. progress, when given, is the tile's
    progress(done, total): an exception it raises stops the tile."""
    location = block_info[None]["array-location"]
    spatial = len(volume_shape)
    output_box = tuple(location[:spatial])
    if mask is not None and mask.ndim > spatial:
        mask = mask[..., 0]  # a series' mask, given a fourth axis of one for map_overlap
    if block.ndim == spatial:
        return _core.denoise_tile(block, volume_shape, output_box, search_radius, patch_radius, strength, noise,
                                  threads, progress, mask=mask, dtype=result_dtype, noise_map=noise_map)
    series = [
        _core.denoise_tile(block[..., index], volume_shape, output_box, search_radius, patch_radius, strength, noise,
                           threads, progress, mask=mask, dtype=result_dtype, noise_map=noise_map)
        for index in range(block.shape[-1])
    ]
    if not series:
        shape = tuple(stop - start for start, stop in location[:spatial]) + (0,)
        return np.empty(shape, dtype=result_dtype, order="F")
    with _chunk_memory(location):
        return np.stack(series, axis=-1)


def _read_and_filter_chunk(source, mask_source=None, *, volume_shape, search_radius, patch_radius, strength, noise,
                           threads, result_dtype, noise_map=None, progress=None, block_info=None):
    """One output chunk, reading its input box straight from source and mask_source (zarr arrays)."""
    location = block_info[None]["array-location"]
    spatial = len(volume_shape)
    output_box = tuple(location[:spatial])
    input_box = _core.tile_input_box(volume_shape, output_box, search_radius, patch_radius)
    series = tuple(slice(start, stop) for start, stop in location[spatial:])
    with _chunk_memory(location):
        block = np.asarray(source[input_box + series])
        mask = np.asarray(mask_source[input_box]) if mask_source is not None else None
    return _filter_chunk(block, mask, volume_shape=volume_shape, search_radius=search_radius,
                         patch_radius=patch_radius, strength=strength, noise=noise, threads=threads,
                         result_dtype=result_dtype, noise_map=noise_map, progress=progress, block_info=block_info)


def _compute(collections, client):
    """dask.compute() of collections, on client when given; a failure or a KeyboardInterrupt cancels the
    client's futures, so that the cluster stops their tasks that have not begun."""
    if client is None:
        return dask.compute(*collections)
    futures = client.compute(list(collections))
    try:
        return tuple(client.gather(futures))
    except BaseException:
        client.cancel(futures)
        raise


def _chunk_groups(volume, z0, z1):
    """Boxes (x slice, y slice) that cover the planes z0..z1 - 1 of a 3-D dask array, each over chunks of about
    _READ_BYTES in all (a whole chunk counts, as dask computes it whole): rows of chunks along x together where
    they fit, a row split along x where it does not."""
    x_bounds, y_bounds, z_bounds = (np.cumsum((0,) + chunks) for chunks in volume.chunks)
    first = np.searchsorted(z_bounds, z0, side="right") - 1
    last = np.searchsorted(z_bounds, z1, side="left")
    depth = int(z_bounds[last] - z_bounds[first])
    itemsize = volume.dtype.itemsize

    def chunk_bytes(x_extent, y_extent):
        return int(x_extent) * int(y_extent) * depth * itemsize

    groups, j = [], 0
    while j < len(volume.chunks[1]):
        row = chunk_bytes(volume.shape[0], volume.chunks[1][j])
        if row <= _READ_BYTES:
            end, held = j + 1, row
            while end < len(volume.chunks[1]) and held + chunk_bytes(volume.shape[0], volume.chunks[1][end]) <= _READ_BYTES:
                held += chunk_bytes(volume.shape[0], volume.chunks[1][end])
                end += 1
            groups.append((slice(0, volume.shape[0]), slice(int(y_bounds[j]), int(y_bounds[end]))))
            j = end
            continue
        i = 0
        while i < len(volume.chunks[0]):
            end, held = i + 1, chunk_bytes(volume.chunks[0][i], volume.chunks[1][j])
            while end < len(volume.chunks[0]) and held + chunk_bytes(volume.chunks[0][end], volume.chunks[1][j]) <= _READ_BYTES:
                held += chunk_bytes(volume.chunks[0][end], volume.chunks[1][j])
                end += 1
            groups.append((slice(int(x_bounds[i]), int(x_bounds[end])), slice(int(y_bounds[j]), int(y_bounds[j + 1]))))
            i = end
        j += 1
    return groups


def _plane_reader(volume, client):
    """read(first, count) for the noise estimate of a 2-D or 3-D dask array: its planes along z, a slab of about
    _READ_BYTES at a time, each computed from groups of chunks of about _READ_BYTES, so that what is held is
    bounded whatever the chunking. Planes are asked for in order, each once."""
    if volume.ndim == 2:
        volume = volume[:, :, None]
    slab_planes = max(2, _READ_BYTES // max(1, volume.shape[0] * volume.shape[1] * volume.dtype.itemsize))
    z_bounds = np.cumsum((0,) + volume.chunks[2])
    slab = {"start": 0, "stop": 0, "samples": None}

    def slab_stop(first, count):
        """The end of the slab from first: the last chunk boundary within slab_planes, so that no chunk is
        computed twice, or slab_planes on where the chunks along z are thicker."""
        stop = min(volume.shape[2], first + max(count, slab_planes))
        aligned = z_bounds[(z_bounds >= first + count) & (z_bounds <= stop)]
        return int(aligned[-1]) if len(aligned) else stop

    def read(first, count):
        if not (slab["start"] <= first and first + count <= slab["stop"]):
            slab["samples"] = None
            stop = slab_stop(first, count)
            groups = _chunk_groups(volume, first, stop)
            if len(groups) == 1:
                (samples,) = _compute([volume[:, :, first:stop]], client)
            else:
                samples = np.empty(volume.shape[:2] + (stop - first,), dtype=volume.dtype, order="F")
                for xs, ys in groups:
                    (samples[xs, ys, :],) = _compute([volume[xs, ys, first:stop]], client)
            slab.update(start=first, stop=stop, samples=samples)
        offset = first - slab["start"]
        return slab["samples"][:, :, offset:offset + count]

    return read


def _series_reader(array, client):
    """read(volume, first, count) over the volumes of a series (or the one volume)."""
    readers = {}

    def read(index, first, count):
        if index not in readers:
            readers.clear()  # a series' volumes are estimated one after another
            readers[index] = _plane_reader(array[..., index] if array.ndim == 4 else array, client)
        return readers[index](first, count)

    return read


def _inside(mask, array):
    """The voxels the mask takes as inside (core's rule: neither 0 nor NaN), as a lazy dask array of bytes on
    array's spatial chunks. The check reads neither array, so a wrong mask is refused with blocknlm.denoise()'s
    message before anything is computed."""
    if not hasattr(mask, "dtype"):
        mask = np.asarray(mask)  # a list, as blocknlm.denoise() takes it
    _core.check_mask(mask, array)
    inside = da.asarray(mask).map_blocks(_chunk_inside, dtype=np.uint8)
    spatial = min(array.ndim, 3)
    return inside.rechunk(array.chunks[:spatial])


def _by_chunk_groups(array, function, client):
    """function(chunk) of every chunk of a dask array, computed in groups of chunks of about _SUMMARY_BYTES,
    one group after another, so that the chunks held at once are bounded however many workers there are."""
    blocks = array.to_delayed().ravel()
    sizes = [int(np.prod(shape)) * array.dtype.itemsize for shape in itertools.product(*array.chunks)]
    results, group, held = [], [], 0
    for block, size in zip(blocks, sizes):
        if group and held + size > _SUMMARY_BYTES:
            results += _compute(group, client)
            group, held = [], 0
        group.append(dask.delayed(function)(block))
        held += size
    return results + list(_compute(group, client)) if group else results


def _decide(array, inside, client, *, search_radius, patch_radius, strength, noise, threads, dtype, noise_level):
    """The run's decision, once for the whole volume: the summary of every sample, computed chunk by chunk, and
    the voxels inside the mask, then the noise model, the strength and the noise level as blocknlm.denoise decides
    them, with the first volumes' planes read a slab at a time (the map, when one is estimated, in the same pass).
    (filter nothing, noise model, strength, result dtype, the map's cells that every task follows or None,
    blocknlm.RunRecord)."""
    largest = "x".join(str(max(chunks)) for chunks in array.chunks)
    with _memory_worded("read the volume's chunks, each whole (up to %s samples), for the run's decision" % largest):
        summary = _core.combine_summaries(_by_chunk_groups(array, _chunk_summary, client))
        inside_count = sum(_by_chunk_groups(inside, _chunk_inside_count, client)) if inside is not None else None
        read_mask = _plane_reader(inside, client) if inside is not None else None
        decision = _core.decide_run(array, search_radius, patch_radius, strength, noise, threads, summary,
                                    inside_count, _series_reader(array, client), read_mask, dtype,
                                    noise_level=noise_level)
    return decision[:5] + (blocknlm._run_record(decision[5]),)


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


def _spatial_overlap(array, search_radius, patch_radius):
    """The chunks the run takes (none thinner than the halo) and the depth of each axis."""
    halo = _core.halo(search_radius, patch_radius)
    spatial = min(array.ndim, 3)
    chunks, depth = [], {}
    for axis, axis_chunks in enumerate(array.chunks):
        if axis < spatial:
            axis_chunks, depth[axis] = _overlap_chunks(axis_chunks, halo)
        else:
            depth[axis] = 0
        chunks.append(axis_chunks)
    return tuple(chunks), depth


def denoise(array, *, search_radius=5, patch_radius=1, strength="auto", noise="auto", threads=1, mask=None,
            dtype=None, noise_level="auto", return_record=False, series_axis=None):
    """Denoise a dask array, chunk by chunk, exactly as the whole.

    The run is decided once for the whole volume when this function is
    called, as blocknlm.denoise() decides it: every chunk is read once for the
    summary of the samples (the noise model, the guards) and, with a mask, to
    count its voxels, about 32 MiB of chunks at a time; the first volume's
    noise estimate (the strength "auto", and the scale's guard of any
    strength) reads its planes a slab of about 32 MiB at a time, whatever the
    chunking, so the volume need not fit in memory (a chunk that spans
    several slabs, as an x-slab does, is read once for each). Each chunk is
    then filtered lazily with the decided model and strength, never a chunk's
    own, and under the local noise map the whole volume's map (estimated in
    the same pass as the global estimate; its cells, about an eighth of the
    volume along each axis, go with every task).

    Parameters
    ----------
    array : dask.array.Array or numpy.ndarray
        Real samples, 2-D, 3-D, or 4-D for a series along the last axis (or
        series_axis), axis 0 being x, in any chunking. Chunks thinner than
        the halo are merged with their neighbours for the run (the result has
        the input's chunks).
        NaN and infinite samples are 0 to the filter and kept in the result.
    search_radius, patch_radius, strength, noise
        As for blocknlm.denoise(); noise defaults to "auto" (Rician unless a
        sample is negative).
    threads : int, default 1
        The engine's threads in each task: 1, so that dask's workers use the
        cores rather than pools nested in them.
    mask : numpy.ndarray or dask.array.Array, optional
        The voxels to filter, as for blocknlm.denoise(): on the volume's grid
        (one 3-D mask for a 4-D series), inside where neither 0 nor NaN, in
        any chunking (it is marked chunk by chunk and rechunked to the
        array's). Each task reads the mask over its chunk grown by the halo.
        With strength "auto" its voxels are the object of the estimate. A
        mask without a voxel inside gives the input unfiltered, in the
        result's dtype, with a UserWarning, and nothing is estimated.
    dtype : numpy dtype, optional
        As for blocknlm.denoise(): by default float32 for a float32 array and
        float64 for any other.
    noise_level : {"auto", "global", "map"}, default "auto"
        As for blocknlm.denoise(): whether the automatic strength follows the
        local noise map, decided once for the whole volume.
    return_record : bool, default False
        Return (result, blocknlm.RunRecord): what the run decided.
    series_axis : int, optional
        As for blocknlm.denoise(): the axis of a 4-D array that holds the
        series' volumes (0 for volumes stacked by ``dask.array.stack``), by
        default the last; a shape that looks like a series along axis 0 is
        refused without it. The array is moved lazily (dask.array.moveaxis)
        and the result moved back, to the input's axis order and chunks.

    Returns
    -------
    dask.array.Array
        Of the result's dtype, the input's shape and chunks; every voxel
        equals blocknlm.denoise(array.compute(), ..., mask=mask,
        series_axis=series_axis) to the last bit. With return_record,
        (result, blocknlm.RunRecord).

    Raises
    ------
    TypeError, ValueError
        As blocknlm.denoise(), when called, before anything is filtered.
    MemoryError
        When a chunk does not fit the memory even by the smallest sub-tiles
        (each task runs its chunk in one piece where it fits, else by
        sub-tiles, with the same result), or cannot be read whole; the
        message says to give smaller chunks.
    """
    strength, noise, noise_level = blocknlm._choice(strength), blocknlm._choice(noise), blocknlm._choice(noise_level)
    array = da.asarray(array)
    array, moved_from = blocknlm._series_last(array, blocknlm._series_axis(array.shape, series_axis, "array"),
                                              da.moveaxis)
    _core.check_call(array, search_radius, patch_radius, strength, noise, threads, noise_level)
    _core.result_dtype(array, dtype)
    inside = _inside(mask, array) if mask is not None else None
    filter_nothing, noise, strength, dtype, noise_map, record = _decide(
        array, inside, None, search_radius=search_radius, patch_radius=patch_radius, strength=strength, noise=noise,
        threads=threads, dtype=dtype, noise_level=noise_level)
    result = _filtered(array, inside, filter_nothing, search_radius=search_radius, patch_radius=patch_radius,
                       strength=strength, noise=noise, threads=threads, dtype=dtype, noise_map=noise_map)
    if moved_from is not None:
        result = da.moveaxis(result, -1, moved_from)
    return (result, record) if return_record else result


def _filtered(array, inside, filter_nothing, *, search_radius, patch_radius, strength, noise, threads, dtype,
              noise_map):
    """The lazy result of denoise() once the run is decided."""
    if filter_nothing:
        blocknlm._warn_empty_mask(3)
        return array.map_blocks(_stored_chunk, dtype, dtype=dtype, meta=np.empty((0,) * array.ndim, dtype=dtype))
    spatial = min(array.ndim, 3)
    chunks, depth = _spatial_overlap(array, search_radius, patch_radius)
    work = [array.rechunk(chunks) if chunks != array.chunks else array]
    if inside is not None:
        # The same chunks and depth, so that each task gets the mask of its input box; a series' mask gains an
        # axis of one, which dask broadcasts along the series.
        inside = inside.rechunk(chunks[:spatial])
        work.append(inside[..., None] if array.ndim == 4 else inside)
    with dask.annotate(priority=_middle_first(chunks)):
        result = da.map_overlap(_filter_chunk, *work, depth=depth, boundary="none", trim=False, dtype=dtype,
                                chunks=chunks, meta=np.empty((0,) * array.ndim, dtype=dtype),
                                volume_shape=tuple(array.shape[:spatial]), search_radius=search_radius,
                                patch_radius=patch_radius, strength=strength, noise=noise, threads=threads,
                                result_dtype=dtype, noise_map=noise_map)
    return result.rechunk(array.chunks) if chunks != array.chunks else result


def _store_chunk(*, source_array, mask_array, target_array, run, volume_shape, search_radius, patch_radius, strength,
                 noise, threads, result_dtype, filter_nothing, noise_map=None, block_info=None):
    """Filters one chunk of the target and writes it, while its run is live (blocknlm._runs): once the run has
    ended (a failure, an interrupt) a task that has not begun does nothing, and one under way stops, the filter at
    its next progress, and writes nothing. A run that filters nothing (an empty mask) stores the source's chunk as
    it is."""
    location = block_info[None]["array-location"]
    box = tuple(slice(start, stop) for start, stop in location)
    try:
        with _runs.writing(run) as check:
            if filter_nothing:
                with _chunk_memory(location):
                    chunk = _stored_chunk(np.asarray(source_array[box]), result_dtype)
            else:
                chunk = _read_and_filter_chunk(source_array, mask_array, volume_shape=volume_shape,
                                               search_radius=search_radius, patch_radius=patch_radius,
                                               strength=strength, noise=noise, threads=threads,
                                               result_dtype=result_dtype, noise_map=noise_map, progress=check,
                                               block_info=block_info)
            check()
            with _chunk_memory(location):
                target_array[box] = chunk
    except _runs.Ended:
        pass
    return _status(target_array.ndim)


def denoise_zarr(source, target, *, chunks=None, search_radius=5, patch_radius=1, strength="auto", noise="auto",
                 threads=1, mask=None, client=None, dtype=None, noise_level="auto", return_record=False):
    """Denoise a zarr array into a new zarr array, chunk by chunk.

    The run is decided once for the whole volume, as denoise() decides it,
    reading the source chunk by chunk for the summary of its samples and a
    slab of planes at a time for the first volume's noise estimate. Then each
    task reads its chunk grown by the halo from the source itself and writes
    its chunk of the target, so no samples pass between workers. The target
    is written into a private folder beside it (``.blocknlm-XXXXXX``) and
    renamed into place once every chunk is written. When the run fails or is
    interrupted (KeyboardInterrupt, a KilledWorker), the tasks under way stop
    and write nothing, those not begun do nothing, and the call returns once
    none of them writes: nothing is left at target, nor the private folder.
    The result equals blocknlm.denoise on the whole array, bit for bit.

    The target's folder may be one that other users write in (a group
    folder without the sticky bit): every process of the run finds the
    private folder from the target's folder by name, never through a link,
    and checks that it is the folder made, before each read and write and
    before the commit. One that another user renamed away, or replaced with
    a link or a folder, fails the run with an OSError that says so; nothing
    is written through the link, and nothing is left at target.

    Parameters
    ----------
    source : str, os.PathLike or zarr.Array
        The zarr array to read (a path opens it read-only): real samples,
        2-D, 3-D or 4-D, axis 0 being x.
    target : str or os.PathLike
        Where the result goes, a zarr array of source's shape and attributes
        in the result's dtype; it must not exist, nor lie in the folder of
        the source or of a zarr mask.
    chunks : optional
        The target's chunks, one task each, as zarr takes them; by default
        the source's.
    search_radius, patch_radius, strength, noise, threads, noise_level
        As for denoise(); noise and noise_level default to "auto".
    mask : str, os.PathLike, zarr.Array, numpy.ndarray or dask.array.Array, optional
        The voxels to filter, as for denoise() (inside where neither 0 nor
        NaN); a path opens a zarr array read-only. Tasks read their box of a
        zarr mask from it; any other mask is first written, as bytes, into
        the private folder. A mask without a voxel inside gives the source
        unfiltered, with a UserWarning.
    client : dask.distributed.Client, optional
        The cluster to compute on; by default dask's current scheduler (a
        Client made earlier becomes it). Workers on other machines need
        source and target on storage they share.
    dtype : numpy dtype, optional
        The target's dtype, as for blocknlm.denoise(): by default float32 for
        a float32 source and float64 for any other.
    return_record : bool, default False
        Return (target's path, blocknlm.RunRecord): what the run decided.

    Returns
    -------
    str
        target's path; with return_record, (path, blocknlm.RunRecord).

    Raises
    ------
    FileExistsError
        When target exists, or appeared during the run.
    TypeError, ValueError
        As denoise(), before anything is written; ValueError for an empty
        target, or one in the folder of the source or of a zarr mask.
    MemoryError
        As denoise(), when a chunk of the source or of the target does not
        fit the memory.
    OSError
        When the private folder was moved away or replaced during the run.
    Exception
        The first exception a task met (a damaged chunk, a full disk).
    """
    strength, noise, noise_level = blocknlm._choice(strength), blocknlm._choice(noise), blocknlm._choice(noise_level)
    import zarr

    target = _target_path(target)
    source_array = source if isinstance(source, zarr.Array) else zarr.open_array(os.fspath(source), mode="r")
    _refuse_target_within(target, source_array, "source")
    mask_source = inside = None
    if isinstance(mask, (str, os.PathLike)):
        mask = zarr.open_array(os.fspath(mask), mode="r")
    if isinstance(mask, zarr.Array):
        _refuse_target_within(target, mask, "mask")
        mask_source = mask
        mask = da.from_zarr(mask)
    if os.path.lexists(target):
        raise FileExistsError("cannot write '%s': it exists; remove it or choose another target" % target)
    array = da.from_zarr(source_array)
    _core.check_call(array, search_radius, patch_radius, strength, noise, threads, noise_level)
    _core.result_dtype(array, dtype)
    if mask is not None:
        inside = _inside(mask, array)
    filter_nothing, noise, strength, dtype, noise_map, record = _decide(
        array, inside, client, search_radius=search_radius, patch_radius=patch_radius, strength=strength, noise=noise,
        threads=threads, dtype=dtype, noise_level=noise_level)
    if filter_nothing:
        blocknlm._warn_empty_mask(2)
    spatial = min(array.ndim, 3)
    private = run = None
    try:
        # Made, written and committed through descriptors, never by a path below the target's folder, in which
        # other users may write (blocknlm._zarr).
        private = PrivateFolder.make(target)
        run = _runs.TaskRun(private)
        if inside is not None and mask_source is None and not filter_nothing:
            mask_source = StagedArray(zarr.open_array(private.store("mask"), mode="w-", shape=inside.shape,
                                                      chunks=inside.chunksize, dtype=np.uint8))
            _compute([inside.map_blocks(_store_block, dtype=object, meta=np.empty((0,) * inside.ndim, dtype=object),
                                        target_array=mask_source, run=run.ticket)], client)
        output = zarr.open_array(private.store(STAGED), mode="w-", shape=source_array.shape,
                                 chunks=chunks if chunks is not None else source_array.chunks, dtype=dtype,
                                 fill_value=None)
        output.attrs.update(source_array.attrs.asdict())
        task_chunks = da.core.normalize_chunks(output.chunks, output.shape)
        with dask.annotate(priority=_middle_first(task_chunks)):
            statuses = da.map_blocks(_store_chunk, dtype=object, chunks=task_chunks,
                                     meta=np.empty((0,) * array.ndim, dtype=object), source_array=source_array,
                                     mask_array=mask_source, target_array=StagedArray(output), run=run.ticket,
                                     volume_shape=tuple(array.shape[:spatial]), search_radius=search_radius,
                                     patch_radius=patch_radius, strength=strength, noise=noise, threads=threads,
                                     result_dtype=dtype, filter_nothing=filter_nothing, noise_map=noise_map)
        _compute([statuses], client)
        run.end()
        private.commit()
    finally:
        # No task writes once the run has ended: then the folder can go, even
        # when a Ctrl-C comes while it ends.
        try:
            if run is not None:
                run.end()
        finally:
            if private is not None:
                private.remove()
    return (target, record) if return_record else target
