"""Every front end on one table of cases: the command line, blocknlm.denoise,
blocknlm.dask on threads and on a cluster, denoise_zarr, denoise_files and
denoise_image each get the same samples, and each row must give the same
samples to the bit everywhere (all NaNs equal), or the same kind of refusal.

A failure names the row and, for each front end, what it did: "zarr: 12096 of
13824 voxels differ" says which door drifted."""

import os
import subprocess
import sys
import warnings
from dataclasses import dataclass
from typing import Callable, Optional

import dask.array as da
import nibabel
import numpy as np
import pytest
import zarr

import blocknlm
import blocknlm.dask
from conftest import head_like, varying_noise

# The volumes that test_run_rules.py takes too, from tests/python, which ctest leaves off this suite's path.
sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "python"))
from rule_volumes import FAST, SHAPE, ball, negative_background, noisy, with_nan_slab  # noqa: E402

CHUNK = 13  # along each spatial axis: smaller than the volume, so chunk borders fall inside it

RAN = "ran"
ARGUMENT_OR_INPUT = "refused as argument-or-input"
MEMORY = "refused as memory"
ERROR = "failed"  # any other exception: never an acceptable refusal

CLI_EXIT_CODES = {"argument": 2, "input": 3, "memory": 5}
CLI_REFUSALS = {2: ARGUMENT_OR_INPUT, 3: ARGUMENT_OR_INPUT, 5: MEMORY}
PYTHON_REFUSALS = {"argument": ARGUMENT_OR_INPUT, "input": ARGUMENT_OR_INPUT, "memory": MEMORY}


# The volumes beyond those of rule_volumes, float64 in Fortran order (axis 0 is x), and the masks on their grid.

def with_infinities():
    samples = noisy(seed=5)
    for voxel, value in (((3, 4, 5), np.inf), ((10, 10, 10), -np.inf), ((20, 15, 2), np.inf), ((11, 3, 17), -np.inf)):
        samples[voxel] = value
    return samples


def rising_noise(seed=12):
    """Rician noise whose sigma rises from the centre of the head outwards."""
    return np.asfortranarray(varying_noise(SHAPE, seed=seed)[0])


def with_nan_slab_and_rising_noise():
    samples = rising_noise(seed=13)
    samples[:, 3:5, :] = np.nan
    return samples


def ball_in_air(n=48, radius=10, sigma=3.0, seed=15):
    """A ball of tissue in air that is clear far from it, with uniform Rician noise: big enough for the air's factor
    at the global level, too small for its map's spread to be judged."""
    rng = np.random.default_rng(seed)
    x, y, z = np.meshgrid(*[np.arange(n) - (n - 1) / 2.0] * 3, indexing="ij")
    clean = np.where(np.sqrt(x * x + y * y + z * z) < radius, 80.0 + x, 0.0)
    return np.asfortranarray(np.hypot(clean + sigma * rng.standard_normal(clean.shape),
                                      sigma * rng.standard_normal(clean.shape)))


def series_with_constant_first():
    series = np.asfortranarray(head_like(SHAPE + (3,), seed=8))
    series[..., 0] = 50.0
    return series


# What a row must give: a reference computed with blocknlm.denoise, or a refusal.

def numpy_with(**changes):
    return lambda row: blocknlm.denoise(row.volume, **{**row.options, **changes})


def numpy_inside(mask):
    """denoise() with mask inside, the input outside, whatever denoise() itself leaves there."""
    def reference(row):
        filtered = blocknlm.denoise(row.volume, **row.options, mask=mask)
        return np.where(mask, filtered, row.volume)
    return reference


def unfiltered(row):
    return np.asarray(row.volume, dtype=np.float64)


def finite_filtered(row):
    """The filter sees NaN and infinite samples as 0; the output keeps them at their voxels."""
    finite = np.isfinite(row.volume)
    filtered = blocknlm.denoise(np.where(finite, row.volume, 0.0), **row.options)
    return np.where(finite, filtered, row.volume)


def global_level_strength(row):
    """The global level is the automatic strength of one sigma for the whole volume."""
    sigma = blocknlm.estimate_noise(row.volume, "rician")
    return blocknlm.denoise(row.volume, **{**row.options, "noise_level": "auto", "strength": 1.05 * sigma})


def global_level_clearing_the_air(row):
    """The automatic level stays global and takes 1.5 times its strength in the clear air, unlike one strength."""
    result, record = blocknlm.denoise(row.volume, **row.options, return_record=True)
    assert record.noise_level == "global" and record.strength_air_factor == 1.5, record
    assert not np.array_equal(result, global_level_strength(row)), "the row must clear some air"
    return result


