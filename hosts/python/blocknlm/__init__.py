"""Blockwise non-local means denoising of MRI volumes, exact to the last bit.

The functions take numpy arrays whose axis 0 is x, as nibabel returns them
and as the MATLAB/Octave plug-ins take them. On finite samples the results
equal the plug-ins' (``kestal`` for the Gaussian model, ``brenvik`` for the
Rician one) bit for bit, whatever the number of threads; the rules of a run
(the noise model, the automatic strength, the mask, NaN samples, the guards)
are the command line's, so a run gives the samples ``blocknlm denoise IN OUT
--datatype float64`` writes, or the same kind of refusal.

Functions
---------
denoise
    Filter a 2-D, 3-D or 4-D numpy array.
estimate_noise
    The noise standard deviation, as the command line estimates it.
estimate_noise_map
    The local noise map: the noise standard deviation at every voxel.
denoise_image
    Filter a nibabel image, keeping its affine and header.
halo, tile_input_box, denoise_tile
    The tile operation, for callers who chunk a volume themselves.

RunRecord
    What a run decided, returned with return_record=True.

``blocknlm.dask`` runs the same filter on dask arrays, zarr stores and many
NIfTI files, on one machine or a cluster.
"""

import warnings as _warnings
from dataclasses import dataclass as _dataclass
from typing import Optional as _Optional, Tuple as _Tuple

import numpy as _numpy

from . import _core

__all__ = ["denoise", "estimate_noise", "estimate_noise_map", "denoise_image", "halo", "tile_input_box",
           "denoise_tile", "RunRecord"]
from ._version import __version__  # written by CMake from the VERSION file


def _choice(value):
    """A word of a fixed set (noise, noise_level, strength='auto', datatype) in any case, as the command line
    takes it: 'Rician' is 'rician'. Anything else is left for the checks to refuse as it was given."""
    return value.lower() if isinstance(value, str) else value


def _progress_callback(progress, description):
    """A callable(done, total) for ``progress``, and what closes it."""
    if progress is None or progress is False:
        return None, lambda: None
    if progress is True:
        from tqdm import tqdm  # imported before the run: a missing tqdm fails the call at once

        # The bar is made at the first report, which brings the total: one made
        # sooner would draw a bar of its own without one ("0blocks") first.
        # The engine reports only once it knows the total; a run that filters
        # nothing (an empty mask) shows no bar.
        bars = []

        def update(done, total):
            if not bars:
                bars.append(tqdm(total=total, unit="blocks", desc=description))
            bar = bars[0]
            if bar.total != total:
                bar.total = total
                bar.refresh()
            bar.update(done - bar.n)

        def close():
            if bars:
                bars[0].close()

        return update, close
    if not callable(progress):
        raise TypeError("progress must be None, True (a tqdm bar) or a callable(done, total), "
                        "but a %s was given" % type(progress).__name__)
    return progress, lambda: None


@_dataclass(frozen=True)
class RunRecord:
    """What a run decided, as the command line records it: returned beside
    the result by the calls given ``return_record=True``. Every attribute is
    None for a volume without a voxel, where nothing is decided.

    Attributes
    ----------
    noise : {"rician", "gaussian"}
        The noise model the run took ("auto" resolved).
    strength : float or None
        The strength the filter took: in the units of the samples for the
        global noise level, in units of the map's sigma (1.05,
        ``blocknlm._core.automatic_strength_factor``) when the run followed
        the map. None when an empty mask filtered nothing.
    sigma : float or None
        The global noise estimate that an automatic strength came from (the
        first volume of a series that allows one), else None.
    noise_level : {"map", "global"} or None
        Whether the filter followed the local noise map or one strength for
        the whole volume; None when an empty mask filtered nothing.
    noise_map_object_range : (float, float) or None
        When a map was estimated (an automatic strength whose noise_level is
        not "global"), its lowest and highest sigma over the object's cells,
        in the units of the samples, whether or not the run followed it;
        None without a map, or for an object without a cell of its own (a
        cell needs a quarter of its 2x2x2 blocks in the object).
    noise_map_spread : float or None
        With the map, the ratio of its 90th to its 10th percentile over the
        object's cells: about 1 for uniform noise; noise_level "auto"
        follows the map above ``blocknlm._core.noise_map_spread_threshold``.
        None without a map, and for an object too small to judge (fewer
        than 64 cells of 8^3 voxels), which noise_map_note then explains.
    noise_map_note : str or None
        With a map whose spread was not judged, why (an automatic noise
        level then stays global); else None.
    strength_air_factor : float or None
        When the automatic noise level stayed global and cleared the air:
        the factor (1.5) on the strength in the cells of clear air away from
        the object (the strength is in the samples' units, times this there,
        1 elsewhere, interpolated between the cells' centres); else None.
    """

    noise: _Optional[str] = None
    strength: _Optional[float] = None
    sigma: _Optional[float] = None
    noise_level: _Optional[str] = None
    noise_map_object_range: _Optional[_Tuple[float, float]] = None
    noise_map_spread: _Optional[float] = None
    noise_map_note: _Optional[str] = None
    strength_air_factor: _Optional[float] = None


