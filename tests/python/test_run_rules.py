"""The rules of a run through every door of the Python front end: blocknlm.denoise, blocknlm.dask.denoise on
chunks, denoise_zarr, denoise_tile and denoise_image give the same samples, or the same refusal, for masks with a
NaN background, negative samples, NaN and infinite samples, data at the ADC scale, strengths out of range, the
result's dtype, and runs by tiles when the whole does not fit."""

import re
import tracemalloc

import dask.array as da
import nibabel
import numpy as np
import pytest
import zarr

import blocknlm
import blocknlm.dask
import plugin_reference
from conftest import assert_bitwise, by_tiles, head_like
from rule_volumes import FAST, SHAPE, ball, negative_background, noisy, with_nan_slab

EMPTY_MASK = r"^mask holds no voxel; the result is the volume unfiltered$"


def with_non_finite():
    samples = with_nan_slab()
    for voxel, value in (((3, 4, 5), np.inf), ((10, 10, 14), -np.inf), ((20, 15, 2), np.inf)):
        samples[voxel] = value
    return samples


# Each door of the module on one volume, mask and options: the result as a numpy array.

def through_numpy(volume, mask=None, **options):
    return blocknlm.denoise(volume, mask=mask, **options)


def through_dask(volume, mask=None, **options):
    array = da.from_array(volume, chunks=(9, 7, 8) + volume.shape[3:])
    given = None if mask is None else da.from_array(mask, chunks=(6, 11, 5))
    return blocknlm.dask.denoise(array, mask=given, **options).compute(scheduler="threads")


def through_zarr(volume, mask=None, *, folder, **options):
    source = zarr.open_array(str(folder / "in.zarr"), mode="w", shape=volume.shape, dtype=volume.dtype,
                             chunks=(8, 20, 7) + volume.shape[3:])
    source[...] = volume
    given = None
    if mask is not None:
        given = zarr.open_array(str(folder / "mask.zarr"), mode="w", shape=mask.shape, dtype=mask.dtype,
                                chunks=(23, 6, 19))
        given[...] = mask
    target = blocknlm.dask.denoise_zarr(source, str(folder / "out.zarr"), mask=given, chunks=(12, 10, 19), **options)
    return zarr.open_array(target, mode="r")[...]


def through_image(volume, mask=None, **options):
    image = nibabel.Nifti1Image(volume, np.eye(4))
    mask_image = None if mask is None else nibabel.Nifti1Image(mask, np.eye(4))
    return np.asanyarray(blocknlm.denoise_image(image, mask=mask_image, dtype=np.float64, **options).dataobj)


DOORS = ["numpy", "dask", "zarr", "image"]


def run(door, volume, folder, mask=None, **options):
    if door == "zarr":
        return through_zarr(volume, mask, folder=folder, **options)
    return {"numpy": through_numpy, "dask": through_dask, "image": through_image}[door](volume, mask, **options)


# --- The mask: inside where neither 0 nor NaN --------------------------------------------------------------------

@pytest.mark.parametrize("door", DOORS)
@pytest.mark.parametrize("strength", [4.0, "auto"])
def test_a_nan_background_is_outside_the_mask(door, strength, tmp_path):
    volume = noisy()
    inside = ball()
    resampled = np.where(inside, 0.75, np.nan)  # a resampled mask: NaN around the object
    expected = blocknlm.denoise(volume, mask=inside, strength=strength, **FAST)
    assert_bitwise(run(door, volume, tmp_path, resampled, strength=strength, **FAST), expected)
    # Outside, the input as it was; inside, the unmasked run (same strength).
    assert_bitwise(expected[~inside], volume[~inside])


@pytest.mark.parametrize("door", DOORS)
@pytest.mark.parametrize("mask", [np.full(SHAPE, np.nan), np.zeros(SHAPE, np.float32)], ids=["all-nan", "zeros"])
def test_a_mask_without_a_voxel_inside_gives_the_input_with_a_warning(door, mask, tmp_path):
    volume = noisy()
    volume[2, 3, 4] = np.nan
    with pytest.warns(UserWarning, match=EMPTY_MASK):
        result = run(door, volume, tmp_path, mask, strength=4.0, **FAST)
    assert result.dtype == np.float64
    assert_bitwise(result, volume)


