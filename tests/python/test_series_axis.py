"""series_axis: a 4-D array whose volumes lie along another axis than the last (channel first, as deep-learning tools
and dask.array.stack give them) is filtered, bit for bit, as the array with that axis moved last by numpy.moveaxis,
by blocknlm.denoise, blocknlm.dask.denoise and denoise_image alike, and viewed rather than copied to be moved; a shape
that looks like such a series is refused without series_axis rather than guessed."""

import dask.array as da
import nibabel
import numpy as np
import pytest

import blocknlm
import blocknlm.dask
from conftest import assert_bitwise, head_like

FAST = dict(search_radius=2, patch_radius=1)


def series_along(axis, volumes=3, grid=(20, 18, 16), seed=4):
    """A series of volumes of grid, its volumes along axis (its other axes x, y, z in order), float64 in C order."""
    series = np.stack([head_like(grid, seed=seed + index) * (1.0 + 0.2 * index) for index in range(volumes)], axis=-1)
    return np.ascontiguousarray(np.moveaxis(series, -1, axis))


def moved_yourself(volume, axis, **options):
    """What a user gets by moving the series' axis last, filtering, and moving it back."""
    return np.moveaxis(blocknlm.denoise(np.moveaxis(volume, axis, -1), **options), -1, axis)


def mask_of(grid):
    return head_like(grid, seed=9) > 50


# The series' axis, the samples' dtype and memory order, and the options of the run.
NUMPY_CASES = [
    (0, np.float64, "C", dict()),
    (0, np.float64, "F", dict(noise="gaussian", strength=6.0)),
    (0, np.int16, "C", dict(mask=True)),
    (1, np.float32, "C", dict(noise_level="global")),
    (2, np.float64, "F", dict(mask=True, strength=5.0)),
    (-4, np.uint16, "C", dict()),
    (-1, np.float64, "C", dict()),
]


@pytest.mark.parametrize("axis, dtype, order, options", NUMPY_CASES)
def test_denoise_equals_the_series_moved_last_yourself(axis, dtype, order, options):
    samples = series_along(axis)
    volume = np.array(np.round(samples) if np.issubdtype(dtype, np.integer) else samples, dtype=dtype, order=order)
    options = dict(options, **FAST)
    if options.pop("mask", False):
        options["mask"] = mask_of((20, 18, 16))
    result, record = blocknlm.denoise(volume, series_axis=axis, return_record=True, **options)
    expected, expected_record = blocknlm.denoise(np.moveaxis(volume, axis, -1), return_record=True, **options)
    assert result.shape == volume.shape and result.dtype == expected.dtype
    assert_bitwise(result, np.moveaxis(expected, -1, axis))
    assert record == expected_record


def test_each_volume_along_the_series_axis_is_filtered_as_that_volume_alone():
    volume = series_along(0)
    result = blocknlm.denoise(volume, series_axis=0, strength=5.0, **FAST)
    for index in range(volume.shape[0]):
        assert_bitwise(result[index], blocknlm.denoise(volume[index], strength=5.0, **FAST))


def test_the_series_is_viewed_not_copied_and_a_fortran_series_viewed_channel_first_is_read_in_place(monkeypatch):
    received = []
    run = blocknlm._core.denoise

    def watching(volume, *arguments, **options):
        received.append(volume)
        return run(volume, *arguments, **options)

    monkeypatch.setattr(blocknlm._core, "denoise", watching)
    nibabel_like = np.asfortranarray(np.moveaxis(series_along(0), 0, -1))  # x, y, z, volumes in Fortran order
    channel_first = np.moveaxis(nibabel_like, -1, 0)
    for volume, in_place in ((channel_first, True), (np.ascontiguousarray(channel_first), False)):
        blocknlm.denoise(volume, series_axis=0, strength=5.0, **FAST)
        seen = received.pop()
        assert np.shares_memory(seen, volume) and seen.shape == (20, 18, 16, 3)
        # The engine reads a float64 array in Fortran order in place.
        assert seen.flags.f_contiguous == in_place


