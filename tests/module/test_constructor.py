"""Context(lights, dither_mode, stability, upt): argument classes, light conversion, check order."""

import collections
import dataclasses
import fractions
import math
import types

import numpy as np
import pytest

import _kiln_renderer as k
from support import Exits

CAST_PREFIX = "Unable to cast Python instance of type "

NamedLight = collections.namedtuple("NamedLight", "type shadow intensity direction")


@dataclasses.dataclass
class DataLight:
    type: object
    shadow: object
    intensity: object
    direction: object


def light(**overrides):
    fields = dict(type=k.LIGHT_DIFFUSE, shadow=True, intensity=1.0, direction=[0.0, 1.0, 0.0])
    fields.update(overrides)
    return types.SimpleNamespace(**fields)


class Truthy:
    def __bool__(self):
        return True


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def numpy_error(value):
    """The exception NumPy itself raises converting value to a float32 array."""
    with pytest.raises(Exception) as info:
        np.asarray(value, dtype=np.float32)
    return info.type, str(info.value)


def test_no_lights():
    k.Context([], 0, 0.0, 1.0)


def test_keyword_arguments():
    k.Context(lights=[light()], dither_mode=k.DITHER_BLUE_NOISE, stability=0.25, upt=2.0)


@pytest.mark.parametrize(
    "make",
    [
        lambda: NamedLight(k.LIGHT_HEMI, False, 0.5, (0, 0, 1)),
        lambda: DataLight(k.LIGHT_SPECULAR, True, 2, np.array([1.0, 1.0, 0.0])),
        lambda: light(),
    ],
    ids=["namedtuple", "dataclass", "namespace"],
)
def test_any_object_with_the_four_attributes_is_a_light(make):
    k.Context([make(), make()], 0, 0.0, 1.0)


def test_list_subclass_is_a_list():
    class Lights(list):
        pass

    k.Context(Lights([light()]), 0, 0.0, 1.0)


@pytest.mark.parametrize(
    "args",
    [
        ((), 0, 0.0, 1.0),  # a tuple is not a list
        ((light(),), 0, 0.0, 1.0),
        (None, 0, 0.0, 1.0),
        ([], 0.0, 0.0, 1.0),  # floats are refused for integers, even integral ones
        ([], 1.5, 0.0, 1.0),
        ([], "0", 0.0, 1.0),
        ([], 2**31, 0.0, 1.0),  # outside the signed 32-bit range
        ([], 0, "0.5", 1.0),
        ([], 0, 0.0, None),
    ],
)
def test_argument_classes_refuse_wrong_types(args):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        k.Context(*args)


@pytest.mark.parametrize("dither_mode", [0, 1, 2, 3, True, np.int32(3), Index(2)])
def test_dither_mode_in_range(dither_mode):
    k.Context([], dither_mode, 0.0, 1.0)


@pytest.mark.parametrize("dither_mode", [-1, 4, 255, 2**31 - 1, -(2**31)])
def test_dither_mode_out_of_range(dither_mode):
    with pytest.raises(ValueError) as info:
        k.Context([], dither_mode, 0.0, 1.0)
    assert str(info.value) == "dither_mode out of range"


@pytest.mark.parametrize(
    "stability, upt",
    [(0.0, 0.0), (math.nan, 1.0), (-3.0, 1.0), (1.0, math.inf), (1, -2), (fractions.Fraction(1, 3), np.float64(0.5))],
)
def test_real_settings_are_unchecked(stability, upt):
    k.Context([light()], 0, stability, upt)


@pytest.mark.parametrize(
    "overrides",
    [
        dict(type=7),  # unknown types are stored; shading decides what they mean
        dict(type=0),
        dict(type=65535),
        dict(type=True),
        dict(type=np.uint8(2)),
        dict(type=Index(1)),
        dict(shadow=None),
        dict(shadow=2.5),
        dict(shadow=0),
        dict(shadow=np.bool_(True)),
        dict(shadow=np.float32(0.0)),
        dict(shadow=Truthy()),
        dict(intensity=3),
        dict(intensity=np.float64(0.5)),
        dict(intensity=fractions.Fraction(1, 2)),
        dict(intensity=math.inf),
        dict(direction=[0, 1, 0]),
        dict(direction=(1.0, 2.0, 3.0)),
        dict(direction=np.array([0.0, 0.0, 1.0])),
        dict(direction=np.arange(6, dtype=np.float32)[::2]),  # strided
        dict(direction=[True, False, True]),
    ],
)
def test_light_values_accepted(overrides):
    k.Context([light(**overrides)], 0, 0.0, 1.0)