@pytest.mark.parametrize("chunks", [(23, 20, 19), (4, 20, 19), (23, 20, 3)])
def test_the_mask_is_marked_chunk_by_chunk_with_the_same_rule(chunks):
    values = np.where(ball(), -2.5, 0.0)
    values[ball(radius=0.3)] = np.nan  # a hole of NaN inside: outside the mask too
    inside = blocknlm.dask._inside(da.from_array(values, chunks=chunks), da.zeros(SHAPE, chunks=(5, 5, 5)))
    assert inside.dtype == np.uint8 and inside.chunks == da.zeros(SHAPE, chunks=(5, 5, 5)).chunks
    np.testing.assert_array_equal(inside.compute(), (ball() & ~ball(radius=0.3)).astype(np.uint8))


# --- The noise model: "auto" is Rician unless a sample is negative ------------------------------------------------

@pytest.mark.parametrize("door", DOORS)
def test_the_default_noise_model_is_gaussian_for_negative_samples(door, tmp_path):
    volume = negative_background()
    expected = blocknlm.denoise(volume, noise="gaussian", **FAST)
    assert_bitwise(run(door, volume, tmp_path, **FAST), expected)
    assert blocknlm.estimate_noise(volume) == blocknlm.estimate_noise(volume, "gaussian")
    # The samples' range is kept: the Rician filter would have lifted the negative background.
    assert expected.min() < -30.0


def refusal_of(call):
    with pytest.raises((TypeError, ValueError, MemoryError)) as refused:
        call()
    return refused


RICIAN_ON_NEGATIVE = (r"^cannot denoise the volume: it has negative samples \(down to -42(\.0+\d*)?\), so it is not "
                      r"magnitude data for noise='rician'; use noise='gaussian'$")


@pytest.mark.parametrize("door", DOORS + ["tile"])
def test_an_explicit_rician_model_on_negative_samples_is_refused(door, tmp_path):
    volume = negative_background()
    if door == "tile":
        call = lambda: blocknlm.denoise_tile(volume, SHAPE, ((0, 23), (0, 20), (0, 19)), strength=4.0,
                                             noise="rician", **FAST)
    else:
        call = lambda: run(door, volume, tmp_path, strength=4.0, noise="rician", **FAST)
    refused = refusal_of(call)
    assert refused.type is ValueError and refused.match(RICIAN_ON_NEGATIVE)
    with pytest.raises(ValueError, match=RICIAN_ON_NEGATIVE.replace("denoise", "estimate the noise of")):
        blocknlm.estimate_noise(volume, "rician")


def test_a_tile_takes_only_an_explicit_noise_model():
    volume = noisy()
    with pytest.raises(ValueError, match=r"^noise must be 'rician' or 'gaussian' for a tile, but 'auto' was given; a "
                                         r"tile takes the whole volume's model"):
        blocknlm.denoise_tile(volume, SHAPE, ((0, 23), (0, 20), (0, 19)), strength=4.0, noise="auto")
    with pytest.raises(TypeError, match="noise"):
        blocknlm.denoise_tile(volume, SHAPE, ((0, 23), (0, 20), (0, 19)), strength=4.0)


# --- Guards on the scale and the strength --------------------------------------------------------------------------

ADC_SCALE = (r"^cannot denoise the volume: its noise sigma is about [\d.]+e-05, so its local variances lie mostly "
             r"below the 1e-05 that the filter needs to take a voxel into account, and the image would come back "
             r"almost unchanged; scale it up first \(by 10000, say\) and give strength in the new units$")
SQUARES = r"^strength 1e\+160 squares outside the normal double range; choose a strength near the image's noise level$"


@pytest.mark.parametrize("door", DOORS)
@pytest.mark.parametrize("options, message", [
    (dict(strength="auto"), ADC_SCALE),
    (dict(strength=5e-5), ADC_SCALE),  # a given strength is guarded by the estimate too
    (dict(strength=1e160, noise="rician"), SQUARES),
    (dict(strength=1e160, noise="gaussian"), SQUARES),
])
def test_a_scale_or_strength_the_filter_cannot_serve_is_refused(door, options, message, tmp_path):
    volume = noisy(seed=7) * 1.25e-5 if message is ADC_SCALE else noisy()
    refused = refusal_of(lambda: run(door, volume, tmp_path, **options, **FAST))
    assert refused.type is ValueError and refused.match(message)
    assert not (tmp_path / "out.zarr").exists()


