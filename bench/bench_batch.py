"""Sprite-set throughput: the batch on its embedded Dask cluster against a plain loop.

Run: ./kiln run -- python3 bench/bench_batch.py [--quick] [--efficiency]

Three sets of small sprites (24 to 96 px wide), full renders and silhouettes of the sample
scene (kiln_renderer.scene):
- zooms: one scene in 16 rotations at 8 zoom levels, upt 2 to 8: 256 sprites in 8 tasks of
  very different sizes (the largest is a third of the work; the batch splits it).
- objects: 16 scenes (the sample scene under 16 names, standing for the objects of a game) in
  8 rotations at upt 3 and 4: 512 sprites in 32 tasks.
- build: the 16 scenes in 8 rotations at upt 2, 3, 4 and 6: 1024 sprites in 64 tasks.
The loop renders a set the way a caller without the batch would: one Context at all cores per
scene and zoom level, the scene built once in it, every view rendered and written as a PNG.
The batch renders the same job with --force into another folder. Both run as fresh processes,
in turn, best of the repetitions. The whole-command figures are each process's wall time from
start to exit, imports included (for the batch also Dask's, its cluster's start and its
shutdown); "rendering only" is the batch's time from its cluster being ready to the last
sprite written. Prints one JSON object per line.

--efficiency measures what the batch sizes its cluster by: the render throughput per thread
at T threads, relative to one thread, with every core busy (cores / T processes rendering at
once).
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SETS = {
    "zooms": {"scenes": 1, "zooms": [2.0, 2.5, 3.0, 3.5, 4.0, 5.0, 6.0, 8.0], "views": 16},
    "objects": {"scenes": 16, "zooms": [3.0, 4.0], "views": 8},
    "build": {"scenes": 16, "zooms": [2.0, 3.0, 4.0, 6.0], "views": 8},
}
QUICK_SETS = {
    "zooms": {"scenes": 1, "zooms": [2.0, 3.0, 4.0, 6.0], "views": 16},
    "objects": {"scenes": 8, "zooms": [3.0, 4.0], "views": 8},
}

LOOP = r"""
import json, sys, time
from pathlib import Path
import _kiln_renderer as k
from kiln_renderer import png, scene, tasks
out = Path(sys.argv[1]); spec = json.loads(sys.argv[2])
start = time.perf_counter()
count = 0
for s in range(spec["scenes"]):
    folder = out / f"cottage{s}"
    folder.mkdir(parents=True, exist_ok=True)
    for zoom in spec["zooms"]:
        ctx = k.Context(scene.lights(), k.DITHER_FLOYD_STEINBERG, 0.0, zoom)
        ctx.begin_render()
        scene.add_scene(ctx)
        ctx.finalize_render()
        for kind, render in (("full", ctx.render_view), ("silhouette", ctx.render_silhouette)):
            for i in range(spec["views"]):
                degrees = 360.0 * i / spec["views"]
                result = render(scene.view_matrix(degrees))
                png.save_sprite(result, folder / tasks.sprite_name(kind, zoom, degrees))
                count += 1
        ctx.end_render()
print(json.dumps({"sprites": count, "seconds": time.perf_counter() - start}))
"""

# What `python3 -m kiln_renderer batch JOB --out DIR --force` does, keeping its figures.
BATCH = r"""
import json, os, sys, threading, time
start = time.perf_counter()
from tqdm import tqdm
from kiln_renderer import batch, cluster
tqdm.set_lock(threading.RLock())
cluster.start_forkserver()
plan = batch.prepare(sys.argv[1], sys.argv[2])
outcome = batch.run(plan, force=True, progress=False)
assert not outcome.failed, outcome.failed
print(json.dumps({"sprites": sum(t.sprites for t in outcome.rendered),
                  "seconds": time.perf_counter() - start, "start_s": outcome.start_s,
                  "render_s": outcome.render_s, "layout": outcome.layout,
                  "parts": outcome.parts or len(outcome.rendered)}), flush=True)
os._exit(0)
"""

RATE = r"""
import json, sys, time
import _kiln_renderer as k
from kiln_renderer import scene
zooms = json.loads(sys.argv[1]); views = int(sys.argv[2])
start = time.perf_counter()
count = 0
for zoom in zooms:
    ctx = k.Context(scene.lights(), k.DITHER_FLOYD_STEINBERG, 0.0, zoom)
    ctx.begin_render()
    scene.add_scene(ctx)
    ctx.finalize_render()
    for render in (ctx.render_view, ctx.render_silhouette):
        for i in range(views):
            render(scene.view_matrix(360.0 * i / views))
            count += 1
    ctx.end_render()
