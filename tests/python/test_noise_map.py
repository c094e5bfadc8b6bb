"""The local noise map through the Python front end: estimate_noise_map follows a sigma that rises towards the
head's edge, noise_level="auto" takes the map only where the noise varies, and a run under the map gives the same
samples through every door (threads, tiles in memory, dask chunks, zarr, hand-cut tiles), with NaN samples and a
mask, or the same refusal."""

import dask.array as da
import nibabel
import numpy as np
import pytest
import zarr

import blocknlm
import blocknlm.dask
from conftest import assert_bitwise, by_tiles, varying_noise

FACTOR = blocknlm._core.automatic_strength_factor
THRESHOLD = blocknlm._core.noise_map_spread_threshold

# The choice needs an object of many cells of 8^3 voxels to judge the map's spread by (a 40^3 head has too few,
# and stays global): at 128^3 the rising noise gives spreads of 1.43-1.45 and the uniform one 1.02-1.04.
LARGE = (128, 128, 128)


@pytest.fixture(scope="module")
def large():
    return {profile: varying_noise(LARGE, seed=1, uniform=profile == "uniform") for profile in ("rising", "uniform")}


def psnr(result, clean):
    return 10.0 * np.log10(clean.max() ** 2 / np.mean((result - clean) ** 2))


# --- The automatic level ------------------------------------------------------------------------------------------

@pytest.mark.parametrize("profile, level", [("rising", "map"), ("uniform", "global")])
def test_auto_takes_the_map_only_where_the_noise_varies(large, profile, level):
    volume, clean, _, _ = large[profile]
    automatic, record = blocknlm.denoise(volume, return_record=True)
    assert record.noise_level == level and (record.noise_map_spread > THRESHOLD) == (level == "map")
    # One pass gives both: the global estimate is estimate_noise's to the bit.
    assert record.sigma == blocknlm.estimate_noise(volume)
    assert record.strength == (FACTOR if level == "map" else FACTOR * record.sigma)
    low, high = record.noise_map_object_range
    assert 0.0 < low < high
    # The global level is the automatic strength of a run without the map, to the bit.
    flat, flat_record = blocknlm.denoise(volume, noise_level="global", return_record=True)
    assert_bitwise(flat, blocknlm.denoise(volume, strength=FACTOR * record.sigma))
    assert flat_record.noise_map_spread is None and flat_record.noise_map_object_range is None
    if level == "global":
        # Staying global, the automatic level clears the air: the head as the global level filters it, the whole
        # volume cleaner (measured +0.000 dB on the head, +3.3 dB on the whole).
        head = large[profile][3]
        assert abs(psnr(automatic[head], clean[head]) - psnr(flat[head], clean[head])) < 0.01
        assert psnr(automatic, clean) > psnr(flat, clean) + 2.0
        return
    forced, forced_record = blocknlm.denoise(volume, noise_level="map", return_record=True)
    assert_bitwise(automatic, forced)
    assert forced_record == record
    # The edges are cleaned as much as the centre: measured 8.2 dB on the whole volume.
    assert psnr(automatic, clean) > psnr(flat, clean) + 3.0


# The air cleared at the global level is the same through every door: the factors are the whole volume's cells.
@pytest.mark.parametrize("door", ["tiles", "dask"])
def test_every_door_clears_the_air_as_the_whole_run(large, door):
    volume = large["uniform"][0]
    whole, record = blocknlm.denoise(volume, search_radius=3, return_record=True)
    assert record.noise_level == "global" and record.strength == FACTOR * record.sigma
    if door == "tiles":
        result = by_tiles(volume, 3, 1, "auto", "auto", 2, None, None, None, noise_level="auto")
    else:
        lazy, door_record = blocknlm.dask.denoise(da.from_array(volume, chunks=(50, 37, 64)), search_radius=3,
                                                  return_record=True)
        assert door_record == record
        result = lazy.compute(scheduler="threads")
    assert_bitwise(result, whole)
    assert not np.array_equal(whole, blocknlm.denoise(volume, search_radius=3, noise_level="global"))


