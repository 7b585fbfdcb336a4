"""Property-based fuzzing of the Python boundary: whatever a caller passes, a call succeeds or
raises one of the documented exception types, and the Context keeps rendering correctly."""

import contextlib
import os
import warnings

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import _kiln_renderer as k
from support import LIGHTS, VIEW, frozen, material

# Exceptions the boundary may raise. RuntimeWarning covers NumPy's cast warnings (invalid or
# overflowing values, complex to real) which the calls below turn into errors: they are NumPy's
# own conversion errors, raised by the conversion of an argument, and are as acceptable as a
# refused conversion. SystemError, or anything else, means the module broke the C API contract.
ALLOWED = (TypeError, ValueError, RuntimeError, KeyError, IndexError, OverflowError,
           MemoryError, AttributeError, RuntimeWarning)

EXAMPLES = int(os.environ.get("KILN_FUZZ_EXAMPLES", "30"))
FUZZ = settings(max_examples=EXAMPLES, derandomize=True, deadline=None, database=None,
                suppress_health_check=list(HealthCheck))

# A large upt keeps every fuzzed scene a few pixels across: every finite coordinate below
# stays within a few units, and anything larger fails the canvas size limit at once.
UPT = 8.0
def reference_mesh():
    """Two triangles, one plain and one textured, about 16 pixels across at UPT."""
    return dict(
        vertices=np.float32([[0, 0, 0], [2, 0, 0], [2, 0, 2], [0, 0, 2]]),
        normals=np.float32([[0, 1, 0]] * 4),
        uvs=np.float32([[0, 0], [1, 0], [1, 1], [0, 1]]),
        faces=np.uint32([[0, 2, 1], [0, 3, 2]]),
        face_materials=np.uint32([0, 1]),
        materials=[material(), material(flags=k.MATERIAL_HAS_TEXTURE, region=2,
                                        texture=np.full((2, 2, 3), 0.5, np.float32))],
        matrix=np.eye(3, dtype=np.float32),
        translation=np.float32([0, 0.5, 0]),
    )


def new_context(dither=k.DITHER_FLOYD_STEINBERG):
    return k.Context(LIGHTS, dither, 0.5, UPT)


def reference_frame(ctx):
    ctx.end_render()
    ctx.begin_render()
    ctx.add_mesh(**reference_mesh())
    ctx.finalize_render()
    view = ctx.render_view(VIEW)
    silhouette = ctx.render_silhouette(VIEW)
    ctx.end_render()
    return [frozen(view), frozen(silhouette)]


@pytest.fixture(scope="module")
def expected():
    frame = reference_frame(new_context())
    assert frame[0][0] > 4 and any(frame[0][4]), "the reference frame must draw something"
    return frame


@pytest.fixture(scope="module")
def shared_ctx():
    """One Context shared by every example, so state left behind by one call meets the next."""
    with worker_count(2):
        CURRENT[:] = [new_context()]
    return CURRENT[0]


@contextlib.contextmanager
def worker_count(n):
    """Few workers: the fuzzed Contexts only ever render a few pixels."""
    old = os.environ.get("LUMARIS_KILN_NUM_THREADS")
    os.environ["LUMARIS_KILN_NUM_THREADS"] = str(n)
    try:
        yield
    finally:
        if old is None:
            del os.environ["LUMARIS_KILN_NUM_THREADS"]
        else:
            os.environ["LUMARIS_KILN_NUM_THREADS"] = old


def attempt(call, *args, **kwargs):
    """Runs one call with warnings as errors; returns the result or the allowed exception."""
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        try:
            return call(*args, **kwargs)
        except ALLOWED as error:
            return error


# --- value strategies ---------------------------------------------------------------------

SPECIAL_FLOATS = [np.nan, -np.nan, np.inf, -np.inf, 0.0, -0.0, 1e30, -1e30, 3.4028235e38,
                  1e-45, 1e300, -1e300]
HUGE_INTS = [-1, -(2**31) - 1, 2**31, 2**32, 2**32 - 1, 2**63, 2**64, -(2**63), 10**30]


