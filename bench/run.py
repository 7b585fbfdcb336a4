"""The benchmark suite: runs every benchmark, prints one table and writes the results as JSON.

Run through ./kiln bench [--quick], which builds the bench binaries into <build>-bench and
calls this script with --build-dir. Every figure is a ratio of two timings taken in the same
run on the same machine, so runs on different machines can still be compared.

  ceiling      rays/s of a full render / rays/s of a loop issuing only the same Embree queries
  directions   ns per sample of the ambient-occlusion direction math, libm against each of the
               renderer's implementations; render time with each / with libm
  scaling      time with 1 worker / (N x time with N workers); beside it the same figure of the
               Embree-only replay of the medium scene, the control that tells the machine's
               share of a shortfall from the renderer's
  silhouette   silhouette time / full-render time, same view
  quantize     quantize_image time / whole render time, per dither mode
  calls        render calls per second on an empty committed scene (C++ and Python)
  add_mesh     add_mesh time / NumPy copy of the same arrays (bench/bench_add_mesh.py)
  batch        sprites/s of a sprite set: the batch on its embedded cluster / a loop over one
               Context at all cores (bench/bench_batch.py), with the per-thread efficiency
               table the batch sizes its cluster by
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import platform
import re
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
GOALS = {"ceiling": 0.95, "scaling": 0.90, "batch": 2.0}


def cores() -> int:
    """Cores this process may run on (taskset narrows it)."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def default_threads() -> int:
    """The worker count a Context would get here: LUMARIS_KILN_NUM_THREADS, else the cores."""
    try:
        value = int(os.environ.get("LUMARIS_KILN_NUM_THREADS", ""))
    except ValueError:
        value = 0
    return min(value, 256) if value > 0 else cores()


def machine_info(threads: int) -> dict:
    cpu = ""
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return {
        "date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "threads": threads,
        "cores": cores(),
        "cpu_count": os.cpu_count(),
        "cpu": cpu,
        "platform": platform.platform(),
        "python": platform.python_version(),
        "load_average_before": os.getloadavg(),
    }


def run_json_lines(command: list[str], log) -> list[dict]:
    """Runs a bench binary and returns the JSON objects it printed, one per line."""
    log(" ".join(str(c) for c in command))
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    return [json.loads(line) for line in out.splitlines() if line.startswith("{")]


def bench_quantize_per_pixel(build: Path, log) -> list[dict]:
    """bench_quantize prints 'quantize <mode> <ns> ns/pixel (...)' per dither mode."""
    exe = build / "bench_quantize"
    log(str(exe))
    out = subprocess.run([str(exe)], check=True, capture_output=True, text=True).stdout
    rows = []
    for m in re.finditer(r"^quantize\s+(\S+)\s+([0-9.]+) ns/pixel(.*)$", out, re.M):
        rows.append({"bench": "quantize_canvas", "dither": m.group(1),
                     "ns_per_pixel": float(m.group(2)), "note": m.group(3).strip(" ()")})
    if not rows:
        raise RuntimeError("bench_quantize printed no result:\n" + out)
    return rows


CALLS_SCRIPT = r"""
import json, sys, time
import numpy as np
import _kiln_renderer as k
seconds = float(sys.argv[1])
ctx = k.Context([], 0, 1.0, 1.0)
ctx.begin_render()
ctx.finalize_render()
view = np.eye(3, dtype=np.float32)
for _ in range(100):
    ctx.render_view(view)
calls = 0
start = time.perf_counter()
while True:
    for _ in range(100):
        ctx.render_view(view)
    calls += 100
    elapsed = time.perf_counter() - start
    if elapsed >= seconds:
        break
ctx.end_render()
print(json.dumps({"bench": "calls", "calls": calls, "seconds": elapsed,
                  "calls_per_s": calls / elapsed}))
"""

ADD_MESH_SCRIPT = r"""
import json, sys
import bench_add_mesh as b
import _kiln_renderer as k
sizes = json.loads(sys.argv[1])
ctx = k.Context([], 0, 0.0, 1.0)
b.measure(ctx, 10_000, 3)
for n, repeats in sizes:
    best = b.measure(ctx, n, repeats)
    print(json.dumps({"bench": "add_mesh", "vertices": n, "repeats": repeats,
                      "add_mesh_s": best["add_mesh"], "boundary_s": best["boundary"],
                      "copy_s": best["np.copy"], "ratio": best["add_mesh"] / best["np.copy"],
                      "boundary_ratio": best["boundary"] / best["np.copy"]}))
"""


