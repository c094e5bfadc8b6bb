"""denoise_image against the command line on the same NIfTI file: the shapes the command line takes (a 1-D or
2-D image is a volume one voxel thick, extents of 1 beyond the fourth are nothing), an integer result that
keeps the image's scaling as --datatype input does, sample for sample, and the record of the run in the header
(its description and its comment extension), read back by nibabel."""

import json
import subprocess
import warnings

import nibabel
import numpy as np
import pytest

import blocknlm
from blocknlm._files import _command_line
from conftest import assert_bitwise, head_like, varying_noise

FAST = dict(search_radius=2, patch_radius=1)


def command_line(input_path, output_path, *options):
    """blocknlm denoise on a file with FAST; its exit code and last message."""
    run = subprocess.run([_command_line(), "denoise", str(input_path), str(output_path), "--quiet", "-s", "2", "-p",
                          "1", *options], capture_output=True, text=True)
    return run.returncode, run.stderr.strip()


def save(path, samples, image_class=nibabel.Nifti1Image):
    nibabel.save(image_class(samples, np.eye(4)), str(path))
    return nibabel.load(str(path))


def plane_mask(shape):
    return (head_like(shape[:2], seed=5) > 50).astype(np.uint8).reshape(shape)


# The image's shape, its mask's shape (or None), and what both doors give: the result (RAN) or a refusal.
RAN = "ran"
SHAPES = [
    ((40,), None, RAN),
    ((12, 11, 10, 1, 1), None, RAN),
    ((12, 11, 10, 2, 1, 1), None, RAN),   # a series of two, with extents of 1 beyond
    ((20, 18), (20, 18, 1), RAN),
    ((20, 18, 1), (20, 18), RAN),
    ((20, 18), (20, 18, 1, 1, 1), RAN),
    ((12, 11, 10, 1, 2), None, "only 1-D to 3-D volumes and 4-D series are supported"),
]


@pytest.mark.parametrize("shape, mask_shape, expected", SHAPES)
def test_an_image_of_any_shape_the_command_line_takes_gives_its_samples(tmp_path, shape, mask_shape, expected):
    samples = head_like(shape[:4] if len(shape) <= 4 else shape[:3] + (int(np.prod(shape[3:])),), seed=3)
    image = save(tmp_path / "in.nii", samples.reshape(shape, order="F"))
    options, mask = ["--datatype", "float64", "--strength", "5"], None
    if mask_shape is not None:
        mask = save(tmp_path / "mask.nii", plane_mask(mask_shape))
        options.append("--mask=%s" % (tmp_path / "mask.nii"))
    code, message = command_line(tmp_path / "in.nii", tmp_path / "out.nii", *options)
    if expected != RAN:
        assert code == 3 and expected in message
        with pytest.raises(ValueError, match=expected):
            blocknlm.denoise_image(image, dtype=np.float64, strength=5.0, **FAST)
        return
    assert code == 0, message
    result = blocknlm.denoise_image(image, dtype=np.float64, mask=mask, strength=5.0, **FAST)
    written = np.asanyarray(nibabel.load(str(tmp_path / "out.nii")).dataobj)
    assert result.shape == shape == written.shape
    assert_bitwise(np.asanyarray(result.dataobj), written)
    # The mask is no mere decoration: it changes the result.
    if mask is not None:
        unmasked = blocknlm.denoise_image(image, dtype=np.float64, strength=5.0, **FAST)
        assert not np.array_equal(np.asanyarray(unmasked.dataobj), written)


def scaled_by_nibabel(path):
    """Floats from 3e5 to 7e5 saved as int16: nibabel picks a slope and an intercept to hold them."""
    values = np.abs(5e5 + 1e5 * np.random.default_rng(4).standard_normal((14, 13, 12)))
    nibabel.save(nibabel.Nifti1Image(values, np.eye(4), dtype=np.int16), str(path))


def stored_with(dtype, slope, intercept, image_class=nibabel.Nifti1Image):
    """Integers of dtype saved with scl_slope and scl_inter as given."""
    def write(path):
        stored = np.round(head_like((14, 13, 12), seed=6) * 2.0).astype(dtype)
        image = image_class(stored, np.eye(4))
        image.header.set_slope_inter(slope, intercept)
        nibabel.save(image, str(path))

    return write


# The input file and the strength (in the scaled samples' units), for an integer result in the input's dtype.
INTEGER_IMAGES = [
    ("int16 scaled by nibabel", scaled_by_nibabel, 4e4),
    ("uint8 with a slope and an intercept", stored_with(np.uint8, 0.5, 10.0), 4.0),
    ("int16 with a negative slope", stored_with(np.int16, -0.25, 100.0), 2.0),
    ("int32 in NIfTI-2", stored_with(np.int32, 0.1, -3.0, nibabel.Nifti2Image), 0.8),
    ("int16 unscaled", stored_with(np.int16, 1.0, 0.0), 8.0),
]


@pytest.mark.parametrize("name, write, strength", INTEGER_IMAGES, ids=[row[0] for row in INTEGER_IMAGES])
def test_an_integer_result_keeps_the_images_scaling_as_datatype_input_does(tmp_path, name, write, strength):
    write(tmp_path / "in.nii")
    image = nibabel.load(str(tmp_path / "in.nii"))
    code, message = command_line(tmp_path / "in.nii", tmp_path / "cli.nii", "--datatype", "input", "--strength",
                                 repr(strength))
    assert code == 0, message
    expected = nibabel.load(str(tmp_path / "cli.nii"))
    result = blocknlm.denoise_image(image, dtype=image.get_data_dtype(), strength=strength, **FAST)
    # The stored integers, and a file that nibabel writes from them, are the command line's.
    stored = expected.dataobj.get_unscaled()
    np.testing.assert_array_equal(np.asanyarray(result.dataobj), stored)
    nibabel.save(result, str(tmp_path / "python.nii"))
    written = nibabel.load(str(tmp_path / "python.nii"))
    assert written.get_data_dtype() == expected.get_data_dtype()
    assert (written.dataobj.slope, written.dataobj.inter) == (expected.dataobj.slope, expected.dataobj.inter)
    np.testing.assert_array_equal(written.dataobj.get_unscaled(), stored)
    # Not clamped to the type's range: the stored values span it as the input's do.
    assert len(np.unique(stored)) > 10