def test_a_tile_refuses_a_strength_whose_squares_leave_the_double_range():
    with pytest.raises(ValueError, match=SQUARES):
        blocknlm.denoise_tile(noisy(), SHAPE, ((0, 5), (0, 20), (0, 19)), strength=1e160, noise="gaussian", **FAST)


OVERFLOW = (r"^cannot denoise the volume: its samples reach 1e\+155, whose squares overflow the filter's sums; scale "
            r"the image down first$")


@pytest.mark.parametrize("door", DOORS + ["tile"])
@pytest.mark.parametrize("noise", ["rician", "gaussian"])
def test_samples_whose_squares_overflow_are_refused_by_every_door(door, noise, tmp_path):
    volume = noisy(seed=20)
    volume[volume > 60] = 1e155  # finite, but the filter's sums of their squares are not
    if door == "tile":
        box = ((0, 12), (0, 11), (0, 10))
        samples = volume[blocknlm.tile_input_box(SHAPE, box, **FAST)]
        call = lambda: blocknlm.denoise_tile(samples, SHAPE, box, strength=8.0, noise=noise, **FAST)
    else:
        call = lambda: run(door, volume, tmp_path, strength=8.0, noise=noise, **FAST)
    refused = refusal_of(call)
    assert refused.type is ValueError and refused.match(OVERFLOW)


def tiny_slab():
    samples = noisy(seed=21)
    samples[:, :, :12] *= 1e-200  # whose squares underflow, beside samples whose squares do not
    return samples


def nan_slab():
    samples = noisy(seed=22)
    samples[:, :, :12] = np.nan
    return samples


def adc_slab():
    samples = noisy(seed=23)
    samples[:, :, :12] *= 1.25e-5  # at the ADC scale, in an image whose scale the filter serves
    return samples


# A part of a volume that the whole run accepts, whose own samples a guard of the whole volume would refuse: the
# tile takes the whole run's decision, and gives the whole run's samples. The output box (z 0 to 6) and its halo
# lie within the slab.
@pytest.mark.parametrize("volume", [tiny_slab, nan_slab, adc_slab], ids=["tiny", "no-finite-sample", "adc-scale"])
@pytest.mark.parametrize("noise", ["rician", "gaussian"])
def test_a_tile_of_an_accepted_volume_takes_the_whole_runs_decision(volume, noise):
    volume = volume()
    box = ((0, 23), (0, 20), (0, 6))
    whole = blocknlm.denoise(volume, strength=4.0, noise=noise, **FAST)
    tile = blocknlm.denoise_tile(volume[blocknlm.tile_input_box(SHAPE, box, **FAST)], SHAPE, box, strength=4.0,
                                 noise=noise, **FAST)
    assert_bitwise(tile, whole[:, :, :6])


# --- NaN and infinite samples: 0 to the filter, kept in the result ------------------------------------------------

def plugin_seeing_finite(volume, noise, strength, search_radius, patch_radius):
    plugins = {"rician": plugin_reference.BRENVIK, "gaussian": plugin_reference.KESTAL}
    finite = np.isfinite(volume)
    seen = np.asfortranarray(np.where(finite, volume, 0.0))
    filtered = plugin_reference.call(plugins[noise], seen, search_radius, patch_radius, strength, 1)
    return np.where(finite, filtered, volume)


@pytest.mark.parametrize("door", DOORS + ["tiles"])
@pytest.mark.parametrize("noise", ["rician", "gaussian"])
def test_non_finite_samples_are_zero_to_the_filter_and_kept_in_the_result(door, noise, tmp_path):
    volume = with_non_finite()
    if door == "tiles":
        result = by_tiles(volume, 2, 1, 4.0, noise, 1, None, None, None)
    else:
        result = run(door, volume, tmp_path, strength=4.0, noise=noise, **FAST)
    expected = plugin_seeing_finite(volume, noise, 4.0, **FAST)
    assert_bitwise(result, expected)
    kept = ~np.isfinite(volume)
    assert np.array_equal(result[kept], volume[kept], equal_nan=True)
    assert np.all(np.isfinite(result[~kept]))


