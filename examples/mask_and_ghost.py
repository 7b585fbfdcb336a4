"""Build a sprite with a mask mesh and a ghost mesh.

usage: python3 examples/mask_and_ghost.py OUTDIR

The scene is a stone slab with a crate on it. Two helper meshes shape the sprite without being
drawn themselves:
- a mask mesh (added with MESH_MASK) over one corner of the slab: whatever it covers is cut out
  of the sprite, for instance where a neighbouring sprite will be drawn on top in the game;
- a ghost mesh (added with MESH_GHOST), a plank floating above the slab: rays from the camera
  pass through it, so it never shows, but it still casts its shadow and darkens the slab.
Writes plain.png (slab and crate only), ghost.png (plus the ghost) and mask_and_ghost.png (plus
both helpers), each with its flat-grey silhouette as NAME_silhouette.png.
"""

from __future__ import annotations

import sys
from pathlib import Path
from typing import TYPE_CHECKING, NamedTuple

import numpy as np
import numpy.typing as npt
from PIL import Image

import _kiln_renderer as k

if TYPE_CHECKING:
    from _kiln_renderer import RenderResult

Vec3 = tuple[float, float, float]


class Light(NamedTuple):
    type: int
    shadow: bool
    intensity: float
    direction: Vec3  # towards the light, relative to the view


def save_png(result: RenderResult, path: Path) -> None:
    """Writes a sprite as a mode "P" PNG with the renderer's palette, index 0 transparent."""
    image = Image.frombytes("P", (result["width"], result["height"]), result["pixels"].tobytes())
    image.putpalette(k.palette_rgb().tobytes())
    image.save(path, transparency=0)


def material(color: Vec3) -> dict[str, object]:
    return {
        "flags": 0,
        "region": 0,
        "specular_exponent": 8.0,
        "specular_color": (0.0, 0.0, 0.0),
        "ambient_color": tuple(0.1 * c for c in color),
        "color": color,
    }


def add_box(ctx: k.Context, lo: Vec3, hi: Vec3, color: Vec3, mask: int = 0) -> None:
    """Adds an axis-aligned box with flat normals as one mesh with flags `mask`.

    Corners run counter-clockwise seen from outside, so geometric normals point outwards:
    shadow rays are only stopped by surfaces that face them.
    """
    (x0, y0, z0), (x1, y1, z1) = lo, hi
    sides: list[list[Vec3]] = [
        [(x0, y0, z0), (x0, y0, z1), (x0, y1, z1), (x0, y1, z0)],  # -x
        [(x1, y0, z1), (x1, y0, z0), (x1, y1, z0), (x1, y1, z1)],  # +x
        [(x1, y0, z0), (x0, y0, z0), (x0, y1, z0), (x1, y1, z0)],  # -z
        [(x0, y0, z1), (x1, y0, z1), (x1, y1, z1), (x0, y1, z1)],  # +z
        [(x0, y1, z0), (x0, y1, z1), (x1, y1, z1), (x1, y1, z0)],  # +y
        [(x0, y0, z0), (x1, y0, z0), (x1, y0, z1), (x0, y0, z1)],  # -y
    ]
    corners = np.array(sides, np.float32)  # (6, 4, 3)
    edge_a, edge_b = corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0]
    face_normals = np.cross(edge_a, edge_b)
    face_normals /= np.linalg.norm(face_normals, axis=1, keepdims=True)
    quads = np.arange(24, dtype=np.uint32).reshape(6, 4)
    triangles: npt.NDArray[np.uint32] = np.concatenate(
        [quads[:, [0, 1, 2]], quads[:, [0, 2, 3]]])
    ctx.add_mesh(
        vertices=corners.reshape(24, 3),
        normals=np.repeat(face_normals, 4, axis=0),
        uvs=np.zeros((24, 2), np.float32),
        faces=triangles,
        face_materials=np.zeros(len(triangles), np.uint32),
        materials=[material(color)],
        matrix=np.eye(3, dtype=np.float32),
        translation=np.zeros(3, np.float32),
        mask=mask,
    )


def render(ctx: k.Context, with_ghost: bool, with_mask: bool) -> tuple[RenderResult, RenderResult]:
    """One frame: the shaded sprite and the flat-grey silhouette of the same view."""
    ctx.begin_render()
    add_box(ctx, (-1.0, 0.0, -1.0), (1.0, 0.15, 1.0), (0.45, 0.43, 0.40))  # slab
    add_box(ctx, (0.1, 0.15, 0.1), (0.6, 0.65, 0.6), (0.45, 0.25, 0.10))  # crate
    if with_ghost:
        # A plank high above the slab, between it and the light.
        add_box(ctx, (-0.8, 1.0, -0.5), (0.0, 1.05, 0.1), (1.0, 1.0, 1.0), mask=k.MESH_GHOST)
    if with_mask:
        # A mask box over the slab's -x/-z corner. Its material does not matter.
        add_box(ctx, (-1.1, -0.1, -1.1), (-0.4, 0.3, -0.4), (0.0, 0.0, 0.0), mask=k.MESH_MASK)
    ctx.finalize_render()
    # A committed frame can be rendered any number of times, in either kind.
    view = np.eye(3, dtype=np.float32)
    result = ctx.render_view(view), ctx.render_silhouette(view)
    ctx.end_render()
    return result


def main(out_dir: Path) -> None:
    out_dir.mkdir(parents=True, exist_ok=True)
    lights = [
        Light(k.LIGHT_HEMI, False, 0.4, (0.0, 1.0, 0.0)),
        Light(k.LIGHT_DIFFUSE, True, 0.9, (-0.3, 1.0, -0.2)),  # shadow=True: casts shadows
    ]
    ctx = k.Context(lights, k.DITHER_NONE, 0.0, 1.0)
    for name, ghost, mask in (("plain", False, False), ("ghost", True, False),
                              ("mask_and_ghost", True, True)):
        result, silhouette = render(ctx, ghost, mask)
        save_png(result, out_dir / f"{name}.png")
        save_png(silhouette, out_dir / f"{name}_silhouette.png")
        opaque = int(np.count_nonzero(result["pixels"]))
        print(f"{name}: {result['width']}x{result['height']}, {opaque} opaque pixels")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(Path(sys.argv[1]))