# The shape, and whether it is refused without series_axis.
SHAPES = [
    ((3, 91, 109, 91), True),    # three volumes, channel first
    ((1, 64, 64, 40), True),     # one volume with a leading axis of one
    ((8, 33, 40, 40), True),     # the most volumes, the thinnest volume, that are refused
    ((9, 40, 40, 40), False),    # more volumes than a stack of channels holds
    ((8, 32, 40, 40), False),    # an extent only four times the first
    ((3, 15, 40, 40), False),    # an extent too small for a volume
    ((4, 64, 64, 12), False),    # a last extent too small for a volume
    ((91, 109, 91, 3), False),   # a series along the last axis, as NIfTI holds it
]


def dask_denoise(volume, **options):
    return blocknlm.dask.denoise(da.from_array(volume, chunks=-1), **options).compute(scheduler="threads")


@pytest.mark.parametrize("denoise", [blocknlm.denoise, dask_denoise], ids=["numpy", "dask"])
@pytest.mark.parametrize("shape, refused", SHAPES)
def test_a_shape_that_looks_like_a_series_on_axis_0_is_refused_without_series_axis(denoise, shape, refused):
    volume = np.broadcast_to(np.float64(7.0), shape)  # no memory of its own: only the shape is judged
    unchanged = dict(patch_radius=-1, strength=1.0)   # a run that returns the volume as it is
    if refused:
        with pytest.raises(ValueError, match=r"give series_axis=0, or series_axis=-1 if axis 3 is the series"):
            denoise(volume, **unchanged)
    else:
        assert denoise(volume, **unchanged).shape == shape
    # Given either way, the axis is taken as given.
    assert denoise(volume, series_axis=-1, **unchanged).shape == shape
    assert denoise(volume, series_axis=0, **unchanged).shape == shape


def test_the_refusal_names_both_readings_and_series_axis():
    volume = np.broadcast_to(np.float64(7.0), (3, 91, 109, 91))
    message = ("has shape (3, 91, 109, 91), which looks like a series on axis 0 (3 volumes of 91x109x91) rather than "
               "on the last axis (91 volumes of 3x91x109); give series_axis=0, or series_axis=-1 if axis 3 is the "
               "series")
    with pytest.raises(ValueError) as refused:
        blocknlm.denoise(volume)
    assert str(refused.value) == "volume " + message
    # A stack of dask volumes, which once failed with a misleading "shows no noise".
    stack = da.stack([da.from_array(np.asarray(volume[index])) for index in range(3)])
    with pytest.raises(ValueError) as refused:
        blocknlm.dask.denoise(stack)
    assert str(refused.value) == "array " + message


def test_series_along_the_last_axis_given_explicitly_runs_as_without_it():
    # Refused without series_axis; given -1 or 3, twenty volumes of 2x20x20 each filtered alone.
    volume = np.ascontiguousarray(series_along(-1, volumes=20, grid=(2, 20, 20)))
    with pytest.raises(ValueError, match="looks like a series on axis 0"):
        blocknlm.denoise(volume, strength=5.0, **FAST)
    for axis in (-1, 3):
        result = blocknlm.denoise(volume, series_axis=axis, strength=5.0, **FAST)
        for index in (0, 19):
            assert_bitwise(result[..., index], blocknlm.denoise(volume[..., index], strength=5.0, **FAST))


