"""blocknlm on numpy arrays against the plug-ins themselves, its refusals,
its tile operation, progress, Ctrl-C and the GIL."""

import io
import os
import re
import signal
import threading
import time
import tracemalloc

import nibabel
import numpy as np
import pytest
import tqdm

import blocknlm
import plugin_reference
from conftest import assert_bitwise, head_like

PLUGINS = {"rician": plugin_reference.BRENVIK, "gaussian": plugin_reference.KESTAL}


def plugin(noise, volume, search_radius, patch_radius, strength, threads=1):
    return plugin_reference.call(PLUGINS[noise], np.asfortranarray(volume, dtype=np.float64), search_radius,
                                 patch_radius, strength, threads)


def plugin_seeing_finite(noise, volume, search_radius, patch_radius, strength):
    """The plug-in on the samples as the run's filter sees them, NaN and infinities as 0, with those samples kept
    at their voxels: what blocknlm gives, in float64."""
    samples = np.asarray(volume, dtype=np.float64)
    finite = np.isfinite(samples)
    filtered = plugin(noise, np.where(finite, samples, 0.0), search_radius, patch_radius, strength)
    return np.where(finite, filtered, samples)


# shape, dtype, order, search radius, patch radius, threads, NaN region
CASES = [
    ((23, 19), np.float64, "F", 3, 1, 1, True),
    ((23, 19), np.int16, "C", 2, 2, 0, False),
    ((17, 14, 11), np.float64, "F", 5, 1, 0, True),
    ((17, 14, 11), np.float32, "C", 2, 1, 3, True),
    ((17, 14, 11), np.uint8, "F", 3, 0, 2, False),
    ((16, 13, 9), np.int32, "C", 1, 2, 1, False),
    ((9, 1, 6), np.float64, "C", 2, 1, 1, False),
    ((12, 11, 9, 3), np.float64, "F", 3, 1, 4, True),
    ((12, 11, 9, 3), np.uint16, "C", 2, 1, 0, False),
]


@pytest.mark.parametrize("noise", ["rician", "gaussian"])
@pytest.mark.parametrize("shape, dtype, order, search_radius, patch_radius, threads, nan_region", CASES)
def test_denoise_equals_the_plugin(noise, shape, dtype, order, search_radius, patch_radius, threads, nan_region):
    samples = head_like(shape, nan_region=nan_region, zero_region=True)
    if np.issubdtype(dtype, np.integer):
        samples = np.nan_to_num(samples)
    volume = np.array(samples.astype(dtype), order=order)
    result = blocknlm.denoise(volume, search_radius=search_radius, patch_radius=patch_radius, strength=4.5,
                              noise=noise, threads=threads)
    # A float32 volume comes back as float32, the float64 result rounded once.
    assert result.dtype == (np.float32 if dtype == np.float32 else np.float64) and result.shape == volume.shape
    if nan_region:
        expected = plugin_seeing_finite(noise, volume, search_radius, patch_radius, 4.5)
    else:
        expected = plugin(noise, volume, search_radius, patch_radius, 4.5, threads=1)
    assert_bitwise(result, expected.astype(result.dtype))


@pytest.mark.parametrize("noise", ["rician", "gaussian"])
def test_auto_strength_is_the_estimate_of_the_first_volume_that_allows_one(noise):
    series = head_like((20, 18, 16, 2), seed=3)
    series[..., 0] = 7.0  # a constant volume allows no estimate
    sigma = blocknlm.estimate_noise(series, noise=noise)
    assert sigma == blocknlm.estimate_noise(series[..., 1], noise=noise)
    assert 2.0 < sigma < 8.0
    strength = blocknlm._core.automatic_strength_factor * sigma
    assert_bitwise(blocknlm.denoise(series, noise=noise), plugin(noise, series, 5, 1, strength))


def test_a_fortran_float64_array_is_read_in_place():
    volume = np.asfortranarray(head_like((48, 48, 48)))
    output_bytes = volume.nbytes
    for array, most in ((volume, 1.5 * output_bytes), (np.ascontiguousarray(volume), 2.5 * output_bytes)):
        tracemalloc.start()
        blocknlm.denoise(array, strength=4.0, threads=1)
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        assert output_bytes <= peak < most


