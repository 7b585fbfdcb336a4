"""End-to-end renders from Python: result shape, offsets, view conversion, limits, the lock."""

import threading
import time
from types import SimpleNamespace

import numpy as np
import pytest

import _kiln_renderer as k
from support import material

KINDS = ["render_view", "render_silhouette"]
IDENTITY = np.eye(3, dtype=np.float32)
# Maps (x, y, z) to (x, y, z - x): with the projection's rows 0 and 1 this gives
# q.x = 64x - 32z and q.y = -39.191833y - 16z, so geometry along x stays one row high
# and the canvas can be very wide without being tall.
SHEAR = np.array([[1, 0, 0], [0, 1, 0], [-1, 0, 1]], np.float32)


def add_quad(ctx, corners, mat=None, translation=(0, 0, 0)):
    v = np.asarray(corners, np.float32)
    ctx.add_mesh(v, np.tile(np.float32([0, 1, 0]), (4, 1)), np.zeros((4, 2), np.float32),
                 np.array([[0, 2, 1], [0, 3, 2]], np.uint32), np.zeros(2, np.uint32),
                 [mat or material(region=0)], IDENTITY, np.asarray(translation, np.float32))


def floor_quad(size):
    """A size x size square in the x-z plane at y = 0, one corner at the origin."""
    return [(0, 0, 0), (size, 0, 0), (size, 0, size), (0, 0, size)]


def committed(upt=1.0, dither=k.DITHER_NONE, lights=None, quads=()):
    ctx = k.Context(lights or [], dither, 0.0, upt)
    ctx.begin_render()
    for quad in quads:
        add_quad(ctx, *quad)
    ctx.finalize_render()
    return ctx


@pytest.mark.parametrize("kind", KINDS)
def test_empty_scene_gives_the_one_pixel_result(kind):
    result = getattr(committed(), kind)(IDENTITY)
    assert {key: result[key] for key in ("width", "height", "x_offset", "y_offset")} == {
        "width": 1, "height": 1, "x_offset": -2, "y_offset": -2}
    assert result["pixels"].tolist() == [[0]]


# Identity view, upt 1: q.x = 32(x - z), q.y = -16x - 39.191833y - 16z. The floor quad's
# corners (0,0,0), (1,0,0), (1,0,1), (0,0,1) land on (0,0), (32,-16), (0,-32), (-32,-16): a
# diamond |q.x|/32 + |q.y + 16|/16 <= 1. A plain surface covers a pixel when the pixel's
# centre (a half-integer point) lies inside, and no centre lies on the edge (the sum is an odd
# multiple of 1/64). Leftmost centre: q.x = -30.5 (at q.y = -15.5 the sum is 63/64), its pixel
# spans [-31, -30], so x_offset = -31; rightmost centre 30.5, so width 62. Top centre
# q.y = -31.5 (at q.x = 0.5), y_offset = -32; bottom centre -0.5, so height 32. upt 2 with a
# quad twice as large gives the same picture; a translation by (1, 0, 0) moves every point by
# (32, -16) pixels, exactly. `middle` is the diamond's centre.
QUADS = [
    pytest.param(1.0, 1.0, (0, 0, 0), (62, 32, -31, -32), (0, -16), id="unit-tile"),
    pytest.param(2.0, 2.0, (0, 0, 0), (62, 32, -31, -32), (0, -16), id="upt-2"),
    pytest.param(1.0, 1.0, (1, 0, 0), (62, 32, 1, -48), (32, -32), id="moved-along-x"),
]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("upt, size, translation, expected, middle", QUADS)
def test_floor_quad_size_offsets_and_coverage(kind, upt, size, translation, expected, middle):
    ctx = committed(upt, quads=[(floor_quad(size), None, translation)])
    result = getattr(ctx, kind)(IDENTITY)
    got = tuple(result[key] for key in ("width", "height", "x_offset", "y_offset"))
    assert got == expected
    assert all(type(v) is int for v in got)
    # Every pixel whose centre lies inside the diamond is drawn, no other.
    width, height, x0, y0 = expected
    cx = np.arange(width) + x0 + 0.5 - middle[0]  # pixel centres relative to the middle
    cy = np.arange(height) + y0 + 0.5 - middle[1]
    inside = np.abs(cx)[None, :] / 32 + np.abs(cy)[:, None] / 16 < 1
    assert np.array_equal(result["pixels"] != 0, inside)