def small_or_special_floats(float32=False):
    special = [v for v in SPECIAL_FLOATS if not float32 or not abs(v) > 3.5e38]
    return st.one_of(st.floats(-1.0, 1.0, width=32), st.sampled_from(special))


DTYPES = [np.float32, np.float64, np.float16, np.int8, np.int32, np.int64, np.uint8,
          np.uint32, np.uint64, np.bool_, np.complex64]


@st.composite
def numeric_arrays(draw, shape=None):
    """An array of any listed dtype, possibly zero-size, with NaN, infinities and extreme
    integers where the dtype holds them, and possibly non-contiguous or Fortran-ordered."""
    dtype = np.dtype(draw(st.sampled_from(DTYPES)))
    if shape is None:
        shape = draw(hnp.array_shapes(min_dims=0, max_dims=4, min_side=0, max_side=5))
    if dtype.kind == "f":
        finite = float(np.finfo(dtype).max)
        special = [v for v in SPECIAL_FLOATS if not abs(v) > finite]
        elements = st.one_of(st.floats(-2, 2, width=16 if dtype.itemsize == 2 else 32),
                             st.sampled_from(special))
    else:
        elements = None
    array = draw(hnp.arrays(dtype, shape, elements=elements))
    layout = draw(st.sampled_from(["c", "fortran", "strided", "transposed"]))
    if layout == "fortran":
        array = np.asfortranarray(array)
    elif layout == "strided" and array.ndim >= 1:
        array = np.repeat(array, 2, axis=0)[::2]
    elif layout == "transposed":
        array = array.T
    return array


def odd_objects():
    """Values of the wrong kind for almost every parameter."""
    return st.one_of(
        st.none(), st.booleans(), st.integers(), st.sampled_from(HUGE_INTS),
        st.floats(allow_nan=True, allow_infinity=True), st.text(max_size=3),
        st.binary(max_size=3), st.just({}), st.just({"a": 1}), st.just(object()),
        st.just(set()), st.just([[1, 2], [3]]), st.just(((1, 2, 3),)), st.just(b"\x00" * 12),
        st.lists(st.floats(allow_nan=True), max_size=4),
        st.lists(st.lists(st.integers(-3, 3), min_size=3, max_size=3), max_size=3),
        st.just(np.array(["a", "b", "c"])), st.just(np.array([object(), 1, 2], dtype=object)),
    )


def any_array_argument():
    return st.one_of(numeric_arrays(), odd_objects())


class Sequence3:
    """A sequence whose length and items are whatever the fuzzer chose."""

    def __init__(self, length, item):
        self.length, self.item = length, item

    def __len__(self):
        return self.length

    def __getitem__(self, i):
        if isinstance(self.item, BaseException):
            raise self.item
        return self.item


# The Context under test, for values whose conversion calls back into it.
CURRENT = []
CALLBACKS = ["begin_render", "finalize_render", "end_render", "render_view", "add_mesh"]


class CallsBack:
    """A value whose conversion (as a number, a sequence or an array) first calls a method of
    the Context that is converting it: the call must be refused or harmless, never free what
    the conversion is filling."""

    def __init__(self, method, value):
        self.method, self.value = method, value

    def call_back(self):
        ctx = CURRENT[0]
        arguments = {"render_view": (VIEW,)}.get(self.method, ())
        try:
            if self.method == "add_mesh":
                ctx.add_mesh(**reference_mesh())
            else:
                getattr(ctx, self.method)(*arguments)
        except RuntimeError:
            pass

    def __index__(self):
        self.call_back()
        return int(self.value)

    def __float__(self):
        self.call_back()
        return float(self.value)

    def __len__(self):
        self.call_back()
        return 3

    def __getitem__(self, i):
        if not 0 <= i < 3:
            raise IndexError(i)
        self.call_back()
        return self.value

    def __array__(self, dtype=None, copy=None):
        self.call_back()
        return np.full((1, 1, 3), self.value, dtype or np.float32)


def calls_back():
    return st.builds(CallsBack, st.sampled_from(CALLBACKS), st.sampled_from([0, 1, 0.5]))