def python_bench(script: str, args: list[str], threads: int, log) -> list[dict]:
    env = dict(os.environ, LUMARIS_KILN_NUM_THREADS=str(threads))
    env["PYTHONPATH"] = os.pathsep.join([str(HERE), env.get("PYTHONPATH", "")])
    log("python3 -c <" + script.strip().splitlines()[-1][:40] + "...> " + " ".join(args))
    out = subprocess.run([sys.executable, "-c", script, *args], check=True, capture_output=True,
                         text=True, env=env).stdout
    return [json.loads(line) for line in out.splitlines() if line.startswith("{")]


def plan(quick: bool, threads: int) -> dict:
    """What to run: quick keeps the suite under two minutes on two cores."""
    if quick:
        return {
            "ceiling": [("small", 2, 1), ("medium", 1, 0), ("peer", 1, 1)],  # scene, repeats, warm-up
            "diagnostics": 0,
            "render": ("medium", 1, 0),
            "directions": ("medium", 1, 0, "best"),  # scene, repeats, warm-up, renders
            "scaling_threads": [1, threads] if threads > 1 else [1],
            "scaling_control": ("small", 2, 1),
            "calls_seconds": 0.3,
            "add_mesh_sizes": [[100_000, 3]],
            "batch_args": ["--quick"],
        }
    counts = []
    n = 1
    while n < threads:
        counts.append(n)
        n *= 2
    counts.append(threads)
    return {
        "ceiling": [("small", 5, 1), ("medium", 3, 1), ("large", 1, 1), ("peer", 3, 1)],
        "diagnostics": 1,
        "render": ("medium", 2, 1),
        "directions": ("medium", 2, 1, "all"),
        "scaling_threads": counts,
        "scaling_control": ("medium", 1, 0),
        "calls_seconds": 2.0,
        "add_mesh_sizes": [[10_000, 50], [100_000, 20], [1_000_000, 7]],
        "batch_args": ["--efficiency"],
    }


def run_suite(build: Path, quick: bool, threads: int, log) -> list[dict]:
    p = plan(quick, threads)
    results: list[dict] = []
    for scene, repeats, warm_up in p["ceiling"]:
        results += run_json_lines([str(build / "bench_ceiling"), "--scene", scene, "--threads",
                                   str(threads), "--repeats", str(repeats), "--warmup",
                                   str(warm_up), "--diagnostics", str(p["diagnostics"])], log)
    if threads > 1:
        # The ceiling at one thread: with the same run at all threads above, the replay's scaling.
        scene, repeats, warm_up = p["scaling_control"]
        results += run_json_lines([str(build / "bench_ceiling"), "--scene", scene, "--threads",
                                   "1", "--repeats", str(repeats), "--warmup", str(warm_up),
                                   "--diagnostics", "0"], log)
    scene, repeats, warm_up, renders = p["directions"]
    results += run_json_lines([str(build / "bench_directions"), "--scene", scene, "--threads",
                               str(threads), "--repeats", str(repeats), "--warmup",
                               str(warm_up), "--renders", renders], log)
    scene, repeats, warm_up = p["render"]
    results += run_json_lines([str(build / "bench_render"), "--scene", scene, "--threads",
                               str(threads), "--repeats", str(repeats), "--warmup", str(warm_up),
                               "--measure", "empty,silhouette,quantize,scaling",
                               "--seconds", str(p["calls_seconds"]),
                               "--scaling-threads",
                               ",".join(str(n) for n in p["scaling_threads"])], log)
    results += run_json_lines([str(build / "bench_hit"), "--scene", scene, "--threads",
                               str(threads), "--repeats", str(repeats)], log)
    results += bench_quantize_per_pixel(build, log)
    results += python_bench(CALLS_SCRIPT, [str(p["calls_seconds"])], threads, log)
    results += python_bench(ADD_MESH_SCRIPT, [json.dumps(p["add_mesh_sizes"])], threads, log)
    results += run_json_lines([sys.executable, str(HERE / "bench_batch.py"), *p["batch_args"]],
                              log)
    return results


