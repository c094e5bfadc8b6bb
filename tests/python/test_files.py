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
    # An output that exists is refused before any task runs.
    with pytest.raises(FileExistsError, match="subject0-denoised.nii.gz' of '.*subject0.nii.gz' exists; remove it, "
                                              "choose another name, or give force=True to replace it"):
        blocknlm.dask.denoise_files(inputs[:1], outputs[:1], strength=40.0)


def test_arguments_are_checked_before_any_task():
    with pytest.raises(ValueError, match="inputs and outputs must pair up"):
        blocknlm.dask.denoise_files(["a.nii"], [], strength=1.0)
    with pytest.raises(ValueError, match="strength must be a positive number or 'auto', but 0 was given"):
        blocknlm.dask.denoise_files(["a.nii"], ["b.nii"], strength=0)


def write_volume(path, samples, affine=np.eye(4)):
    nibabel.save(nibabel.Nifti1Image(samples, affine), str(path))
    return str(path)


# inputs and outputs as given, relative to the working folder; the files that exist before; force; the refusal.
BATCHES = [
    (["a.nii", "b.nii"], ["o.nii.gz", "./o.nii.gz"], [], False, ValueError,
     "'a.nii' and 'b.nii' would both be written to './o.nii.gz'; give each its own output"),
    (["a.nii", "b.nii"], ["b.nii", "c.nii"], [], True, ValueError,
     "the output 'b.nii' of 'a.nii' names the input 'b.nii' of another file; give it another name"),
    (["a.nii"], ["sub/../a.nii"], [], True, ValueError,
     "the output 'sub/../a.nii' of 'a.nii' names the input 'a.nii'; give it another name"),
    (["a.nii", "b.nii"], ["a-out.nii", "b-out.nii"], ["b-out.nii"], False, FileExistsError,
     "the output 'b-out.nii' of 'b.nii' exists; remove it, choose another name, or give force=True to replace it"),
    (["a.nii"], ["mask.nii"], [], True, ValueError,
     "the output 'mask.nii' of 'a.nii' names the mask 'mask.nii'; give it another name"),
]


@pytest.mark.parametrize("inputs, outputs, existing, force, error, message", BATCHES)
def test_a_batch_that_would_lose_or_overwrite_a_file_is_refused_before_any_task(tmp_path, monkeypatch, inputs,
                                                                                outputs, existing, force, error,
                                                                                message):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "sub").mkdir()
    for index, name in enumerate(["a.nii", "b.nii", "mask.nii"]):
        write_volume(name, head_like((10, 9, 8), seed=index))
    for name in existing:
        write_volume(name, np.zeros((10, 9, 8)))
    before = {path.name: path.stat().st_mtime_ns for path in tmp_path.iterdir()}
    with pytest.raises(error) as refused:
        blocknlm.dask.denoise_files(inputs, outputs, strength=4.0, force=force, mask="mask.nii")
    assert str(refused.value) == message
    assert {path.name: path.stat().st_mtime_ns for path in tmp_path.iterdir()} == before


