"""The volumes and masks that the rules of a run are tried on, shared by test_run_rules.py and the contract of every
front end (tests/contract/test_contract.py), so that both judge the same samples: float64 in Fortran order, axis 0
is x.

head_like comes from the conftest of the suite that runs: this folder's own, or the contract's, which loads this
folder's conftest and gives its head_like."""

import numpy as np

from conftest import head_like

SHAPE = (23, 20, 19)
FAST = {"search_radius": 2, "patch_radius": 1}  # small radii: the rules, not the filter, are under test


def ball(shape=SHAPE, radius=0.7):
    """The voxels within radius of the centre, the volume spanning -1 to 1 along each axis: a bool array."""
    axes = np.meshgrid(*[np.linspace(-1.0, 1.0, n) for n in shape], indexing="ij")
    return np.sqrt(sum(a * a for a in axes)) < radius


def noisy(seed=3, shape=SHAPE):
    """Magnitude data: a head of two tissues with Rician noise."""
    return np.asfortranarray(head_like(shape, seed=seed))


def negative_background(seed=11):
    """Gaussian noise over two tissues on a negative background, spanning -42 to 40: no magnitude data."""
    rng = np.random.default_rng(seed)
    samples = ball(radius=0.8) * 35.0 + ball(radius=0.45) * 15.0 - 25.0 + 4.0 * rng.standard_normal(SHAPE)
    low, high = samples.min(), samples.max()
    return np.asfortranarray(-42.0 + (samples - low) * (82.0 / (high - low)))


def with_nan_slab(seed=4):
    """noisy(seed) with NaN in the slab z = 8 to 10."""
    samples = noisy(seed=seed)
    samples[:, :, 8:11] = np.nan
    return samples