@pytest.mark.parametrize(
    "overrides",
    [
        dict(type=1.0),  # floats are refused even when integral
        dict(type=70000),
        dict(type=-1),
        dict(type="1"),
        dict(type=None),
        dict(shadow="yes"),
        dict(shadow=""),
        dict(shadow=[]),
        dict(shadow={}),
        dict(shadow=(1,)),
        dict(intensity="bright"),
        dict(intensity=None),
        dict(intensity=[1.0]),
    ],
)
def test_light_values_that_do_not_convert(overrides):
    with pytest.raises(RuntimeError) as info:
        k.Context([light(**overrides)], 0, 0.0, 1.0)
    assert str(info.value).startswith(CAST_PREFIX)


@pytest.mark.parametrize(
    "lights, message",
    [
        ([light(), light(type=70000)],
         "<class 'int'> to an integer in 0..65535 for lights[1].type"),
        ([light(type=1.0)], "<class 'float'> to an integer in 0..65535 for lights[0].type"),
        ([light(shadow="yes")], "<class 'str'> to a truth value for lights[0].shadow"),
        ([light(), light(), light(intensity=None)],
         "<class 'NoneType'> to a real number for lights[2].intensity"),
    ],
)
def test_cast_errors_name_the_light_attribute_and_range(lights, message):
    with pytest.raises(RuntimeError) as info:
        k.Context(lights, 0, 0.0, 1.0)
    assert str(info.value) == CAST_PREFIX + message


EXIT_PLACES = {
    "type": lambda x: ([light(type=x)], 0, 0.0, 1.0),
    "shadow": lambda x: ([light(), light(shadow=x)], 0, 0.0, 1.0),
    "intensity": lambda x: ([light(intensity=x)], 0, 0.0, 1.0),
    "dither_mode": lambda x: ([], x, 0.0, 1.0),
    "stability": lambda x: ([], 0, x, 1.0),
    "upt": lambda x: ([], 0, 0.0, x),
}


@pytest.mark.parametrize("error", [SystemExit(3), KeyboardInterrupt()], ids=type)
@pytest.mark.parametrize("place", list(EXIT_PLACES))
def test_exit_and_interrupt_in_a_conversion_propagate_unchanged(place, error):
    with pytest.raises(type(error)) as info:
        k.Context(*EXIT_PLACES[place](Exits(error)))
    assert info.value is error


@pytest.mark.parametrize(
    "direction",
    [[0, 1, 0, 0], [[0, 1, 0]], [0, 1], [], 5.0, None, np.zeros((3, 1))],
)
def test_direction_must_be_three_values(direction):
    with pytest.raises(ValueError) as info:
        k.Context([light(direction=direction)], 0, 0.0, 1.0)
    assert str(info.value) == "vector must be a (3,) float array"


@pytest.mark.parametrize("direction", ["abc", {"x": 1}, [0, "up", 0], [[0, 1], [0]]])
def test_direction_numpy_error_propagates(direction):
    expected_type, expected_message = numpy_error(direction)
    with pytest.raises(expected_type) as info:
        k.Context([light(direction=direction)], 0, 0.0, 1.0)
    assert str(info.value) == expected_message


def test_dictionaries_are_not_lights():
    entry = dict(type=1, shadow=True, intensity=1.0, direction=[0, 1, 0])
    with pytest.raises(AttributeError, match="'dict' object has no attribute 'type'"):
        k.Context([entry], 0, 0.0, 1.0)


def test_missing_attribute_is_reported_by_name():
    incomplete = types.SimpleNamespace(type=1, shadow=True, intensity=1.0)
    with pytest.raises(AttributeError, match="direction"):
        k.Context([light(), incomplete], 0, 0.0, 1.0)


def test_attributes_read_in_order_and_first_failure_wins():
    seen = []

    class Recording:
        def __getattr__(self, name):
            seen.append(name)
            return {"type": 1, "shadow": True, "intensity": 1.0, "direction": [0, 1, 0]}[name]

    k.Context([Recording(), Recording()], 0, 0.0, 1.0)
    assert seen == ["type", "shadow", "intensity", "direction"] * 2

    # Both fail with a cast error; the message names the type of the one read first.
    with pytest.raises(RuntimeError, match=r"<class 'float'>"):
        k.Context([light(type=1.0, shadow="no")], 0, 0.0, 1.0)


@pytest.mark.parametrize(
    "lights, exception, message",
    [
        ([light(type=1.0)], RuntimeError, CAST_PREFIX),
        ([light(), light(direction=[1, 2])], ValueError, "vector must be a (3,) float array"),
        ([{"type": 1}], AttributeError, "'dict' object has no attribute 'type'"),
    ],
)
def test_bad_light_is_reported_before_bad_dither_mode(lights, exception, message):
    with pytest.raises(exception) as info:
        k.Context(lights, 4, 0.0, 1.0)
    assert str(info.value).startswith(message)