def test_a_volume_without_a_finite_sample_is_refused():
    message = r"^cannot denoise the volume: it holds no finite sample \(all 512 are NaN or infinite\)$"
    volume = np.full((8, 8, 8), np.nan)
    volume[0, 0, 0] = np.inf
    for call in (lambda: blocknlm.denoise(volume, strength=4.0),
                 lambda: blocknlm.dask.denoise(da.from_array(volume, chunks=4), strength=4.0)):
        with pytest.raises(ValueError, match=message):
            call()


# --- The automatic strength: once for the whole volume, in bounded memory -----------------------------------------

@pytest.mark.parametrize("mask", [ball(radius=0.6).astype(np.uint8) * 3, np.where(ball(radius=0.6), 0.5, np.nan),
                                  ball(radius=0.6)], ids=["uint8", "nan-background", "bool"])
def test_auto_strength_with_a_zarr_mask_equals_the_numpy_run(mask, tmp_path):
    volume = np.round(noisy(seed=6) * 10.0)
    expected = blocknlm.denoise(volume, mask=mask, **FAST)
    assert_bitwise(through_zarr(volume, mask, folder=tmp_path, **FAST), expected)
    inside = ball(radius=0.6)
    assert_bitwise(expected, blocknlm.denoise(volume, mask=inside, strength=1.05 * blocknlm.estimate_noise(
        volume, mask=inside), **FAST))


class Recorded:
    """A dask array whose chunks note their bytes when computed, and the most bytes that one compute of the
    noise estimate's reader made."""

    def __init__(self, samples, chunks):
        self.original = blocknlm.dask._compute
        self.computed = []
        self.array = da.from_array(samples, chunks=chunks).map_blocks(self.note, dtype=samples.dtype)
        self.most = 0

    def note(self, block):
        self.computed.append(block.nbytes)
        return block

    def compute(self, collections, client):
        self.computed = []
        results = self.original(collections, client)
        self.most = max(self.most, sum(self.computed))
        return results



@pytest.mark.parametrize("chunks", [(3, 40, 42), (41, 40, 2), (41, 5, 42), (14, 14, 14)],
                         ids=["x-slabs", "z-planes", "y-slabs", "cubes"])
def test_the_estimate_reads_planes_in_bounded_memory_whatever_the_chunking(volume_40, chunks, monkeypatch):
    read_bytes = 8 * 41 * 40 * 6  # six planes of doubles: far less than the volume
    monkeypatch.setattr(blocknlm.dask, "_READ_BYTES", read_bytes)
    recorded = Recorded(volume_40, chunks)
    monkeypatch.setattr(blocknlm.dask, "_compute", recorded.compute)
    read = blocknlm.dask._plane_reader(recorded.array, None)
    for first in range(0, 42, 2):
        count = min(2, 42 - first)
        np.testing.assert_array_equal(read(first, count), volume_40[:, :, first:first + count])
    # dask computes a chunk whole: the chunks of no compute hold more than the bound, whatever their shape.
    assert 0 < recorded.most <= read_bytes


@pytest.mark.parametrize("chunks", [(3, 40, 42), (41, 40, 2), (9, 9, 9)], ids=["x-slabs", "z-planes", "cubes"])
def test_the_decision_reads_in_bounded_memory_and_equals_the_numpy_run(volume_40, chunks, monkeypatch):
    read_bytes = 8 * 41 * 40 * 6
    monkeypatch.setattr(blocknlm.dask, "_READ_BYTES", read_bytes)
    monkeypatch.setattr(blocknlm.dask, "_SUMMARY_BYTES", read_bytes)
    recorded = Recorded(volume_40, chunks)
    monkeypatch.setattr(blocknlm.dask, "_compute", recorded.compute)
    mask = ball((41, 40, 42), radius=0.8)
    expected = blocknlm.denoise(volume_40, mask=mask)
    result = blocknlm.dask.denoise(recorded.array, mask=da.from_array(mask, chunks=chunks))
    # The summary of every chunk and the estimate's slabs, each compute within the bound.
    assert 0 < recorded.most <= read_bytes
    assert_bitwise(result.compute(scheduler="threads"), expected)


