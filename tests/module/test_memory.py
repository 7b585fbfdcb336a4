"""Thousands of rendered frames and hundreds of Contexts, with failures of every kind mixed in,
keep memory, worker threads and the reference counts of the caller's objects flat."""

import gc
import sys
import types

import numpy as np
import pytest

import _kiln_renderer as k
from support import SUN, VIEW, proc_status, settled_threads

WORKERS = 2
FRAMES = 2000
CONTEXTS = 300
# A frame copies about 40 KiB (the mesh and its Embree buffers) and a Context holds a device
# and its pool, so leaking either would grow the resident set by 100 MiB or more over a loop;
# 16 MiB leaves room for the allocator's and the sanitizer's own caching.
RSS_TOLERANCE_KIB = 16 * 1024
THREAD_TOLERANCE = 2  # the ray tracer's own task threads may come and go by one or two

UPT = 16.0  # keeps the meshes below a few pixels across, so a render is cheap


def mesh(n=600):
    """n / 3 small scattered triangles, so the copies are large and the render is cheap."""
    n -= n % 3
    rng = np.random.default_rng(3)
    corners = np.float32([[0, 0, 0], [0.25, 0, 0], [0, 0, 0.25]])
    return dict(
        vertices=(np.repeat(rng.random((n // 3, 3), dtype=np.float32) * 2, 3, axis=0)
                  + np.tile(corners, (n // 3, 1))),
        normals=np.tile(np.float32([0, 1, 0]), (n, 1)),
        uvs=rng.random((n, 2), dtype=np.float32),
        faces=np.arange(n // 3 * 3, dtype=np.uint32).reshape(n // 3, 3),
        face_materials=np.arange(n // 3, dtype=np.uint32) % 2,
        materials=[
            {"flags": k.MATERIAL_NO_AO, "region": 1, "specular_exponent": 8.0, "specular_color": (0, 0, 0),
             "ambient_color": (0.1, 0.1, 0.1), "color": (0.5, 0.5, 0.5)},
            {"flags": k.MATERIAL_HAS_TEXTURE, "region": 2, "specular_exponent": 8.0,
             "specular_color": [0.2, 0.2, 0.2], "ambient_color": (0, 0, 0),
             "texture": np.ones((16, 16, 3), np.float32)},
        ],
        matrix=np.eye(3, dtype=np.float32),
        translation=np.zeros(3, np.float32),
    )


def failing_meshes(good):
    """add_mesh arguments that fail at different steps, most after the storage joined the
    frame, each with the exception it raises; the last one is accepted and fails the render."""
    bad_material = dict(good["materials"][0], region=256)
    no_colour = {key: value for key, value in good["materials"][0].items() if key != "color"}
    return [
        (dict(good, uvs=good["uvs"][:-1]), ValueError),
        (dict(good, face_materials=good["face_materials"] + 5), ValueError),
        (dict(good, materials=[good["materials"][1], bad_material]), RuntimeError),
        (dict(good, materials=[no_colour, good["materials"][1]]), KeyError),
        (dict(good, materials=[good["materials"][0], dict(good["materials"][1],
                                                           texture=np.ones((2, 2)))]),
         ValueError),
        (dict(good, materials=[dict(good["materials"][0], color=0.5)] * 2), TypeError),
        (dict(good, matrix=np.eye(4, dtype=np.float32)), ValueError),
        (dict(good, translation=[0, 0]), ValueError),
        (dict(good, translation=[np.inf, 0, 0]), None),
    ]


def run_frame(ctx, good, bad, i):
    ctx.begin_render()
    ctx.add_mesh(**good)
    arguments, error = bad[i % len(bad)]
    if error is None:
        ctx.add_mesh(**arguments)
        ctx.finalize_render()
        with pytest.raises(RuntimeError, match="too large"):
            ctx.render_view(VIEW)
    else:
        with pytest.raises(error):
            ctx.add_mesh(**arguments)
        ctx.finalize_render()
        result = ctx.render_view(VIEW) if i % 2 else ctx.render_silhouette(VIEW)
        assert result["pixels"].any()
    ctx.end_render()


def measure(loop, monkeypatch):
    """Runs loop twice: once to reach the steady state, once measured."""
    monkeypatch.setenv("LUMARIS_KILN_NUM_THREADS", str(WORKERS))
    loop(warm_up=True)
    gc.collect()
    rss_before, threads_before = proc_status()
    loop(warm_up=False)
    gc.collect()
    threads_after = settled_threads(threads_before + THREAD_TOLERANCE)
    rss_after = proc_status()[0]
    assert threads_after <= threads_before + THREAD_TOLERANCE, (threads_before, threads_after)
    assert rss_after - rss_before < RSS_TOLERANCE_KIB, (rss_before, rss_after)


def test_thousands_of_frames_keep_memory_flat(monkeypatch):
    good = mesh()
    bad = failing_meshes(good)
    contexts = []

    def loop(warm_up):
        contexts[:] = [k.Context([SUN], dither, 0.5, UPT) for dither in range(4)]
        for i in range(FRAMES // 10 if warm_up else FRAMES):
            run_frame(contexts[i % 4], good, bad, i)

    measure(loop, monkeypatch)


def test_hundreds_of_contexts_dropped_in_every_state_keep_memory_and_threads_flat(
        monkeypatch):
    good = mesh(200)
    bad = failing_meshes(good)

    def one(i):
        ctx = k.Context([SUN], i % 4, 0.5, UPT)
        step = i % 6
        if step >= 1:
            ctx.begin_render()
            ctx.add_mesh(**good)
        if step >= 2:
            arguments, error = bad[i % (len(bad) - 1)]  # one that add_mesh refuses
            with pytest.raises(error):
                ctx.add_mesh(**arguments)
        if step >= 3:
            ctx.finalize_render()
        if step >= 4:
            ctx.render_view(VIEW)
        if step >= 5:
            with pytest.raises(RuntimeError):
                ctx.begin_render()
        del ctx  # dropped Idle, Open, after a failed call, Committed, after a render

    def loop(warm_up):
        for i in range(30 if warm_up else CONTEXTS):
            one(i)
            if i % 7 == 0:
                with pytest.raises(ValueError):
                    k.Context([SUN], 4, 0.5, UPT)
                with pytest.raises(ValueError):
                    k.Context([SUN, types.SimpleNamespace(
                        type=0, shadow=0, intensity=1.0, direction=[1, 2])], 0, 0.5, UPT)

    measure(loop, monkeypatch)


def test_calls_keep_no_reference_to_the_callers_objects():
    good = mesh(50)
    bad = failing_meshes(good)
    lights = [types.SimpleNamespace(type=k.LIGHT_DIFFUSE, shadow=1, intensity=1.0,
                                    direction=np.float32([1, 2, 1]))]
    tracked = [lights, lights[0], lights[0].direction, VIEW, *good.values(),
               *good["materials"], *good["materials"][1].values(),
               *(value for arguments, _ in bad for value in arguments.values())]
    before = [sys.getrefcount(value) for value in tracked]

    for _ in range(20):
        ctx = k.Context(lights, 0, 0.5, UPT)
        with pytest.raises(ValueError):
            k.Context(lights, -1, 0.5, UPT)
        run_frame(ctx, good, bad, 1)
        for i in range(len(bad)):
            run_frame(ctx, good, bad, i)
        with pytest.raises(RuntimeError):
            ctx.render_view(VIEW)  # Idle
        del ctx
    gc.collect()

    after = [sys.getrefcount(value) for value in tracked]
    changed = [(repr(value)[:60], b, a) for value, b, a in zip(tracked, before, after)
               if a != b]
    assert changed == []


def test_a_refused_add_mesh_keeps_no_copy():
    # The arrays are copied before the last checks; a refused call must free its copy at
    # once, not keep it until the frame ends. One copy of this mesh is about 13 MiB.
    n = 200_000
    big = dict(
        vertices=np.zeros((n, 3), np.float32), normals=np.zeros((n, 3), np.float32),
        uvs=np.zeros((n, 2), np.float32), faces=np.zeros((n, 3), np.uint32),
        face_materials=np.zeros(n, np.uint32), materials=mesh()["materials"][:1],
        matrix=np.eye(3, dtype=np.float32), translation=np.zeros(3, np.float32))
    copy_kib = n * (12 + 12 + 8 + 32) // 1024
    ctx = k.Context([], 0, 0.5, UPT)
    ctx.begin_render()
    small = mesh(3)
    for _ in range(127):
        ctx.add_mesh(**small)
    refusals = [(dict(big, translation=np.zeros((1, 3), np.float32)), ValueError),
                (dict(big, matrix=np.eye(4, dtype=np.float32)), ValueError)]
    for arguments, error in refusals:  # one of each first, so the allocator has its pages
        with pytest.raises(error):
            ctx.add_mesh(**arguments)
    rss_before = proc_status()[0]
    for _ in range(10):
        for arguments, error in refusals:
            with pytest.raises(error):
                ctx.add_mesh(**arguments)
    ctx.add_mesh(**small)  # the 128th: the scene is full from here on
    for _ in range(10):
        with pytest.raises(RuntimeError, match="scene mesh limit exceeded"):
            ctx.add_mesh(**big)
    growth = proc_status()[0] - rss_before
    assert growth < 3 * copy_kib, (growth, copy_kib)
    ctx.finalize_render()
    ctx.render_view(VIEW)
