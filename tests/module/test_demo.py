"""Smoke tests of the demo and of the README's API example, as a user would run them."""

import contextlib
import io
import json
import re
import runpy

import numpy as np
import pytest
from PIL import Image

import _kiln_renderer as k
from kiln_renderer import demo, png
from readme import readme_example


@pytest.fixture(scope="module")
def demo_run(tmp_path_factory):
    out = tmp_path_factory.mktemp("demo")
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        assert demo.main(["--out", out]) == 0
    return out, printed.getvalue()


def test_demo_writes_every_sprite_with_its_manifest_entry(demo_run):
    tmp_path, table = demo_run
    manifest = json.loads((tmp_path / "manifest.json").read_text())
    kinds = {(e["kind"], e["rotation"]) for e in manifest}
    assert kinds == {(kind, r) for kind in ("view", "silhouette") for r in (0, 90, 180, 270)}
    palette = k.palette_rgb()
    for entry in manifest:
        with Image.open(tmp_path / entry["file"]) as image:
            assert image.mode == "P"
            assert image.size == (entry["width"], entry["height"])
            assert image.info.get("transparency") == 0
            assert np.array_equal(
                np.frombuffer(bytes(image.getpalette()), np.uint8).reshape(-1, 3)[:256], palette)
            pixels = np.array(image)
        # The sample scene is a few tiles: sprites of tens to a couple of hundred pixels.
        assert 40 <= entry["width"] <= 300 and 40 <= entry["height"] <= 300
        assert (pixels != 0).mean() > 0.3
        assert all(type(entry[key]) is int for key in png.OFFSET_KEYS)
    views = {e["rotation"]: e for e in manifest if e["kind"] == "view"}
    silhouettes = {e["rotation"]: e for e in manifest if e["kind"] == "silhouette"}
    for rotation, view in views.items():
        # A silhouette frames the same pixels as the full render of its view.
        assert all(view[key] == silhouettes[rotation][key] for key in png.OFFSET_KEYS)
    with Image.open(tmp_path / "contact_sheet.png") as sheet:
        assert sheet.mode == "RGBA"
        assert sheet.width >= 4 * 3 * max(e["width"] for e in manifest)
    for entry in manifest:
        assert re.search(rf"^{re.escape(entry['file'])}\s+{entry['width']}\s+{entry['height']}"
                         rf"\s+{entry['x_offset']}\s+{entry['y_offset']}$", table, re.M)


def test_demo_region_one_uses_the_green_remap_ramp(demo_run):
    with Image.open(demo_run[0] / "view_000.png") as image:
        used = set(np.unique(np.array(image)).tolist())
    # The door and the flag are remappable in region 1: several steps of 243..254 appear.
    assert len(used & set(range(243, 255))) >= 2


def test_sprite_round_trips_through_png(tmp_path):
    pixels = np.array([[0, 1, 2], [250, 19, 0]], np.uint8)
    result = {"width": 3, "height": 2, "x_offset": -5, "y_offset": 7, "pixels": pixels}
    entry = png.save_sprite(result, tmp_path / "s.png")
    assert entry == {"file": "s.png", "width": 3, "height": 2, "x_offset": -5, "y_offset": 7}
    with Image.open(tmp_path / "s.png") as image:
        assert np.array_equal(np.array(image), pixels)
        assert image.convert("RGBA").getpixel((0, 0))[3] == 0
        assert image.convert("RGBA").getpixel((1, 0))[3] == 255


def test_readme_api_example_runs(tmp_path, monkeypatch, capsys):
    # In this process, so the sanitizer run's leak check covers the example too.
    script = tmp_path / "cube.py"
    script.write_text(readme_example())
    monkeypatch.chdir(tmp_path)
    runpy.run_path(str(script), run_name="__main__")
    width, height, x_offset, y_offset = map(int, capsys.readouterr().out.split())
    with Image.open(tmp_path / "cube.png") as image:
        assert image.mode == "P" and image.size == (width, height)
        assert image.info.get("transparency") == 0
        pixels = np.array(image)
    # The unit cube centred on the origin projects to a hexagon: vertical sides at q.x = -32
    # and 32, top and bottom vertices at q.y = -/+35.596 (16 + 16 + 39.191833 / 2), edges of
    # slope 1/2 between. The column centres -31.5 ... 31.5 are inside (64 columns); in the
    # rows centred at -/+35.5 the hexagon is only 0.19 px wide on each side of q.x = 0, so they
    # stay empty and rows -34.5 ... 34.5 remain (70 rows).
    assert (width, height, x_offset, y_offset) == (64, 70, -32, -35)
    assert (pixels != 0).mean() > 0.6