REFUSALS = [
    (dict(volume=np.ones((5, 5, 5), complex)), TypeError,
     "volume must be an array of real numbers (an integer or floating-point dtype), but a complex128 array was given; "
     "take the magnitude with numpy.abs(volume) or the real part with volume.real"),
    (dict(volume=np.ones((5, 5, 5), bool)), TypeError,
     "volume must be an array of real numbers (an integer or floating-point dtype), but a bool array was given; "
     "convert it with volume.astype(numpy.float64)"),
    (dict(volume=np.ones((5, 5, 5), object)), TypeError, "but an object array was given; give an array of numbers"),
    (dict(volume=np.full((5, 5, 5), "a")), TypeError, "but a str32 array was given; give an array of numbers"),
    (dict(volume=np.float64(3.0)), ValueError,
     "volume must have 2 or 3 axes (x, y[, z]), or 4 for a series along the last axis, but a 0-D array (a scalar) "
     "was given"),
    (dict(volume=np.ones(7)), ValueError, "but an array of shape (7,) was given"),
    (dict(volume=np.ones((2, 2, 2, 2, 2))), ValueError, "but an array of shape (2, 2, 2, 2, 2) was given"),
    (dict(search_radius=float("nan")), ValueError, "search_radius must be a whole number, but nan was given"),
    (dict(patch_radius=float("inf")), ValueError, "patch_radius must be a whole number, but inf was given"),
    (dict(patch_radius=1.5), ValueError, "patch_radius must be a whole number, but 1.5 was given"),
    (dict(search_radius="5"), TypeError, "search_radius must be a whole number, but a str was given"),
    (dict(patch_radius=700), ValueError,
     "patch_radius 700 gives patches of 1401^3 voxels, more than the 2147483647 a patch may hold; use at most 644 "
     "(1 suits most volumes)"),
    (dict(search_radius=2**31), ValueError,
     "search_radius must lie between -2147483648 and 2147483647, but 2147483648 was given"),
    (dict(strength=0), ValueError,
     "strength must be a positive number or 'auto', but 0 was given; give about the noise standard deviation of the "
     "volume"),
    (dict(strength=-2.5), ValueError, "strength must be a positive number or 'auto', but -2.5 was given"),
    (dict(strength=float("nan")), ValueError,
     "strength nan is not a finite number; give about the noise standard deviation of the volume"),
    (dict(strength="automatic"), ValueError, "strength must be a positive number or 'auto', but 'automatic' was given"),
    (dict(strength=None), TypeError, "strength must be a positive number or 'auto', but a NoneType was given"),
    (dict(noise="poisson"), ValueError,
     "noise must be 'auto' (Rician unless a sample is negative), 'rician' (magnitude MRI) or 'gaussian', but "
     "'poisson' was given"),
    (dict(threads=2000), ValueError, "threads 2000 is not from 0 (every available core) to 1024"),
    (dict(threads=-1), ValueError, "threads -1 is not from 0 (every available core) to 1024"),
    (dict(volume=np.full((9, 9, 9), 5.0), strength="auto"), ValueError,
     "cannot estimate the noise of the volume: "),
    (dict(volume=np.ones((9, 9, 9)), patch_radius=300, threads=1000), MemoryError,
     "not enough memory to filter a 9x9x9 volume with patch_radius 300 on 1000 threads: by tiles it needs at least"),
]


@pytest.mark.parametrize("arguments, error, message", REFUSALS)
def test_refusals_say_what_to_fix_and_the_module_still_works(arguments, error, message):
    arguments = dict(arguments)
    volume = arguments.pop("volume", np.ones((6, 6, 6)))
    arguments.setdefault("strength", 2.0)
    with pytest.raises(error) as refused:
        blocknlm.denoise(volume, **arguments)
    assert message in str(refused.value)
    volume = head_like((10, 9, 8))
    assert_bitwise(blocknlm.denoise(volume, strength=4.0), plugin("rician", volume, 5, 1, 4.0))