def colour_values():
    return st.one_of(
        st.tuples(small_or_special_floats(), small_or_special_floats(),
                  small_or_special_floats()),
        numeric_arrays(shape=(3,)), odd_objects(), calls_back(),
        st.tuples(calls_back(), st.just(0.5), calls_back()),
        st.builds(Sequence3, st.integers(0, 4),
                  st.sampled_from([0.5, "x", None, KeyError("k"), IndexError("i")])),
    )


KEY_VALUES = {
    "flags": st.one_of(st.integers(0, 511), calls_back(), st.sampled_from(HUGE_INTS + [65535, 65536, 1.0,
                                                                         True, np.int64(1)])),
    "region": st.one_of(st.integers(0, 8), calls_back(), st.sampled_from([255, 256, -1, 2.0, np.uint8(3)])),
    "specular_exponent": st.one_of(small_or_special_floats(), calls_back(), st.sampled_from(["8", None, 2**1100])),
    "specular_color": colour_values(),
    "ambient_color": colour_values(),
    "color": colour_values(),
    "texture": st.one_of(numeric_arrays(), odd_objects(), calls_back(),
                         hnp.arrays(np.float32, st.tuples(st.integers(0, 3), st.integers(0, 3),
                                                          st.just(3)),
                                    elements=small_or_special_floats(float32=True))),
}


@st.composite
def materials(draw):
    m = material()
    if draw(st.booleans()):
        m["flags"] = k.MATERIAL_HAS_TEXTURE | draw(st.integers(0, 255)) * 2
        m["texture"] = np.full((1, 1, 3), 0.25, np.float32)
    for key in draw(st.lists(st.sampled_from(sorted(KEY_VALUES)), max_size=3)):
        m[key] = draw(KEY_VALUES[key])
    for key in draw(st.lists(st.sampled_from(sorted(m)), max_size=1)):
        del m[key]
    form = draw(st.sampled_from(["dict", "pairs", "subclass", "other"]))
    if form == "pairs":
        return list(m.items())
    if form == "subclass":
        return type("MaterialDict", (dict,), {})(m)
    if form == "other":
        return draw(odd_objects())
    return m


@st.composite
def add_mesh_arguments(draw):
    """Starts from a valid mesh and replaces a few arguments: sometimes with anything at all,
    sometimes with arrays of the right shape holding extreme values."""
    n = draw(st.integers(0, 5))
    f = draw(st.integers(0, 4))
    floats = small_or_special_floats(float32=True)
    args = dict(
        vertices=draw(hnp.arrays(np.float32, (n, 3), elements=floats)),
        normals=draw(hnp.arrays(np.float32, (n, 3), elements=floats)),
        uvs=draw(hnp.arrays(np.float32, (n, 2), elements=floats)),
        faces=draw(hnp.arrays(np.uint32, (f, 3),
                              elements=st.one_of(st.integers(0, max(n - 1, 0)),
                                                 st.sampled_from([n, 2**32 - 1])))),
        face_materials=draw(hnp.arrays(np.uint32, (f,), elements=st.integers(0, 3))),
        materials=draw(st.lists(materials(), max_size=3)),
        matrix=draw(hnp.arrays(np.float32, (3, 3), elements=floats)),
        translation=draw(hnp.arrays(np.float32, (3,), elements=floats)),
        mask=draw(st.sampled_from([0, 1, 2, 3, -1, 2**31 - 1])),
    )
    for name in draw(st.lists(st.sampled_from(sorted(args)), max_size=3)):
        if name == "mask":
            args[name] = draw(st.one_of(st.integers(), st.sampled_from(HUGE_INTS),
                                        odd_objects()))
        elif name == "materials":
            args[name] = draw(st.one_of(odd_objects(), st.tuples(materials()),
                                        st.builds(lambda m: type("L", (list,), {})(m),
                                                  st.lists(materials(), max_size=2))))
        else:
            args[name] = draw(any_array_argument())
    return args


# --- properties ---------------------------------------------------------------------------


def assert_renders_reference(ctx, expected):
    assert reference_frame(ctx) == expected