def test_names_beginning_with_a_dash_are_files_and_the_mask_is_the_command_lines(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    volume = head_like((18, 16, 14), seed=3)
    inside = np.zeros(volume.shape)
    inside[3:15, 2:14, 2:12] = 1.0
    inside[4, 4, 4] = np.nan  # outside, as the background of a resampled mask
    write_volume("-x.nii.gz", volume)
    write_volume("-mask.nii.gz", inside)
    [result] = blocknlm.dask.denoise_files(["-x.nii.gz"], ["-y.nii.gz"], strength=4.0, datatype="float64",
                                           mask="-mask.nii.gz")
    assert result.ok and result.input == "-x.nii.gz" and result.output == "-y.nii.gz", result.error
    assert_bitwise(nibabel.load("-y.nii.gz").get_fdata(), blocknlm.denoise(volume, strength=4.0, mask=inside))


def test_the_command_lines_warnings_become_user_warnings(tmp_path):
    volume = write_volume(tmp_path / "in.nii", head_like((12, 11, 10), seed=2))
    mask = write_volume(tmp_path / "mask.nii", np.full((12, 11, 10), np.nan))
    with pytest.warns(UserWarning, match=r"in\.nii: MASK '.*mask\.nii' holds no voxel; OUTPUT is INPUT unfiltered"):
        [result] = blocknlm.dask.denoise_files([volume], [str(tmp_path / "out.nii")], datatype="float64", mask=mask)
    assert result.ok and len(result.warnings) == 1
    assert_bitwise(nibabel.load(str(tmp_path / "out.nii")).get_fdata(), nibabel.load(volume).get_fdata())


@pytest.mark.parametrize("given", ["list", "function"])
def test_each_input_takes_its_own_mask(tmp_path, given):
    volumes = [head_like((16, 15, 13), seed=seed) for seed in (4, 5)]
    insides = []
    for k, volume in enumerate(volumes):
        inside = np.zeros(volume.shape)
        inside[2 + k:12, 3:13 - k, 2:11] = 1.0
        insides.append(inside)
        write_volume(tmp_path / ("sub-%d_T1w.nii" % k), volume)
        write_volume(tmp_path / ("sub-%d_desc-brain_mask.nii" % k), inside)
    inputs = [str(tmp_path / ("sub-%d_T1w.nii" % k)) for k in range(2)]
    outputs = [str(tmp_path / ("sub-%d_desc-denoised_T1w.nii" % k)) for k in range(2)]
    mask = ([path.replace("_T1w", "_desc-brain_mask") for path in inputs] if given == "list"
            else (lambda path: path.replace("_T1w", "_desc-brain_mask")))
    results = blocknlm.dask.denoise_files(inputs, outputs, strength=4.0, datatype="float64", mask=mask)
    assert all(result.ok for result in results), [result.error for result in results]
    for volume, inside, output in zip(volumes, insides, outputs):
        assert_bitwise(nibabel.load(output).get_fdata(), blocknlm.denoise(volume, strength=4.0, mask=inside))
    with pytest.raises(ValueError, match="but 1 masks were given for 2 inputs"):
        blocknlm.dask.denoise_files(inputs, [o + ".b.nii" for o in outputs], strength=4.0, mask=[inputs[0]])
    with pytest.raises(ValueError, match="names the mask"):
        blocknlm.dask.denoise_files(inputs, [outputs[0] + ".c.nii", mask(inputs[1]) if callable(mask) else mask[1]],
                                    strength=4.0, mask=mask, force=True)


def test_local_tasks_get_a_share_of_the_memory(tmp_path, monkeypatch):
    import dask

    import blocknlm._files

    seen = []
    monkeypatch.setattr(blocknlm._files, "_denoise_file",
                        lambda i, o, arguments, run=None, mask=None: seen.append(arguments) or
                        blocknlm.dask.FileResult(i, o, True, None, 0))
    inputs = [write_volume(tmp_path / ("in%d.nii" % k), head_like((8, 8, 8), seed=k + 1)) for k in range(6)]
    with dask.config.set(num_workers=3):
        blocknlm.dask.denoise_files(inputs, [path + ".out.nii" for path in inputs], strength=2.0)
    _, _, whole = blocknlm._core.share_batch(1, 1, None)
    memories = {arguments[arguments.index("--memory") + 1] for arguments in seen}
    assert len(seen) == 6 and len(memories) == 1
    # The memory available moves a little between the two looks.
    assert float(memories.pop()) * 2.0 ** 30 == pytest.approx(whole / 3, rel=0.05)


def test_a_retried_task_keeps_its_first_attempts_complete_output(tmp_path):
    """A cluster starts a task again when its worker is lost; its first attempt may have written the output
    whole. The retry takes it as its own when it is complete for the same request, and only then."""
    import blocknlm._files

    volume = head_like((14, 13, 12), seed=6)
    source = write_volume(tmp_path / "in.nii", volume)
    output = str(tmp_path / "out.nii")
    arguments = blocknlm._files._file_arguments(3, 1, 4.0, "auto", 1, "float64", False, "auto")
    first = blocknlm._files._denoise_file(source, output, arguments)
    assert first.ok, first.error
    written = open(output, "rb").read()
    retried = blocknlm._files._denoise_file(source, output, arguments)
    assert retried.ok and retried.record["Strength"] == 4.0, retried.error
    assert open(output, "rb").read() == written
    # Another request, or a changed input, is not this output's: refused as an output that exists.
    other = blocknlm._files._file_arguments(3, 1, 5.0, "auto", 1, "float64", False, "auto")
    assert blocknlm._files._denoise_file(source, output, other).exit_code == 4
    write_volume(source, volume * 1.5)
    changed = blocknlm._files._denoise_file(source, output, arguments)
    assert not changed.ok and changed.exit_code == 4 and "already exists" in changed.error
    assert open(output, "rb").read() == written