@pytest.mark.parametrize("profile, largest_error", [("rising", 0.10), ("uniform", 0.03)])
def test_the_map_recovers_the_known_sigma_over_the_head(large, profile, largest_error):
    volume, _, sigma, head = large[profile]
    voxels = blocknlm.estimate_noise_map(volume)
    assert voxels.shape == LARGE and voxels.dtype == np.float32 and voxels.flags.f_contiguous
    # Measured: 7.7 % (rising, 2.5 times from centre to edge) and 0.8 % (uniform).
    assert np.mean(np.abs(voxels[head] / sigma[head] - 1.0)) < largest_error
    cells = blocknlm.estimate_noise_map(volume, cells=True)
    assert cells.shape == (16, 16, 16) and cells.dtype == np.float64
    # A voxel's sigma lies between its cells'.
    assert np.float32(cells.min()) <= voxels.min() and voxels.max() <= np.float32(cells.max())


def constant_first_volume():
    series = np.stack([np.full((20, 18, 16), 3.0), varying_noise((20, 18, 16), seed=3)[0]], axis=-1)
    return series, series[..., 1]


# A volume, and the one whose map it has: a series' first volume that allows an estimate; a slice its own.
@pytest.mark.parametrize("volumes", [
    constant_first_volume,
    lambda: (varying_noise((36, 30, 9), seed=4)[0][:, :, 4],) * 2,
], ids=["series", "slice"])
def test_a_series_or_a_slice_has_the_map_estimate_noise_estimates_it_from(volumes):
    volume, estimated = volumes()
    voxels = blocknlm.estimate_noise_map(volume)
    assert voxels.shape == estimated.shape
    assert_bitwise(voxels, blocknlm.estimate_noise_map(np.asfortranarray(estimated)))


@pytest.mark.parametrize("volume, noise, error", [
    (np.full((12, 12, 12), 7.0), "auto", ValueError),
    (np.zeros((8, 8, 8), dtype=complex), "auto", TypeError),
    (np.full((8, 8, 8), -1.0), "rician", ValueError),
    (np.full((8, 8, 8), np.nan), "auto", ValueError),
    (np.ones(8), "auto", ValueError),
    (np.ones((8, 8, 8)), "poisson", ValueError),
], ids=["constant", "complex", "rician-on-negative", "no-finite-sample", "1-D", "unknown-model"])
def test_estimate_noise_map_refuses_what_estimate_noise_refuses(volume, noise, error):
    with pytest.raises(error) as expected:
        blocknlm.estimate_noise(volume, noise)
    with pytest.raises(error) as refused:
        blocknlm.estimate_noise_map(volume, noise)
    assert str(refused.value) == str(expected.value)


@pytest.mark.parametrize("level", ["auto", "map", "global"])
def test_the_decision_reads_each_plane_once_for_the_estimate_and_the_map(level, monkeypatch):
    volume = varying_noise((24, 22, 30), seed=9)[0]
    planes = []
    original = blocknlm.dask._series_reader

    def counted(array, client):
        read = original(array, client)

        def read_noted(index, first, count):
            planes.extend((index, z) for z in range(first, first + count))
            return read(index, first, count)

        return read_noted

    monkeypatch.setattr(blocknlm.dask, "_series_reader", counted)
    result, record = blocknlm.dask.denoise(da.from_array(volume, chunks=(24, 22, 7)), noise_level=level,
                                           return_record=True)
    assert sorted(planes) == [(0, z) for z in range(30)]
    # Too small an object to judge: no spread, and why.
    assert record.noise_map_spread is None
    assert (record.noise_map_note is None) == (level == "global")
    if level != "global":
        assert record.noise_map_note.endswith("too few to tell a varying noise from a uniform one")
    assert_bitwise(result.compute(scheduler="threads"), blocknlm.denoise(volume, noise_level=level))


# --- Every door under the map ---------------------------------------------------------------------------------------

SMALL = (40, 40, 40)
MAPPED = dict(noise_level="map", search_radius=3)


def nan_and_mask():
    volume = varying_noise(SMALL, seed=2)[0]
    volume[10:13, 4:6, 20:22] = np.nan
    volume[30, 31, 5] = np.inf
    x, y, z = np.meshgrid(*[np.linspace(-1.0, 1.0, n) for n in SMALL], indexing="ij")
    return volume, (x - 0.1) ** 2 + y ** 2 + z ** 2 < 0.6


def series():
    volume = np.stack([varying_noise(SMALL, seed=seed)[0] for seed in (5, 6)], axis=-1)
    volume[..., 0] = 3.0  # no estimate in the first volume: the second's map serves both
    return np.asfortranarray(volume), None


def through_threads(volume, mask, threads, **_):
    return blocknlm.denoise(volume, mask=mask, threads=threads, return_record=True, **MAPPED)


