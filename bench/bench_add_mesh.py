"""add_mesh throughput against a plain NumPy copy of the same arrays.

Run: ./kiln run -- python3 bench/bench_add_mesh.py

Columns, per mesh size (N vertices, N faces, one material), best of several repetitions:
- "add_mesh": the whole call, including the core placing every vertex into the ray tracer's
  buffers.
- "boundary": the same call with a malformed translation, which is checked only after every
  array has been checked and copied into storage, which the refused call then frees: the
  boundary's own work.
- "np.copy": np.copy of each of the five arrays.
The three are timed in turn within each repetition, and every result is kept alive until the
repetition ends (the frame's storage lives until end_render too), so all of them pay for fresh
memory alike; timing np.copy alone in a tight loop would reuse the same warm pages each time.
"""

import os
import time

import numpy as np

os.environ.setdefault("LUMARIS_KILN_NUM_THREADS", "2")

import _kiln_renderer as k  # noqa: E402

MATERIAL = {
    "flags": 0,
    "region": 1,
    "specular_exponent": 8.0,
    "specular_color": (0.0, 0.0, 0.0),
    "ambient_color": (0.1, 0.1, 0.1),
    "color": (0.5, 0.5, 0.5),
}
REPEATS = {10_000: 50, 100_000: 20, 1_000_000: 7}


def make_mesh(n):
    rng = np.random.default_rng(n)
    return dict(
        vertices=rng.random((n, 3), dtype=np.float32),
        normals=rng.random((n, 3), dtype=np.float32),
        uvs=rng.random((n, 2), dtype=np.float32),
        faces=rng.integers(0, n, (n, 3), dtype=np.uint32),
        face_materials=np.zeros(n, np.uint32),
        materials=[MATERIAL],
        matrix=np.eye(3, dtype=np.float32),
        translation=np.zeros(3, np.float32),
    )


def timed(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def measure(ctx, n, repeats):
    mesh = make_mesh(n)
    stopped = dict(mesh, translation=np.zeros(4, np.float32))
    arrays = [mesh[key] for key in ("vertices", "normals", "uvs", "faces", "face_materials")]

    def boundary():
        try:
            ctx.add_mesh(**stopped)
        except ValueError:
            pass

    best = {"add_mesh": float("inf"), "boundary": float("inf"), "np.copy": float("inf")}
    for _ in range(repeats):
        ctx.begin_render()
        best["add_mesh"] = min(best["add_mesh"], timed(lambda: ctx.add_mesh(**mesh)))
        best["boundary"] = min(best["boundary"], timed(boundary))
        copies = []
        best["np.copy"] = min(best["np.copy"], timed(lambda: copies.extend(map(np.copy, arrays))))
        ctx.end_render()
        del copies
    return best


def main():
    ctx = k.Context([], 0, 0.0, 1.0)
    measure(ctx, 10_000, 3)  # warm up the allocator and the ray tracer
    print(f"{'vertices':>10} {'add_mesh ms':>12} {'boundary ms':>12} {'np.copy ms':>11} "
          f"{'add/copy':>9} {'boundary/copy':>14}")
    for n, repeats in REPEATS.items():
        best = measure(ctx, n, repeats)
        add, boundary, copy = best["add_mesh"], best["boundary"], best["np.copy"]
        print(f"{n:>10} {add * 1e3:>12.3f} {boundary * 1e3:>12.3f} {copy * 1e3:>11.3f} "
              f"{add / copy:>9.2f} {boundary / copy:>14.2f}")


if __name__ == "__main__":
    main()
