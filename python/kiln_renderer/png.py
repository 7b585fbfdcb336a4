"""Storing render results: palette PNGs, a JSON manifest of sizes and offsets, a contact sheet.

A sprite file is a mode "P" PNG whose palette is the renderer's 256 colours and whose index 0
is transparent. PNG has no standard field for the placement offsets, so they travel in a
manifest: a JSON list with one entry per sprite, each holding at least "file", "width",
"height", "x_offset" and "y_offset" (the projected pixel position of the sprite's top-left
pixel), plus whatever labels the writer adds ("kind", "rotation", ...).
"""

from __future__ import annotations

import json
from pathlib import Path
from typing import Iterable, Mapping

import numpy as np
from PIL import Image, ImageDraw, ImageFont

import _kiln_renderer

OFFSET_KEYS = ("width", "height", "x_offset", "y_offset")


def palette_bytes() -> bytes:
    return _kiln_renderer.palette_rgb().astype(np.uint8).tobytes()


def to_palette_image(result: Mapping) -> Image.Image:
    """A mode "P" image of a render result, index 0 transparent."""
    pixels = np.ascontiguousarray(result["pixels"], dtype=np.uint8)
    height, width = pixels.shape
    image = Image.frombytes("P", (width, height), pixels.tobytes())
    image.putpalette(palette_bytes())
    image.info["transparency"] = 0
    return image


def save_sprite(result: Mapping, path: str | Path) -> dict:
    """Writes the result as a palette PNG; returns its manifest entry (file name relative)."""
    path = Path(path)
    to_palette_image(result).save(path, transparency=0)
    entry = {"file": path.name}
    entry.update({key: int(result[key]) for key in OFFSET_KEYS})
    return entry


def write_manifest(entries: Iterable[Mapping], path: str | Path) -> None:
    Path(path).write_text(json.dumps(list(entries), indent=2) + "\n")


def read_manifest(path: str | Path) -> list[dict]:
    return json.loads(Path(path).read_text())


def _checker(width: int, height: int, cell: int = 8) -> Image.Image:
    y, x = np.mgrid[0:height, 0:width]
    light = ((x // cell + y // cell) % 2) == 0
    rgb = np.where(light[..., None], np.uint8(206), np.uint8(186)).repeat(3, axis=2)
    return Image.fromarray(np.ascontiguousarray(rgb), "RGB").convert("RGBA")


def write_contact_sheet(
    sprites: list[tuple[str, Mapping]],
    path: str | Path,
    columns: int = 4,
    scale: int = 3,
) -> Image.Image:
    """All sprites on one checker-backed RGBA sheet, enlarged `scale` times (nearest neighbour).

    `sprites` holds (label, result) pairs. Every cell has the same size and the sprites are
    placed by their offsets, so the projected origin sits at the same spot in every cell (marked
    with a small red cross): sprites whose offsets are wrong visibly jump.
    """
    left = min(r["x_offset"] for _, r in sprites)
    top = min(r["y_offset"] for _, r in sprites)
    right = max(r["x_offset"] + r["width"] for _, r in sprites)
    bottom = max(r["y_offset"] + r["height"] for _, r in sprites)
    # Room around the origin marker even when every sprite lies on one side of it.
    left, top = min(left, -2), min(top, -2)
    right, bottom = max(right, 3), max(bottom, 3)
    pad, label_height = 6, 14
    cell_w = (right - left) * scale + 2 * pad
    cell_h = (bottom - top) * scale + 2 * pad + label_height
    rows = (len(sprites) + columns - 1) // columns
    sheet = Image.new("RGBA", (columns * cell_w, rows * cell_h), (120, 120, 120, 255))
    draw = ImageDraw.Draw(sheet)
    font = ImageFont.load_default()
    for i, (label, result) in enumerate(sprites):
        cx, cy = (i % columns) * cell_w, (i // columns) * cell_h
        area_x, area_y = cx + pad, cy + pad + label_height
        sheet.paste(
            _checker((right - left) * scale, (bottom - top) * scale), (area_x, area_y)
        )
        sprite = to_palette_image(result).convert("RGBA")
        sprite = sprite.resize(
            (sprite.width * scale, sprite.height * scale), Image.Resampling.NEAREST
        )
        sx = area_x + (result["x_offset"] - left) * scale
        sy = area_y + (result["y_offset"] - top) * scale
        sheet.alpha_composite(sprite, (sx, sy))
        ox, oy = area_x - left * scale, area_y - top * scale
        draw.line([(ox - 4, oy), (ox + 4, oy)], fill=(220, 30, 30, 255))
        draw.line([(ox, oy - 4), (ox, oy + 4)], fill=(220, 30, 30, 255))
        text = f"{label}  {result['width']}x{result['height']} @ {result['x_offset']},{result['y_offset']}"
        draw.text((cx + pad, cy + 3), text, fill=(255, 255, 255, 255), font=font)
    sheet.save(path)
    return sheet