def through_tiles(volume, mask, **_):
    return by_tiles(volume, 3, 1, "auto", "auto", 2, None, mask, None, noise_level="map"), None


def through_dask(volume, mask, **_):
    array = da.from_array(volume, chunks=(7, 9, 11) + volume.shape[3:4])
    given = None if mask is None else da.from_array(mask, chunks=(13, 40, 5))
    result, record = blocknlm.dask.denoise(array, mask=given, return_record=True, **MAPPED)
    return result.compute(scheduler="threads"), record


def through_zarr(volume, mask, folder, **_):
    source = zarr.open_array(str(folder / "in.zarr"), mode="w", shape=volume.shape, dtype=volume.dtype,
                             chunks=(11, 40, 9) + volume.shape[3:4])
    source[...] = volume
    target, record = blocknlm.dask.denoise_zarr(source, str(folder / "out.zarr"), mask=mask, chunks=(9, 13, 40) +
                                                volume.shape[3:4], return_record=True, **MAPPED)
    return zarr.open_array(target, mode="r")[...], record


def through_boxes(volume, mask, record, **_):
    """The caller's own tiles, cut unevenly, each from its input box, with the whole volume's map as its cells."""
    cells = blocknlm.estimate_noise_map(volume, mask=mask, cells=True)
    result = np.empty(volume.shape)
    bounds = [(0, 13, 29, 40), (0, 7, 40), (0, 21, 40)]
    for index in np.ndindex(*(len(axis) - 1 for axis in bounds)):
        box = tuple((axis[i], axis[i + 1]) for axis, i in zip(bounds, index))
        inputs = blocknlm.tile_input_box(SMALL, box, search_radius=3)
        outputs = tuple(slice(*pair) for pair in box)
        for t in range(volume.shape[3] if volume.ndim == 4 else 1):
            at = (t,) if volume.ndim == 4 else ()
            result[outputs + at] = blocknlm.denoise_tile(
                volume[inputs + at], SMALL, box, strength=FACTOR, noise=record.noise, search_radius=3, noise_map=cells,
                mask=None if mask is None else mask[inputs])
    return result, None


DOORS = {
    "threads-1": lambda **given: through_threads(threads=1, **given),
    "threads-3": lambda **given: through_threads(threads=3, **given),
    "tiles": through_tiles,
    "dask": through_dask,
    "zarr": through_zarr,
    "boxes": through_boxes,
}


@pytest.mark.parametrize("door", DOORS)
@pytest.mark.parametrize("volumes", [nan_and_mask, series], ids=["nan-and-mask", "series"])
def test_every_door_gives_the_whole_run_under_the_map(volumes, door, tmp_path):
    volume, mask = volumes()
    whole, record = blocknlm.denoise(volume, mask=mask, return_record=True, **MAPPED)
    assert record.noise_level == "map" and record.strength == FACTOR
    result, door_record = DOORS[door](volume=volume, mask=mask, folder=tmp_path, record=record)
    assert_bitwise(result, whole)
    assert door_record in (None, record)
    kept = ~np.isfinite(volume) if mask is None else ~np.isfinite(volume) | ~mask
    assert np.array_equal(whole[kept], volume[kept], equal_nan=True)


def test_a_skull_stripped_volume_keeps_its_zeros_under_the_map():
    volume, _, _, head = varying_noise((48, 44, 40), seed=8)
    volume[~head] = 0.0
    voxels = blocknlm.estimate_noise_map(volume)
    assert np.all(np.isfinite(voxels)) and voxels.min() > 0.0  # the filter divides by it
    result = blocknlm.denoise(volume, noise_level="map")
    assert np.all(np.isfinite(result))
    # Beyond the patches that reach the head (a voxel of it in the 3x3x3 cube around), +0.0 to the bit.
    padded = np.pad(head, 1)
    near = np.zeros_like(head)
    for offset in np.ndindex(3, 3, 3):
        near |= padded[tuple(slice(o, o + n) for o, n in zip(offset, head.shape))]
    assert np.all(result[~near].view(np.uint64) == 0)
    assert np.count_nonzero(result[head] != volume[head]) > 0.9 * np.count_nonzero(head)


# --- Refusals ----------------------------------------------------------------------------------------------------

UNKNOWN_LEVEL = (r"^noise_level must be 'auto' \(the local noise map where the noise varies over the object, else one "
                 r"sigma\), 'global' \(one sigma for the whole volume\) or 'map' \(the local noise map\), but 'local' "
                 r"was given$")
