"""Blockwise non-local means denoising of MRI volumes, exact to the last bit.

The functions take numpy arrays whose axis 0 is x, as nibabel returns them
and as the MATLAB/Octave plug-ins take them; the results equal the plug-ins'
(``kestal`` for ``noise="gaussian"``, ``brenvik`` for ``noise="rician"``) bit
for bit, whatever the number of threads.

Functions
---------
denoise
    Filter a 2-D, 3-D or 4-D numpy array.
estimate_noise
    The noise standard deviation, as the command line estimates it.
denoise_image
    Filter a nibabel image, keeping its affine and header.
halo, tile_input_box, denoise_tile
    The tile operation, for callers who chunk a volume themselves.

``blocknlm.dask`` runs the same filter on dask arrays, zarr stores and many
NIfTI files, on one machine or a cluster.
"""

import warnings as _warnings

import numpy as _numpy

from . import _core

__all__ = ["denoise", "estimate_noise", "denoise_image", "halo", "tile_input_box", "denoise_tile"]
__version__ = "1.1.0"


def _progress_callback(progress, description):
    """A callable(done, total) for ``progress``, and what closes it."""
    if progress is None or progress is False:
        return None, lambda: None
    if progress is True:
        from tqdm import tqdm

        bar = tqdm(total=0, unit="blocks", desc=description)

        def update(done, total):
            if bar.total != total:
                bar.total = total
                bar.refresh()
            bar.update(done - bar.n)

        return update, bar.close
    if not callable(progress):
        raise TypeError("progress must be None, True (a tqdm bar) or a callable(done, total), "
                        "but a %s was given" % type(progress).__name__)
    return progress, lambda: None


def _estimate_series(estimate_at, volume_count):
    """sigma of the first volume of a series that allows an estimate; estimate_at(index) gives (sigma, reason)."""
    first_reason = None
    for index in range(max(volume_count, 1)):
        sigma, reason = estimate_at(index)
        if not reason:
            return sigma
        first_reason = first_reason or reason
    raise ValueError("cannot estimate the noise of the volume: %s%s; give strength explicitly, about the noise "
                     "standard deviation of the volume" %
                     (first_reason, " (nor in any other volume of the series)" if volume_count > 1 else ""))


def _warn_empty_mask(stacklevel):
    """The warning of a call whose mask holds no voxel; stacklevel as warnings.warn() counts from the caller."""
    _warnings.warn("mask holds no voxel; the result is the volume unfiltered", UserWarning,
                   stacklevel=stacklevel + 1)


def _series_volume(volume, index):
    return volume[..., index] if volume.ndim == 4 else volume


def _estimate(volume, noise, mask):
    """estimate_noise() of a checked volume, mask being None or _core.mask_voxels()' bytes."""
    return _estimate_series(lambda index: _core.noise_estimate(_series_volume(volume, index), noise, mask),
                            volume.shape[3] if volume.ndim == 4 else 1)


def estimate_noise(volume, noise="rician", *, mask=None):
    """Estimate the noise standard deviation of a volume.

    The wavelet median absolute deviation of the finest Haar detail band over
    the object's voxels, corrected at low SNR for Rician data: the estimate of
    ``blocknlm noise`` and of ``--strength auto``. Blocks that hold a NaN or an
    infinity are left out.

    Parameters
    ----------
    volume : numpy.ndarray
        Real samples (any integer or floating dtype), 2-D, 3-D, or 4-D for a
        series along the last axis, axis 0 being x.
    noise : {"rician", "gaussian"}
        The noise model; "rician" applies the Koay-Basser correction.
    mask : numpy.ndarray, optional
        The object, in place of the automatic threshold: an array on the
        volume's grid as for denoise(); a 2x2x2 block is in the object when
        all its voxels are inside.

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
        For a 0-D, 1-D or 5-D array, an unknown noise model, a mask off the
        volume's grid, or a volume whose noise cannot be estimated (constant,
        no object, too few voxels); the message says why.
    """
    volume = _numpy.asanyarray(volume)
    _core.check_call(volume, 5, 1, "auto", noise, 1)
    if mask is not None:
        mask, _ = _core.mask_voxels(mask, volume)
    return _estimate(volume, noise, mask)


