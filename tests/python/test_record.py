"""What the command line records of a run, read back as other tools read it:
nibabel finds OUTPUT's comment extension and the JSON in it parses, the
sidecar carries what a BIDS derivative needs, and a run under the noise map
records what blocknlm.denoise reports of the same run."""
import json
import subprocess

import nibabel
import numpy

import blocknlm.dask
from conftest import assert_bitwise, varying_noise


def test_the_record_reads_back_with_nibabel(tmp_path):
    rng = numpy.random.default_rng(3)
    volume = 50.0 + rng.normal(0.0, 2.0, (24, 22, 20))
    affine = numpy.diag([1.5, 1.5, 2.0, 1.0])
    nibabel.save(nibabel.Nifti1Image(volume.astype(numpy.float32), affine), tmp_path / "sub-01_T1w.nii.gz")
    command = [blocknlm.dask._command_line(), "denoise", str(tmp_path / "sub-01_T1w.nii.gz"),
               str(tmp_path / "out.nii.gz"), "--json", str(tmp_path / "out.json"), "-s", "3", "-q"]
    subprocess.run(command, check=True)

    image = nibabel.load(tmp_path / "out.nii.gz")
    assert numpy.allclose(image.affine, affine)
    assert image.header["descrip"].tobytes().decode().startswith("blocknlm %s rician s3 p1 h=" % blocknlm.__version__)
    [extension] = image.header.extensions
    assert extension.get_code() == 6
    record = json.loads(extension.get_content().rstrip(b"\0"))
    assert record["CommandLine"][1:] == command[1:]
    assert record["Version"] == blocknlm.__version__
    assert record["NoiseModel"] == "rician" and record["NoiseModelChosenAutomatically"] is True
    assert record["StrengthEstimated"] is True
    [sigma] = record["NoiseSigma"]
    assert record["Strength"] == blocknlm._core.automatic_strength_factor * sigma

    sidecar = json.loads((tmp_path / "out.json").read_text())
    assert sidecar["GeneratedBy"] == [{"Name": "blocknlm", "Version": blocknlm.__version__}]
    assert sidecar["Sources"] == [str(tmp_path / "sub-01_T1w.nii.gz")]
    assert sidecar["NoiseSigma"] == record["NoiseSigma"]


def test_the_record_of_a_run_under_the_noise_map_is_the_modules(tmp_path):
    volume = varying_noise((40, 40, 40), seed=2)[0].astype(numpy.float32)
    nibabel.save(nibabel.Nifti1Image(volume, numpy.eye(4)), tmp_path / "in.nii")
    [result] = blocknlm.dask.denoise_files([str(tmp_path / "in.nii")], [str(tmp_path / "out.nii")],
                                           noise_level="map", datatype="float64")
    assert result.ok, result.error
    image = nibabel.load(tmp_path / "out.nii")
    [extension] = image.header.extensions
    record = json.loads(extension.get_content().rstrip(b"\0"))
    expected, module = blocknlm.denoise(volume, noise_level="map", dtype=numpy.float64, return_record=True)
    assert_bitwise(image.get_fdata(), expected)
    assert record["NoiseLevel"] == module.noise_level == "map"
    assert record["Strength"] == module.strength == blocknlm._core.automatic_strength_factor
    assert record["NoiseSigma"] == [module.sigma]
    assert tuple(record["NoiseMapObjectRange"]) == module.noise_map_object_range
    # A 40^3 head is too small to judge its map's spread: both records say why instead.
    assert record["NoiseMapSpread"] is module.noise_map_spread is None
    assert record["NoiseMapNote"] == module.noise_map_note and "too few to tell" in module.noise_map_note