@FUZZ
@given(args=add_mesh_arguments(), render=st.booleans())
def test_add_mesh_accepts_or_refuses_anything(shared_ctx, expected, args, render):
    shared_ctx.begin_render()
    outcome = attempt(shared_ctx.add_mesh, **args)
    if render:
        shared_ctx.finalize_render()
        for kind in (shared_ctx.render_view, shared_ctx.render_silhouette):
            result = attempt(kind, VIEW)
            if not isinstance(result, BaseException):
                assert result["pixels"].shape == (result["height"], result["width"])
    elif outcome is None:
        # A mesh that was accepted still leaves the frame open for more.
        assert attempt(shared_ctx.add_mesh, **reference_mesh()) is None
    shared_ctx.end_render()
    assert_renders_reference(shared_ctx, expected)


@FUZZ
@given(view=any_array_argument(), kind=st.sampled_from(["render_view", "render_silhouette"]))
def test_render_accepts_or_refuses_any_view(shared_ctx, expected, view, kind):
    shared_ctx.begin_render()
    shared_ctx.add_mesh(**reference_mesh())
    shared_ctx.finalize_render()
    result = attempt(getattr(shared_ctx, kind), view)
    if not isinstance(result, BaseException):
        assert set(result) == {"width", "height", "x_offset", "y_offset", "pixels"}
        assert result["pixels"].shape == (result["height"], result["width"])
    shared_ctx.end_render()
    assert_renders_reference(shared_ctx, expected)


def lifecycle_step():
    mesh = st.one_of(st.just(reference_mesh), add_mesh_arguments().map(lambda a: lambda: a))
    return st.one_of(
        st.tuples(st.sampled_from(["begin_render", "finalize_render", "end_render"])),
        st.tuples(st.just("add_mesh"), mesh),
        st.tuples(st.sampled_from(["render_view", "render_silhouette"]),
                  st.one_of(st.just(VIEW), any_array_argument())),
    )


@FUZZ
@given(steps=st.lists(lifecycle_step(), max_size=8))
def test_any_call_order_keeps_the_context_usable(shared_ctx, expected, steps):
    for name, *argument in steps:
        method = getattr(shared_ctx, name)
        if name == "add_mesh":
            outcome = attempt(method, **argument[0]())
        else:
            outcome = attempt(method, *argument)
        if name == "end_render":
            assert outcome is None, "end_render never raises"
    shared_ctx.end_render()
    assert_renders_reference(shared_ctx, expected)


class Light:
    """An object exposing the four light attributes, or fewer."""

    def __init__(self, fields):
        for name, value in fields.items():
            setattr(self, name, value)


@st.composite
def lights(draw):
    fields = {
        "type": draw(st.one_of(st.integers(0, 3), st.sampled_from(HUGE_INTS + [65535, 65536]),
                               odd_objects())),
        "shadow": draw(st.one_of(st.booleans(), st.none(), odd_objects())),
        "intensity": draw(st.one_of(small_or_special_floats(), odd_objects())),
        "direction": draw(st.one_of(st.just([0, 1, 0]), any_array_argument())),
    }
    for name in draw(st.lists(st.sampled_from(sorted(fields)), max_size=1)):
        del fields[name]
    return Light(fields) if draw(st.integers(0, 9)) else fields  # a dict has no attributes


@FUZZ
@given(
    light_list=st.one_of(st.lists(lights(), max_size=3), odd_objects()),
    dither=st.one_of(st.integers(-2, 5), st.sampled_from(HUGE_INTS), odd_objects()),
    stability=st.one_of(small_or_special_floats(), odd_objects()),
    upt=st.one_of(small_or_special_floats(), odd_objects()),
)
def test_constructor_accepts_or_refuses_anything(expected, light_list, dither, stability, upt):
    with worker_count(1):
        built = attempt(k.Context, light_list, dither, stability, upt)
    if isinstance(built, k.Context):
        # Whatever the settings, a frame runs; a render may refuse an absurd projection.
        built.begin_render()
        built.add_mesh(**reference_mesh())
        built.finalize_render()
        result = attempt(built.render_view, VIEW)
        assert isinstance(result, (dict, RuntimeError)), result
        built.end_render()
    del built
    assert reference_frame(new_context()) == expected
