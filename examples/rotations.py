"""Render one textured mesh at four rotations and save each sprite as a palette PNG.

usage: python3 examples/rotations.py OUTDIR

The mesh is a unit cube whose four sides show four differently coloured quarters of one
texture, so each quarter turn of the view brings other sides to the front.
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

Vec3 = tuple[float, float, float]


class Light(NamedTuple):
    # The constructor reads these four attributes from each light; any object with them will do.
    type: int
    shadow: bool
    intensity: float
    direction: Vec3  # towards the light, relative to the view (so it turns with the camera)


def save_png(result: RenderResult, path: Path) -> None:
    """Writes a sprite as a mode "P" PNG with the renderer's palette, index 0 transparent."""
    image = Image.frombytes("P", (result["width"], result["height"]), result["pixels"].tobytes())
    image.putpalette(k.palette_rgb().tobytes())
    image.save(path, transparency=0)


def atlas_texture(size: int = 16) -> npt.NDArray[np.float32]:
    """A (size, size, 3) linear-RGB texture: four coloured quarters with a checker on each."""
    quarters = [(0.60, 0.10, 0.08), (0.10, 0.45, 0.10), (0.10, 0.20, 0.60), (0.65, 0.55, 0.10)]
    texture = np.empty((size, size, 3), np.float32)
    half = size // 2
    for y in range(size):
        for x in range(size):
            base = np.array(quarters[2 * (y // half) + x // half], np.float32)
            texture[y, x] = base * (1.0 if (x // 2 + y // 2) % 2 else 0.7)
    return texture


class Mesh(NamedTuple):
    vertices: npt.NDArray[np.float32]  # (N, 3) positions
    normals: npt.NDArray[np.float32]  # (N, 3), one per vertex
    uvs: npt.NDArray[np.float32]  # (N, 2) texture coordinates, needed even when untextured
    faces: npt.NDArray[np.uint32]  # (F, 3) vertex indices
    face_materials: npt.NDArray[np.uint32]  # (F,) index into the material list


def cube(lo: float, hi: float) -> Mesh:
    """A cube with flat normals; each side face maps to its own texture quarter, the top to all.

    Corners run counter-clockwise seen from outside, so the faces' geometric normals point
    outwards: shadow and occlusion rays only stop at surfaces that face them.
    """
    a, b = lo, hi
    # (corners, uv rectangle (u0, v0, u1, v1)) per face.
    faces: list[tuple[list[Vec3], tuple[float, float, float, float]]] = [
        ([(a, a, a), (a, b, a), (b, b, a), (b, a, a)], (0.0, 0.0, 0.5, 0.5)),  # -z
        ([(b, a, a), (b, b, a), (b, b, b), (b, a, b)], (0.5, 0.0, 1.0, 0.5)),  # +x
        ([(b, a, b), (b, b, b), (a, b, b), (a, a, b)], (0.0, 0.5, 0.5, 1.0)),  # +z
        ([(a, a, b), (a, b, b), (a, b, a), (a, a, a)], (0.5, 0.5, 1.0, 1.0)),  # -x
        ([(a, b, a), (a, b, b), (b, b, b), (b, b, a)], (0.0, 0.0, 1.0, 1.0)),  # +y
    ]
    vertices: list[npt.NDArray[np.float32]] = []
    normals: list[npt.NDArray[np.float32]] = []
    uvs: list[tuple[float, float]] = []
    triangles: list[tuple[int, int, int]] = []
    for corners, (u0, v0, u1, v1) in faces:
        p = np.array(corners, np.float32)
        normal = np.cross(p[1] - p[0], p[2] - p[0])
        base = len(vertices)
        vertices.extend(p)
        normals.extend([normal / np.linalg.norm(normal)] * 4)
        # Bottom-left, top-left, top-right, bottom-right of the face's texture rectangle;
        # texture row 0 is at v = 0, so v grows downwards.
        uvs.extend([(u0, v1), (u0, v0), (u1, v0), (u1, v1)])
        triangles.extend([(base, base + 1, base + 2), (base, base + 2, base + 3)])
    return Mesh(
        vertices=np.array(vertices, np.float32),
        normals=np.array(normals, np.float32),
        uvs=np.array(uvs, np.float32),
        faces=np.array(triangles, np.uint32),
        face_materials=np.zeros(len(triangles), np.uint32),
    )


def rotation_y(degrees: float) -> npt.NDArray[np.float32]:
    """The view matrix that turns the scene about the vertical (y) axis."""
    c, s = math.cos(math.radians(degrees)), math.sin(math.radians(degrees))
    return np.array([[c, 0.0, s], [0.0, 1.0, 0.0], [-s, 0.0, c]], np.float32)


def main(out_dir: Path) -> None:
    out_dir.mkdir(parents=True, exist_ok=True)
    lights = [
        Light(k.LIGHT_HEMI, False, 0.5, (0.0, 1.0, 0.0)),
        Light(k.LIGHT_DIFFUSE, True, 0.8, (-0.6, 0.75, 0.3)),
    ]
    # Floyd-Steinberg dithering; stability 0; one world unit per tile (64 pixels across).
    ctx = k.Context(lights, k.DITHER_FLOYD_STEINBERG, 0.0, 1.0)
    textured = {
        "flags": k.MATERIAL_HAS_TEXTURE,  # the base colour comes from "texture", not "color"
        "region": 0,  # the general colour region
        "specular_exponent": 8.0,
        "specular_color": (0.0, 0.0, 0.0),
        "ambient_color": (0.05, 0.05, 0.05),
        "texture": atlas_texture(),
    }

    # One frame: add the meshes, commit, then render as many views as needed.
    ctx.begin_render()
    mesh = cube(-0.5, 0.5)
    ctx.add_mesh(
        mesh.vertices,
        mesh.normals,
        mesh.uvs,
        mesh.faces,
        mesh.face_materials,
        materials=[textured],
        matrix=np.eye(3, dtype=np.float32),
        translation=np.zeros(3, np.float32),
    )
    ctx.finalize_render()
    for degrees in (0, 90, 180, 270):
        result = ctx.render_view(rotation_y(degrees))
        save_png(result, out_dir / f"cube_{degrees:03d}.png")
        # The offsets place the sprite's top-left pixel relative to the projected origin.
        print(f"{degrees:3d} deg: {result['width']}x{result['height']} at "
              f"({result['x_offset']}, {result['y_offset']})")
    ctx.end_render()


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(Path(sys.argv[1]))