def test_estimate_noise_refuses_as_denoise_does():
    with pytest.raises(TypeError, match="but a complex64 array was given"):
        blocknlm.estimate_noise(np.ones((8, 8, 8), np.complex64))
    with pytest.raises(ValueError, match=r"cannot estimate the noise of the volume: .* \(nor in any other volume of "
                                         r"the series\); give strength explicitly"):
        blocknlm.estimate_noise(np.zeros((9, 9, 9, 2)))


def test_denoise_image_keeps_affine_and_header():
    data = np.round(head_like((14, 12, 10)) * 10).astype(np.int16)
    affine = np.diag([1.5, 2.0, 2.5, 1.0])
    affine[:3, 3] = [-10, 4, 7]
    image = nibabel.Nifti1Image(data, affine)
    image.header.set_slope_inter(0.1, 2.0)
    image.header.set_xyzt_units("mm", "sec")
    image.header["descrip"] = b"subject 7"
    image = nibabel.Nifti1Image.from_bytes(image.to_bytes())
    result = blocknlm.denoise_image(image, strength=4.0, search_radius=3)
    assert isinstance(result, nibabel.Nifti1Image)
    assert result.get_data_dtype() == np.float32
    np.testing.assert_array_equal(result.affine, image.affine)
    assert result.header.get_xyzt_units() == ("mm", "sec")
    # The description is the run's, as the command line writes it (test_image.py reads the whole record).
    assert result.header["descrip"] == b"blocknlm %s rician s3 p1 h=4" % blocknlm.__version__.encode()
    assert result.header.get_zooms() == image.header.get_zooms()
    expected = blocknlm.denoise(image.get_fdata(), strength=4.0, search_radius=3)
    assert_bitwise(np.asanyarray(result.dataobj), expected.astype(np.float32))
    kept = nibabel.Nifti1Image.from_bytes(result.to_bytes())
    assert_bitwise(kept.get_fdata(dtype=np.float32), expected.astype(np.float32))
    full = blocknlm.denoise_image(image, dtype=np.float64, strength=4.0, search_radius=3)
    assert_bitwise(np.asanyarray(full.dataobj), expected)


@pytest.mark.parametrize("noise", ["rician", "gaussian"])
@pytest.mark.parametrize("shape, box", [
    ((21, 18, 15), ((0, 7), (5, 18), (3, 4))),
    ((21, 18, 15), ((10, 21), (0, 18), (0, 15))),
    ((25, 22), (slice(4, 9), slice(None))),
])
def test_a_tile_equals_its_box_of_the_whole_run(noise, shape, box):
    volume = head_like(shape, nan_region=True)
    whole = blocknlm.denoise(volume, strength=4.0, noise=noise, search_radius=3, patch_radius=1)
    source = blocknlm.tile_input_box(shape, box, search_radius=3, patch_radius=1)
    tile = blocknlm.denoise_tile(volume[source], shape, box, strength=4.0, noise=noise, search_radius=3,
                                 patch_radius=1)
    boxes = tuple(b if isinstance(b, slice) else slice(*b) for b in box)
    assert_bitwise(tile, whole[boxes])
    assert blocknlm.halo(3, 1) == 3 + 1 + 1 and blocknlm.halo(0, 2) == 3 and blocknlm.halo(4, -1) == 0


def test_tile_refusals():
    volume = head_like((12, 12, 12))
    with pytest.raises(ValueError, match=r"samples must be the volume's samples over tile_input_box\(\), of shape "
                                         r"\(8, 12, 12\) for this output_box, but \(12, 12, 12\) was given"):
        blocknlm.denoise_tile(volume, (12, 12, 12), ((0, 3), (0, 12), (0, 12)), strength=2.0, noise="rician",
                              search_radius=3, patch_radius=1)
    with pytest.raises(ValueError, match="strength must be a positive number \\(a tile takes the whole volume's "
                                         "strength: estimate it once with estimate_noise\\), but 'auto' was given"):
        blocknlm.denoise_tile(volume, (12, 12, 12), ((0, 12),) * 3, strength="auto", noise="rician")
    with pytest.raises(ValueError, match="output_box must lie in the volume"):
        blocknlm.tile_input_box((12, 12, 12), ((0, 13), (0, 12), (0, 12)))


