"""Creating and dropping many Contexts, in every state and after failed calls, leaks neither
memory nor worker threads."""

import gc
import time
import types

import numpy as np
import pytest

import _kiln_renderer as k
from support import SUN, VIEW, proc_status, settled_threads

WORKERS = 2
CYCLES = 200
RSS_TOLERANCE_KIB = 12 * 1024  # one cycle holds a few hundred KiB, so a leak shows as ~50 MiB
# The ray tracer's own task threads come and go by one or two; a leaked pool costs WORKERS
# threads per Context, hundreds over the loop.
THREAD_TOLERANCE = 2


def grid_mesh(n=2000, **overrides):
    arguments = dict(
        vertices=np.random.default_rng(1).random((n, 3), dtype=np.float32),
        normals=np.tile(np.float32([0, 1, 0]), (n, 1)),
        uvs=np.zeros((n, 2), np.float32),
        faces=(np.arange(3 * n, dtype=np.uint32) % n).reshape(n, 3),
        face_materials=np.arange(n, dtype=np.uint32) % 2,
        materials=[
            {"flags": 0, "region": 1, "specular_exponent": 8, "specular_color": (0, 0, 0),
             "ambient_color": (0.1, 0.1, 0.1), "color": (0.5, 0.5, 0.5)},
            {"flags": k.MATERIAL_HAS_TEXTURE, "region": 2, "specular_exponent": 8,
             "specular_color": (0, 0, 0), "ambient_color": (0, 0, 0),
             "texture": np.ones((64, 64, 3), np.float32)},
        ],
        matrix=np.eye(3, dtype=np.float32) * 0.2,
        translation=np.zeros(3, np.float32),
    )
    arguments.update(overrides)
    return arguments


def one_cycle(mesh, bad_mesh, i):
    ctx = k.Context([SUN], 0, 0.0, 1.0)
    ctx.begin_render()
    ctx.add_mesh(**mesh)
    with pytest.raises(ValueError):  # fails after its storage joined the frame
        ctx.add_mesh(**bad_mesh)
    if i % 3 == 1:
        ctx.finalize_render()
        ctx.render_silhouette(VIEW)
    if i % 3 == 2:
        ctx.end_render()
    del ctx  # Open, Committed or Idle depending on i
    with pytest.raises(ValueError):
        k.Context([SUN], 9, 0.0, 1.0)  # fails after converting the lights
    with pytest.raises(RuntimeError):
        k.Context([SUN, types.SimpleNamespace(type=1.5)], 0, 0.0, 1.0)


def test_contexts_release_memory_and_threads(monkeypatch):
    monkeypatch.setenv("LUMARIS_KILN_NUM_THREADS", str(WORKERS))
    mesh = grid_mesh()
    bad_mesh = grid_mesh(translation=np.zeros(4, np.float32))
    for i in range(20):  # let the allocator and the libraries reach their steady state
        one_cycle(mesh, bad_mesh, i)
    gc.collect()
    time.sleep(0.05)
    rss_before, threads_before = proc_status()

    alive = k.Context([SUN], 0, 0.0, 1.0)
    assert proc_status()[1] >= threads_before + WORKERS - THREAD_TOLERANCE, "workers should show"
    del alive
    assert settled_threads(threads_before + THREAD_TOLERANCE) <= threads_before + THREAD_TOLERANCE

    for i in range(CYCLES):
        one_cycle(mesh, bad_mesh, i)
    gc.collect()
    threads_after = settled_threads(threads_before + THREAD_TOLERANCE)
    rss_after = proc_status()[0]
    assert threads_after <= threads_before + THREAD_TOLERANCE, (threads_before, threads_after)
    assert rss_after - rss_before < RSS_TOLERANCE_KIB, (rss_before, rss_after)