def _run_record(record):
    """A RunRecord from the dict that _core fills (empty for a volume without a sample)."""
    return RunRecord(**record)


def _warn_empty_mask(stacklevel):
    """The warning of a call whose mask holds no voxel; stacklevel as warnings.warn() counts from the caller."""
    _warnings.warn("mask holds no voxel; the result is the volume unfiltered", UserWarning,
                   stacklevel=stacklevel + 1)


# A 4-D array without series_axis is refused, rather than read as a series
# along its last axis, when it looks like a few volumes stacked along axis 0
# (channel first, as deep-learning tools and dask.array.stack give them): its
# first extent is at most _FEW_VOLUMES, and each of the three others is at
# least _VOLUME_EXTENT and more than _VOLUME_RATIO times the first. Read the
# other way, such an array is a series of volumes a few voxels thick, which
# an MRI series seldom is, and a wrong guess filters every voxel wrongly
# without a word.
_FEW_VOLUMES = 8
_VOLUME_EXTENT = 16
_VOLUME_RATIO = 4


def _looks_like_a_series_on_axis_0(shape):
    first, others = shape[0], shape[1:]
    return first <= _FEW_VOLUMES and all(extent >= _VOLUME_EXTENT and extent > _VOLUME_RATIO * first
                                         for extent in others)


def _series_axis(shape, series_axis, what):
    """The axis, 0 to 3, that holds the volumes of a 4-D array of this shape (the last unless series_axis says
    otherwise); None for an array of another number of axes, which the run itself takes or refuses. Refuses
    series_axis of an array of 2 or 3 axes, an axis out of range, and, when series_axis is None, a shape that looks
    like a series along axis 0 (_looks_like_a_series_on_axis_0); what names the array in the messages."""
    shape = tuple(shape)
    if series_axis is not None:
        if isinstance(series_axis, (bool, _numpy.bool_)) or not isinstance(series_axis, (int, _numpy.integer)):
            raise TypeError("series_axis must be a whole number from -4 to 3 (the axis of a 4-D %s that holds its "
                            "volumes) or None, but a %s was given" % (what, type(series_axis).__name__))
        if not -4 <= series_axis <= 3:
            raise ValueError("series_axis must be from -4 to 3 (the axis of a 4-D %s that holds its volumes), but "
                             "%d was given" % (what, series_axis))
        if len(shape) in (2, 3):
            raise ValueError("series_axis applies to a 4-D series, but %s has shape %s (a volume of %d axes); leave "
                             "series_axis out" % (what, shape, len(shape)))
    if len(shape) != 4:
        return None
    if series_axis is not None:
        return int(series_axis) % 4
    # Unknown extents (a dask array of unknown chunks) are left to the run, which refuses them.
    known = all(isinstance(extent, (int, _numpy.integer)) for extent in shape)
    if known and _looks_like_a_series_on_axis_0(shape):
        raise ValueError(
            "%s has shape %s, which looks like a series on axis 0 (%d volumes of %s) rather than on the last axis "
            "(%d volumes of %s); give series_axis=0, or series_axis=-1 if axis 3 is the series"
            % (what, shape, shape[0], "x".join(map(str, shape[1:])), shape[3], "x".join(map(str, shape[:3]))))
    return 3


def _series_last(array, axis, moveaxis):
    """array with its series on the last axis (a view, by moveaxis: numpy's or dask's), for the run; the axis
    the series came from, to move the result's back, or None when it is already last (or there is none)."""
    if axis is None or axis == 3:
        return array, None
    return moveaxis(array, axis, -1), axis