# --- The result's dtype -----------------------------------------------------------------------------------------

@pytest.mark.parametrize("door", ["numpy", "dask", "zarr"])
@pytest.mark.parametrize("dtype, asked, expected", [
    (np.float32, None, np.float32),
    (np.float32, np.float64, np.float64),
    (np.float64, np.float32, np.float32),
    (np.int16, None, np.float64),
    (np.float16, None, np.float64),
    (np.float64, np.dtype(">f4"), np.float32),  # a big-endian file's dtype asks for the same numbers
    (np.int16, np.dtype(">f8"), np.float64),
])
def test_the_result_dtype_follows_the_input_unless_asked(door, dtype, asked, expected, tmp_path):
    volume = np.asfortranarray(np.round(noisy(seed=5) * 10.0).astype(dtype))
    exact = blocknlm.denoise(volume.astype(np.float64), strength=40.0, **FAST)
    result = run(door, volume, tmp_path, strength=40.0, dtype=asked, **FAST)
    assert result.dtype == expected
    # The float64 result rounded once.
    assert_bitwise(result, exact.astype(expected))


def test_a_float32_result_beyond_float32_is_refused():
    volume = noisy() * 1e37
    message = (r"^cannot give the result as float32: the samples reach 1\.\d+e\+39, beyond the float32 range; ask "
               r"for dtype=numpy\.float64$")
    for call in (lambda: blocknlm.denoise(volume, strength=4e37, dtype=np.float32, **FAST),
                 lambda: blocknlm.dask.denoise(da.from_array(volume, chunks=8), strength=4e37, dtype=np.float32,
                                               **FAST)):
        with pytest.raises(ValueError, match=message):
            call()
    assert blocknlm.denoise(volume, strength=4e37, **FAST).dtype == np.float64


def stored_as(values, dtype):
    """Rounded half away from zero and clamped into dtype, NaN as 0: the command line's --datatype input."""
    info = np.iinfo(dtype)
    whole = np.trunc(values)
    rounded = whole + np.where(np.abs(values - whole) >= 0.5, np.sign(values), 0.0)
    return np.where(np.isnan(values), 0, np.clip(np.nan_to_num(rounded), info.min, info.max)).astype(dtype)


@pytest.mark.parametrize("dtype, scale", [(np.int16, 10.0), (np.int8, 3.0), (np.uint8, 3.0), (np.int32, 0.25)])
def test_an_integer_result_rounds_and_clamps_as_the_command_line_stores_it(dtype, scale):
    volume = noisy(seed=8) * scale
    volume[1, 2, 3] = np.nan
    exact = blocknlm.denoise(volume, strength=4.0 * scale, **FAST)
    image = blocknlm.denoise_image(nibabel.Nifti1Image(volume, np.eye(4)), dtype=dtype, strength=4.0 * scale, **FAST)
    result = np.asanyarray(image.dataobj)
    assert result.dtype == dtype and image.get_data_dtype() == dtype
    np.testing.assert_array_equal(result, stored_as(exact, dtype))
    assert result[1, 2, 3] == 0
    tile = blocknlm.denoise_tile(volume, SHAPE, ((0, 23), (0, 20), (0, 19)), strength=4.0 * scale, noise="rician",
                                 dtype=dtype, **FAST)
    np.testing.assert_array_equal(tile, result)


# --- The memory plan: in one piece, by tiles, or refused before anything is allocated -----------------------------

@pytest.mark.parametrize("dtype, order, masked, series", [
    (np.float64, "F", False, False),
    (np.float64, "F", True, False),
    (np.float32, "C", False, True),
    (np.int16, "C", True, True),
])
@pytest.mark.parametrize("noise", ["rician", "gaussian"])
def test_a_run_by_tiles_equals_the_run_in_one_piece(volume_40, dtype, order, masked, series, noise):
    samples = np.stack([volume_40, volume_40[::-1] * 1.1], axis=-1) if series else volume_40
    volume = np.array(np.round(samples * 4.0).astype(dtype), order=order)
    volume[5:7, 30:33, 2:4] = np.nan if np.issubdtype(dtype, np.floating) else 0
    mask = np.where(ball((41, 40, 42), radius=0.75), 1.0, np.nan) if masked else None
    whole, _, edge = blocknlm._core.denoise(volume, 5, 1, "auto", noise, 2, None, mask, None, None)
    assert edge == 0
    tiled = by_tiles(volume, 5, 1, "auto", noise, 2, None, mask, None)
    assert tiled.dtype == whole.dtype and tiled.flags.f_contiguous
    assert_bitwise(tiled, whole)


