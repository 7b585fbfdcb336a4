"""One batch task: a scene at one zoom level, built once and rendered in all its views.

`render_task` runs on a Dask worker (or anywhere else): it needs only this package, NumPy,
Pillow and, for a callable scene, the callable's module. It returns the sprites as PNG bytes
with their metadata; the client writes them.
"""

from __future__ import annotations

import functools
import hashlib
import importlib
import io
import sys
from types import SimpleNamespace

import numpy as np

import _kiln_renderer as k

from . import png
from .jobfile import DITHER, LIGHT_TYPES
from .models import add_model
from .scene import view_matrix

PROGRESS_TOPIC = "kiln-batch-progress"


@functools.cache
def module_identity() -> str:
    """Names the renderer build: the digest of the extension module's file. Tasks hash it, and
    every result carries the worker's, so sprites from another build are never mixed in."""
    with open(k.__file__, "rb") as f:
        return "_kiln_renderer sha256:" + hashlib.sha256(f.read()).hexdigest()[:32]


def resolve_callable(target: str):
    """The function that "package.module:function" names."""
    module_name, _, function = target.partition(":")
    module = importlib.import_module(module_name)
    return module, getattr(module, function)


def sprite_name(kind: str, zoom: float, degrees: float) -> str:
    """File name of one sprite, e.g. full_upt1_045.png or silhouette_upt0.5_022.5.png."""
    return f"{kind}_upt{number_text(zoom)}_{rotation_text(degrees)}.png"


def number_text(value: float) -> str:
    return np.format_float_positional(value, trim="-")


def rotation_text(degrees: float) -> str:
    whole, _, fraction = number_text(degrees).partition(".")
    return whole.zfill(3) + ("." + fraction if fraction else "")


def encode_png(result) -> bytes:
    buffer = io.BytesIO()
    png.to_palette_image(result).save(buffer, format="PNG", transparency=0)
    return buffer.getvalue()


def _progress():
    """Reports each finished sprite to the client when running on a Dask worker."""
    try:
        from distributed import get_worker

        worker = get_worker()
    except (ImportError, ValueError):
        return lambda task, done: None
    return lambda task, done: worker.log_event(PROGRESS_TOPIC, {"task": task, "done": done})


def render_task(spec: dict, mesh: dict | None = None) -> dict:
    """Renders every view and kind of one scene at one zoom level.

    `spec` holds "task" (its name), "zoom", "views", "kinds", "lights", "dither", "stability"
    and, for a callable scene, "callable" and "args"; `mesh` is a loaded model's add_mesh
    arguments. Returns {"task", "module", "sprites": [{"file", "kind", "rotation", "width",
    "height", "x_offset", "y_offset", "png"}, ...]}."""
    report = _progress()
    lights = [SimpleNamespace(type=LIGHT_TYPES[l["type"]], shadow=l["shadow"],
                              intensity=l["intensity"], direction=tuple(l["direction"]))
              for l in spec["lights"]]
    ctx = k.Context(lights, DITHER[spec["dither"]], spec["stability"], spec["zoom"])
    sprites = []
    ctx.begin_render()
    try:
        if mesh is not None:
            add_model(ctx, mesh)
        else:
            # The job file's folder, where the client found the callable's module; a worker
            # on another machine without it imports from its own path.
            for folder in spec.get("path", ()):
                if folder not in sys.path:
                    sys.path.append(folder)
            _, function = resolve_callable(spec["callable"])
            function(ctx, **spec.get("args", {}))
        ctx.finalize_render()
        for kind in spec["kinds"]:
            render = ctx.render_view if kind == "full" else ctx.render_silhouette
            for degrees in spec["views"]:
                result = render(view_matrix(degrees))
                sprites.append({
                    "file": sprite_name(kind, spec["zoom"], degrees),
                    "kind": kind,
                    "rotation": degrees,
                    "width": result["width"],
                    "height": result["height"],
                    "x_offset": result["x_offset"],
                    "y_offset": result["y_offset"],
                    "png": encode_png(result),
                })
                report(spec["task"], len(sprites))
    finally:
        ctx.end_render()
    return {"task": spec["task"], "module": module_identity(), "sprites": sprites}