def estimate_noise(volume, noise="auto", *, mask=None):
    """Estimate the noise standard deviation of a volume.

    The wavelet median absolute deviation of the finest Haar detail band over
    the object's voxels, corrected at low SNR for Rician data: the estimate of
    ``blocknlm noise`` and of ``--strength auto``. Blocks that hold a NaN or an
    infinity are left out.

    Parameters
    ----------
    volume : numpy.ndarray
        Real samples (any integer or floating dtype), 2-D, 3-D, or 4-D for a
        series along the last axis, axis 0 being x. Read in place, a plane at
        a time: nothing the size of the volume is converted.
    noise : {"auto", "rician", "gaussian"}, default "auto"
        The noise model; "rician" applies the Koay-Basser correction, "auto"
        is Rician unless a sample is negative (then Gaussian), as for denoise().
    mask : numpy.ndarray, optional
        The object, in place of the automatic threshold: an array on the
        volume's grid as for denoise() (inside where neither 0 nor NaN); a
        2x2x2 block is in the object when all its voxels are inside.

    Returns
    -------
    float
        sigma, in the units of the samples. A series is estimated on its first
        volume that allows an estimate.

    Raises
    ------
    TypeError
        For a complex, bool, object or string array, or such a mask.
    ValueError
        For a 0-D, 1-D or 5-D array, an unknown noise model, noise="rician"
        on negative samples, a mask off the volume's grid, a volume without a
        finite sample, or one whose noise cannot be estimated (constant, no
        object, too few voxels); the message says why.
    """
    noise = _choice(noise)
    volume = _numpy.asanyarray(volume)
    return _core.estimate_noise(volume, noise, None if mask is None else _numpy.asanyarray(mask))


def estimate_noise_map(volume, noise="auto", *, mask=None, cells=False):
    """Estimate the local noise map: the noise standard deviation at every voxel.

    In the air far from the object (no object block within a cell of it) the
    map holds 1.5 times the estimated sigma, noiseMapAirFactor, so that the
    filter that follows it clears the Rician speckle there (docs/noise-map.md).

    Images from multi-channel coils have a noise level that rises from the
    centre of the head towards its edges, often 2 to 3 times. The map is
    estimated on a coarse grid of cells of 8 voxels along each axis, from the
    Haar blocks that estimate_noise() reads, in the same pass: in the object,
    the median absolute deviation of the finest detail band pooled over each
    cell and its neighbours (Rician corrected for magnitude data), fitted
    robustly by a smooth curve along each axis (which follows a coil's rise
    and a g-factor's bands) across the object; in air, for Rician data
    without a mask, the Rayleigh moment of the background; carried across
    the grid and filled outwards where neither holds. Its value at a voxel is
    the trilinear interpolation between the cells' centres, positive and
    finite everywhere: the map that ``denoise(volume, noise_level="map")``
    divides the samples by.

    Parameters
    ----------
    volume : numpy.ndarray
        As for estimate_noise(): real samples, 2-D, 3-D, or 4-D for a series
        (whose first volume that allows an estimate gives the map), axis 0
        being x.
    noise : {"auto", "rician", "gaussian"}, default "auto"
        The noise model, as for estimate_noise().
    mask : numpy.ndarray, optional
        The object, as for estimate_noise(): the map is estimated inside it
        and filled outside.
    cells : bool, default False
        Return the map's cells rather than its value at every voxel: the
        ``noise_map`` that denoise_tile() takes.

    Returns
    -------
    numpy.ndarray
        sigma in the units of the samples at every voxel of the volume's grid
        (its shape, a series' first three extents), float32, in Fortran
        order; with cells=True, the cells' sigma, float64, one extent per
        axis of the grid (about an eighth of the volume's).

    Raises
    ------
    TypeError, ValueError
        As estimate_noise(), with its messages.
    """
    noise = _choice(noise)
    volume = _numpy.asanyarray(volume)
    return _core.estimate_noise_map(volume, noise, None if mask is None else _numpy.asanyarray(mask), bool(cells))