def test_instances_have_no_attribute_dictionary():
    ctx = k.Context([], 0, 0.0, 1.0)
    with pytest.raises(AttributeError):
        ctx.extra = 1
    assert not hasattr(ctx, "__dict__")


def test_python_subclass_must_call_base_init():
    class Good(k.Context):
        def __init__(self):
            super().__init__([], 0, 0.0, 1.0)

    class Bad(k.Context):
        def __init__(self):
            pass

    Good().begin_render()
    with pytest.raises(TypeError, match="__init__"):
        Bad()


FLOAT32 = "typing.Annotated[numpy.typing.ArrayLike, numpy.float32]"
UINT32 = "typing.Annotated[numpy.typing.ArrayLike, numpy.uint32]"
INT = "typing.SupportsInt | typing.SupportsIndex"
REAL = "typing.SupportsFloat | typing.SupportsIndex"


@pytest.mark.parametrize(
    "name, parameters, result",
    [
        ("__init__", f"lights: list, dither_mode: {INT}, stability: {REAL}, upt: {REAL}", "None"),
        ("begin_render", "", "None"),
        (
            "add_mesh",
            f"vertices: {FLOAT32}, normals: {FLOAT32}, uvs: {FLOAT32}, faces: {UINT32}, "
            f"face_materials: {UINT32}, materials: list, matrix: {FLOAT32}, "
            f"translation: {FLOAT32}, mask: {INT} = 0",
            "None",
        ),
        ("finalize_render", "", "None"),
        ("render_view", f"view: {FLOAT32}", "dict"),
        ("render_silhouette", f"view: {FLOAT32}", "dict"),
        ("end_render", "", "None"),
    ],
)
def test_method_signatures_and_no_docstrings(name, parameters, result):
    self_part = "self: _kiln_renderer.Context" + (", " if parameters else "")
    expected = f"{name}({self_part}{parameters}) -> {result}\n"
    assert getattr(k.Context, name).__doc__ == expected


# Converted light values, seen through renders of one lit triangle.

TRIANGLE = dict(
    vertices=np.float32([[0, 0, 0], [1, 0, 0], [0, 0, 1]]),
    normals=np.float32([[0, 1, 0], [1, 0.2, 0], [0, 0.2, 1]]),  # a wide range of shading
    uvs=np.zeros((3, 2), np.float32),
    faces=np.uint32([[0, 1, 2]]),
    face_materials=np.uint32([0]),
    materials=[{"flags": 0, "region": 0, "specular_exponent": 8, "specular_color": (0.5, 0.5, 0.5),
                "ambient_color": (0.05, 0.05, 0.05), "color": (0.4, 0.4, 0.4)}],
    matrix=np.eye(3, dtype=np.float32) * 4,
    translation=np.zeros(3, np.float32),
)


def rendered(lights):
    ctx = k.Context(lights, k.DITHER_NONE, 0.0, 1.0)
    ctx.begin_render()
    ctx.add_mesh(**TRIANGLE)
    ctx.finalize_render()
    return ctx.render_view(np.eye(3, dtype=np.float32))["pixels"].tobytes()


@pytest.mark.parametrize(
    "plain, equivalent, different",
    [
        (dict(direction=[0.0, 1.0, 0.0]), dict(direction=[0, 1, 0]), dict(direction=[1.0, 0.2, 0.0])),
        (dict(direction=[0.25, 1.0, 0.5]), dict(direction=np.float64([0.25, 1.0, 0.5])),
         dict(direction=[0.5, 1.0, 0.25])),
        (dict(intensity=0.4), dict(intensity=np.float32(0.4)), dict(intensity=1.5)),
        (dict(intensity=2.0), dict(intensity=2), dict(intensity=0.2)),
        (dict(type=k.LIGHT_DIFFUSE), dict(type=np.uint16(1)), dict(type=k.LIGHT_HEMI)),
    ],
)
def test_converted_lights_match_their_plain_form(plain, equivalent, different):
    # `different` shows the scene depends on the value, so equal images mean equal values.
    expected = rendered([light(**plain)])
    assert rendered([light(**equivalent)]) == expected
    assert rendered([light(**different)]) != expected


def test_lights_keep_their_order_and_count():
    one, other = light(type=k.LIGHT_DIFFUSE), light(type=k.LIGHT_SPECULAR, direction=[1, 1, 0])
    assert rendered([one, other]) != rendered([one])
    assert rendered([]) != rendered([one])