def table(results: list[dict], threads: int) -> str:
    """One row per figure: what, scene, the measured values, the ratio and its goal."""
    rows = [("figure", "scene", "measured", "ratio", "goal")]
    at_all = {r["scene"]: r for r in results if r["bench"] == "ceiling" and r["threads"] == threads}
    for r in results:
        b = r["bench"]
        if b == "ceiling" and r["threads"] == 1 and threads > 1:
            full = at_all.get(r["scene"])
            if full is None:
                continue
            for what, key in (("Embree-only replay", "ceiling_s"), ("render", "render_s")):
                rows.append((f"scaling control: {what} T1 / ({threads} x T{threads})", r["scene"],
                             f"{r[key] * 1e3:.0f} vs {full[key] * 1e3:.0f} ms",
                             f"{r[key] / (threads * full[key]):.3f}", ""))
        elif b == "ceiling":
            rows.append(("ceiling: render / Embree-only rays/s (packets)", r["scene"],
                         f"{r['render_rays_per_s'] / 1e6:.1f} vs {r['ceiling_rays_per_s'] / 1e6:.1f}"
                         f" Mrays/s, {r['triangles']} tris, {r['sprite'][0]}x{r['sprite'][1]} px",
                         f"{r['ratio']:.3f}", f">= {GOALS['ceiling']:.2f}"
                         if r["scene"] in ("medium", "large") else ""))
            if r.get("single_rays_s", 0) > 0:
                rows.append(("  render / Embree-only rays/s, single rays", r["scene"],
                             f"{r['single_rays_s'] * 1e3:.0f} vs {r['render_s'] * 1e3:.0f} ms",
                             f"{r['single_rays_s'] / r['render_s']:.3f}", ""))
            if r["scene"] == "peer":
                rows.append(("peer scene render (the Blender comparison's)", "peer",
                             f"{r['render_s'] * 1e3:.0f} ms, {r['render_rays_per_s'] / 1e6:.1f} "
                             f"Mrays/s, {r['sprite'][0]}x{r['sprite'][1]} px", "", ""))
            if r.get("with_directions_s", 0) > 0:
                rows.append(("  diagnostic: Embree + AO direction math / render", r["scene"],
                             f"{r['with_directions_s'] * 1e3:.0f} vs {r['render_s'] * 1e3:.0f} ms",
                             f"{r['with_directions_s'] / r['render_s']:.3f}", ""))
                rows.append(("  diagnostic: ceiling by rows / by pixel blocks", r["scene"],
                             f"{r['whole_rows_s'] * 1e3:.0f} vs {r['ceiling_s'] * 1e3:.0f} ms",
                             f"{r['whole_rows_s'] / r['ceiling_s']:.3f}", ""))
        elif b == "directions":
            rows.append((f"AO directions, {r['math']}{' (chosen)' if r['chosen'] else ''}: "
                         "ns/sample, speedup over libm", "1 thread",
                         f"{r['ns_per_sample']:.0f} ns per 32 directions",
                         f"{r['speedup']:.2f}", ""))
        elif b == "directions_render":
            if r["math"] != "libm":
                rows.append((f"render with {r['math']} / with libm directions", r["scene"],
                             f"{r['render_s'] * 1e3:.0f} vs {r['libm_render_s'] * 1e3:.0f} ms",
                             f"{r['ratio']:.3f}", ""))
        elif b == "scaling":
            goal = f">= {GOALS['scaling']:.2f}" if r["threads"] == threads and threads > 1 else ""
            rows.append((f"scaling: T1 / ({r['threads']} x T{r['threads']})", r["scene"],
                         f"{r['render_s'] * 1e3:.0f} ms, speedup {r['speedup']:.2f}",
                         f"{r['efficiency']:.3f}", goal))
        elif b == "hit_numbers":
            rows.append(("own hit numbers / Embree's, per primary hit", r["scene"],
                         f"{r['own_ns_per_hit']:.0f} vs {r['embree_ns_per_hit']:.0f} ns, "
                         f"{r['hits']} hits; render share {100 * r['render_share']:+.2f}%",
                         f"{r['own_ns_per_hit'] / r['embree_ns_per_hit']:.3f}", "share <= 2%"))
        elif b == "silhouette":
            rows.append(("silhouette / full render", r["scene"],
                         f"{r['silhouette_s'] * 1e3:.1f} vs {r['render_s'] * 1e3:.0f} ms",
                         f"{r['ratio']:.3f}", "small"))
        elif b == "quantize":
            rows.append((f"quantize share, {r['dither']}", r["scene"],
                         f"{r['quantize_s'] * 1e3:.1f} of {r['render_s'] * 1e3:.0f} ms, "
                         f"{r['ns_per_pixel']:.0f} ns/covered px", f"{r['share']:.3f}", ""))
        elif b == "quantize_canvas":
            rows.append((f"quantize_image, {r['dither']}", "512x512 canvas",
                         f"{r['ns_per_pixel']:.0f} ns/px", "", ""))
        elif b == "empty_calls":
            rows.append(("context_render_view calls/s, empty scene (C++)", "-",
                         f"{r['calls_per_s']:.0f} calls/s", f"{1e6 / r['calls_per_s']:.1f} us/call",
                         ""))
        elif b == "calls":
            rows.append(("render_view calls/s, empty scene (Python)", "-",
                         f"{r['calls_per_s']:.0f} calls/s", f"{1e6 / r['calls_per_s']:.1f} us/call",
                         ""))
        elif b == "add_mesh":
            rows.append((f"add_mesh / np.copy, {r['vertices']} vertices", "-",
                         f"{r['add_mesh_s'] * 1e3:.2f} vs {r['copy_s'] * 1e3:.2f} ms "
                         f"(boundary {r['boundary_ratio']:.2f}x)", f"{r['ratio']:.2f}", ""))
        elif b == "batch_efficiency":
            rows.append((f"batch: render efficiency at {r['threads']} threads", "cottage",
                         f"{r['sprites_per_s_per_thread']:.1f} sprites/s per thread, "
                         f"{r['processes']} processes", f"{r['efficiency']:.3f}", ""))
        elif b == "batch":
            where = f"{r['set']}: {r['sprites']} sprites, {r['tasks']} tasks"
            if r["parts"] != r["tasks"]:
                where += f" in {r['parts']} parts"
            rows.append(("sprite set: batch / loop over one Context, sprites/s", where,
                         f"{r['batch_sprites_per_s']:.0f} vs {r['loop_sprites_per_s']:.0f}, "
                         f"{r['layout'].removeprefix('embedded, ')}, load {r['load']:.1f}",
                         f"{r['ratio']:.2f}", f">= {GOALS['batch']:.2f}"))
            rows.append(("  rendering only, cluster ready", where,
                         f"{r['batch_render_sprites_per_s']:.0f} vs "
                         f"{r['loop_sprites_per_s']:.0f} (start {r['cluster_start_s']:.1f} s, "
                         f"whole batch {r['batch_s']:.1f} s)", f"{r['render_ratio']:.2f}",
                         ""))
    widths = [max(len(row[i]) for row in rows) for i in range(5)]
    lines = []
    for k, row in enumerate(rows):
        lines.append("| " + " | ".join(cell.ljust(widths[i]) for i, cell in enumerate(row)) + " |")
        if k == 0:
            lines.append("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    return "\n".join(lines)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", required=True, type=Path,
                        help="build directory holding the bench_* executables")
    parser.add_argument("--quick", action="store_true",
                        help="medium and small scenes only, single repetitions")
    parser.add_argument("--threads", type=int, default=default_threads(),
                        help="worker count of every render (default: LUMARIS_KILN_NUM_THREADS, "
                             "else the cores available)")
    parser.add_argument("--out", type=Path, default=Path("out/bench/results.json"),
                        help="where to write the JSON results")
    parser.add_argument("--quiet", action="store_true", help="do not echo each command")
    args = parser.parse_args()

    def log(message: str) -> None:
        if not args.quiet:
            print("bench: " + message, file=sys.stderr, flush=True)

    info = machine_info(args.threads)
    start = time.perf_counter()
    results = run_suite(args.build_dir, args.quick, args.threads, log)
    info["seconds"] = round(time.perf_counter() - start, 1)
    info["load_average_after"] = os.getloadavg()
    info["quick"] = args.quick

    text = table(results, args.threads)
    print(f"{info['threads']} threads on {info['cores']} cores ({info['cpu']}), {info['date']}, "
          f"{'quick' if args.quick else 'full'} run in {info['seconds']} s, "
          f"load average {info['load_average_before'][0]:.1f} before, "
          f"{info['load_average_after'][0]:.1f} after")
    print(text)
    args.out.parent.mkdir(parents=True, exist_ok=True)
    args.out.write_text(json.dumps({"machine": info, "goals": GOALS, "results": results},
                                   indent=2) + "\n")
    print(f"results written to {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