def recorded(image):
    """The run an image records: its header's description, and the JSON of its one extension, a comment."""
    [extension] = image.header.extensions
    assert extension.get_code() == 6
    return image.header["descrip"].item(), json.loads(extension.get_content().rstrip(b"\0").decode("utf-8"))


def head(seed=2):
    return head_like((24, 22, 20), seed=seed).astype(np.float32)


def empty_mask(shape):
    return np.zeros(shape[:3], np.uint8)


def brain(shape):
    return (head_like(shape[:3], seed=5) > 50).astype(np.uint8)


# The run: its samples, its mask (made from the samples' shape) or None, the options of denoise_image and of the
# command line, and the fields in which the records differ beyond the call itself: the command line lists every
# volume's estimate, even under an explicit strength (whose scale it guards), where the module records the one the
# automatic strength came from.
RECORDED_RUNS = [
    ("automatic strength in a mask", head, brain, {}, [], []),
    ("explicit strength, gaussian", head, None, dict(strength=5.0, noise="gaussian"),
     ["--strength", "5", "--noise", "gaussian"], ["NoiseSigma"]),
    ("under the noise map", lambda: varying_noise((40, 40, 40), seed=2)[0].astype(np.float32), None,
     dict(noise_level="map"), ["--noise-level", "map"], []),
    ("an empty mask", head, empty_mask, {}, [], []),
    ("a series", lambda: head_like((20, 18, 16, 2), seed=3).astype(np.float32), None, {}, [], ["NoiseSigma"]),
]


@pytest.mark.parametrize("name, samples, mask_of, options, cli_options, differing", RECORDED_RUNS,
                         ids=[row[0] for row in RECORDED_RUNS])
def test_the_run_is_recorded_in_the_header_as_the_command_line_records_it(tmp_path, name, samples, mask_of, options,
                                                                          cli_options, differing):
    volume = samples()
    # Written by another tool, with a description of its own longer than the run's and an extension of its own.
    written = nibabel.Nifti1Image(volume, np.eye(4))
    written.header["descrip"] = b"scanner export " * 6
    written.header.extensions.append(nibabel.nifti1.Nifti1Extension("afni", b"<AFNI_attributes/>"))
    nibabel.save(written, str(tmp_path / "in.nii"))
    mask = None
    if mask_of is not None:
        nibabel.save(nibabel.Nifti1Image(mask_of(volume.shape), np.eye(4)), str(tmp_path / "mask.nii"))
        mask = nibabel.load(str(tmp_path / "mask.nii"))
        cli_options = cli_options + ["--mask=%s" % (tmp_path / "mask.nii")]
    code, message = command_line(tmp_path / "in.nii", tmp_path / "cli.nii", *cli_options)
    assert code == 0, message
    with warnings.catch_warnings():
        warnings.simplefilter("ignore" if mask_of is empty_mask else "error")
        result = blocknlm.denoise_image(nibabel.load(str(tmp_path / "in.nii")), mask=mask, **options, **FAST)
    nibabel.save(result, str(tmp_path / "python.nii"))
    description, record = recorded(nibabel.load(str(tmp_path / "python.nii")))
    cli_description, cli_record = recorded(nibabel.load(str(tmp_path / "cli.nii")))
    assert description == cli_description and len(description) < 80
    assert description.startswith(b"blocknlm %s " % blocknlm.__version__.encode())
    # The command line's words, where the module has its call.
    assert cli_record.pop("CommandLine")[1:4] == ["denoise", str(tmp_path / "in.nii"), str(tmp_path / "cli.nii")]
    assert record.pop("CommandLine") is None
    call = record.pop("PythonCall")
    assert call.startswith("blocknlm.denoise_image(img, search_radius=2, patch_radius=1, strength=%r, noise=%r, "
                           % (options.get("strength", "auto"), options.get("noise", "auto")))
    assert record["Input"] == str(tmp_path / "in.nii")
    assert record["Mask"] == (None if mask is None else str(tmp_path / "mask.nii"))
    for field in differing:
        assert record.pop(field) == cli_record.pop(field)[:1 if options.get("strength", "auto") == "auto" else 0]
    assert record == cli_record


def test_an_image_in_memory_records_no_file_and_its_array_mask_as_in_memory():
    volume = head()
    result = blocknlm.denoise_image(nibabel.Nifti1Image(volume, np.eye(4)), mask=brain(volume.shape), dtype=np.int16,
                                    strength=4.0, series_axis=None, **FAST)
    description, record = recorded(nibabel.Nifti1Image.from_bytes(result.to_bytes()))
    assert description == b"blocknlm %s rician s2 p1 h=4" % blocknlm.__version__.encode()
    assert (record["Input"], record["Mask"], record["NoiseSigma"]) == (None, "(in memory)", [])
    assert record["PythonCall"] == ("blocknlm.denoise_image(img, search_radius=2, patch_radius=1, strength=4.0, "
                                    "noise='auto', noise_level='auto', dtype='int16', series_axis=None)")