@pytest.mark.parametrize("kind", KINDS)
def test_result_dict_and_pixel_array(kind):
    ctx = committed(quads=[(floor_quad(1),)])
    result = getattr(ctx, kind)(IDENTITY)
    assert type(result) is dict
    assert list(result) == ["width", "height", "x_offset", "y_offset", "pixels"]
    pixels = result["pixels"]
    assert type(pixels) is np.ndarray and pixels.dtype == np.uint8
    assert pixels.shape == (result["height"], result["width"])
    assert pixels.flags.c_contiguous and pixels.flags.writeable and pixels.flags.owndata
    assert pixels.base is None


def test_results_are_independent_and_repeatable():
    ctx = committed(quads=[(floor_quad(1),),
                           (floor_quad(0.5), material(region=1), (0.2, 0.3, 0.1))])
    views = [IDENTITY, np.array([[0, 0, 1], [0, 1, 0], [-1, 0, 0]], np.float32),
             np.array([[0.8, 0, 0.6], [0, 1, 0], [-0.6, 0, 0.8]], np.float32)]
    first = ctx.render_view(views[0])
    reference = first["pixels"].copy()
    others = [ctx.render_view(v) for v in views[1:]]
    assert all(o["pixels"].shape != reference.shape or not np.array_equal(o["pixels"], reference)
               for o in others)
    first["pixels"][:] = 99
    again = ctx.render_view(views[0])
    assert again is not first and not np.shares_memory(again["pixels"], first["pixels"])
    assert np.array_equal(again["pixels"], reference)
    assert {key: again[key] for key in ("width", "height", "x_offset", "y_offset")} == {
        key: first[key] for key in ("width", "height", "x_offset", "y_offset")}


# A strip x in [0, X], y in [0, 0.1] at z = 0 under SHEAR: q.x runs from 0 to 64X, q.y from
# -3.9191833 to 0. Bounds: left = floor(0) - 1 = -1, right = 64X + 1, so the canvas is 64X + 3
# wide; top = floor(-3.919) - 1 = -5, bottom = 0 + 1 = 1, seven rows. 64X = 16382 gives 16385.
def committed_strip(x_end):
    ctx = k.Context([], k.DITHER_NONE, 0.0, 1.0)
    ctx.begin_render()
    add_quad(ctx, [(0, 0, 0), (0, 0.1, 0), (x_end, 0.1, 0), (x_end, 0, 0)])
    ctx.finalize_render()
    return ctx


@pytest.mark.parametrize("kind", KINDS)
def test_canvas_one_column_too_wide_fails_with_its_size(kind):
    ctx = committed_strip(16382 / 64)
    with pytest.raises(RuntimeError) as info:
        getattr(ctx, kind)(SHEAR)
    assert str(info.value) == ("Scene bounds too large to render (16385x7 pixels; max "
                               "16384x16384). Check units_per_tile or scene scale.")
    # The frame survives the failure: at half the scale the strip renders.
    assert ctx.render_silhouette(SHEAR * 0.5)["width"] > 8000


NOT_A_NUMBER = ("Scene bounds too large to render (not a number: the view matrix, units_per_tile "
                "or the scene's coordinates hold NaN or infinities that cancel). Check the view "
                "matrix, units_per_tile or scene scale.")


@pytest.mark.parametrize(
    "upt, view",
    [
        (1.0, np.float32([[1, 0, 0], [0, np.nan, 0], [0, 0, 1]])),
        (1.0, np.full((3, 3), np.nan, np.float32)),
        (0.0, IDENTITY),  # infinite projection times the corner at the origin
    ],
)
@pytest.mark.parametrize("kind", KINDS)
def test_view_that_projects_the_scene_to_nan_says_so(kind, upt, view):
    ctx = committed(upt=upt, quads=[(floor_quad(1),)])
    with pytest.raises(RuntimeError) as info:
        getattr(ctx, kind)(view)
    assert str(info.value) == NOT_A_NUMBER
    if upt == 1.0:
        assert getattr(ctx, kind)(IDENTITY)["pixels"].any()  # the frame survives


def test_canvas_of_the_maximum_width_renders():
    # 64X = 16381: a 16384-wide canvas. The strip covers every column whose centre lies in
    # (0, 16381) and the rows centred at -0.5 ... -3.5. A silhouette keeps this cheap.
    result = committed_strip(16381 / 64).render_silhouette(SHEAR)
    assert (result["width"], result["height"], result["x_offset"], result["y_offset"]) == (
        16381, 4, 0, -4)
    assert (result["pixels"] != 0).all()


@pytest.mark.parametrize("kind", KINDS)
def test_zero_view_matrix_renders(kind):
    ctx = committed(quads=[(floor_quad(1),)])
    result = getattr(ctx, kind)(np.zeros((3, 3), np.float32))
    assert result["pixels"].shape == (result["height"], result["width"])
    # Everything projects to the origin: the canvas is the 3 x 3 one around it.
    assert 1 <= result["width"] <= 3 and 1 <= result["height"] <= 3