print(json.dumps({"sprites": count, "seconds": time.perf_counter() - start}))
"""


def cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def child(script: str, args: list[str], threads: int | None = None) -> dict:
    env = dict(os.environ)
    if threads is not None:
        env["LUMARIS_KILN_NUM_THREADS"] = str(threads)
    else:
        env.pop("LUMARIS_KILN_NUM_THREADS", None)
    start = time.perf_counter()
    out = subprocess.run([sys.executable, "-c", script, *args], check=True, capture_output=True,
                         text=True, env=env).stdout
    wall = time.perf_counter() - start
    return {**json.loads(out.strip().splitlines()[-1]), "wall_s": wall}


def write_job(folder: Path, spec: dict) -> Path:
    job = folder / "job.toml"
    text = (f'views = {spec["views"]}\nzooms = {json.dumps(spec["zooms"])}\n'
            'kinds = ["full", "silhouette"]\n')
    for s in range(spec["scenes"]):
        text += f'\n[scenes.cottage{s}]\ncallable = "kiln_renderer.scene:add_scene"\n'
    job.write_text(text)
    return job


def throughput(name: str, spec: dict, repeats: int) -> dict:
    n = cores()
    with tempfile.TemporaryDirectory(prefix="kiln-bench-batch-") as tmp:
        folder = Path(tmp)
        job = write_job(folder, spec)
        loops, batches = [], []
        for _ in range(repeats):
            loops.append(child(LOOP, [str(folder / "loop"), json.dumps(spec)], n))
            batches.append(child(BATCH, [str(job), str(folder / "batch")]))
    loop = min(loops, key=lambda r: r["wall_s"])
    best = min(batches, key=lambda r: r["wall_s"])
    loop_rate = loop["sprites"] / loop["wall_s"]
    batch_rate = best["sprites"] / best["wall_s"]
    render_rate = best["sprites"] / min(r["render_s"] for r in batches)
    return {"bench": "batch", "set": name, "sprites": best["sprites"], **spec, "cores": n,
            "tasks": spec["scenes"] * len(spec["zooms"]), "parts": best["parts"],
            "layout": best["layout"], "load": os.getloadavg()[0],
            "loop_s": loop["wall_s"], "batch_s": best["wall_s"],
            "loop_run_s": loop["seconds"], "batch_run_s": best["seconds"],
            "cluster_start_s": best["start_s"], "render_s": best["render_s"],
            "loop_sprites_per_s": loop_rate, "batch_sprites_per_s": batch_rate,
            "batch_render_sprites_per_s": render_rate, "ratio": batch_rate / loop_rate,
            "render_ratio": render_rate / loop_rate}


def efficiency(zooms: list[float], views: int, repeats: int) -> list[dict]:
    """Best of `repeats` rounds, each thread count once per round, so a burst of other load
    on the machine spoils one sample rather than one thread count."""
    n = cores()
    counts = [1 << b for b in range(n.bit_length())]
    best: dict[int, float] = {}
    for _ in range(repeats):
        for threads in counts:
            processes = n // threads
            env = dict(os.environ, LUMARIS_KILN_NUM_THREADS=str(threads))
            procs = [subprocess.Popen([sys.executable, "-c", RATE, json.dumps(zooms),
                                       str(views)], env=env, stdout=subprocess.PIPE, text=True)
                     for _ in range(processes)]
            results = [json.loads(p.communicate()[0].strip().splitlines()[-1]) for p in procs]
            wall = max(r["seconds"] for r in results)
            rate = sum(r["sprites"] for r in results) / wall / (processes * threads)
            best[threads] = max(best.get(threads, 0.0), rate)
    return [{"bench": "batch_efficiency", "threads": t, "processes": n // t,
             "sprites_per_s_per_thread": best[t], "efficiency": best[t] / best[1]}
            for t in counts]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true",
                        help="smaller sets, one repetition")
    parser.add_argument("--efficiency", action="store_true",
                        help="also measure the per-thread efficiency table")
    parser.add_argument("--repeats", type=int, help="repetitions of each set (default 3, "
                        "quick 1)")
    args = parser.parse_args()
    sets = QUICK_SETS if args.quick else SETS
    repeats = args.repeats or (1 if args.quick else 3)
    if args.efficiency:
        zooms = sets["zooms"]
        for row in efficiency(zooms["zooms"], zooms["views"], repeats):
            print(json.dumps(row), flush=True)
    for name, spec in sets.items():
        print(json.dumps(throughput(name, spec, repeats)), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
