"""denoise_zarr: a zarr round trip equal to the whole run, and runs that fail
leave nothing at the target."""

import glob
import os
import re

import numpy as np
import pytest
import zarr

import blocknlm
import blocknlm.dask
from conftest import assert_bitwise, head_like


def make_source(path, volume, chunks):
    source = zarr.open_array(str(path), mode="w", shape=volume.shape, chunks=chunks, dtype=volume.dtype)
    source[...] = volume
    source.attrs["subject"] = "s07"
    return source


def leftovers(folder):
    return sorted(name for name in os.listdir(folder) if name.startswith(".blocknlm-") or "out" in name)


def test_round_trip_equals_the_whole_run(tmp_path):
    volume = np.round(head_like((33, 30, 27), seed=2) * 10).astype(np.uint16)
    make_source(tmp_path / "in.zarr", volume, (11, 16, 9))
    written = blocknlm.dask.denoise_zarr(str(tmp_path / "in.zarr"), str(tmp_path / "out.zarr"), noise="gaussian",
                                         strength=40.0, search_radius=4)
    target = zarr.open_array(written, mode="r")
    assert target.chunks == (11, 16, 9) and target.dtype == np.float64 and target.attrs["subject"] == "s07"
    assert_bitwise(target[...], blocknlm.denoise(volume, noise="gaussian", strength=40.0, search_radius=4))
    assert leftovers(tmp_path) == ["out.zarr"]
    series = head_like((21, 20, 19, 2), seed=4)
    make_source(tmp_path / "series.zarr", series, (7, 20, 5, 1))
    blocknlm.dask.denoise_zarr(tmp_path / "series.zarr", tmp_path / "series-out.zarr", chunks=(10, 9, 19, 2))
    target = zarr.open_array(str(tmp_path / "series-out.zarr"), mode="r")
    assert target.chunks == (10, 9, 19, 2)
    assert_bitwise(target[...], blocknlm.denoise(series))
    with pytest.raises(FileExistsError, match="out.zarr': it exists; remove it or choose another target"):
        blocknlm.dask.denoise_zarr(str(tmp_path / "in.zarr"), str(tmp_path / "out.zarr"), strength=40.0)


def test_a_run_that_fails_midway_leaves_nothing(tmp_path):
    volume = head_like((24, 24, 24), seed=3)
    make_source(tmp_path / "in.zarr", volume, (8, 8, 8))
    # A damaged chunk: the run fails when a task reads it.
    with open(tmp_path / "in.zarr" / "2.1.2", "wb") as chunk:
        chunk.write(b"damaged")
    with pytest.raises(RuntimeError, match="blosc decompression"):
        blocknlm.dask.denoise_zarr(str(tmp_path / "in.zarr"), str(tmp_path / "out.zarr"), strength=4.0)
    assert leftovers(tmp_path) == []


def test_a_refused_call_leaves_nothing(tmp_path):
    make_source(tmp_path / "in.zarr", np.ones((6, 6, 6), dtype=np.complex64), (3, 3, 3))
    with pytest.raises(TypeError, match="but a complex64 array was given"):
        blocknlm.dask.denoise_zarr(str(tmp_path / "in.zarr"), str(tmp_path / "out.zarr"), strength=1.0)
    assert leftovers(tmp_path) == []


def snapshot(folder):
    """Every file below folder, with its size and time of change."""
    found = {}
    for root, _, names in os.walk(folder):
        for name in names:
            status = os.lstat(os.path.join(root, name))
            found[os.path.relpath(os.path.join(root, name), folder)] = (status.st_size, status.st_mtime_ns)
    return found


# A target that the run would write into an array it reads, given relative to the working folder, where link is
# a link to in.zarr; what the refusal says after "it is".
TARGETS_WITHIN = [
    ("in.zarr/out.zarr", "inside the folder of the source array"),
    ("in.zarr", "at the folder of the source array"),
    ("in.zarr/sub/../../in.zarr/sub/out.zarr", "inside the folder of the source array"),
    ("link/out.zarr", "inside the folder of the source array"),
    ("mask.zarr/out.zarr", "inside the folder of the mask array"),
]


@pytest.mark.parametrize("target, message", TARGETS_WITHIN)
def test_a_target_within_an_array_the_run_reads_is_refused_before_anything_is_written(tmp_path, monkeypatch,
                                                                                      target, message):
    monkeypatch.chdir(tmp_path)
    make_source(tmp_path / "in.zarr", head_like((12, 11, 10), seed=5), (6, 6, 5))
    make_source(tmp_path / "mask.zarr", np.ones((12, 11, 10), dtype=np.uint8), (12, 11, 10))
    os.symlink("in.zarr", "link")
    before = snapshot(tmp_path)
    with pytest.raises(ValueError, match=r"^cannot write '%s': it is %s, '.*'; choose a target outside it$" %
                                         (re.escape(target), message)):
        blocknlm.dask.denoise_zarr("in.zarr", target, mask="mask.zarr", strength=4.0, search_radius=2)
    assert snapshot(tmp_path) == before


class ExhaustedStore(zarr.storage.DirectoryStore):
    """A store whose chunks cannot be decoded once exhausted() holds: a MemoryError without a message, as blosc
    raises it."""

    def __init__(self, path, exhausted):
        super().__init__(path)
        self.exhausted = exhausted

    def __getitem__(self, key):
        if key[0].isdigit() and self.exhausted():
            raise MemoryError()
        return super().__getitem__(key)


# When the source's chunks cannot be read, and what the run says then.
EXHAUSTED = [
    ("decision", lambda folder: True,
     r"^not enough memory to read the volume's chunks, each whole \(up to 6x6x5 samples\), for the run's decision; "
     r"give smaller chunks"),
    ("task", lambda folder: bool(glob.glob(str(folder / ".blocknlm-*"))),
     r"^not enough memory to read, filter and write the chunk of \d+x\d+x5 voxels at \(\d+, \d+, [05]\); give smaller "
     r"chunks"),
]


@pytest.mark.parametrize("when, exhausted, message", EXHAUSTED, ids=[row[0] for row in EXHAUSTED])
def test_a_chunk_beyond_memory_is_a_memory_error_that_says_to_rechunk(tmp_path, when, exhausted, message):
    make_source(tmp_path / "in.zarr", head_like((12, 11, 10), seed=5), (6, 6, 5))
    source = zarr.open_array(ExhaustedStore(str(tmp_path / "in.zarr"), lambda: exhausted(tmp_path)), mode="r")
    with pytest.raises(MemoryError, match=message):
        blocknlm.dask.denoise_zarr(source, str(tmp_path / "out.zarr"), strength=4.0, search_radius=2)
    assert leftovers(tmp_path) == []


def test_a_target_that_appears_as_an_empty_folder_is_not_replaced(tmp_path):
    """rename() would replace an empty folder made at the target during the run: the result must be refused
    and the folder kept, as for a file that appeared."""
    from blocknlm import dask as blocknlm_dask

    staged = tmp_path / "staged"
    staged.mkdir()
    (staged / ".zarray").write_text("{}")
    target = tmp_path / "target.zarr"
    target.mkdir()
    with pytest.raises(FileExistsError, match="it appeared during the run"):
        blocknlm_dask._rename_without_replacing(str(staged), str(target))
    assert sorted(os.listdir(target)) == [] and (staged / ".zarray").exists()
    blocknlm_dask._rename_without_replacing(str(staged), str(tmp_path / "new.zarr"))
    assert (tmp_path / "new.zarr" / ".zarray").exists()
