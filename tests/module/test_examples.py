"""The scripts in examples/: each runs as a user would run it and writes sprites that open."""

import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

Image = pytest.importorskip("PIL.Image", reason="the examples write PNGs with Pillow")

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


def run_example(name, out_dir, *args):
    proc = subprocess.run([sys.executable, str(EXAMPLES / name), str(out_dir), *args],
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout


def indices(path):
    """The palette indices of a sprite PNG, checking that it is one."""
    with Image.open(path) as image:
        assert image.format == "PNG" and image.mode == "P"
        assert image.info.get("transparency") == 0
        return np.asarray(image)


def test_usage_without_an_output_directory():
    proc = subprocess.run([sys.executable, str(EXAMPLES / "rotations.py")], capture_output=True,
                          text=True, timeout=60)
    assert proc.returncode != 0 and "usage:" in proc.stderr


def test_rotations_shows_other_sides_at_each_quarter_turn(tmp_path):
    run_example("rotations.py", tmp_path)
    sprites = [indices(tmp_path / f"cube_{d:03d}.png") for d in (0, 90, 180, 270)]
    # A cube: the outline is the same at every quarter turn, the visible sides are not.
    assert all(s.shape == sprites[0].shape for s in sprites)
    assert all(np.array_equal(s != 0, sprites[0] != 0) for s in sprites)
    for i in range(4):
        for j in range(i + 1, 4):
            assert not np.array_equal(sprites[i], sprites[j]), (i, j)


# The palette indices each remap region can yield.
REMAP_RANGES = {1: (243, 254), 2: (202, 213), 3: (46, 57)}


def test_remap_regions_use_only_their_own_ramp(tmp_path):
    run_example("remap_regions.py", tmp_path)
    outlines = []
    for region, (low, high) in REMAP_RANGES.items():
        pixels = indices(tmp_path / f"region_{region}.png")
        used = np.unique(pixels[pixels != 0])
        assert used.size > 3, region  # a shaded sphere, not a flat disc
        assert used.min() >= low and used.max() <= high, (region, used)
        outlines.append(pixels != 0)
    # Same mesh, same view: only the colours change.
    assert all(np.array_equal(o, outlines[0]) for o in outlines)


def test_mask_cuts_and_ghost_only_shades(tmp_path):
    run_example("mask_and_ghost.py", tmp_path)
    plain, ghost, both = (indices(tmp_path / f"{n}.png") for n in ("plain", "ghost",
                                                                     "mask_and_ghost"))
    # The ghost is never drawn, so the outline stays; its shadow changes colours inside it.
    assert np.array_equal(ghost != 0, plain != 0)
    assert np.count_nonzero(ghost != plain) > 50
    # The mask removes a corner of the slab.
    assert 0 < np.count_nonzero(both) < np.count_nonzero(ghost)
    for name in ("plain", "ghost", "mask_and_ghost"):
        silhouette = indices(tmp_path / f"{name}_silhouette.png")
        assert np.count_nonzero(silhouette) > 0
    # Without mask meshes a silhouette covers exactly the pixels of the shaded sprite.
    assert np.array_equal(indices(tmp_path / "plain_silhouette.png") != 0, plain != 0)


def test_threaded_views_do_not_depend_on_the_thread_count(tmp_path):
    run_example("threaded_views.py", tmp_path / "four", "4")
    run_example("threaded_views.py", tmp_path / "one", "1")
    names = sorted(p.name for p in (tmp_path / "four").glob("*.png"))
    assert names == [f"dir_{d:02d}.png" for d in range(16)]
    for name in names:
        assert np.array_equal(indices(tmp_path / "four" / name), indices(tmp_path / "one" / name))
    assert not np.array_equal(indices(tmp_path / "four" / "dir_00.png"),
                              indices(tmp_path / "four" / "dir_02.png"))