def denoise(volume, *, search_radius=5, patch_radius=1, strength="auto", noise="auto", threads=0, mask=None,
            progress=None, dtype=None, noise_level="auto", return_record=False, series_axis=None):
    """Denoise a volume with blockwise non-local means.

    Parameters
    ----------
    volume : numpy.ndarray
        Real samples of any integer or floating dtype, axis 0 being x: 2-D (a
        slice), 3-D, or 4-D (a series along the last axis, or series_axis,
        every volume filtered with the same arguments), in any memory order
        (a broadcast array too). A float64 array in Fortran order, as nibabel
        returns, is read in place (with series_axis, one that is in Fortran
        order once the series' axis is moved last); any other is converted
        once, or read a tile at a time when the run goes by tiles. NaN and
        infinite samples are 0 to the filter and left out of the noise
        estimate; the result keeps them, as they were, at their voxels. A
        volume without any finite sample is refused.
    search_radius : int, default 5
        Half-width of the cubic search window in voxels; 0 or below leaves
        the window without candidates.
    patch_radius : int, default 1
        Half-width of a patch and of a block in voxels, at most 644; below 0
        returns the volume unchanged.
    strength : float or "auto", default "auto"
        The filter strength h, a positive number in the units of the samples
        (about the noise standard deviation), or "auto" for
        h = 1.05 * estimate_noise(volume, noise, mask=mask) (the factor,
        ``blocknlm._core.automatic_strength_factor``, cleans a Rician
        background at little cost to the object), estimated once for the
        whole volume (for a series, on its first volume that allows an
        estimate). Either way the first volume's estimate, where it can be
        had, guards the scale: an image whose noise variance lies below ten
        times the filter's preselection floor (1e-5), ADC maps in mm^2/s
        say, is refused with the factor to scale it by. Under the local
        noise map (noise_level) the automatic strength follows the map.
    noise : {"auto", "rician", "gaussian"}, default "auto"
        "rician" for magnitude MRI (the plug-in ``brenvik``: squared samples,
        the bias 2h^2 removed), "gaussian" for the plain estimator
        (``kestal``), "auto" for Rician unless a sample is negative, which no
        magnitude image has (then Gaussian). "rician" on negative samples is
        refused.
    threads : int, default 0
        Threads of the engine, 1 to 1024; 0 uses every core available to the
        process (affinity and cgroup quota honoured). The result does not
        depend on it.
    mask : numpy.ndarray, optional
        The voxels to filter: an array on the volume's grid (its shape, or
        for a 4-D series the extents of its volumes, one mask for every
        volume), bool or any real dtype, any memory order, inside where
        neither 0 nor NaN (NaN is the background of a resampled mask).
        Inside, the result is bit-identical to the run without a mask;
        outside, it is the input sample. Blocks whose patch holds no voxel of
        the mask are skipped, so the time falls with the mask's share of the
        volume. With strength "auto", the mask's voxels are the object of the
        noise estimate. A mask without a voxel inside returns the input
        unfiltered, with a UserWarning, and estimates nothing.
    progress : None, True or callable, optional
        True shows a tqdm bar; a callable is called as progress(done, total)
        with the blocks (or, for a run by tiles, the tiles) done so far, from
        the calling thread, a few times a second. An exception it raises
        stops the run and passes on.
    dtype : numpy dtype, optional
        The result's dtype. By default float32 for a float32 volume (the
        float64 result rounded once, as scikit-image does) and float64 for
        any other. numpy.float32 refuses a result beyond float32's range; an
        integer dtype takes the result rounded half away from zero and
        clamped to its range, NaN as 0, as the command line's ``--datatype
        input`` stores it. A dtype in either byte order gives the result in
        the machine's (``img.get_data_dtype()`` of a big-endian file, say).
    noise_level : {"auto", "global", "map"}, default "auto"
        How the automatic strength follows the noise. "map": each voxel is
        filtered as if its noise were 1, its samples divided by the local
        noise map's sigma there (estimate_noise_map()), filtered at strength
        1.05 and multiplied back, so that the edges of a multi-channel coil's
        image, noisier than its centre, are cleaned as much as the centre.
        "global": one strength, 1.05 * estimate_noise(), for the whole
        volume. "auto": the map when it varies over the object (the ratio of
        its 90th to its 10th percentile over the object's cells above
        ``blocknlm._core.noise_map_spread_threshold``; an object of fewer
        than 64 cells of 8^3 voxels is too small to judge and stays global),
        else the global level, whose strength "auto" then takes 1.5 times
        in the clear air far from the object of a Rician volume without a
        mask (RunRecord.strength_air_factor), so that the bias removal clears
        the air; the map and the global estimate come from one pass. A tile
        of denoise_tile() at 1.05 * estimate_noise() is the global level
        without that factor; blocknlm.dask runs the whole decision. An explicit
        strength is one strength for the whole volume: "map" with it is
        refused. The result does not depend on the threads nor, in
        blocknlm.dask, on the chunking.
    return_record : bool, default False
        Return (result, RunRecord): what the run decided (the noise model,
        the strength, the noise level and the map's range and spread).
    series_axis : int, optional
        The axis of a 4-D volume that holds the series' volumes, -4 to 3
        (0 for a channel-first stack, say); the three others, in their
        order, are x, y and z, and a mask is on their grid. By default the
        last, except that a shape that looks like a series along axis 0 is
        refused rather than guessed: a first extent of at most 8, each
        other extent at least 16 and more than 4 times the first, as
        (3, 91, 109, 91). Give series_axis=-1 to read such a shape as a
        series along the last axis. The result is, bit for bit, that of the
        volume with the axis moved last by numpy.moveaxis, moved back; the
        volume is viewed, never copied, to move it.

    Returns
    -------
    numpy.ndarray
        The result in dtype, of the input's shape, in Fortran order (with
        series_axis other than the last, a view of such an array with the
        series' axis moved back); with return_record, (result, RunRecord).

    Raises
    ------
    TypeError
        For a complex, bool, object or string array, arguments that are no
        numbers (series_axis too), a complex, object or string mask, or a
        dtype that is not float64, float32 or an integer.
    ValueError
        For a 0-D, 1-D or 5-D array, a 4-D array that looks like a series
        along axis 0 without series_axis, series_axis out of range or given
        for a 2-D or 3-D array, radii that are NaN, infinite or not whole, a
        patch radius above 644, a strength of 0 or below, NaN, infinite or
        whose square leaves the double range, threads outside 0
        to 1024, an unknown noise model or noise level, noise_level="map"
        with an explicit strength, a mask off the volume's grid (other
        extents, fewer than 2 or more than 3 axes); and for the samples: no
        finite sample, noise="rician" on negative samples, a noise level that
        cannot be estimated for strength "auto", a scale too small for the
        filter, samples whose squares overflow or underflow, a float32 result
        beyond float32's range. The message says what to do.
    MemoryError
        When neither the run in one piece nor a run by tiles fits three
        quarters of the available memory (the result is held whole either
        way); checked before anything is converted or allocated. A run that
        does not fit in one piece runs by tiles, with the same result. Also
        when the system will not start the threads asked for: ask for fewer.
    KeyboardInterrupt
        Ctrl-C stops the run within a fraction of a second.

    Notes
    -----
    The GIL is released while the engine runs.

    Examples
    --------
    >>> import nibabel, blocknlm
    >>> image = nibabel.load("t1.nii.gz")
    >>> clean = blocknlm.denoise(image.get_fdata(), strength="auto")
    >>> brain = nibabel.load("t1_brainmask.nii.gz").get_fdata() > 0
    >>> clean_brain = blocknlm.denoise(image.get_fdata(), mask=brain)
    """
    strength, noise, noise_level = _choice(strength), _choice(noise), _choice(noise_level)
    volume = _numpy.asanyarray(volume)
    volume, moved_from = _series_last(volume, _series_axis(volume.shape, series_axis, "volume"), _numpy.moveaxis)
    if mask is not None:
        mask = _numpy.asanyarray(mask)
    callback, close = _progress_callback(progress, "denoising")
    record = {}
    try:
        result, filtered_nothing, _ = _core.denoise(volume, search_radius, patch_radius, strength, noise, threads,
                                                    callback, mask, dtype, noise_level=noise_level, record=record)
    finally:
        close()
    if filtered_nothing:
        _warn_empty_mask(2)
    if moved_from is not None:
        result = _numpy.moveaxis(result, -1, moved_from)
    return (result, _run_record(record)) if return_record else result


