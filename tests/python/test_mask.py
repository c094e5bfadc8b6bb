"""denoise(mask=...): inside the mask the unmasked run bit for bit, outside
the input; the mask as the object of the automatic strength; an empty mask;
the refusals."""

import warnings

import nibabel
import numpy as np
import pytest

import blocknlm
from conftest import assert_bitwise, head_like


def brain_mask(shape):
    """An inner ellipsoid and the slab x < 2, which cuts head_like's NaN region in two."""
    axes = np.meshgrid(*[np.linspace(-1.0, 1.0, n) for n in shape], indexing="ij")
    inside = np.sqrt(sum(a * a for a in axes)) < 0.6
    inside[:2] = True
    return inside


def masked_expectation(volume, mask, **options):
    unmasked = blocknlm.denoise(volume, **options)
    inside = mask != 0
    if volume.ndim == 4:
        inside = inside[..., np.newaxis]
    return np.where(inside, unmasked, volume.astype(np.float64))


# volume shape, volume dtype and order, mask dtype and order, threads
CASES = [
    ((17, 14, 11), np.float64, "F", bool, "F", 0),
    ((17, 14, 11), np.float32, "C", np.float64, "C", 3),
    ((16, 13, 9), np.int16, "F", np.uint8, "C", 1),
    ((12, 11, 9, 3), np.float64, "F", bool, "C", 4),
    ((12, 11, 9, 3), np.uint16, "C", np.float32, "F", 0),
    ((23, 19), np.float64, "C", np.int32, "F", 2),
]


@pytest.mark.parametrize("noise", ["rician", "gaussian"])
@pytest.mark.parametrize("shape, dtype, order, mask_dtype, mask_order, threads", CASES)
def test_inside_the_mask_is_the_unmasked_run_and_outside_the_input(noise, shape, dtype, order, mask_dtype,
                                                                    mask_order, threads):
    samples = head_like(shape, nan_region=True, zero_region=True)
    if np.issubdtype(dtype, np.integer):
        samples = np.nan_to_num(samples)
    volume = np.array(samples.astype(dtype), order=order)
    inside = brain_mask(shape[:3] if len(shape) > 2 else shape)
    # Any non-zero value is inside, negative and fractional ones too.
    inside_value = -0.5 if np.issubdtype(mask_dtype, np.floating) else 3
    mask = np.array(inside if mask_dtype is bool else np.where(inside, inside_value, 0).astype(mask_dtype),
                    order=mask_order)
    options = dict(search_radius=3, patch_radius=1, strength=4.5, noise=noise, threads=threads)
    result = blocknlm.denoise(volume, mask=mask, **options)
    assert result.dtype == (np.float32 if dtype == np.float32 else np.float64)
    assert result.shape == volume.shape and result.flags.f_contiguous
    assert_bitwise(result, masked_expectation(volume, inside, **options))


@pytest.mark.parametrize("noise", ["rician", "gaussian"])
def test_auto_strength_estimates_on_the_mask(noise):
    series = head_like((20, 18, 16, 2), seed=3)
    mask = brain_mask((20, 18, 16))
    sigma = blocknlm.estimate_noise(series, noise=noise, mask=mask)
    assert sigma != blocknlm.estimate_noise(series, noise=noise)
    result = blocknlm.denoise(series, noise=noise, mask=mask)
    assert_bitwise(result, blocknlm.denoise(series, noise=noise, mask=mask))
    assert_bitwise(result, masked_expectation(series, mask, strength=blocknlm._core.automatic_strength_factor * sigma,
                                              noise=noise))


def test_an_empty_mask_gives_the_input_with_a_warning_and_estimates_nothing():
    volume = np.full((9, 8, 7), 5, np.int16)  # constant: an estimate would be refused
    with pytest.warns(UserWarning, match=r"^mask holds no voxel; the result is the volume unfiltered$"):
        result = blocknlm.denoise(volume, mask=np.zeros((9, 8, 7), bool))
    assert result.dtype == np.float64 and result.flags.f_contiguous
    assert_bitwise(result, volume)


def test_denoise_image_takes_a_mask_image_on_its_grid():
    affine = np.diag([1.5, 2.0, 2.5, 1.0])
    affine[:3, 3] = [-10, 4, 7]
    image = nibabel.Nifti1Image(head_like((14, 12, 10)), affine)
    inside = brain_mask((14, 12, 10))
    stored = nibabel.Nifti1Image(inside.astype(np.uint8)[..., np.newaxis], affine)
    mask_image = nibabel.Nifti1Image.from_bytes(stored.to_bytes())
    result = blocknlm.denoise_image(image, dtype=np.float64, mask=mask_image, strength=4.0)
    assert_bitwise(np.asanyarray(result.dataobj), masked_expectation(image.get_fdata(), inside, strength=4.0))
    shifted = affine.copy()
    shifted[0, 3] += 0.01
    with pytest.raises(ValueError) as refused:
        blocknlm.denoise_image(image, mask=nibabel.Nifti1Image(inside.astype(np.uint8), shifted), strength=4.0)
    assert str(refused.value) == ("mask's affine differs from the image's by more than 1e-4 in row 1, column 4 "
                                  "(-9.99 against -10); give a 3-D mask on the image's grid")


GRID = "; give a 3-D mask on the volume's grid"
REFUSALS = [
    ((20, 18, 16), np.ones((19, 18, 16), bool), ValueError, "mask is 19x18x16 voxels, but volume is 20x18x16" + GRID),
    ((20, 18, 16), np.ones((20, 18), bool), ValueError, "mask is 20x18 voxels, but volume is 20x18x16" + GRID),
    ((20, 18, 16, 2), np.ones((20, 18, 16, 2), bool), ValueError,
     "mask must have the volume's 3 axes, but an array of shape (20, 18, 16, 2) was given" + GRID +
     ", which applies to every volume of the series"),
    ((20, 18, 16), np.ones(20, bool), ValueError, "mask must have the volume's 3 axes, but an array of shape (20,) "
                                                  "was given" + GRID),
    ((20, 18, 16), np.float64(1.0), ValueError, "mask must have the volume's 3 axes, but a 0-D array (a scalar) "
                                                "was given" + GRID),
    ((20, 18), np.ones((20, 18, 1), bool), ValueError,
     "mask is 20x18x1 voxels, but volume is 20x18; give a 2-D mask on the volume's grid"),
    ((20, 18, 16), np.ones((20, 18, 16), complex), TypeError,
     "mask must be an array of bools or real numbers, non-zero for the voxels to filter, but a complex128 array was "
     "given; give a bool array on the volume's grid"),
    ((20, 18, 16), np.ones((20, 18, 16), object), TypeError, "but an object array was given"),
    ((20, 18, 16), np.full((20, 18, 16), "a"), TypeError, "but a str32 array was given"),
]


@pytest.mark.parametrize("shape, mask, error, message", REFUSALS)
def test_mask_refusals_say_what_to_fix_and_the_module_still_works(shape, mask, error, message):
    volume = head_like(shape)
    for call in (lambda: blocknlm.denoise(volume, strength=4.0, mask=mask),
                 lambda: blocknlm.estimate_noise(volume, mask=mask)):
        with pytest.raises(error) as refused:
            call()
        assert message in str(refused.value)
    inside = brain_mask((10, 9, 8))
    small = head_like((10, 9, 8))
    assert_bitwise(blocknlm.denoise(small, strength=4.0, mask=inside), masked_expectation(small, inside, strength=4.0))
