"""Contexts used from several Python threads: independent renders at once, the worker count,
and calls that would overlap a render of the same Context."""

import threading

import numpy as np
import pytest

import _kiln_renderer as k
from support import LIGHTS, VIEW, frozen, material

BUSY = "Context is busy: a render of it is running in another thread"
TURNED = np.array([[0, 0, 1], [0, 1, 0], [-1, 0, 0]], np.float32)
# Highlights, so that the specular light's part of shading is in every comparison.
SHINY = dict(specular_exponent=16.0, specular_color=(0.3, 0.3, 0.3))


def box(size, height):
    """add_mesh arguments: a floor quad with a raised, textured, anti-aliased quad above it
    casting a shadow."""
    s, h = size, height
    vertices = np.float32([[0, 0, 0], [s, 0, 0], [s, 0, s], [0, 0, s],
                           [s / 4, h, s / 4], [s / 2, h, s / 4], [s / 2, h, s / 2],
                           [s / 4, h, s / 2]])
    texture = np.random.default_rng(7).random((4, 4, 3), dtype=np.float32)
    normals = np.float32([[0, 1, 0]] * 8)
    uvs = np.float32([[0, 0], [1, 0], [1, 1], [0, 1]] * 2)
    faces = np.uint32([[0, 2, 1], [0, 3, 2], [4, 6, 5], [4, 7, 6]])
    materials = [material(region=1, **SHINY),
                 material(region=2, flags=k.MATERIAL_HAS_TEXTURE | k.MATERIAL_BACKGROUND_AA,
                          texture=texture, **SHINY)]
    return (vertices, normals, uvs, faces, np.uint32([0, 0, 1, 1]), materials, VIEW,
            np.zeros(3, np.float32))


def add_box(ctx, size, height):
    ctx.add_mesh(*box(size, height))


def scene(dither=k.DITHER_FLOYD_STEINBERG, upt=1.0, size=1.0, height=0.5):
    ctx = k.Context(LIGHTS, dither, 0.5, upt)
    ctx.begin_render()
    add_box(ctx, size, height)
    ctx.finalize_render()
    return ctx


def renders(ctx):
    return [frozen(ctx.render_view(VIEW)), frozen(ctx.render_silhouette(VIEW)),
            frozen(ctx.render_view(TURNED))]


def test_contexts_rendering_at_once_match_their_sequential_results(monkeypatch):
    monkeypatch.setenv("LUMARIS_KILN_NUM_THREADS", "2")
    contexts = [scene(k.DITHER_NONE), scene(k.DITHER_FLOYD_STEINBERG, size=0.8),
                scene(k.DITHER_BAYER, height=0.8), scene(k.DITHER_BLUE_NOISE, upt=1.5)]
    sequential = [renders(ctx) for ctx in contexts]
    assert len(set(map(str, sequential))) == len(contexts), "the scenes should all differ"

    start = threading.Barrier(len(contexts))
    results = [None] * len(contexts)

    def run(i):
        start.wait()
        results[i] = [renders(contexts[i]) for _ in range(2)]

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(contexts))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == [[expected, expected] for expected in sequential]


@pytest.mark.parametrize("dither", [k.DITHER_NONE, k.DITHER_FLOYD_STEINBERG, k.DITHER_BAYER,
                                    k.DITHER_BLUE_NOISE])
def test_worker_count_changes_no_pixel(monkeypatch, dither):
    by_count = {}
    for workers in ("1", "3", "8"):
        monkeypatch.setenv("LUMARIS_KILN_NUM_THREADS", workers)
        by_count[workers] = renders(scene(dither, upt=2.0))
    assert by_count["3"] == by_count["1"]
    assert by_count["8"] == by_count["1"]


def test_worker_count_is_read_at_construction(monkeypatch):
    monkeypatch.setenv("LUMARIS_KILN_NUM_THREADS", "1")
    ctx = scene(upt=2.0)
    before = renders(ctx)
    monkeypatch.setenv("LUMARIS_KILN_NUM_THREADS", "8")
    assert renders(ctx) == before


# Every method refused while a render of the same Context runs in another thread. Each call
# is harmless if it were to run anyway in the Committed state (no frame would change), except
# end_render, which goes last.
OVERLAPPING = [
    ("begin_render", ()),
    ("add_mesh", None),
    ("finalize_render", ()),
    ("render_view", (VIEW,)),
    ("render_silhouette", (VIEW,)),
    ("end_render", ()),
]


def busy(ctx):
    """Whether a render of ctx is running: a malformed view is refused as busy first, and with
    a plain ValueError otherwise, so the probe changes nothing either way."""
    try:
        ctx.render_view(np.zeros((2, 2), np.float32))
    except RuntimeError as error:
        assert str(error) == BUSY
        return True
    except ValueError:
        return False
    raise AssertionError("the malformed view was accepted")


def test_overlapping_calls_are_refused_and_the_context_stays_usable(monkeypatch):
    monkeypatch.setenv("LUMARIS_KILN_NUM_THREADS", "2")
    ctx = scene(size=2.0)
    expected = frozen(ctx.render_view(VIEW))
    mesh = box(1.0, 1.0)

    for attempt in range(10):
        outcomes, probes, result = [], 0, []
        thread = threading.Thread(target=lambda: result.append(frozen(ctx.render_view(VIEW))))
        thread.start()
        while not busy(ctx) and thread.is_alive():
            pass
        # The main thread keeps running Python code while the other holds the render.
        while busy(ctx) and probes < 3:
            probes += 1
        for name, arguments in OVERLAPPING:
            try:
                getattr(ctx, name)(*(mesh if arguments is None else arguments))
                outcomes.append(None)
            except RuntimeError as error:
                outcomes.append(str(error))
        still_busy = busy(ctx)
        thread.join()
        assert result == [expected], "the refused calls disturbed the running render"
        if still_busy:
            break
        # The render ended before every call was made: start over with a fresh frame.
        ctx.end_render()
        ctx.begin_render()
        add_box(ctx, 2.0, 0.5)
        ctx.finalize_render()
    else:
        pytest.fail("no render lasted long enough to overlap all the calls")

    assert probes == 3, "the main thread made no progress during the render"
    assert outcomes == [BUSY] * len(OVERLAPPING)
    # Nothing changed: the frame is still committed and renders the same pixels.
    assert frozen(ctx.render_view(VIEW)) == expected
    ctx.end_render()
    ctx.begin_render()
    add_box(ctx, 2.0, 0.5)
    ctx.finalize_render()
    assert frozen(ctx.render_view(VIEW)) == expected