def series_strength_from_second(row):
    """The first volume is constant and allows no estimate: the second one sets the strength of all three."""
    sigma = blocknlm.estimate_noise(row.volume[..., 1], "rician")
    return blocknlm.denoise(row.volume, **{**row.options, "strength": 1.05 * sigma})


@dataclass
class Row:
    name: str
    volume: np.ndarray
    options: dict
    mask: Optional[np.ndarray] = None
    reference: Optional[Callable] = None  # the samples every front end must give
    refused: Optional[str] = None  # or the refusal every front end must give: "argument", "input", "memory"
    warns: bool = False
    cli_says: str = ""  # a word the command line's refusal must hold

    def __post_init__(self):
        assert (self.reference is None) != (self.refused is None)


NAN_BACKGROUND = np.where(ball(), 1.0, np.nan)
BRAIN = ball().astype(np.uint8)
NEGATIVE = negative_background()

ROWS = [
    # Masks: NaN is outside, as in a resampled mask's background; a mask without a voxel inside filters nothing.
    Row("nan_background_mask", noisy(), {**FAST, "strength": 4.0}, mask=NAN_BACKGROUND,
        reference=numpy_inside(NAN_BACKGROUND == 1)),
    Row("all_nan_mask", noisy(), {**FAST, "strength": 4.0}, mask=np.full(SHAPE, np.nan), reference=unfiltered,
        warns=True),
    Row("empty_mask", noisy(), {**FAST, "strength": 4.0}, mask=np.zeros(SHAPE), reference=unfiltered, warns=True),
    Row("auto_strength_with_mask", noisy(seed=6), {**FAST, "strength": "auto"}, mask=BRAIN,
        reference=numpy_inside(BRAIN == 1)),
    # The noise model: the default picks the plain estimator for data with a negative sample.
    Row("negative_samples_default_noise", NEGATIVE, {**FAST}, reference=numpy_with(noise="gaussian")),
    Row("explicit_rician_on_negative", NEGATIVE, {**FAST, "strength": 4.0, "noise": "rician"}, refused="input"),
    # Scale and strength that the filter cannot serve.
    Row("adc_scale", np.asfortranarray(noisy(seed=7) * 1.25e-5), {**FAST, "strength": "auto"}, refused="input",
        cli_says="scale"),
    Row("huge_rician_strength", noisy(), {**FAST, "strength": 1e160, "noise": "rician"}, refused="argument"),
    # A patch wider than the volume would only repeat mirrored samples.
    Row("patch_wider_than_the_volume", noisy(), {"search_radius": 2, "patch_radius": 24, "strength": 4.0},
        refused="argument", cli_says="patch-radius 24 is larger than the volume's largest extent (23 voxels)"),
    # NaN and infinite samples.
    Row("nan_samples", with_nan_slab(), {**FAST, "strength": 4.0, "noise": "rician"}, reference=finite_filtered),
    Row("inf_samples", with_infinities(), {**FAST, "strength": 4.0, "noise": "gaussian", "threads": 2},
        reference=finite_filtered),
    # Sample types, series and the defaults.
    Row("integer_input", np.asfortranarray(np.round(noisy(seed=9) * 10.0).astype(np.int16)), {**FAST},
        reference=numpy_with()),
    Row("series_auto_strength", series_with_constant_first(), {**FAST, "strength": "auto"},
        reference=series_strength_from_second),
    Row("plain_auto", noisy(seed=10), {}, reference=numpy_with()),
    # The choices in any case, as ANTs and other tools write them.
    Row("choices_in_any_case", noisy(seed=14), {**FAST, "strength": "Auto", "noise": "Rician", "noise_level": "Global"},
        reference=numpy_with(strength="auto", noise="rician", noise_level="global")),
    # The noise level: the local map forced (the volume is too small for the automatic level to judge it), with
    # NaN samples and a mask, with a given strength (refused), and the global level.
    Row("noise_map_forced", rising_noise(), {**FAST, "noise_level": "map"}, reference=numpy_with()),
    Row("noise_map_nan_and_mask", with_nan_slab_and_rising_noise(), {**FAST, "noise_level": "map"}, mask=BRAIN,
        reference=numpy_inside(BRAIN == 1)),
    Row("noise_map_with_given_strength", rising_noise(), {**FAST, "noise_level": "map", "strength": 4.0},
        refused="argument", cli_says="noise-level"),
    Row("noise_level_global", rising_noise(), {**FAST, "noise_level": "global"}, reference=global_level_strength),
    Row("global_level_clears_the_air", ball_in_air(), {**FAST}, reference=global_level_clearing_the_air),
]