def tile_by_sub_tiles(samples, volume_shape, box, arguments, mask, dtype):
    """_core.denoise_tile(samples, volume_shape, box, *arguments, mask=mask, dtype=dtype) under the smallest memory
    budget that runs it, found by halving as by_tiles does: the result, the tiles it reported, the refusal just
    below that budget."""
    def call(budget, progress=None):
        return blocknlm._core.denoise_tile(samples, volume_shape, box, *arguments, progress, mask, dtype, budget)

    fits, refused, message = 2.0 ** 32, 0.0, None
    while fits - refused > 256:
        budget = (fits + refused) / 2
        try:
            call(budget)
        except MemoryError as error:
            refused, message = budget, str(error)
            continue
        fits = budget
    totals = []
    result = call(fits, lambda done, total: totals.append(total))
    return result, max(totals), message


# The volume's shape, the output box, the samples' dtype and order, a mask, the result's dtype; the sub-tiles of
# edge 8, the smallest, that the output box holds.
SUB_TILES = [
    ((41, 40, 42), ((3, 38), (0, 40), (5, 30)), np.float64, "F", False, None, 5 * 5 * 4),
    ((41, 40, 42), ((0, 41), (7, 33), (0, 42)), np.int16, "C", True, np.float32, 6 * 4 * 6),
    ((41, 40, 42), ((0, 41), (0, 40), (0, 42)), np.float16, "F", True, np.int16, 6 * 5 * 6),
    ((60, 57), ((4, 50), (0, 57)), np.float32, "F", False, None, 6 * 8),
]


@pytest.mark.parametrize("shape, box, dtype, order, masked, result_dtype, sub_tiles", SUB_TILES)
@pytest.mark.parametrize("noise", ["rician", "gaussian"])
def test_a_tile_beyond_memory_runs_by_sub_tiles_with_the_same_result(shape, box, dtype, order, masked, result_dtype,
                                                                      sub_tiles, noise):
    volume = np.array(np.round(head_like(shape, seed=9) * 4.0).astype(dtype), order=order)
    mask = np.where(ball(shape, radius=0.75), 1.0, np.nan) if masked else None
    whole = blocknlm.denoise(volume, strength=16.0, noise=noise, mask=mask, dtype=result_dtype)
    input_box = blocknlm.tile_input_box(shape, box)
    result, tiles, refused = tile_by_sub_tiles(volume[input_box], shape, box, (5, 1, 16.0, noise, 2),
                                               None if mask is None else mask[input_box], result_dtype)
    # At the smallest budget that runs, the smallest sub-tiles: each reported as one tile done.
    assert tiles == sub_tiles
    assert result.dtype == whole.dtype and result.flags.f_contiguous
    assert_bitwise(result, whole[tuple(slice(start, stop) for start, stop in box)])
    extents = "x".join(str(stop - start) for start, stop in box) + ("x1" if len(box) == 2 else "")
    assert re.match(r"^not enough memory to filter a tile of %s voxels: by tiles it needs at least [\d.]+ [KM]iB, "
                    r"more than the memory budget of [\d.]+ [KM]iB; give smaller output boxes \(for blocknlm.dask, "
                    r"smaller chunks: rechunk the array, or pass chunks= to denoise_zarr\)" % extents, refused)


def test_a_broadcast_array_is_read_in_place_by_tiles(volume_40):
    plane = np.asfortranarray(volume_40[:, :, :1])
    volume = np.broadcast_to(plane, (41, 40, 42))
    assert_bitwise(by_tiles(volume, 5, 1, 4.0, "auto", 2, None, None, None),
                   blocknlm.denoise(np.array(volume), strength=4.0))


