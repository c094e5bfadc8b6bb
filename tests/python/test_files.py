"""denoise_files: one task per NIfTI file, through the command line; one bad
file fails only its own task."""

import os

import nibabel
import numpy as np
import pytest

import blocknlm
import blocknlm.dask
from conftest import assert_bitwise, head_like


def test_one_unreadable_file_fails_only_its_task(tmp_path):
    volumes, inputs = [], []
    for index in range(3):
        volumes.append(np.round(head_like((18, 16, 14), seed=index) * 10).astype(np.int16))
        inputs.append(str(tmp_path / ("subject%d.nii.gz" % index)))
        nibabel.save(nibabel.Nifti1Image(volumes[-1], np.diag([2.0, 2.0, 2.5, 1.0])), inputs[-1])
    inputs.insert(1, str(tmp_path / "broken.nii"))
    (tmp_path / "broken.nii").write_bytes(b"\0" * 100)
    outputs = [path.replace(".nii", "-denoised.nii") for path in inputs]
    results = blocknlm.dask.denoise_files(inputs, outputs, strength=40.0, noise="rician", datatype="float64")
    assert [result.ok for result in results] == [True, False, True, True]
    assert results[1].exit_code == 3 and "broken.nii" in results[1].error
    assert not os.path.exists(outputs[1])
    for result, volume in zip([results[0], results[2], results[3]], volumes):
        written = nibabel.load(result.output)
        np.testing.assert_array_equal(written.affine, np.diag([2.0, 2.0, 2.5, 1.0]))
        assert_bitwise(written.get_fdata(), blocknlm.denoise(volume, strength=40.0))
    assert sorted(name for name in os.listdir(tmp_path) if name.startswith(".blocknlm")) == []
    again = blocknlm.dask.denoise_files(inputs[:1], outputs[:1], strength=40.0)
    assert not again[0].ok and again[0].exit_code == 4


def test_arguments_are_checked_before_any_task():
    with pytest.raises(ValueError, match="inputs and outputs must pair up"):
        blocknlm.dask.denoise_files(["a.nii"], [], strength=1.0)
    with pytest.raises(ValueError, match="strength must be a positive number or 'auto', but 0 was given"):
        blocknlm.dask.denoise_files(["a.nii"], ["b.nii"], strength=0)