# The outcome of one front end on one row.

@dataclass
class Outcome:
    kind: str
    samples: Optional[np.ndarray] = None
    detail: str = ""  # what the refusal said
    exit_code: Optional[int] = None  # the command line's, where it ran
    warned: bool = False

    def describe(self):
        if self.kind == RAN:
            return "ran"
        code = "" if self.exit_code is None else " (exit %d)" % self.exit_code
        return "%s%s: %s" % (self.kind, code, self.detail)


def float64_samples(samples, dtype=None):
    """A run's result; dtype is the one it was given in, when samples were read into float64 from a file."""
    dtype = samples.dtype if dtype is None else dtype
    if dtype != np.float64:
        return Outcome(ERROR, detail="gave %s samples, not float64" % dtype)
    return Outcome(RAN, samples=np.asarray(samples, dtype=np.float64))


def exit_outcome(code, message):
    return Outcome(CLI_REFUSALS.get(code, ERROR), detail=message, exit_code=code)


def run_python(call):
    """call() gives an Outcome; Python exceptions become refusals, and UserWarnings are noted."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            outcome = call()
        except (ValueError, TypeError) as error:
            outcome = Outcome(ARGUMENT_OR_INPUT, detail="%s: %s" % (type(error).__name__, error))
        except MemoryError as error:
            outcome = Outcome(MEMORY, detail="MemoryError: %s" % error)
        except Exception as error:  # a RuntimeError or any other: the row fails
            outcome = Outcome(ERROR, detail="%s: %s" % (type(error).__name__, error))
    outcome.warned = any(issubclass(warning.category, UserWarning) for warning in caught)
    return outcome


# The front ends. Each takes the row and its folder of files (in.nii and mask.nii, written once).

def mask_option(row, mask):
    return {} if row.mask is None else {"mask": mask}


def chunks_of(volume):
    return (CHUNK,) * 3 + volume.shape[3:]


def command_line_arguments(options):
    names = {"search_radius": "--search-radius", "patch_radius": "--patch-radius", "strength": "--strength",
             "noise": "--noise", "threads": "--threads", "noise_level": "--noise-level"}
    arguments = []
    for name, value in options.items():
        arguments += [names[name], value if isinstance(value, str) else repr(value)]
    return arguments


def run_cli(row, folder, executable):
    output = folder / "cli.nii"
    command = [executable, "denoise", str(folder / "in.nii"), str(output), "--datatype", "float64"]
    command += command_line_arguments(row.options)
    if row.mask is not None:
        command += ["--mask", str(folder / "mask.nii")]
    # A warning row runs without --quiet, so that the warning can show.
    run = subprocess.run(command + ([] if row.warns else ["--quiet"]), stdin=subprocess.DEVNULL,
                         capture_output=True, text=True, errors="replace")
    lines = [line for line in run.stderr.splitlines() if line.strip()]
    if run.returncode != 0:
        outcome = exit_outcome(run.returncode, lines[-1] if lines else "no message")
    else:
        image = nibabel.load(str(output))
        outcome = float64_samples(image.get_fdata(dtype=np.float64), image.get_data_dtype())
    outcome.warned = any("warning" in line.lower() for line in lines)
    return outcome


def run_numpy(row, folder, client):
    return float64_samples(blocknlm.denoise(row.volume, **row.options, **mask_option(row, row.mask)))


def lazy_dask(row):
    mask = None if row.mask is None else da.from_array(row.mask, chunks=(CHUNK,) * 3)
    return blocknlm.dask.denoise(da.from_array(row.volume, chunks=chunks_of(row.volume)), **row.options,
                                 **mask_option(row, mask))


def run_dask(row, folder, client):
    return float64_samples(lazy_dask(row).compute(scheduler="threads"))


def run_cluster(row, folder, client):
    return float64_samples(client.compute(lazy_dask(row)).result())


def zarr_array(path, samples):
    array = zarr.open_array(str(path), mode="w", shape=samples.shape, chunks=chunks_of(samples)[:samples.ndim],
                            dtype=samples.dtype)
    array[...] = samples
    return array


def run_zarr(row, folder, client):
    source = zarr_array(folder / "in.zarr", row.volume)
    mask = None if row.mask is None else zarr_array(folder / "mask.zarr", row.mask)
    target = blocknlm.dask.denoise_zarr(source, str(folder / "out.zarr"), chunks=source.chunks, **row.options,
                                        **mask_option(row, mask))
    return float64_samples(zarr.open_array(target, mode="r")[...])


def run_files(row, folder, client):
    output = folder / "files.nii"
    results = blocknlm.dask.denoise_files([str(folder / "in.nii")], [str(output)], datatype="float64",
                                          **row.options, **mask_option(row, str(folder / "mask.nii")))
    if not results[0].ok:
        return exit_outcome(results[0].exit_code, results[0].error)
    image = nibabel.load(str(output))
    return float64_samples(image.get_fdata(dtype=np.float64), image.get_data_dtype())


def run_image(row, folder, client):
    mask = None if row.mask is None else nibabel.Nifti1Image(row.mask, np.eye(4))
    image = blocknlm.denoise_image(nibabel.Nifti1Image(row.volume, np.eye(4)), dtype=np.float64, **row.options,
                                   **mask_option(row, mask))
    return float64_samples(image.get_fdata(dtype=np.float64), image.get_data_dtype())


PYTHON_FRONT_ENDS = {"numpy": run_numpy, "dask": run_dask, "cluster": run_cluster, "zarr": run_zarr,
                     "files": run_files, "image": run_image}


# The comparison.

def differing_voxels(actual, expected):
    """Voxels whose bits differ, NaNs of any payload being equal; None when the shapes differ."""
    if actual.shape != expected.shape:
        return None
    both_nan = np.isnan(actual) & np.isnan(expected)
    return int(np.count_nonzero(~((actual.view(np.uint64) == expected.view(np.uint64)) | both_nan)))


def against_reference(outcome, reference):
    if outcome.kind != RAN:
        return "expected samples, but %s" % outcome.describe()
    differing = differing_voxels(outcome.samples, reference)
    if differing is None:
        return "gave shape %s, not %s" % (outcome.samples.shape, reference.shape)
    return "%d of %d voxels differ" % (differing, reference.size) if differing else None


def against_refusal(front_end, outcome, row):
    if front_end == "cli":
        expected = CLI_EXIT_CODES[row.refused]
        if outcome.exit_code != expected:
            return "expected exit %d (%s), but %s" % (expected, row.refused, outcome.describe())
        if row.cli_says and row.cli_says not in outcome.detail:
            return "refused without saying '%s': %s" % (row.cli_says, outcome.detail)
        return None
    expected = PYTHON_REFUSALS[row.refused]
    return None if outcome.kind == expected else "expected %s, but %s" % (expected, outcome.describe())


def verdict(front_end, outcome, row, reference):
    """None when the front end keeps the row's contract, else what it did instead."""
    problems = [against_reference(outcome, reference) if row.refused is None else
                against_refusal(front_end, outcome, row)]
    if row.warns and not outcome.warned:
        problems.append("gave no warning")
    problems = [problem for problem in problems if problem]
    return "; ".join(problems) if problems else None


