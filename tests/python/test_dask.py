"""blocknlm.dask.denoise against blocknlm.denoise on the whole array, for a
table of chunkings, on dask's threaded scheduler."""

import dask
import dask.array as da
import numpy as np
import pytest

import blocknlm
import blocknlm.dask
from conftest import assert_bitwise, head_like

# At search radius 5 and patch radius 1 the halo is 7 voxels.
CHUNKINGS = [
    (41, 40, 42),   # one chunk
    (20, 20, 21),   # even halves, and one odd
    (7, 9, 11),     # odd sizes, just at and above the halo
    (3, 40, 5),     # thinner than the halo along x and z
    (41, 1, 42),    # one plane per chunk
    ((30, 11), (2, 38), (40, 1, 1)),  # uneven, with chunks of one voxel at the end
]


@pytest.mark.parametrize("chunks", CHUNKINGS)
@pytest.mark.parametrize("noise", ["rician", "gaussian"])
def test_every_chunking_gives_the_whole_result(volume_40, chunks, noise):
    volume = volume_40.copy(order="F")
    volume[10:13, 4:6, 20:22] = np.nan
    whole = blocknlm.denoise(volume, strength=4.0, noise=noise)
    array = da.from_array(volume, chunks=chunks)
    result = blocknlm.dask.denoise(array, strength=4.0, noise=noise)
    assert result.chunks == array.chunks and result.dtype == np.float64
    with dask.config.set(scheduler="threads"):
        assert_bitwise(result.compute(), whole)


def test_auto_strength_is_estimated_once_for_the_whole_volume(volume_40):
    whole = blocknlm.denoise(volume_40)
    for chunks in ((13, 13, 13), (41, 40, 6)):
        result = blocknlm.dask.denoise(da.from_array(volume_40, chunks=chunks))
        assert_bitwise(result.compute(scheduler="threads"), whole)


def test_series_and_slices_and_integer_samples():
    series = np.round(head_like((22, 19, 17, 3), seed=4) * 8).astype(np.int16)
    whole = blocknlm.denoise(series, strength=30.0, search_radius=3)
    result = blocknlm.dask.denoise(da.from_array(series, chunks=(6, 10, 9, 2)), strength=30.0, search_radius=3)
    assert_bitwise(result.compute(scheduler="threads"), whole)
    image = head_like((45, 41), seed=5)
    whole = blocknlm.denoise(image, strength=4.0, noise="gaussian", patch_radius=2)
    result = blocknlm.dask.denoise(da.from_array(image, chunks=(6, 10)), strength=4.0, noise="gaussian",
                                   patch_radius=2)
    assert_bitwise(result.compute(scheduler="threads"), whole)


def test_refusals_come_when_called():
    with pytest.raises(TypeError, match="but a complex128 array was given"):
        blocknlm.dask.denoise(da.ones((8, 8, 8), dtype=complex, chunks=4))
    with pytest.raises(ValueError, match="patch_radius 645 gives patches of 1291\\^3 voxels"):
        blocknlm.dask.denoise(da.ones((8, 8, 8), chunks=4), patch_radius=645, strength=1.0)


def test_auto_strength_of_a_series_reads_planes_a_row_of_chunks_at_a_time():
    series = head_like((24, 22, 19, 2), seed=6)
    series[..., 0] = 3.0  # no estimate in the first volume: the second gives it
    whole = blocknlm.denoise(series)
    for chunks in ((24, 22, 5, 1), (9, 22, 19, 2), (24, 7, 1, 2)):
        result = blocknlm.dask.denoise(da.from_array(series, chunks=chunks))
        assert_bitwise(result.compute(scheduler="threads"), whole)
