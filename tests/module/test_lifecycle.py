"""The frame cycle of a Context: every refused transition with its message, and what survives it."""

import numpy as np
import pytest

import _kiln_renderer as k
from support import VIEW, material

BEGIN_TWICE = "begin_render called twice without end_render"
ADD_BEFORE = "add_mesh before begin_render"
ADD_AFTER = "add_mesh after finalize_render"
FINALIZE_BEFORE = "finalize_render before begin_render"
RENDER_BEFORE = "render_view/render_silhouette before finalize_render"

def triangle():
    vertices = np.array([[0, 0, 0], [1, 0, 0], [0, 0, 1]], dtype=np.float32)
    return dict(
        vertices=vertices,
        normals=np.tile(np.float32([0, 1, 0]), (3, 1)),
        uvs=np.zeros((3, 2), np.float32),
        faces=np.array([[0, 1, 2]], np.uint32),
        face_materials=np.zeros(1, np.uint32),
        materials=[material()],
        matrix=np.eye(3, dtype=np.float32),
        translation=np.zeros(3, np.float32),
    )


def add(ctx):
    ctx.add_mesh(**triangle())


def render(ctx):
    return ctx.render_view(VIEW)


def silhouette(ctx):
    return ctx.render_silhouette(VIEW)


# Steps that bring a fresh Context into each state.
STATES = {
    "idle": [],
    "idle after a frame": ["begin_render", add, "finalize_render", "end_render"],
    "open": ["begin_render"],
    "open with a mesh": ["begin_render", add],
    "committed": ["begin_render", add, "finalize_render"],
}


def make(state):
    ctx = k.Context([], 0, 0.0, 1.0)
    for step in STATES[state]:
        step(ctx) if callable(step) else getattr(ctx, step)()
    return ctx


@pytest.mark.parametrize(
    "state, call, message",
    [
        ("idle", add, ADD_BEFORE),
        ("idle", "finalize_render", FINALIZE_BEFORE),
        ("idle", render, RENDER_BEFORE),
        ("idle", silhouette, RENDER_BEFORE),
        ("idle after a frame", add, ADD_BEFORE),
        ("idle after a frame", "finalize_render", FINALIZE_BEFORE),
        ("idle after a frame", render, RENDER_BEFORE),
        ("idle after a frame", silhouette, RENDER_BEFORE),
        ("open", "begin_render", BEGIN_TWICE),
        ("open", render, RENDER_BEFORE),
        ("open with a mesh", silhouette, RENDER_BEFORE),
        ("committed", "begin_render", BEGIN_TWICE),
        ("committed", add, ADD_AFTER),
    ],
)
def test_refused_transitions(state, call, message):
    ctx = make(state)
    with pytest.raises(RuntimeError) as info:
        call(ctx) if callable(call) else getattr(ctx, call)()
    assert str(info.value) == message


@pytest.mark.parametrize("state", list(STATES))
def test_end_render_never_raises_and_returns_to_idle(state):
    ctx = make(state)
    assert ctx.end_render() is None
    assert ctx.end_render() is None
    with pytest.raises(RuntimeError, match=FINALIZE_BEFORE):
        ctx.finalize_render()
    ctx.begin_render()  # Idle again, so a new frame may start


def test_refused_begin_render_keeps_the_open_frame():
    ctx = make("open with a mesh")
    with pytest.raises(RuntimeError, match=BEGIN_TWICE):
        ctx.begin_render()
    add(ctx)
    ctx.finalize_render()
    with pytest.raises(RuntimeError, match=BEGIN_TWICE):
        ctx.begin_render()
    # Still committed: renders are allowed and add_mesh is still refused.
    with pytest.raises(RuntimeError, match=ADD_AFTER):
        add(ctx)
    assert isinstance(render(ctx), dict)


def test_finalize_twice_commits_again():
    ctx = make("committed")
    ctx.finalize_render()
    with pytest.raises(RuntimeError, match=ADD_AFTER):
        add(ctx)
    assert isinstance(render(ctx), dict)


def test_empty_frame_can_be_finalized_and_rendered():
    ctx = make("open")
    ctx.finalize_render()
    first, second = render(ctx), silhouette(ctx)
    assert first["pixels"].size == first["width"] * first["height"]
    assert second["pixels"].size == second["width"] * second["height"]


def test_each_frame_starts_from_an_empty_scene():
    # A frame holds at most 128 meshes; if meshes carried over between frames, or a refused
    # begin_render started a new scene, the count would not match.
    ctx = k.Context([], 0, 0.0, 1.0)
    for _ in range(2):
        ctx.begin_render()
        for _ in range(128):
            add(ctx)
        with pytest.raises(RuntimeError, match=BEGIN_TWICE):
            ctx.begin_render()
        with pytest.raises(RuntimeError, match=r"scene mesh limit exceeded \(max 128\)"):
            add(ctx)
        ctx.finalize_render()
        ctx.end_render()


def test_new_frame_renders_only_its_own_meshes():
    empty = make("open")
    empty.finalize_render()
    expected = render(empty)

    ctx = make("committed")
    with_mesh = render(ctx)
    ctx.end_render()
    ctx.begin_render()
    ctx.finalize_render()
    after = render(ctx)
    assert with_mesh["pixels"].any(), "the triangle should be visible"
    assert {key: after[key] for key in ("width", "height", "x_offset", "y_offset")} == {
        key: expected[key] for key in ("width", "height", "x_offset", "y_offset")
    }
    np.testing.assert_array_equal(after["pixels"], expected["pixels"])


UNINITIALISED = ("Context.__init__ has not run: create the object with Context(lights, "
                 "dither_mode, stability, upt)")


class NoInit(k.Context):
    pass


@pytest.mark.parametrize("cls", [k.Context, NoInit])
@pytest.mark.parametrize(
    "call",
    [
        lambda ctx: ctx.begin_render(),
        lambda ctx: ctx.add_mesh(**triangle()),
        lambda ctx: ctx.finalize_render(),
        lambda ctx: render(ctx),
        lambda ctx: silhouette(ctx),
        lambda ctx: ctx.end_render(),
    ],
    ids=["begin_render", "add_mesh", "finalize_render", "render_view", "render_silhouette",
         "end_render"],
)
def test_methods_of_an_object_whose_init_never_ran_raise_type_error(cls, call):
    ctx = cls.__new__(cls)
    for _ in range(2):
        with pytest.raises(TypeError) as info:
            call(ctx)
        assert str(info.value) == UNINITIALISED
    del ctx  # and it can be dropped


def test_a_second_init_call_leaves_the_context_as_it_was():
    ctx = make("committed")
    expected = render(ctx)
    ctx.__init__([], 3, 0.5, 2.0)
    with pytest.raises(RuntimeError, match=ADD_AFTER):
        add(ctx)
    result = render(ctx)
    assert (result["width"], result["pixels"].tobytes()) == (expected["width"],
                                                            expected["pixels"].tobytes())