def slow_volume():
    """A volume whose run at search radius 12 takes several seconds on two threads."""
    return head_like((96, 96, 96), seed=5)


def test_progress_reports_in_order_and_an_exception_from_it_stops_the_run():
    volume = head_like((30, 30, 30))
    reports = []
    blocknlm.denoise(volume, strength=4.0, progress=lambda done, total: reports.append((done, total)))
    assert reports and reports[-1][0] == reports[-1][1] > 0
    assert [done for done, _ in reports] == sorted(done for done, _ in reports)

    class Stop(Exception):
        pass

    def stop(done, total):
        raise Stop()

    started = time.monotonic()
    with pytest.raises(Stop):
        blocknlm.denoise(slow_volume(), strength=4.0, search_radius=12, threads=2, progress=stop)
    assert time.monotonic() - started < 3.0
    started = time.monotonic()
    with pytest.raises(Stop):
        big = slow_volume()
        blocknlm.denoise_tile(big, big.shape, ((0, 96),) * 3, strength=4.0, noise="rician", search_radius=12,
                              threads=2, progress=stop)
    assert time.monotonic() - started < 3.0
    blocknlm.denoise(volume, strength=4.0, progress=True)


# The calls that take progress=True, given the volume and their progress.
PROGRESS_CALLS = [
    ("denoise", lambda volume, progress: blocknlm.denoise(volume, strength=4.0, progress=progress)),
    ("denoise_tile", lambda volume, progress: blocknlm.denoise_tile(volume, volume.shape, ((0, 30), (0, 30), (4, 26)),
                                                                    strength=4.0, noise="rician", progress=progress)),
    ("denoise_image", lambda volume, progress: blocknlm.denoise_image(nibabel.Nifti1Image(volume, np.eye(4)),
                                                                      strength=4.0, progress=progress)),
]


@pytest.mark.parametrize("call", [call for _, call in PROGRESS_CALLS], ids=[name for name, _ in PROGRESS_CALLS])
def test_progress_true_draws_one_bar_made_with_its_total(monkeypatch, call):
    volume = head_like((30, 30, 30))
    totals = []
    call(volume, lambda done, total: totals.append(total))
    bars, drawing = [], io.StringIO()

    class RecordedBar(tqdm.tqdm):
        def __init__(self, *arguments, **options):
            super().__init__(*arguments, file=drawing, **options)
            bars.append(self.total)

    monkeypatch.setattr(tqdm, "tqdm", RecordedBar)
    call(volume, True)
    total = totals[-1]
    assert bars == [total] and total > 0
    # Every line drawn counts towards the total: none of a bar without one ("0blocks [00:00, ?blocks/s]").
    lines = [line for line in re.split(r"[\r\n]", drawing.getvalue()) if line.strip()]
    assert lines and all("/%d [" % total in line for line in lines), lines
    assert "%d/%d [" % (total, total) in lines[-1]


def test_ctrl_c_stops_a_long_run_with_keyboard_interrupt():
    volume = slow_volume()
    timer = threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT))
    started = time.monotonic()
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        blocknlm.denoise(volume, strength=4.0, search_radius=12, threads=2)
    # The signal comes at 0.5 s; the whole run would take half a minute.
    assert time.monotonic() - started < 2.0
    assert_bitwise(blocknlm.denoise(volume[:10, :10, :10], strength=4.0),
                   plugin("rician", volume[:10, :10, :10], 5, 1, 4.0))


def test_the_gil_is_released_while_the_engine_runs():
    volume = head_like((64, 64, 64))
    ticks = []
    running = threading.Event()

    def count():
        running.set()
        while running.is_set():
            ticks.append(None)
            time.sleep(0.001)

    counter = threading.Thread(target=count)
    counter.start()
    running.wait()
    started = time.monotonic()
    blocknlm.denoise(volume, strength=4.0, search_radius=6, threads=1)
    elapsed = time.monotonic() - started
    running.clear()
    counter.join()
    # Held, the GIL would leave the counter no tick at all while the engine runs.
    assert elapsed > 0.1 and len(ticks) >= 20
