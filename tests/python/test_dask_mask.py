"""blocknlm.dask.denoise and denoise_zarr with a mask against blocknlm.denoise
with the same mask on the whole array: a table of chunkings, series and
slices, the automatic strength, an empty mask and the refusals."""

import os

import dask
import dask.array as da
import numpy as np
import pytest
import zarr

import blocknlm
import blocknlm.dask
from conftest import assert_bitwise, head_like


def ball_mask(shape, centre=(0.25, -0.2, 0.1), radius=0.45):
    """A ball off the middle, so that whole chunks and their halos lie outside it, and the slab x < 2."""
    axes = np.meshgrid(*[np.linspace(-1.0, 1.0, n) for n in shape], indexing="ij")
    inside = np.sqrt(sum((a - c) ** 2 for a, c in zip(axes, centre))) < radius
    inside[:2] = True
    return inside


@pytest.fixture(scope="module")
def masked_40(volume_40):
    """volume_40 with NaN regions inside the mask, across its edge and outside it, and its mask."""
    volume = volume_40.copy(order="F")
    volume[0:3, 4:6, 20:22] = np.nan    # across the slab's edge
    volume[24:26, 14:17, 22:24] = np.nan  # inside the ball
    volume[36:39, 34:37, 2:5] = np.nan  # far outside
    return volume, ball_mask(volume.shape)


# At search radius 5 and patch radius 1 the halo is 7 voxels. The mask comes
# as numpy, or as dask in chunks of its own, or with a value other than 1.
CHUNKINGS = [
    ((41, 40, 42), "numpy", "rician"),                     # one chunk
    ((41, 40, 42), "dask", "gaussian"),
    ((7, 9, 11), "dask", "rician"),                        # odd sizes, just at and above the halo
    ((3, 40, 5), "numpy", "gaussian"),                     # thinner than the halo along x and z
    ((3, 40, 5), "float", "rician"),
    (((30, 11), (2, 38), (40, 1, 1)), "dask", "gaussian"),  # uneven, with chunks of one voxel at the end
    ((13, 13, 13), "float", "gaussian"),
]


def as_given(mask, kind):
    if kind == "dask":
        return da.from_array(mask, chunks=(10, 17, 6))
    if kind == "float":
        return np.where(mask, -0.5, 0.0)
    return mask


@pytest.mark.parametrize("chunks, mask_kind, noise", CHUNKINGS)
def test_every_chunking_gives_the_whole_masked_result(masked_40, chunks, mask_kind, noise):
    volume, mask = masked_40
    whole = blocknlm.denoise(volume, strength=4.0, noise=noise, mask=mask)
    array = da.from_array(volume, chunks=chunks)
    result = blocknlm.dask.denoise(array, strength=4.0, noise=noise, mask=as_given(mask, mask_kind))
    assert result.chunks == array.chunks and result.dtype == np.float64
    with dask.config.set(scheduler="threads"):
        assert_bitwise(result.compute(), whole)


def test_series_and_slices_take_one_mask():
    series = np.round(head_like((22, 19, 17, 3), seed=4, nan_region=True) * 8).astype(np.float32)
    mask = ball_mask((22, 19, 17))
    whole = blocknlm.denoise(series, strength=30.0, search_radius=3, mask=mask)
    result = blocknlm.dask.denoise(da.from_array(series, chunks=(6, 10, 9, 2)), strength=30.0, search_radius=3,
                                   mask=da.from_array(mask, chunks=(5, 19, 4)))
    assert_bitwise(result.compute(scheduler="threads"), whole)
    image = head_like((45, 41), seed=5)
    mask = ball_mask((45, 41), centre=(0.3, 0.2))
    whole = blocknlm.denoise(image, strength=4.0, noise="gaussian", patch_radius=2, mask=mask)
    result = blocknlm.dask.denoise(da.from_array(image, chunks=(6, 10)), strength=4.0, noise="gaussian",
                                   patch_radius=2, mask=mask)
    assert_bitwise(result.compute(scheduler="threads"), whole)


@pytest.mark.parametrize("noise, chunks, mask_chunks", [("rician", (13, 13, 13), (41, 40, 5)),
                                                        ("gaussian", (41, 40, 6), (7, 40, 42))])
