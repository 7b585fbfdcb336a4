"""Recolour one remappable mesh by region: the same sphere drawn in regions 1, 2 and 3.

usage: python3 examples/remap_regions.py OUTDIR

A material flagged MATERIAL_IS_REMAPPABLE is shaded as a grey (the brightness of its strongest
colour channel); at quantization its "region" picks the palette ramp that grey is mapped onto.
Regions 1, 2 and 3 are the three remap ramps, so the game can later swap each ramp's colours
(team colours, for instance) without re-rendering. Writes region_1.png, region_2.png and
region_3.png, one frame each.
"""

from __future__ import annotations

import math
import sys
from pathlib import Path
from typing import TYPE_CHECKING, NamedTuple

import numpy as np
import numpy.typing as npt
from PIL import Image

import _kiln_renderer as k

if TYPE_CHECKING:
    from _kiln_renderer import RenderResult


class Light(NamedTuple):
    type: int
    shadow: bool
    intensity: float
    direction: tuple[float, float, float]  # towards the light, relative to the view


def save_png(result: RenderResult, path: Path) -> None:
    """Writes a sprite as a mode "P" PNG with the renderer's palette, index 0 transparent."""
    image = Image.frombytes("P", (result["width"], result["height"]), result["pixels"].tobytes())
    image.putpalette(k.palette_rgb().tobytes())
    image.save(path, transparency=0)


def sphere(radius: float, rings: int = 24, segments: int = 48) -> tuple[
    npt.NDArray[np.float32], npt.NDArray[np.uint32]
]:
    """A UV sphere: (N, 3) vertex positions and (F, 3) triangles, counter-clockwise from outside."""
    points = []
    for i in range(rings + 1):
        theta = math.pi * i / rings  # from the top pole down
        for j in range(segments):
            phi = 2.0 * math.pi * j / segments
            points.append((math.sin(theta) * math.cos(phi), math.cos(theta),
                           math.sin(theta) * math.sin(phi)))
    triangles = []
    for i in range(rings):
        for j in range(segments):
            a = i * segments + j
            b = i * segments + (j + 1) % segments
            c, d = a + segments, b + segments
            # Degenerate triangles at the poles are harmless: they are never hit.
            triangles += [(a, b, d), (a, d, c)]
    return np.array(points, np.float32) * radius, np.array(triangles, np.uint32)


def main(out_dir: Path) -> None:
    out_dir.mkdir(parents=True, exist_ok=True)
    lights = [
        Light(k.LIGHT_HEMI, False, 0.45, (0.0, 1.0, 0.0)),
        Light(k.LIGHT_DIFFUSE, True, 0.9, (-0.7, 0.6, 0.4)),
        Light(k.LIGHT_SPECULAR, True, 0.5, (-0.7, 0.6, 0.4)),
    ]
    ctx = k.Context(lights, k.DITHER_BAYER, 0.0, 1.0)

    positions, triangles = sphere(0.5)
    # Smooth shading: on a sphere the outward normal is the normalised position.
    normals = positions / np.linalg.norm(positions, axis=1, keepdims=True)
    uvs = np.zeros((len(positions), 2), np.float32)  # required even without a texture
    face_materials = np.zeros(len(triangles), np.uint32)

    for region in (1, 2, 3):
        material = {
            "flags": k.MATERIAL_IS_REMAPPABLE,
            "region": region,
            "specular_exponent": 16.0,
            "specular_color": (0.3, 0.3, 0.3),
            "ambient_color": (0.03, 0.03, 0.03),
            # Only its brightest channel counts: remappable surfaces are shaded as grey.
            "color": (0.8, 0.8, 0.8),
        }
        # One frame per region. The Context, its device, lights and worker threads carry over
        # from frame to frame; only the scene is rebuilt.
        ctx.begin_render()
        ctx.add_mesh(positions, normals, uvs, triangles, face_materials, [material],
                     np.eye(3, dtype=np.float32), np.zeros(3, np.float32))
        ctx.finalize_render()
        result = ctx.render_view(np.eye(3, dtype=np.float32))
        ctx.end_render()
        save_png(result, out_dir / f"region_{region}.png")
        used = np.unique(result["pixels"][result["pixels"] != 0])
        print(f"region {region}: palette indices {used.min()}..{used.max()}")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(Path(sys.argv[1]))