def test_view_shape_is_checked_after_the_lifecycle():
    bad = np.zeros((3, 4), np.float32)
    ctx = k.Context([], 0, 0.0, 1.0)
    ctx.begin_render()
    with pytest.raises(RuntimeError, match=r"^render_view/render_silhouette before finalize_render$"):
        ctx.render_silhouette(bad)
    ctx.finalize_render()
    with pytest.raises(ValueError, match=r"^matrix must be a \(3, 3\) float array$"):
        ctx.render_silhouette(bad)


@pytest.mark.parametrize("view", [
    pytest.param([[1, 0, 0], [0, 1, 0], [0, 0, 1]], id="nested-list"),
    pytest.param(np.eye(3, dtype=np.float64), id="float64"),
    pytest.param(np.eye(3, dtype=np.int64), id="int64"),
])
def test_view_conversions_give_the_float32_result(view):
    ctx = committed(quads=[(floor_quad(1),)])
    expected = ctx.render_view(IDENTITY)
    got = ctx.render_view(view)
    assert got["x_offset"] == expected["x_offset"] and got["y_offset"] == expected["y_offset"]
    assert np.array_equal(got["pixels"], expected["pixels"])


def test_view_that_numpy_cannot_convert_is_a_type_error():
    ctx = committed()
    with pytest.raises(TypeError):
        ctx.render_view({"a": 1})


def test_render_releases_the_interpreter_lock(monkeypatch):
    monkeypatch.setenv("LUMARIS_KILN_NUM_THREADS", "2")
    lights = [SimpleNamespace(type=k.LIGHT_DIFFUSE, shadow=True, intensity=1.0,
                              direction=(0.0, 1.0, 0.0))]
    ticks, stop = [], threading.Event()

    def counter():
        last = time.perf_counter()
        while not stop.is_set():
            now = time.perf_counter()
            if now - last > 0.001:
                ticks.append(now)
                last = now

    # Grow the quad until one render takes long enough to see the other thread inside it.
    size = 2.0
    for _ in range(6):
        ctx = committed(lights=lights, quads=[(floor_quad(size),)])
        start = time.perf_counter()
        ctx.render_view(IDENTITY)
        if time.perf_counter() - start >= 0.25:
            break
        size *= 1.5
    thread = threading.Thread(target=counter)
    thread.start()
    try:
        time.sleep(0.01)
        start = time.perf_counter()
        ctx.render_view(IDENTITY)
        end = time.perf_counter()
    finally:
        stop.set()
        thread.join()
    assert end - start >= 0.2, "render too fast to observe"
    inside = [t for t in ticks if start + 0.05 < t < end - 0.05]
    assert len(inside) > 10


def srgb_decode(byte):
    c = byte / 255.0
    return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4


def nearest_in_region(region):
    """The palette index a mid-grey pixel of `region` must get, by plain search.

    Linear 0.5 encodes to the sRGB byte 188 (1.055 * 0.5^(1/2.4) - 0.055 = 0.7354, * 255 =
    187.5); the wanted colour is that byte decoded. Candidates and their reference colours
    follow the default regions: regions 0 and 5 compare against the palette itself, the remap
    region 1 against the first ramp (indices 10-21) while yielding 243-254.
    """
    wanted = np.array([srgb_decode(188)] * 3)
    palette = k.palette_rgb().astype(int)
    ranges = {0: [(10, 202), (214, 227), (240, 243)], 5: [(10, 11), (106, 118)],
              1: [(243, 255)]}[region]
    best, best_distance = None, float("inf")
    for start, end in ranges:
        for index in range(start, end):
            ref = palette[10 + index - start] if region == 1 else palette[index]
            colour = np.array([srgb_decode(b) for b in ref])
            distance = float(np.sqrt(((wanted - colour) ** 2).sum()))
            if distance < best_distance:
                best, best_distance = index, distance
    return best


@pytest.mark.parametrize("region", [0, 1, 5])
def test_silhouette_of_a_plain_surface_is_the_quantized_mid_grey(region):
    lights = [SimpleNamespace(type=k.LIGHT_HEMI, shadow=False, intensity=1.0,
                              direction=(0.0, 1.0, 0.0))]
    ctx = committed(lights=lights,
                    quads=[(floor_quad(1), material(region=region, color=(0.9, 0.1, 0.1)))])
    silhouette = ctx.render_silhouette(IDENTITY)
    pixels = silhouette["pixels"]
    assert set(np.unique(pixels[pixels != 0]).tolist()) == {nearest_in_region(region)}
    # Same coverage as the full render of the same view.
    shaded = ctx.render_view(IDENTITY)["pixels"]
    assert np.array_equal(shaded != 0, pixels != 0)
