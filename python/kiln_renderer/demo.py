"""Renders the sample scene in four rotations, as full renders and silhouettes.

Writes one palette PNG per sprite, manifest.json with every sprite's size and offsets, and
contact_sheet.png with all sprites enlarged; prints the table and the time taken.

    python3 -m kiln_renderer.demo [--out DIR] [--dither MODE] [--scale N]
"""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

import _kiln_renderer as k

from . import png, scene

DITHER = {
    "none": k.DITHER_NONE,
    "floyd-steinberg": k.DITHER_FLOYD_STEINBERG,
    "bayer": k.DITHER_BAYER,
    "blue-noise": k.DITHER_BLUE_NOISE,
}


def parse_args(argv):
    parser = argparse.ArgumentParser(prog="kiln demo", description=__doc__.splitlines()[0])
    parser.add_argument("--out", default="out/demo", help="output directory (default out/demo)")
    parser.add_argument("--dither", choices=sorted(DITHER), default="floyd-steinberg",
                        help="dither mode (default floyd-steinberg)")
    parser.add_argument("--scale", type=int, default=3,
                        help="enlargement of the contact sheet (default 3)")
    return parser.parse_args(argv)


def render_all(dither_mode: int) -> list[dict]:
    """Every sprite of the demo: [{"name", "kind", "rotation", "result"}, ...]."""
    ctx = k.Context(scene.lights(), dither_mode, 0.0, scene.UPT)
    ctx.begin_render()
    try:
        scene.add_scene(ctx)
        ctx.finalize_render()
        sprites = []
        for kind, render in (("view", ctx.render_view), ("silhouette", ctx.render_silhouette)):
            for degrees, view in scene.views():
                sprites.append({"name": f"{kind}_{degrees:03d}", "kind": kind,
                                "rotation": degrees, "result": render(view)})
        return sprites
    finally:
        ctx.end_render()


def main(argv=None) -> int:
    args = parse_args(sys.argv[1:] if argv is None else [str(a) for a in argv])
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    start = time.perf_counter()
    sprites = render_all(DITHER[args.dither])
    rendered = time.perf_counter()

    entries = []
    for sprite in sprites:
        entry = png.save_sprite(sprite["result"], out / f"{sprite['name']}.png")
        entry.update(kind=sprite["kind"], rotation=sprite["rotation"])
        entries.append(entry)
    png.write_manifest(entries, out / "manifest.json")
    png.write_contact_sheet(
        [(f"{s['kind']} {s['rotation']}", s["result"]) for s in sprites],
        out / "contact_sheet.png", columns=len(scene.ROTATIONS), scale=args.scale)
    done = time.perf_counter()

    print(f"{'file':<20} {'width':>6} {'height':>6} {'x_offset':>9} {'y_offset':>9}")
    for e in entries:
        print(f"{e['file']:<20} {e['width']:>6} {e['height']:>6} {e['x_offset']:>9} {e['y_offset']:>9}")
    print(f"wrote {len(entries)} sprites, manifest.json and contact_sheet.png to {out}")
    print(f"total {done - start:.2f} s (rendering {rendered - start:.2f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