# series_axis given as something that is no axis of a 4-D array, or to an array that is no series.
REFUSALS = [
    (np.ones((20, 18, 16, 2)), 4, ValueError,
     "series_axis must be from -4 to 3 (the axis of a 4-D volume that holds its volumes), but 4 was given"),
    (np.ones((20, 18, 16, 2)), -5, ValueError, "but -5 was given"),
    (np.ones((20, 18, 16, 2)), 1.0, TypeError,
     "series_axis must be a whole number from -4 to 3 (the axis of a 4-D volume that holds its volumes) or None, but a "
     "float was given"),
    (np.ones((20, 18, 16, 2)), True, TypeError, "but a bool was given"),
    (np.ones((20, 18, 16, 2)), "0", TypeError, "but a str was given"),
    (np.ones((20, 18, 16)), 0, ValueError,
     "series_axis applies to a 4-D series, but volume has shape (20, 18, 16) (a volume of 3 axes); leave series_axis "
     "out"),
    (np.ones((20, 18)), np.int64(-1), ValueError, "but volume has shape (20, 18) (a volume of 2 axes)"),
]


@pytest.mark.parametrize("volume, series_axis, error, message", REFUSALS)
def test_a_series_axis_that_is_no_axis_of_a_series_is_refused(volume, series_axis, error, message):
    with pytest.raises(error) as refused:
        blocknlm.denoise(volume, series_axis=series_axis, strength=1.0)
    assert message in str(refused.value)
    with pytest.raises(error) as refused:
        blocknlm.dask.denoise(da.from_array(volume), series_axis=series_axis, strength=1.0)
    assert message.replace("volume has", "array has").replace("4-D volume", "4-D array") in str(refused.value)


# The series' axis, the chunks of the array as given, a mask.
DASK_CASES = [
    (0, (1, 7, 9, 16), False),
    (0, (3, 20, 5, 6), True),
    (1, (10, 2, 9, 4), False),
    (2, (20, 18, 1, 16), True),
]


@pytest.mark.parametrize("axis, chunks, masked", DASK_CASES)
def test_dask_equals_the_series_moved_last_yourself(axis, chunks, masked):
    volume = series_along(axis)
    options = dict(FAST, mask=mask_of((20, 18, 16)) if masked else None)
    array = da.from_array(volume, chunks=chunks)
    result, record = blocknlm.dask.denoise(array, series_axis=axis, return_record=True, **options)
    assert result.shape == volume.shape and result.chunks == array.chunks
    expected = moved_yourself(volume, axis, **options)
    assert_bitwise(result.compute(scheduler="threads"), expected)
    assert record == blocknlm.denoise(volume, series_axis=axis, return_record=True, **options)[1]


def test_a_stack_of_dask_volumes_on_axis_0_runs_with_series_axis():
    volumes = [head_like((20, 18, 16), seed=seed) for seed in (1, 2, 3)]
    stack = da.stack([da.from_array(volume, chunks=(10, 18, 8)) for volume in volumes])
    result = blocknlm.dask.denoise(stack, series_axis=0, **FAST)
    assert_bitwise(result.compute(scheduler="threads"), moved_yourself(np.stack(volumes), 0, **FAST))


def test_denoise_image_of_a_channel_first_image_takes_series_axis(tmp_path):
    samples = series_along(0).astype(np.float32)
    nibabel.save(nibabel.Nifti1Image(samples, np.eye(4)), str(tmp_path / "channels.nii"))
    nibabel.save(nibabel.Nifti1Image(mask_of((20, 18, 16)).astype(np.uint8), np.eye(4)), str(tmp_path / "mask.nii"))
    image, mask = nibabel.load(str(tmp_path / "channels.nii")), nibabel.load(str(tmp_path / "mask.nii"))
    with pytest.raises(ValueError) as refused:
        blocknlm.denoise_image(image, **FAST)
    assert str(refused.value).startswith("img has shape (3, 20, 18, 16), which looks like a series on axis 0")
    result = blocknlm.denoise_image(image, series_axis=0, mask=mask, dtype=np.float64, **FAST)
    assert result.shape == image.shape
    expected = moved_yourself(image.get_fdata(), 0, mask=mask.get_fdata(), dtype=np.float64, **FAST)
    assert_bitwise(np.asanyarray(result.dataobj), expected)
    assert b" s2 p1 h=" in result.header["descrip"].tobytes()
