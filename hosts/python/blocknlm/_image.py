"""denoise_image: a nibabel image denoised into a new image of the same kind, its header carrying the run's
record as the command line's outputs carry it. Part of blocknlm, which exports it."""

import json as _json
import math as _math
import numbers as _numbers
import os as _os

import numpy as _numpy

from . import _core
from . import _choice, _series_axis, denoise
from ._version import __version__


def _image_view(shape, what):
    """The shape the command line reads an image of this shape as: x, y and z (a 1-D or 2-D image is a volume one
    voxel thick) and, for a series, its volumes; extents of 1 beyond the fourth are nothing."""
    shape = tuple(int(extent) for extent in shape)
    if not shape or any(extent != 1 for extent in shape[4:]):
        raise ValueError("%s has shape %s; only 1-D to 3-D volumes and 4-D series are supported (extents beyond the "
                         "fourth must be 1)" % (what, shape))
    shape = shape[:4]
    return shape + (1,) * (3 - len(shape))


def _image_mask(mask, img, grid):
    """A mask for an image whose samples are viewed on grid (x, y, z): a mask image's samples, once its affine is
    img's within 1e-4, or an array, either viewed on grid as the command line views it (a 2-D mask of a 2-D
    image's x*y*1 grid, say). A mask of other extents is passed on as it is, for denoise() to refuse."""
    if hasattr(mask, "dataobj") and hasattr(mask, "affine"):
        def affine_of(image):
            return image.affine if image.affine is not None else image.header.get_best_affine()

        _core.check_mask_affine(affine_of(mask), affine_of(img))
        mask = _numpy.asanyarray(mask.dataobj)
    mask = _numpy.asanyarray(mask)
    if mask.ndim == 0:
        return mask
    view = _image_view(mask.shape, "mask") if all(extent == 1 for extent in mask.shape[4:]) else mask.shape
    # A 3-D mask stored as a series of one volume, as the command line takes it.
    view = view[:3] if len(view) == 4 and view[3] == 1 else view
    return mask.reshape(view, order="F") if view == grid else mask


def _image_scaling(img, dtype):
    """The scaling (slope, intercept) that an integer result keeps: img's own, which its samples are stored with,
    where core's rule keeps it, as the command line's --datatype input does; None otherwise."""
    if dtype is None or _numpy.dtype(dtype).kind not in "iu" or not hasattr(img.header, "set_slope_inter"):
        return None
    slope, intercept = (float(getattr(img.dataobj, name, default)) for name, default in (("slope", 1.0),
                                                                                         ("inter", 0.0)))
    return (slope, intercept) if _core.keeps_scaling(slope, intercept) else None


def _finite_or_none(value):
    """A JSON value of the record: a number as it is, None for a non-finite one (as the command line's null)."""
    return value if value is None or _math.isfinite(value) else None


def _file_name(image):
    """The file a nibabel image was loaded from, as it was named (undecodable bytes as U+FFFD, as the command
    line records them), or None for an image in memory."""
    name = image.get_filename() if hasattr(image, "get_filename") else None
    return None if name is None else _os.fsencode(name).decode("utf-8", "replace")


def _call_value(value):
    """An argument of the call as the record writes it: numbers as Python numbers, a dtype by its name."""
    if isinstance(value, (str, bool)) or value is None:
        return repr(value)
    if isinstance(value, _numbers.Integral):
        return repr(int(value))
    if isinstance(value, _numbers.Real):
        return repr(float(value))
    return repr(_numpy.dtype(value).name)


def _image_record(img, mask, record, settings):
    """What denoise_image() writes into the result's header of the run that made it, as the command line does
    (apps/cli/provenance.cpp): (the description, at most 79 bytes for NIfTI's 80 with the NUL; the JSON record of
    a comment extension). settings are denoise()'s arguments as the call gave them, defaults filled in."""
    search, patch = int(settings["search_radius"]), int(settings["patch_radius"])
    filtered = record.noise_level is not None
    in_map_units = record.noise_level == "map"
    estimated = filtered and isinstance(settings["strength"], str)  # "auto": checked by the run
    if record.noise is None:
        description = "blocknlm %s unfiltered (no voxel)" % __version__
    elif not filtered:
        description = "blocknlm %s unfiltered (an empty mask)" % __version__
    else:
        description = "blocknlm %s %s s%d p%d h=%.3g%s" % (__version__, record.noise, search, patch, record.strength,
                                                          "*map" if in_map_units
                                                          else "+air" if record.strength_air_factor else "")
    if mask is None:
        mask_name = None
    else:
        mask_name = (_file_name(mask) if hasattr(mask, "dataobj") else None) or "(in memory)"
    call = "blocknlm.denoise_image(img, %s)" % ", ".join(
        "%s=%s" % (name, _call_value(settings[name]))
        for name in ("search_radius", "patch_radius", "strength", "noise", "noise_level", "dtype", "series_axis"))
    object_range = record.noise_map_object_range
    fields = [
        ("Name", "blocknlm"),
        ("Version", __version__),
        ("CommandLine", None),  # none: a Python call, in PythonCall
        ("PythonCall", call),
        ("Input", _file_name(img)),
        ("SearchRadius", search),
        ("PatchRadius", patch),
        ("NoiseModel", record.noise),
        ("NoiseModelChosenAutomatically", settings["noise"] == "auto"),
        ("Strength", _finite_or_none(record.strength)),
        ("StrengthUnits", ("noise map sigma" if in_map_units else "sample") if filtered else None),
        ("StrengthEstimated", estimated),
        ("Filtered", filtered),
        ("NoiseSigma", [] if record.sigma is None else [_finite_or_none(record.sigma)]),
        ("NoiseLevel", record.noise_level),
        ("NoiseLevelChosenAutomatically", estimated and settings["noise_level"] == "auto"),
        ("NoiseMapObjectRange", None if object_range is None else [_finite_or_none(v) for v in object_range]),
        ("NoiseMapSpread", _finite_or_none(record.noise_map_spread)),
        ("NoiseMapNote", record.noise_map_note),
        ("StrengthAirFactor", record.strength_air_factor),
        ("Mask", mask_name),
    ]
    text = "{\n%s\n}\n" % ",\n".join("  %s: %s" % (_json.dumps(name), _json.dumps(value, ensure_ascii=False,
                                                                                   allow_nan=False))
                                     for name, value in fields)
    return description.encode("ascii", "replace")[:79], text


