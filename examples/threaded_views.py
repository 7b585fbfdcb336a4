"""Render many views from several Python threads, each thread with a Context of its own.

usage: python3 examples/threaded_views.py OUTDIR [THREADS]

Sixteen directions of one small scene (a sprite sheet of a turning object) are shared out over
THREADS threads (default 4). A Context is used by one thread at a time, but different Contexts
are independent: each has its own scene, ray-tracing device and worker pool, and a render
releases the interpreter lock, so the threads render at the same time. The output does not
depend on the number of threads. Writes dir_00.png ... dir_15.png.
"""

from __future__ import annotations

import math
import os
import sys
import threading
from pathlib import Path
from typing import TYPE_CHECKING, NamedTuple

import numpy as np
import numpy.typing as npt
from PIL import Image

import _kiln_renderer as k

if TYPE_CHECKING:
    from _kiln_renderer import RenderResult

DIRECTIONS = 16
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


def add_box(ctx: k.Context, lo: Vec3, hi: Vec3, color: Vec3, flags: int = 0) -> None:
    """Adds an axis-aligned box with flat, outward-facing normals as one mesh."""
    (x0, y0, z0), (x1, y1, z1) = lo, hi
    # Corners counter-clockwise seen from outside.
    sides: list[list[Vec3]] = [
        [(x0, y0, z0), (x0, y0, z1), (x0, y1, z1), (x0, y1, z0)],  # -x
        [(x1, y0, z1), (x1, y0, z0), (x1, y1, z0), (x1, y1, z1)],  # +x
        [(x1, y0, z0), (x0, y0, z0), (x0, y1, z0), (x1, y1, z0)],  # -z
        [(x0, y0, z1), (x1, y0, z1), (x1, y1, z1), (x0, y1, z1)],  # +z
        [(x0, y1, z0), (x0, y1, z1), (x1, y1, z1), (x1, y1, z0)],  # +y
        [(x0, y0, z0), (x1, y0, z0), (x1, y0, z1), (x0, y0, z1)],  # -y
    ]
    corners = np.array(sides, np.float32)
    normals = np.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0])
    normals /= np.linalg.norm(normals, axis=1, keepdims=True)
    quads = np.arange(24, dtype=np.uint32).reshape(6, 4)
    triangles: npt.NDArray[np.uint32] = np.concatenate(
        [quads[:, [0, 1, 2]], quads[:, [0, 2, 3]]])
    material = {
        "flags": flags,
        "region": 0,
        "specular_exponent": 8.0,
        "specular_color": (0.0, 0.0, 0.0),
        "ambient_color": tuple(0.1 * c for c in color),
        "color": color,
    }
    ctx.add_mesh(corners.reshape(24, 3), np.repeat(normals, 4, axis=0),
                 np.zeros((24, 2), np.float32), triangles, np.zeros(12, np.uint32), [material],
                 np.eye(3, dtype=np.float32), np.zeros(3, np.float32))


def rotation_y(degrees: float) -> npt.NDArray[np.float32]:
    c, s = math.cos(math.radians(degrees)), math.sin(math.radians(degrees))
    return np.array([[c, 0.0, s], [0.0, 1.0, 0.0], [-s, 0.0, c]], np.float32)


def render_directions(directions: list[int], out_dir: Path) -> None:
    """The body of one thread: its own Context, one frame, a render per direction."""
    lights = [
        Light(k.LIGHT_HEMI, False, 0.5, (0.0, 1.0, 0.0)),
        Light(k.LIGHT_DIFFUSE, True, 0.8, (-0.6, 0.75, 0.3)),
    ]
    ctx = k.Context(lights, k.DITHER_BLUE_NOISE, 0.0, 1.0)
    ctx.begin_render()
    add_box(ctx, (-0.5, 0.0, -0.3), (0.5, 0.3, 0.3), (0.25, 0.30, 0.45))  # hull
    # A background-AA material: its edges against the background are blended by coverage.
    add_box(ctx, (-0.2, 0.3, -0.2), (0.25, 0.55, 0.2), (0.55, 0.50, 0.40),
            flags=k.MATERIAL_BACKGROUND_AA)  # cabin
    add_box(ctx, (0.3, 0.3, -0.05), (0.85, 0.38, 0.05), (0.2, 0.2, 0.2))  # boom
    ctx.finalize_render()
    for direction in directions:
        result = ctx.render_view(rotation_y(360.0 * direction / DIRECTIONS))
        save_png(result, out_dir / f"dir_{direction:02d}.png")
    ctx.end_render()


def main(out_dir: Path, thread_count: int) -> None:
    out_dir.mkdir(parents=True, exist_ok=True)
    # Each Context starts one worker per hardware thread unless told otherwise; with several
    # Contexts rendering at once, share the cores out instead of oversubscribing them. The
    # variable is read when a Context is created.
    cores = os.cpu_count() or 1
    os.environ.setdefault("LUMARIS_KILN_NUM_THREADS", str(max(1, cores // thread_count)))

    # Direction d goes to thread d % thread_count.
    threads = [
        threading.Thread(target=render_directions,
                         args=(list(range(t, DIRECTIONS, thread_count)), out_dir))
        for t in range(thread_count)
    ]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    written = sorted(out_dir.glob("dir_*.png"))
    print(f"{len(written)} sprites from {thread_count} threads in {out_dir}")
    if len(written) != DIRECTIONS:
        sys.exit("some thread failed")


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    main(Path(sys.argv[1]), int(sys.argv[2]) if len(sys.argv) == 3 else 4)