def halo(search_radius=5, patch_radius=1):
    """The voxels beyond each face of an output box that its result depends on.

    Parameters
    ----------
    search_radius, patch_radius : int
        As for denoise().

    Returns
    -------
    int
        s + p + max(p, 1) for s >= 1 and p >= 0; p + 1 for s <= 0; 0 for p < 0.
    """
    return _core.halo(search_radius, patch_radius)


def tile_input_box(volume_shape, output_box, *, search_radius=5, patch_radius=1):
    """The box of samples that an output box is computed from.

    Parameters
    ----------
    volume_shape : tuple of int
        The whole volume's shape, 2 or 3 extents (x first).
    output_box : tuple of slice or (start, stop)
        One per axis, in the whole volume's coordinates.
    search_radius, patch_radius : int
        As for denoise().

    Returns
    -------
    tuple of slice
        The output box grown by halo() on every side and clipped to the volume.
    """
    return _core.tile_input_box(volume_shape, output_box, search_radius, patch_radius)


def denoise_tile(samples, volume_shape, output_box, *, strength, noise, search_radius=5, patch_radius=1,
                 threads=1, mask=None, progress=None, dtype=None, noise_map=None):
    """Denoise one box of a volume from the samples around it.

    The result equals, bit for bit, the same box of denoise() on the whole
    volume with the same strength and noise model: a caller who cuts a volume
    into boxes and filters each from ``volume[tile_input_box(...)]`` gets the
    whole result back. A tile decides nothing on its own samples: the
    strength and the noise model are the whole volume's, and so is the
    decision to run at all. The checks that need the whole volume are not
    made on a tile: that some sample is finite, and the guard on the scale
    (an image whose noise is too small for the filter, at the ADC scale
    say), which needs the volume's noise estimate. Take that decision once
    for the whole run: estimate the strength with
    ``estimate_noise(volume)`` (which refuses a volume without a finite
    sample), and check the scale with ``denoise()`` on the volume or with
    ``blocknlm.dask.denoise``, which decide as the whole run does. A tile
    refuses what its own samples show: noise="rician" on negative samples,
    and samples whose squares overflow the filter's sums, as denoise()
    refuses them for the volume.

    A run that follows the local noise map (denoise()'s noise_level) gives
    every tile the whole volume's map, as its cells: the tile then equals
    that box of ``denoise(volume, noise_level="map")`` when given
    ``strength=blocknlm._core.automatic_strength_factor`` (1.05, in units of
    the map's sigma) and ``noise_map=estimate_noise_map(volume, noise,
    cells=True)`` (with the mask, when the run has one). A voxel's sigma
    depends on its coordinates alone, so every tiling gives the whole run.

    Its memory is planned as denoise() plans its own: in one piece where it
    fits three quarters of the available memory, else a sub-tile of the
    output box at a time, with the same result.

    Parameters
    ----------
    samples : numpy.ndarray
        The volume's samples over tile_input_box(volume_shape, output_box, ...),
        any real dtype. NaN and infinite samples are 0 to the filter and kept
        in the result, as by denoise().
    volume_shape : tuple of int
        The whole volume's shape, 2 or 3 extents.
    output_box : tuple of slice or (start, stop)
        The box to compute, in the whole volume's coordinates.
    strength : float
        A positive number: the whole volume's strength (estimate it once with
        estimate_noise(), never per tile); with noise_map, in units of the
        map's sigma.
    noise : {"rician", "gaussian"}
        The whole volume's noise model, explicitly ("auto" would decide on
        the tile's samples alone). "rician" on negative samples is refused.
    search_radius, patch_radius, progress
        As for denoise().
    threads : int, default 1
        As for denoise().
    mask : numpy.ndarray, optional
        The whole volume's mask (as for denoise()) over the same box as
        samples: the result is then that box of denoise(..., mask=mask).
    dtype : numpy dtype, optional
        As for denoise(): by default float32 for float32 samples, float64 for
        any other.
    noise_map : numpy.ndarray, optional
        The whole volume's noise map that the run follows, as its cells:
        what ``estimate_noise_map(volume, cells=True)`` gives, real numbers
        (read as float64), one extent per axis of volume_shape, each
        positive and finite. The samples are divided by its sigma at their
        voxels before the filter and the result multiplied back.

    Returns
    -------
    numpy.ndarray
        The output box's result in dtype, in Fortran order.

    Raises
    ------
    TypeError, ValueError
        As denoise(), and for samples off the input box, a box outside the
        volume, bounds that are no whole numbers, strength "auto" or noise
        "auto", and a noise_map that is no array of real numbers, whose cells
        do not fit volume_shape, or with a value that is not positive and
        finite.
    MemoryError
        When even a run by the smallest sub-tiles needs more than three
        quarters of the available memory: give smaller boxes. Also when the
        system will not start the threads asked for.
    """
    strength, noise = _choice(strength), _choice(noise)
    callback, close = _progress_callback(progress, "denoising tile")
    try:
        return _core.denoise_tile(samples, volume_shape, output_box, search_radius, patch_radius, strength, noise,
                                  threads, callback, mask, dtype, noise_map=noise_map)
    finally:
        close()


# denoise_image builds on denoise and the helpers above, so its module comes last.
from ._image import denoise_image  # noqa: E402
