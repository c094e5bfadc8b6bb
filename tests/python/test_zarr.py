"""denoise_zarr: a zarr round trip equal to the whole run, and runs that fail
leave nothing at the target."""

import os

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