MAP_WITH_STRENGTH = (r"^noise_level='map' sets the strength from the map, in units of its sigma; leave strength at "
                     r"auto, or give the strength without the map$")


def refused_through(door, volume, folder, **options):
    if door == "numpy":
        return lambda: blocknlm.denoise(volume, **options)
    if door == "image":
        return lambda: blocknlm.denoise_image(nibabel.Nifti1Image(volume, np.eye(4)), **options)
    if door == "dask":
        return lambda: blocknlm.dask.denoise(da.from_array(volume, chunks=8), **options)
    if door == "zarr":
        source = zarr.open_array(str(folder / "in.zarr"), mode="w", shape=volume.shape, chunks=8, dtype=volume.dtype)
        source[...] = volume
        return lambda: blocknlm.dask.denoise_zarr(source, str(folder / "out.zarr"), **options)
    return lambda: blocknlm.dask.denoise_files([str(folder / "in.nii")], [str(folder / "out.nii")], **options)


@pytest.mark.parametrize("door", ["numpy", "image", "dask", "zarr", "files"])
@pytest.mark.parametrize("options, error, message", [
    (dict(noise_level="local"), ValueError, UNKNOWN_LEVEL),
    (dict(noise_level=2), TypeError, r"^noise_level must be 'auto', 'global' or 'map', but an int was given$"),
    (dict(noise_level="map", strength=4.0), ValueError, MAP_WITH_STRENGTH),
], ids=["unknown", "not-a-str", "map-with-strength"])
def test_a_noise_level_the_run_cannot_take_is_refused_before_anything_is_read(door, options, error, message,
                                                                             tmp_path, monkeypatch):
    volume = varying_noise((16, 16, 16), seed=1)[0]
    call = refused_through(door, volume, tmp_path, **options)
    # Nothing is read: a summary of the chunks or a task would fail the test.
    monkeypatch.setattr(blocknlm.dask, "_compute", lambda *_: pytest.fail("a chunk was read"))
    with pytest.raises(error, match=message):
        call()
    assert not (tmp_path / "out.zarr").exists() and not (tmp_path / "out.nii").exists()


@pytest.mark.parametrize("cells, error, message", [
    (np.full((4, 5, 5), 3.0), ValueError, r": its cells are 4x5x5, but a volume of 40x40x40 voxels has 5x5x5$"),
    (np.full((5, 5), 3.0), ValueError, r"with the volume's 3 axes, but an array of shape \(5, 5\) was given$"),
    (np.where(np.arange(125).reshape(5, 5, 5) == 62, -1.0, 3.0), ValueError,
     r": its values must be positive and finite, and one is -1$"),
    (np.where(np.arange(125).reshape(5, 5, 5) == 0, 0.0, 3.0), ValueError,
     r": its values must be positive and finite, and one is 0$"),
    (np.where(np.arange(125).reshape(5, 5, 5) == 9, np.nan, 3.0), ValueError,
     r": its values must be positive and finite, and one is -?nan$"),
    (np.where(np.arange(125).reshape(5, 5, 5) == 9, 1e300, 3.0), ValueError,
     r": its values lie within a factor of 10 of the global sigma either way, so they span at most 100 times, but "
     r"these span from 3 to 1e\+300$"),
    (np.full((5, 5, 5), 3.0 + 0j), TypeError, r"an array of real numbers, but a complex128 array was given$"),
], ids=["cells", "axes", "negative", "zero", "nan", "beyond-the-maps-bound", "complex"])
def test_a_tile_refuses_a_noise_map_off_the_volumes_grid(cells, error, message):
    volume = varying_noise(SMALL, seed=2)[0]
    box = ((0, 10), (0, 40), (0, 40))
    samples = volume[blocknlm.tile_input_box(SMALL, box, search_radius=3)]
    opening = (r"^noise_map must be the whole volume's map, its cells as estimate_noise_map\(volume, cells=True\) "
               r"gives them")
    with pytest.raises(error, match=opening):
        blocknlm.denoise_tile(samples, SMALL, box, strength=FACTOR, noise="rician", search_radius=3, noise_map=cells)
    with pytest.raises(error, match=message):
        blocknlm.denoise_tile(samples, SMALL, box, strength=FACTOR, noise="rician", search_radius=3, noise_map=cells)