def test_auto_strength_estimates_once_on_the_mask(masked_40, noise, chunks, mask_chunks):
    volume, mask = masked_40
    whole = blocknlm.denoise(volume, noise=noise, mask=mask)
    assert blocknlm.estimate_noise(volume, noise, mask=mask) != blocknlm.estimate_noise(volume, noise)
    result = blocknlm.dask.denoise(da.from_array(volume, chunks=chunks), noise=noise,
                                   mask=da.from_array(mask, chunks=mask_chunks))
    assert_bitwise(result.compute(scheduler="threads"), whole)
    # A series whose first volume has no estimate in the mask: the second gives it.
    series = head_like((24, 22, 19, 2), seed=6)
    series[..., 0] = 3.0
    mask = ball_mask((24, 22, 19))
    result = blocknlm.dask.denoise(da.from_array(series, chunks=(24, 7, 5, 1)), noise=noise, mask=mask)
    assert_bitwise(result.compute(scheduler="threads"), blocknlm.denoise(series, noise=noise, mask=mask))


def leftovers(folder):
    return sorted(name for name in os.listdir(folder) if name.startswith(".blocknlm-") or "out" in name)


def test_denoise_zarr_takes_a_zarr_mask_or_an_array(tmp_path):
    volume = np.round(head_like((33, 30, 27), seed=2, nan_region=True) * 10)
    source = zarr.open_array(str(tmp_path / "in.zarr"), mode="w", shape=volume.shape, chunks=(11, 16, 9))
    source[...] = volume
    mask = ball_mask(volume.shape)
    stored = zarr.open_array(str(tmp_path / "mask.zarr"), mode="w", shape=mask.shape, chunks=(8, 30, 10),
                             dtype=np.uint8)
    stored[...] = mask * 7
    whole = blocknlm.denoise(volume, noise="gaussian", strength=40.0, search_radius=4, mask=mask)
    for name, given in (("out-path.zarr", str(tmp_path / "mask.zarr")),
                        ("out-dask.zarr", da.from_array(mask, chunks=(5, 5, 27)))):
        blocknlm.dask.denoise_zarr(str(tmp_path / "in.zarr"), str(tmp_path / name), noise="gaussian", strength=40.0,
                                   search_radius=4, chunks=(17, 30, 9), mask=given)
        assert_bitwise(zarr.open_array(str(tmp_path / name), mode="r")[...], whole)
    assert leftovers(tmp_path) == ["out-dask.zarr", "out-path.zarr"]


def test_an_empty_mask_gives_the_input_with_a_warning_and_estimates_nothing(tmp_path):
    volume = np.full((19, 18, 17), 5, np.int16)  # constant: an estimate would be refused
    empty = np.zeros(volume.shape, bool)
    message = r"^mask holds no voxel; the result is the volume unfiltered$"
    with pytest.warns(UserWarning, match=message):
        result = blocknlm.dask.denoise(da.from_array(volume, chunks=(10, 18, 9)), mask=da.from_array(empty, chunks=5))
    assert result.dtype == np.float64
    assert_bitwise(result.compute(scheduler="threads"), volume)
    source = zarr.open_array(str(tmp_path / "in.zarr"), mode="w", shape=volume.shape, chunks=(10, 18, 9),
                             dtype=np.int16)
    source[...] = volume
    with pytest.warns(UserWarning, match=message):
        blocknlm.dask.denoise_zarr(str(tmp_path / "in.zarr"), str(tmp_path / "out.zarr"), mask=empty)
    target = zarr.open_array(str(tmp_path / "out.zarr"), mode="r")
    assert target.dtype == np.float64
    assert_bitwise(target[...], volume)


MISMATCHES = [
    ((20, 18, 16), np.ones((19, 18, 16), bool)),
    ((20, 18, 16, 2), np.ones((20, 18, 16, 2), bool)),
    ((20, 18, 16), np.ones((20, 18, 16), complex)),
]


@pytest.mark.parametrize("shape, mask", MISMATCHES)
def test_a_mismatched_mask_is_refused_with_the_numpy_message_before_anything_is_written(tmp_path, shape, mask):
    volume = head_like(shape)
    with pytest.raises((TypeError, ValueError)) as expected:
        blocknlm.denoise(volume, strength=4.0, mask=mask)
    source = zarr.open_array(str(tmp_path / "in.zarr"), mode="w", shape=shape, chunks=(7,) * len(shape))
    source[...] = volume
    for call in (lambda: blocknlm.dask.denoise(da.from_array(volume, chunks=7), strength=4.0,
                                               mask=da.from_array(mask, chunks=9)),
                 lambda: blocknlm.dask.denoise_zarr(str(tmp_path / "in.zarr"), str(tmp_path / "out.zarr"),
                                                    strength=4.0, mask=mask)):
        with pytest.raises(expected.type) as refused:
            call()
        assert str(refused.value) == str(expected.value)
    assert leftovers(tmp_path) == []