def write_inputs(row, folder):
    nibabel.save(nibabel.Nifti1Image(row.volume, np.eye(4)), str(folder / "in.nii"))
    if row.mask is not None:
        nibabel.save(nibabel.Nifti1Image(row.mask, np.eye(4)), str(folder / "mask.nii"))


@pytest.mark.parametrize("row", ROWS, ids=[row.name for row in ROWS])
def test_every_front_end_keeps_the_row(row, tmp_path, executable, client):
    write_inputs(row, tmp_path)
    outcomes = {"cli": run_cli(row, tmp_path, executable)}
    for name, run in PYTHON_FRONT_ENDS.items():
        outcomes[name] = run_python(lambda: run(row, tmp_path, client))
    reference = None
    if row.refused is None:
        computed = run_python(lambda: float64_samples(row.reference(row)))
        if computed.kind != RAN:
            pytest.fail("%s: the reference could not be computed: %s" % (row.name, computed.describe()), pytrace=False)
        reference = computed.samples
    verdicts = {name: verdict(name, outcome, row, reference) for name, outcome in outcomes.items()}
    report = ["%s: %s" % (name, problem or "ok") for name, problem in verdicts.items()]
    if any(verdicts.values()):
        pytest.fail("%s, front ends that drifted:\n  %s" % (row.name, "\n  ".join(report)), pytrace=False)