def denoise(volume, *, search_radius=5, patch_radius=1, strength="auto", noise="rician", threads=0, mask=None,
            progress=None):
    """Denoise a volume with blockwise non-local means.

    Parameters
    ----------
    volume : numpy.ndarray
        Real samples of any integer or floating dtype, axis 0 being x: 2-D (a
        slice), 3-D, or 4-D (a series along the last axis, every volume
        filtered with the same arguments). A float64 array in Fortran order,
        as nibabel returns, is read in place; any other is converted once.
        NaN samples pass through the filter as they are, as in the plug-ins.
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
        estimate).
    noise : {"rician", "gaussian"}, default "rician"
        "rician" for magnitude MRI (the plug-in ``brenvik``: squared samples,
        the bias 2h^2 removed), "gaussian" for the plain estimator (``kestal``).
    threads : int, default 0
        Threads of the engine, 1 to 1024; 0 uses every core available to the
        process (affinity and cgroup quota honoured). The result does not
        depend on it.
    mask : numpy.ndarray, optional
        The voxels to filter: an array on the volume's grid (its shape, or
        for a 4-D series its first three extents, one mask for every volume),
        bool or any real dtype, any memory order, non-zero inside. Inside, the
        result is bit-identical to the run without a mask; outside, it is the
        input sample as float64. Blocks whose patch holds no voxel of the
        mask are skipped, so the time falls with the mask's share of the
        volume. With strength "auto", the mask's voxels are the object of
        the noise estimate. A mask without a voxel inside returns the input
        as float64, with a UserWarning, and estimates nothing.
    progress : None, True or callable, optional
        True shows a tqdm bar; a callable is called as progress(done, total)
        with the blocks aggregated so far, from the calling thread, a few
        times a second. An exception it raises stops the run and passes on.

    Returns
    -------
    numpy.ndarray
        float64 of the input's shape, in Fortran order.

    Raises
    ------
    TypeError
        For a complex, bool, object or string array, arguments that are no
        numbers, or a complex, object or string mask.
    ValueError
        For a 0-D, 1-D or 5-D array, radii that are NaN, infinite or not
        whole, a patch radius above 644, a strength of 0 or below, NaN or
        infinite, threads outside 0 to 1024, an unknown noise model, a mask
        off the volume's grid (other extents, fewer than 2 or more than 3
        axes), or a noise level that cannot be estimated.
    MemoryError
        When the run needs more memory than is available; checked before
        anything is allocated.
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
    volume = _numpy.asanyarray(volume)
    is_auto, _ = _core.check_call(volume, search_radius, patch_radius, strength, noise, threads)
    if mask is not None:
        mask, inside = _core.mask_voxels(mask, volume)
        if inside == 0:
            _warn_empty_mask(2)
            return _numpy.array(volume, dtype=_numpy.float64, order="F")
    if is_auto:
        strength = _core.automatic_strength_factor * _estimate(volume, noise, mask)
    callback, close = _progress_callback(progress, "denoising")
    try:
        return _core.denoise(volume, search_radius, patch_radius, strength, noise, threads, callback, mask)
    finally:
        close()


def _image_mask(mask, img):
    """A mask image's samples, once its affine is img's within 1e-4; an array as it is."""
    if not (hasattr(mask, "dataobj") and hasattr(mask, "affine")):
        return mask

    def affine_of(image):
        return image.affine if image.affine is not None else image.header.get_best_affine()

    _core.check_mask_affine(affine_of(mask), affine_of(img))
    samples = _numpy.asanyarray(mask.dataobj)
    # A 3-D mask stored as a series of one volume, as the command line takes it.
    return samples[..., 0] if samples.ndim == 4 and samples.shape[3] == 1 else samples


def denoise_image(img, *, dtype=_numpy.float32, mask=None, **options):
    """Denoise a nibabel image, keeping its affine and header.

    Parameters
    ----------
    img : nibabel image
        A NIfTI-1, NIfTI-2 or any nibabel spatial image; its scaled samples
        (``img.get_fdata()``) are filtered.
    dtype : numpy dtype, default numpy.float32
        The data type of the result's data; numpy.float64 keeps every bit.
    mask : nibabel image or numpy.ndarray, optional
        The voxels to filter, as for denoise(): an array on img's grid, or a
        nibabel image of img's extents (3-D, or 4-D of one volume) whose
        affine is img's within 1e-4 in every element; its scaled samples,
        non-zero inside, are the mask.
    **options
        search_radius, patch_radius, strength, noise, threads, progress, as
        for denoise().

    Returns
    -------
    nibabel image
        Of img's class, with img's affine and a copy of its header, the data
        type set to dtype and no scaling.

    Raises
    ------
    ValueError
        As denoise(), and for a mask image whose affine differs from img's.
    """
    if mask is not None:
        mask = _image_mask(mask, img)
    result = denoise(img.get_fdata(dtype=_numpy.float64), mask=mask, **options)
    header = img.header.copy()
    header.set_data_dtype(dtype)
    if hasattr(header, "set_slope_inter"):
        header.set_slope_inter(None, None)
    return img.__class__(result.astype(dtype, copy=False), img.affine, header)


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
    return _core.tile_input_box(tuple(volume_shape), tuple(output_box), search_radius, patch_radius)


def denoise_tile(samples, volume_shape, output_box, *, strength, search_radius=5, patch_radius=1, noise="rician",
                 threads=1, mask=None, progress=None):
    """Denoise one box of a volume from the samples around it.

    The result equals, bit for bit, the same box of denoise() on the whole
    volume: a caller who cuts a volume into boxes and filters each from
    ``volume[tile_input_box(...)]`` gets the whole result back.

    Parameters
    ----------
    samples : numpy.ndarray
        The volume's samples over tile_input_box(volume_shape, output_box, ...),
        any real dtype.
    volume_shape : tuple of int
        The whole volume's shape, 2 or 3 extents.
    output_box : tuple of slice or (start, stop)
        The box to compute, in the whole volume's coordinates.
    strength : float
        A positive number: the whole volume's strength (estimate it once with
        estimate_noise(), never per tile).
    search_radius, patch_radius, noise, threads, progress
        As for denoise(); threads defaults to 1.
    mask : numpy.ndarray, optional
        The whole volume's mask (as for denoise()) over the same box as
        samples: the result is then that box of denoise(..., mask=mask).

    Returns
    -------
    numpy.ndarray
        float64 of the output box's shape, in Fortran order.
    """
    callback, close = _progress_callback(progress, "denoising tile")
    try:
        return _core.denoise_tile(samples, tuple(volume_shape), tuple(output_box), search_radius, patch_radius,
                                  strength, noise, threads, callback, mask)
    finally:
        close()
