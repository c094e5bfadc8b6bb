"""What the Python tests share: volumes with structure, noise, NaN and zero
regions, and the bitwise comparison in which all NaNs are equal."""

import numpy as np
import pytest


def head_like(shape, seed=1, sigma=4.0, nan_region=False, zero_region=False):
    """An ellipsoid of two tissues over a dark background, with Rician noise; axis 0 is x."""
    rng = np.random.default_rng(seed)
    axes = np.meshgrid(*[np.linspace(-1.0, 1.0, n) if n > 1 else np.zeros(1) for n in shape[:3]], indexing="ij")
    radius = np.sqrt(sum(a * a for a in axes))
    clean = np.where(radius < 0.8, 60.0, 5.0) + np.where(radius < 0.45, 40.0, 0.0)
    if len(shape) == 4:
        clean = np.stack([clean * (1.0 + 0.1 * t) for t in range(shape[3])], axis=-1)
    noisy = np.hypot(clean + sigma * rng.standard_normal(clean.shape), sigma * rng.standard_normal(clean.shape))
    if nan_region:
        noisy[tuple(slice(1, 3) for _ in shape[:3])] = np.nan
    if zero_region:
        noisy[tuple(slice(n - 3, n) for n in shape[:3])] = 0.0
    return noisy


def assert_bitwise(actual, expected):
    actual = np.asarray(actual, dtype=np.float64)
    expected = np.asarray(expected, dtype=np.float64)
    assert actual.shape == expected.shape
    both_nan = np.isnan(actual) & np.isnan(expected)
    same_bits = actual.view(np.uint64) == expected.view(np.uint64)
    differing = np.count_nonzero(~(same_bits | both_nan))
    assert differing == 0, "%d of %d voxels differ" % (differing, actual.size)


@pytest.fixture(scope="session")
def volume_40():
    """A 41x40x42 volume, at least 40^3 as the chunking tests need."""
    return np.asfortranarray(head_like((41, 40, 42), seed=7))
