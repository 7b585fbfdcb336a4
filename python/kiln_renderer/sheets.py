"""Per-scene sprite sheets: every sprite of a scene packed into one palette PNG, described in
the common "JSON Hash" layout (frame, rotated, trimmed, spriteSourceSize, sourceSize) with each
sprite's placement offsets beside them.
"""

from __future__ import annotations

import hashlib
import io
import json
import math
from pathlib import Path

import numpy as np
from PIL import Image

from . import png
from .outputs import read_json, write_atomic, write_json

PADDING = 1  # transparent pixels between sprites, so filtering never bleeds one into another
SHEET_IMAGE = "sheet.png"
SHEET_DESCRIPTION = "sheet.json"
APP = "kiln_renderer batch"


def pack(sizes: list[tuple[int, int]]) -> tuple[list[tuple[int, int]], int, int]:
    """Shelf packing: tallest first, rows as wide as a square of the total area.

    Returns the top-left corner of each size, in the order given, and the sheet's size."""
    if not sizes:
        return [], 1, 1
    area = sum((w + PADDING) * (h + PADDING) for w, h in sizes)
    width = max(max(w for w, _ in sizes), math.ceil(math.sqrt(area)))
    order = sorted(range(len(sizes)), key=lambda i: (-sizes[i][1], -sizes[i][0], i))
    places = [(0, 0)] * len(sizes)
    x = y = shelf = 0
    used_width = 0
    for i in order:
        w, h = sizes[i]
        if x and x + w > width:
            x, y, shelf = 0, y + shelf + PADDING, 0
        places[i] = (x, y)
        used_width = max(used_width, x + w)
        x += w + PADDING
        shelf = max(shelf, h)
    return places, used_width, y + shelf


def sheet_digest(entries: list[dict]) -> str:
    """What a sheet is made from: its sprites' files, sizes, offsets and hashes."""
    keys = ("file", "width", "height", "x_offset", "y_offset", "hash")
    text = json.dumps([[e[key] for key in keys] for e in entries], separators=(",", ":"))
    return hashlib.sha256(text.encode()).hexdigest()


def is_current(folder: Path, entries: list[dict]) -> bool:
    description = read_json(folder / SHEET_DESCRIPTION)
    return (isinstance(description, dict)
            and description.get("meta", {}).get("hash") == sheet_digest(entries)
            and (folder / SHEET_IMAGE).is_file())


def write_sheet(root: Path, scene: str, entries: list[dict]) -> None:
    """Packs the scene's sprites (manifest entries, files relative to `root`) into
    scene/sheet.png and describes them in scene/sheet.json, the image first."""
    folder = root / scene
    pixels = []
    for entry in entries:
        with Image.open(root / entry["file"]) as image:
            pixels.append(np.asarray(image, np.uint8))
    places, width, height = pack([(p.shape[1], p.shape[0]) for p in pixels])
    canvas = np.zeros((height, width), np.uint8)
    for (x, y), p in zip(places, pixels):
        canvas[y:y + p.shape[0], x:x + p.shape[1]] = p
    buffer = io.BytesIO()
    png.to_palette_image({"pixels": canvas}).save(buffer, format="PNG", transparency=0)
    write_atomic(folder / SHEET_IMAGE, buffer.getvalue())
    frames = {}
    for (x, y), entry in zip(places, entries):
        w, h = entry["width"], entry["height"]
        frames[Path(entry["file"]).name] = {
            "frame": {"x": x, "y": y, "w": w, "h": h},
            "rotated": False,
            "trimmed": False,
            "spriteSourceSize": {"x": 0, "y": 0, "w": w, "h": h},
            "sourceSize": {"w": w, "h": h},
            "offset": {"x": entry["x_offset"], "y": entry["y_offset"]},
            "kind": entry["kind"],
            "rotation": entry["rotation"],
            "zoom": entry["zoom"],
        }
    write_json(folder / SHEET_DESCRIPTION, {
        "frames": frames,
        "meta": {"app": APP, "image": SHEET_IMAGE, "size": {"w": width, "h": height},
                 "scale": "1", "hash": sheet_digest(entries)},
    })


def remove_sheet(root: Path, scene: str) -> None:
    """Removes a scene's sheet, the description first, if this package wrote it."""
    folder = root / scene
    description = read_json(folder / SHEET_DESCRIPTION)
    if isinstance(description, dict) and description.get("meta", {}).get("app") == APP:
        (folder / SHEET_DESCRIPTION).unlink(missing_ok=True)
        (folder / SHEET_IMAGE).unlink(missing_ok=True)