def test_a_run_beyond_memory_is_refused_before_anything_is_converted():
    volume = np.broadcast_to(np.float32(3.0), (4096, 4096, 4096))  # 256 GiB as float32, 512 GiB as float64
    tracemalloc.start()
    with pytest.raises(MemoryError, match=r"^not enough memory to filter a 4096x4096x4096 volume with patch_radius 1 "
                                          r"on \d+ threads?: by tiles it needs at least [\d.]+ [GT]iB, more than the "
                                          r"memory budget of [\d.]+ [KMGT]?i?B; use fewer threads"):
        blocknlm.denoise(volume)
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    assert peak < 2**20


# --- Arguments: TypeError or ValueError, never RuntimeError ------------------------------------------------------

BOX = ((0, 5), (0, 12), (0, 12))
ARGUMENTS = [
    (lambda: blocknlm.tile_input_box((12, 12, 12), ((0.0, 5), (0, 12), (0, 12))), TypeError,
     "output_box's bounds must be whole numbers (int), but a float was given"),
    (lambda: blocknlm.tile_input_box((12, 12, 12), ((0, 2**80), (0, 12), (0, 12))), ValueError,
     "output_box's bounds must lie between -2147483647 and 2147483647, but 1208925819614629174706176 was given"),
    (lambda: blocknlm.tile_input_box((12, 12, 12), (slice(0, 5, 0.5), (0, 12), (0, 12))), TypeError,
     "output_box's slice steps must be whole numbers (int), but a float was given"),
    (lambda: blocknlm.tile_input_box((12, 12, 12), (3, (0, 12), (0, 12))), TypeError,
     "output_box must hold (start, stop) pairs or slices, but an int was given"),
    (lambda: blocknlm.tile_input_box((12.0, 12, 12), BOX), TypeError,
     "volume_shape's extents must be whole numbers (int), but a float was given"),
    (lambda: blocknlm.tile_input_box((2**80, 12, 12), BOX), ValueError,
     "volume_shape's extents must lie between -2147483647 and 2147483647"),
    (lambda: blocknlm.tile_input_box(12, BOX), TypeError, "volume_shape must be a tuple of 2 or 3 extents, but an int"),
    (lambda: blocknlm.denoise(np.ones((6, 6, 6)), strength=2.0, dtype=bool), TypeError,
     "dtype must be numpy.float64, numpy.float32 or an integer dtype"),
    (lambda: blocknlm.denoise(np.ones((6, 6, 6)), strength=2.0, dtype=np.complex64), TypeError,
     "but a complex64 dtype was given"),
    (lambda: blocknlm.denoise(np.ones((6, 6, 6)), strength=2**2000), ValueError, "strength inf is not a finite number"),
    (lambda: blocknlm.denoise(np.ones((6, 6, 6)), strength=2.0, noise=None), TypeError,
     "noise must be 'auto', 'rician' or 'gaussian', but a NoneType was given"),
    (lambda: blocknlm.dask.denoise(da.ones((6, 6, 6), chunks=3), noise="poisson"), ValueError,
     "noise must be 'auto' (Rician unless a sample is negative), 'rician' (magnitude MRI) or 'gaussian'"),
    (lambda: blocknlm.dask.denoise(da.ones((6, 6, 6), chunks=3), dtype=np.float16), TypeError,
     "but a float16 dtype was given"),
    (lambda: blocknlm.denoise_tile(np.ones((12, 12, 12)), (12, 12, 12), ((0, 12),) * 3, strength=2.0,
                                   noise="gaussian", dtype="int7"), TypeError, "int7"),
    (lambda: blocknlm.dask.denoise_zarr("in.zarr", "", strength=2.0), ValueError,
     "target must name the zarr array to write, but an empty path was given"),
    (lambda: blocknlm.dask.denoise_files("a.nii", ["b.nii"], strength=2.0), TypeError,
     "inputs must be a sequence of paths, one per file, but a str was given; for one file give ['a.nii']"),
    (lambda: blocknlm.dask.denoise_files(["a.nii"], "b.nii", strength=2.0), TypeError,
     "outputs must be a sequence of paths, one per file, but a str was given; for one file give ['b.nii']"),
]


@pytest.mark.parametrize("call, error, message", ARGUMENTS)
def test_argument_errors_are_type_or_value_errors_that_say_what_to_fix(call, error, message):
    with pytest.raises(error) as refused:
        call()
    assert message in str(refused.value)