def _record_in_header(header, description, text):
    """The run recorded in a header as the command line records it: its description, and its comment extension
    (code 6) as the only extension (the text with a NUL, which nibabel pads to 16 bytes), where the format has
    them (NIfTI both, Analyze the description)."""
    if "descrip" in header:
        header["descrip"] = description
    if hasattr(header, "extensions"):
        from nibabel.nifti1 import Nifti1Extension

        del header.extensions[:]
        header.extensions.append(Nifti1Extension("comment", text.encode("utf-8") + b"\0"))


def denoise_image(img, *, dtype=_numpy.float32, mask=None, return_record=False, series_axis=None, **options):
    """Denoise a nibabel image, keeping its affine and header, and recording the run in it.

    Parameters
    ----------
    img : nibabel image
        A NIfTI-1, NIfTI-2 or any nibabel spatial image; its scaled samples
        (``img.get_fdata()``) are filtered. Its shape is taken as the command
        line takes it: a 1-D or 2-D image is a volume one voxel thick, a 4-D
        one a series, and extents of 1 beyond the fourth are nothing (a 5-D
        image of one volume); the result has img's own shape.
    dtype : numpy dtype, default numpy.float32
        The data type of the result's data, as for denoise(): numpy.float64
        keeps every bit; numpy.float32 refuses a result beyond its range; an
        integer dtype rounds half away from zero and clamps, NaN as 0, as the
        command line's ``--datatype input`` does, and keeps img's scaling
        (``scl_slope``, ``scl_inter``) where img has one, as the command line
        does: the data then holds (value - inter) / slope so rounded, and the
        header the scaling, so that nibabel.save writes the command line's
        file.
    mask : nibabel image or numpy.ndarray, optional
        The voxels to filter, as for denoise(): an array on img's grid, or a
        nibabel image of img's extents (3-D, or 4-D of one volume) whose
        affine is img's within 1e-4 in every element; its scaled samples,
        inside where neither 0 nor NaN, are the mask. Its shape is taken as
        img's is: an x*y*1 mask of an x*y image is on its grid. With
        series_axis, the grid is that of the other three axes.
    return_record : bool, default False
        Return (image, RunRecord), as denoise() does.
    series_axis : int, optional
        As for denoise(), an axis of img's four (x, y, z and the series, as
        the command line reads them; -1 is the fourth): for an image that
        another tool wrote channel first. A shape that looks like a series
        along axis 0 is refused without it, as by denoise().
    **options
        search_radius, patch_radius, strength, noise (default "auto"),
        noise_level (default "auto"), threads, progress, as for denoise().

    Returns
    -------
    nibabel image
        Of img's class, with img's affine and a copy of its header, the data
        type set to dtype, and img's scaling for an integer dtype where img
        has one, else none; with return_record, (image, RunRecord). The run
        is recorded as the command line records it: the header's
        ``descrip`` holds its summary ("blocknlm 1.1.0 rician s5 p1
        h=3.02"), and a NIfTI image has one extension, a comment (code 6)
        holding the JSON record of the command line's output, whose
        ``PythonCall`` holds the call's options where the command line's
        ``CommandLine`` holds its words, and whose ``NoiseSigma`` holds the
        estimate the automatic strength came from (none for an explicit
        strength). img's own extensions are not kept, as the command line
        keeps none.

    Raises
    ------
    TypeError, ValueError
        As denoise(), for a mask image whose affine differs from img's, and
        for an image or mask with an extent above 1 beyond the fourth.
    """
    options = {name: _choice(value) if name in ("strength", "noise", "noise_level") else value
               for name, value in options.items()}
    grid = _image_view(img.shape, "img")
    axis = _series_axis(grid, series_axis, "img")
    mask_given = mask
    if mask is not None:
        volume_grid = grid if axis is None else grid[:axis] + grid[axis + 1:]
        mask = _image_mask(mask, img, volume_grid)
    scaling = _image_scaling(img, dtype)
    samples = img.get_fdata(dtype=_numpy.float64).reshape(grid, order="F")
    result, record = denoise(samples, mask=mask, dtype=_numpy.float64 if scaling else dtype, return_record=True,
                             series_axis=axis, **options)
    if scaling:
        result = _core.store(result, dtype, *scaling)
    result = result.reshape(img.shape, order="F")
    header = img.header.copy()
    header.set_data_dtype(result.dtype)
    image = img.__class__(result, img.affine, header)
    if hasattr(image.header, "set_slope_inter"):
        # Set once the image is made, whose making resets the scaling.
        image.header.set_slope_inter(*(scaling or (None, None)))
    settings = dict(denoise.__kwdefaults__, dtype=dtype, series_axis=series_axis, **options)
    _record_in_header(image.header, *_image_record(img, mask_given, record, settings))
    return (image, record) if return_record else image
