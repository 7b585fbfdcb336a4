"""add_mesh: shape checks, face checks, material conversion, placement, and the order of the checks."""

import fractions
import types

import numpy as np
import pytest

import _kiln_renderer as k
from support import DROP, SUN, VIEW, Exits, frozen, material

CAST_PREFIX = "Unable to cast Python instance of type "

VERTICES = "vertices must be (N, 3)"
NORMALS = "normals must be (N, 3) matching vertices"
UVS = "uvs must be (N, 2) matching vertices"
FACES = "faces must be (F, 3)"
FACE_MATERIALS = "face_materials must be (F,) matching faces"
TEXTURE = "texture must be (H, W, 3) float32 linear RGB"
TEXTURE_SIZE = "texture dimensions must be at most 65535 texels"
VECTOR = "vector must be a (3,) float array"
MATRIX = "matrix must be a (3, 3) float array"
COMPONENTS = "vector must have 3 components"
LIMIT = "scene mesh limit exceeded (max 128)"


def textured(**overrides):
    fields = dict(flags=k.MATERIAL_HAS_TEXTURE, color=DROP, texture=np.ones((2, 2, 3), np.float32))
    fields.update(overrides)
    return material(**fields)


def mesh(n=3, **overrides):
    arguments = dict(
        vertices=np.arange(3 * n, dtype=np.float32).reshape(n, 3),
        normals=np.tile(np.float32([0, 1, 0]), (n, 1)),
        uvs=np.zeros((n, 2), np.float32),
        faces=np.array([[0, 1, 2]], np.uint32),
        face_materials=np.zeros(1, np.uint32),
        materials=[material()],
        matrix=np.eye(3, dtype=np.float32),
        translation=np.zeros(3, np.float32),
    )
    arguments.update(overrides)
    return {key: value for key, value in arguments.items() if value is not DROP}


def python_error(call):
    """The exception Python or NumPy itself raises for call()."""
    with pytest.raises(Exception) as info:
        call()
    return info.type, str(info.value)


def three_faces(face_materials):
    return dict(faces=np.zeros((3, 3), np.uint32), face_materials=face_materials)


FAILURES = [
    # The five array shapes, each with the ones before it valid.
    (dict(vertices=np.zeros(3)), ValueError, VERTICES),
    (dict(vertices=np.zeros((3, 4))), ValueError, VERTICES),
    (dict(vertices=np.zeros((3, 3, 1))), ValueError, VERTICES),
    (dict(vertices=1.0), ValueError, VERTICES),
    (dict(normals=np.zeros((2, 3))), ValueError, NORMALS),
    (dict(normals=np.zeros((3, 2))), ValueError, NORMALS),
    (dict(normals=np.zeros(9)), ValueError, NORMALS),
    (dict(uvs=np.zeros((3, 3))), ValueError, UVS),
    (dict(uvs=np.zeros((4, 2))), ValueError, UVS),
    (mesh(4, uvs=np.zeros((0, 2))), ValueError, UVS),  # needed even with no texture
    (dict(faces=np.zeros(3)), ValueError, FACES),
    (dict(faces=[[0, 1, 2, 0]]), ValueError, FACES),
    (dict(face_materials=[0, 0]), ValueError, FACE_MATERIALS),
    (dict(face_materials=[[0]]), ValueError, FACE_MATERIALS),
    (dict(face_materials=0), ValueError, FACE_MATERIALS),
    # Shapes are checked in parameter order, and before any face or material.
    (dict(vertices=np.zeros(3), normals=np.zeros(3)), ValueError, VERTICES),
    (dict(normals=np.zeros(3), uvs=np.zeros(3)), ValueError, NORMALS),
    (dict(uvs=np.zeros(3), faces=np.zeros(3)), ValueError, UVS),
    (dict(faces=np.zeros(3), face_materials=np.zeros(3)), ValueError, FACES),
    (dict(face_materials=[0, 0], materials=[5]), ValueError, FACE_MATERIALS),
    (dict(vertices=np.zeros(3), translation=np.zeros(4)), ValueError, VERTICES),
    # Faces, in order; numbers are unsigned decimals.
    (dict(face_materials=[1]), ValueError,
     "face_materials[0] = 1 is out of range (num materials = 1)"),
    (dict(materials=[]), ValueError, "face_materials[0] = 0 is out of range (num materials = 0)"),
    ({**three_faces([0, 2, 5]), "materials": [material(), material()]}, ValueError,
     "face_materials[1] = 2 is out of range (num materials = 2)"),
    (dict(face_materials=np.array([4294967295], np.uint32)), ValueError,
     "face_materials[0] = 4294967295 is out of range (num materials = 1)"),
    (dict(faces=[[0, 1, 3]]), ValueError,
     "face[0] has a vertex index out of range (num vertices = 3)"),
    (dict(faces=np.array([[0, 1, 2], [2, 4294967295, 0]], np.uint32), face_materials=[0, 0]),
     ValueError, "face[1] has a vertex index out of range (num vertices = 3)"),
    (mesh(0, faces=[[0, 0, 0]]), ValueError,
     "face[0] has a vertex index out of range (num vertices = 0)"),
    (dict(faces=[[0, 1, 3]], face_materials=[1]), ValueError,  # both wrong: material first
     "face_materials[0] = 1 is out of range (num materials = 1)"),
    (dict(faces=[[0, 1, 3]], materials=[material(flags=DROP)]), ValueError,  # faces first
     "face[0] has a vertex index out of range (num vertices = 3)"),
    # Material values.
    (dict(materials=[material(flags=1.0)]), RuntimeError, CAST_PREFIX),
    (dict(materials=[material(flags=65536)]), RuntimeError, CAST_PREFIX),
    (dict(materials=[material(flags=-1)]), RuntimeError, CAST_PREFIX),
    (dict(materials=[material(flags="0")]), RuntimeError, CAST_PREFIX),
    (dict(materials=[material(flags=None)]), RuntimeError, CAST_PREFIX),
    (dict(materials=[material(region=256)]), RuntimeError, CAST_PREFIX),
    (dict(materials=[material(region=-1)]), RuntimeError, CAST_PREFIX),
    (dict(materials=[material(region=1.0)]), RuntimeError, CAST_PREFIX),
    (dict(materials=[material(specular_exponent="8")]), RuntimeError, CAST_PREFIX),
    (dict(materials=[material(specular_exponent=None)]), RuntimeError, CAST_PREFIX),
    (dict(materials=[material(specular_color=0.5)]), TypeError,
     "Object of type 'float' is not an instance of 'sequence'"),
    (dict(materials=[material(ambient_color={"r": 1})]), TypeError,
     "Object of type 'dict' is not an instance of 'sequence'"),
    (dict(materials=[material(color=5)]), TypeError,
     "Object of type 'int' is not an instance of 'sequence'"),
    (dict(materials=[material(specular_color=[1, 2])]), ValueError, COMPONENTS),
    (dict(materials=[material(ambient_color=(1, 2, 3, 4))]), ValueError, COMPONENTS),
    (dict(materials=[material(color=np.zeros(2))]), ValueError, COMPONENTS),
    (dict(materials=[material(color="abc")]), RuntimeError, CAST_PREFIX + "<class 'str'>"),
    # Items are read last first: item 2's failure wins over item 0's, item 1's over item 0's.
    (dict(materials=[material(color=["a", 1, None])]), RuntimeError,
     CAST_PREFIX + "<class 'NoneType'>"),
    (dict(materials=[material(color=[None, "x", 1.0])]), RuntimeError,
     CAST_PREFIX + "<class 'str'>"),
    # Keys, in order; the texture key is read only for textured materials, colour otherwise.
    (dict(materials=[material(flags=DROP, region=DROP)]), KeyError, "'flags'"),
    (dict(materials=[material(region=DROP)]), KeyError, "'region'"),
    (dict(materials=[material(specular_exponent=DROP)]), KeyError, "'specular_exponent'"),
    (dict(materials=[material(specular_color=DROP, color=DROP)]), KeyError, "'specular_color'"),
    (dict(materials=[material(ambient_color=DROP)]), KeyError, "'ambient_color'"),
    (dict(materials=[textured(flags=0)]), KeyError, "'color'"),
    (dict(materials=[textured(texture=DROP, color=(1, 1, 1))]), KeyError, "'texture'"),
    (dict(materials=[material(), material(flags=DROP)]), KeyError, "'flags'"),  # unused, still read
    (dict(materials=[[("flags", 0)]]), KeyError, "'region'"),
    # Textures.
    (dict(materials=[textured(texture=np.zeros((4, 4)))]), ValueError, TEXTURE),
    (dict(materials=[textured(texture=np.zeros((4, 4, 4)))]), ValueError, TEXTURE),
    (dict(materials=[textured(texture=np.zeros((1, 4, 4, 3)))]), ValueError, TEXTURE),
    (dict(materials=[textured(texture=1.0)]), ValueError, TEXTURE),
    (dict(materials=[textured(texture=np.zeros((1, 65536, 3), np.float32))]), ValueError,
     TEXTURE_SIZE),
    (dict(materials=[textured(texture=np.zeros((65536, 1, 3), np.float32))]), ValueError,
     TEXTURE_SIZE),
    # Placement: translation before matrix.
    (dict(translation=np.zeros((1, 3)), matrix=np.zeros(3)), ValueError, VECTOR),
    (dict(translation=np.zeros(4)), ValueError, VECTOR),
    (dict(translation=0.0), ValueError, VECTOR),
    (dict(matrix=np.zeros(3)), ValueError, MATRIX),
    (dict(matrix=np.zeros(9)), ValueError, MATRIX),
    (dict(matrix=np.zeros((3, 3, 1))), ValueError, MATRIX),
    (dict(matrix=np.zeros((2, 3))), ValueError, MATRIX),
    (dict(matrix=np.zeros((3, 4))), ValueError, MATRIX),
    (dict(materials=[material(color=DROP)], translation=np.zeros(4)), KeyError, "'color'"),
]


@pytest.mark.parametrize("overrides, exception, message", FAILURES)
def test_failures_leave_the_frame_open(ctx, overrides, exception, message):
    with pytest.raises(exception) as info:
        ctx.add_mesh(**mesh(**overrides))
    if message.startswith(CAST_PREFIX):
        assert str(info.value).startswith(message)
    else:
        assert str(info.value) == message
    ctx.add_mesh(**mesh())
    ctx.finalize_render()


def outside(name, position, value):
    return f"{name}[{position}] = {value} is outside the uint32 range 0..4294967295"


# Indices that do not fit 32 bits are refused, not wrapped: 2**32 would become 0 and
# 2 - 2**32 would become 2, both valid vertex indices.
INDICES_OUTSIDE_UINT32 = [
    (dict(faces=np.int64([[0, 1, 2**32]])), outside("faces", "0, 2", 4294967296)),
    (dict(faces=np.int64([[0, 2 - 2**32, 1]])), outside("faces", "0, 1", -4294967294)),
    (dict(faces=[[0, 1, 2], [2, -1, 0]], face_materials=[0, 0]), outside("faces", "1, 1", -1)),
    (dict(faces=np.uint64([[2**40, 0, 1]])), outside("faces", "0, 0", 1099511627776)),
    (dict(faces=np.float64([[0, 1, 2**32]])), outside("faces", "0, 2", "4294967296.0")),
    (dict(faces=np.float32([[0, np.nan, 1]])), outside("faces", "0, 1", "nan")),
    (dict(faces=np.float64([[0, -0.5, 1]])), outside("faces", "0, 1", "-0.5")),
    (dict(face_materials=np.int64([2**32])), outside("face_materials", 0, 4294967296)),
    (dict(face_materials=[-3]), outside("face_materials", 0, -3)),
    (dict(face_materials=np.float64([np.inf])), outside("face_materials", 0, "inf")),
    # Shapes come first, then faces, then face_materials, then the per-face checks.
    (dict(faces=np.int64([[0, 1, 2**32, 0]])), FACES),
    (dict(faces=np.int64([[0, 1, -1]]), face_materials=np.int64([-1])),
     outside("faces", "0, 2", -1)),
    (dict(faces=np.int64([[0, 1, 5]]), face_materials=np.int64([2**33])),
     outside("face_materials", 0, 8589934592)),
]


@pytest.mark.parametrize("overrides, message", INDICES_OUTSIDE_UINT32)
def test_indices_outside_uint32_are_refused_by_array_and_value(ctx, overrides, message):
    # Warnings are errors here: a float cast that warned about the value would fail otherwise.
    with pytest.raises(ValueError) as info:
        ctx.add_mesh(**mesh(**overrides))
    assert str(info.value) == message
    ctx.add_mesh(**mesh())
    ctx.finalize_render()


def cast_error(type_name, expected, source):
    return f"{CAST_PREFIX}<class '{type_name}'> to {expected} for {source}"


# Each names the material, the key and what the value must be.
CAST_MESSAGES = [
    (dict(materials=[material(), material(region=256)]),
     cast_error("int", "an integer in 0..255", 'materials[1]["region"]')),
    (dict(materials=[material(flags=1.0)]),
     cast_error("float", "an integer in 0..65535", 'materials[0]["flags"]')),
    (dict(materials=[material(flags=-1)]),
     cast_error("int", "an integer in 0..65535", 'materials[0]["flags"]')),
    (dict(materials=[material(specular_exponent="8")]),
     cast_error("str", "a real number", 'materials[0]["specular_exponent"]')),
    (dict(materials=[material(), material(), material(color=[None, "x", 1.0])]),
     cast_error("str", "a real number", 'materials[2]["color"][1]')),
    (dict(materials=[material(ambient_color=(0, 0, None))]),
     cast_error("NoneType", "a real number", 'materials[0]["ambient_color"][2]')),
    (dict(materials=[material(specular_color=["a", 0, 0])]),
     cast_error("str", "a real number", 'materials[0]["specular_color"][0]')),
]


@pytest.mark.parametrize("overrides, message", CAST_MESSAGES)
def test_cast_errors_name_the_material_key_and_range(ctx, overrides, message):
    with pytest.raises(RuntimeError) as info:
        ctx.add_mesh(**mesh(**overrides))
    assert str(info.value) == message


EXIT_PLACES = {
    "flags": lambda x: dict(materials=[material(flags=x)]),
    "region": lambda x: dict(materials=[material(region=x)]),
    "specular_exponent": lambda x: dict(materials=[material(specular_exponent=x)]),
    "specular_color": lambda x: dict(materials=[material(specular_color=(x, 0, 0))]),
    "ambient_color": lambda x: dict(materials=[material(ambient_color=[0, x, 0])]),
    "color": lambda x: dict(materials=[material(), material(color=(0, 0, x))]),
    "mask": lambda x: dict(mask=x),
    "faces": lambda x: dict(faces=[[0, 1, x]]),
    "face_materials": lambda x: dict(face_materials=[x]),
}


@pytest.mark.parametrize("error", [SystemExit(3), KeyboardInterrupt()], ids=type)
@pytest.mark.parametrize("place", list(EXIT_PLACES))
def test_exit_and_interrupt_in_a_conversion_propagate_unchanged(ctx, place, error):
    with pytest.raises(type(error)) as info:
        ctx.add_mesh(**mesh(**EXIT_PLACES[place](Exits(error))))
    assert info.value is error
    ctx.add_mesh(**mesh())
    ctx.finalize_render()


@pytest.mark.parametrize(
    "element, reference",
    [
        (5, lambda: dict(5)),
        ("ab", lambda: dict("ab")),
        ([("flags", 0), ("region",)], lambda: dict([("flags", 0), ("region",)])),
    ],
)
def test_element_that_dict_refuses_raises_its_error(ctx, element, reference):
    expected_type, expected_message = python_error(reference)
    with pytest.raises(expected_type) as info:
        ctx.add_mesh(**mesh(materials=[element]))
    assert str(info.value) == expected_message


@pytest.mark.parametrize("texture", ["abc", [[[0, 0, "x"]]], {"a": 1}])
def test_texture_numpy_error_propagates(ctx, texture):
    expected_type, expected_message = python_error(lambda: np.asarray(texture, dtype=np.float32))
    with pytest.raises(expected_type) as info:
        ctx.add_mesh(**mesh(materials=[textured(texture=texture)]))
    assert str(info.value) == expected_message


class RecordingDict(dict):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.read = []

    def __getitem__(self, key):
        self.read.append(key)
        return super().__getitem__(key)


COMMON_KEYS = ["flags", "region", "specular_exponent", "specular_color", "ambient_color"]


@pytest.mark.parametrize(
    "entry, last_key",
    [(material(texture=np.ones((1, 1, 3))), "color"), (textured(color=(1, 1, 1)), "texture")],
)
def test_keys_read_in_order_and_only_the_needed_colour_source(ctx, entry, last_key):
    recording = RecordingDict(entry, unused="ignored")
    ctx.add_mesh(**mesh(materials=[recording]))
    assert recording.read == COMMON_KEYS + [last_key]


NO_FACES = dict(faces=np.zeros((0, 3)), face_materials=np.zeros(0))


@pytest.mark.parametrize(
    "overrides",
    [
        dict(NO_FACES, materials=[]),
        mesh(0, **NO_FACES, materials=[]),
        mesh(0, **NO_FACES, materials=[textured(), material()]),
    ],
)
def test_mesh_without_faces_passes_the_boundary(ctx, overrides):
    # Whether the ray tracer takes an empty index buffer is its own affair; the boundary's
    # checks all pass, so only the core's refusal may come back.
    try:
        ctx.add_mesh(**mesh(**overrides))
    except RuntimeError as error:
        assert str(error) == "Embree: failed to allocate geometry buffer"
    ctx.add_mesh(**mesh())


def test_materials_are_converted_even_without_faces(ctx):
    with pytest.raises(KeyError, match="'flags'"):
        ctx.add_mesh(**mesh(**NO_FACES, materials=[material(), material(flags=DROP)]))


ACCEPTED = [
    dict(materials=[material(), textured(), material(color=[0, 0, 0])]),  # more than needed
    mesh(4, faces=[[0, 1, 2], [2, 1, 3]], face_materials=[1, 0], materials=[textured(), material()]),
    # Argument classes: anything NumPy casts, in any layout.
    dict(vertices=[[0, 0, 0], [1, 0, 0], [0, 0, 1]], normals=[(0, 1, 0)] * 3, uvs=[[0, 0]] * 3),
    dict(vertices=np.asfortranarray(np.arange(9.0).reshape(3, 3))),
    dict(vertices=np.arange(18, dtype=np.float32).reshape(3, 6)[:, ::2]),
    dict(normals=np.ones((3, 3), np.int64), uvs=np.ones((3, 2), np.float16)),
    dict(faces=np.array([[0, 1, 2]], np.int64), face_materials=[np.uint8(0)]),
    dict(faces=np.float64([[0, 1.9, 2.5]]), face_materials=np.float32([0.75])),  # truncated
    dict(faces=np.int64([[2, 1, 0]])[:, ::-1], face_materials=np.int16([0])),
    dict(faces=np.array([[0, 1, 2]], np.uint64), face_materials=np.array([False])),
    dict(matrix=[[1, 0, 0], [0, 1, 0], [0, 0, 1]], translation=(1, 2, 3)),
    dict(matrix=np.asfortranarray(np.diag([1.0, 2.0, 3.0])), translation=np.float64([0.5] * 3)),
    # Material values.
    dict(materials=[textured(flags=True)]),
    dict(materials=[textured(flags=np.uint16(k.MATERIAL_HAS_TEXTURE | k.MATERIAL_NO_BLEED))]),
    dict(materials=[material(flags=65535 & ~k.MATERIAL_HAS_TEXTURE, region=255)]),
    dict(materials=[material(region=np.int64(3), specular_exponent=8)]),
    dict(materials=[material(specular_exponent=fractions.Fraction(1, 3))]),
    dict(materials=[material(specular_exponent=np.float32(1e30) * 10)]),  # inf is kept as is
    dict(materials=[material(color=np.array([0.5, 0.25, 2.0]))]),
    dict(materials=[material(specular_color=[1, 2, 3], ambient_color=np.float32([0, 0, 0]))]),
    dict(materials=[material(color=(True, 0.5, np.float64(0.25)))]),
    dict(materials=[textured(texture=np.ones((2, 3, 3), np.float64))]),
    dict(materials=[textured(texture=[[[0, 0, 0]]])]),
    dict(materials=[textured(texture=np.zeros((0, 0, 3)))]),
    dict(materials=[textured(texture=np.zeros((1, 65535, 3), np.float32))]),
    dict(materials=[textured(texture=np.zeros((4, 8, 3), np.float32)[::2, ::2])]),
    # Materials that are not dictionaries themselves.
    dict(materials=[list(material().items())]),
    dict(materials=[types.MappingProxyType(material())]),
    dict(materials=[RecordingDict(material())]),
    # Mask bits.
    dict(mask=k.MESH_MASK),
    dict(mask=k.MESH_MASK | k.MESH_GHOST),
    dict(mask=-1),
    dict(mask=np.int32(2)),
    dict(mask=True),
]


@pytest.mark.parametrize("overrides", ACCEPTED)
def test_accepted(ctx, overrides):
    ctx.add_mesh(**mesh(**overrides))
    ctx.finalize_render()


def test_keyword_and_positional_calls(ctx):
    arguments = mesh()
    ctx.add_mesh(**arguments)
    ctx.add_mesh(*arguments.values())
    ctx.add_mesh(*arguments.values(), k.MESH_GHOST)
    ctx.add_mesh(*list(arguments.values())[:4], **dict(list(arguments.items())[4:]), mask=0)


@pytest.mark.parametrize("mask", [1.0, "1", None, 2**31, -(2**31) - 1])
def test_mask_class_is_checked_before_the_body(mask):
    # Even on an idle Context: argument matching comes before the lifecycle check.
    idle = k.Context([], 0, 0.0, 1.0)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        idle.add_mesh(**mesh(mask=mask))


@pytest.mark.parametrize(
    "overrides",
    [dict(materials=(material(),)), dict(materials=None), dict(vertices={"a": 1}),
     dict(faces="abc"), dict(face_materials=[None])],
)
def test_argument_classes_refuse(ctx, overrides):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        ctx.add_mesh(**mesh(**overrides))


# Failures at different depths of the call: none of them may add a mesh to the scene.
LATE_FAILURES = [
    (dict(vertices=np.zeros(3)), ValueError),
    (dict(faces=[[0, 1, 3]]), ValueError),
    (dict(materials=[material(flags=DROP)]), KeyError),
    (dict(materials=[textured(texture=np.zeros((2, 2)))]), ValueError),
    (dict(translation=np.zeros(4)), ValueError),
    (dict(matrix=np.zeros(4)), ValueError),
]


def test_mesh_limit_and_failed_calls_take_no_slot(ctx):
    for _ in range(127):
        ctx.add_mesh(**mesh())
    for overrides, exception in LATE_FAILURES:
        with pytest.raises(exception):
            ctx.add_mesh(**mesh(**overrides))
    ctx.add_mesh(**mesh())  # the 128th
    for _ in range(2):
        with pytest.raises(RuntimeError) as info:
            ctx.add_mesh(**mesh())
        assert str(info.value) == LIMIT
    ctx.finalize_render()


# What reaches the core, seen through renders of the committed scene.

def rendered(*meshes):
    ctx = k.Context([SUN], k.DITHER_NONE, 0.0, 1.0)
    ctx.begin_render()
    for arguments in meshes:
        ctx.add_mesh(**arguments)
    ctx.finalize_render()
    return frozen(ctx.render_view(VIEW))


def visible(image):
    return any(image[4])


def lit_triangle(**overrides):
    arguments = mesh(
        vertices=np.float32([[0, 0, 0], [1, 0, 0], [0, 0, 1]]),
        normals=np.float32([[0, 1, 0], [0, 1, 0], [0, 1, 0]]),
        uvs=np.float32([[0, 0], [1, 0], [0, 1]]),
        materials=[textured(region=0, texture=np.float32([[[0.9, 0.1, 0.1], [0.1, 0.9, 0.1]],
                                                [[0.1, 0.1, 0.9], [0.9, 0.9, 0.1]]]))],
    )
    arguments.update(overrides)
    return arguments


def test_caller_arrays_are_copied():
    expected = rendered(lit_triangle())
    arguments = lit_triangle()
    ctx = k.Context([SUN], k.DITHER_NONE, 0.0, 1.0)
    ctx.begin_render()
    ctx.add_mesh(**arguments)
    for key in ("vertices", "normals", "uvs", "faces", "matrix", "translation"):
        arguments[key][...] = 0
    arguments["materials"][0]["texture"][...] = 0
    arguments["materials"][0]["flags"] = 0
    arguments["materials"].clear()
    ctx.finalize_render()
    assert visible(expected)
    assert frozen(ctx.render_view(VIEW)) == expected


def misaligned(array):
    """The same values in a buffer that starts one byte past an aligned address."""
    raw = np.zeros(array.nbytes + 1, np.uint8)
    view = np.frombuffer(raw.data, array.dtype, array.size, offset=1).reshape(array.shape)
    view[...] = array
    assert not view.flags.aligned
    return view


def test_misaligned_arrays_are_read_as_their_values():
    expected = rendered(lit_triangle())
    arguments = lit_triangle()
    for key in ("vertices", "normals", "uvs", "faces", "face_materials", "matrix",
                "translation"):
        arguments[key] = misaligned(np.asarray(arguments[key]))
    assert visible(expected)
    assert rendered(arguments) == expected


def test_placement_is_matrix_then_translation():
    # Entries are small dyadic numbers, so placing in the core and placing here are both exact.
    matrix = np.float32([[0, 0, 2], [1, 0, 0], [0, 1, 0]])
    translation = np.float32([0.5, -1, 2])
    base = lit_triangle()
    placed = rendered(lit_triangle(matrix=matrix, translation=translation))
    by_hand = rendered(lit_triangle(vertices=base["vertices"] @ matrix.T + translation,
                                    normals=base["normals"] @ matrix.T))
    transposed = rendered(lit_triangle(matrix=matrix.T.copy(), translation=translation))
    assert visible(placed)
    assert placed == by_hand
    assert transposed != placed


@pytest.mark.parametrize(
    "mask, shows",
    [(0, True), (4, True), (k.MESH_MASK, False), (k.MESH_GHOST, False), (-1, False)],
)
def test_mask_bits_reach_the_scene(mask, shows):
    assert visible(rendered(lit_triangle(mask=mask))) == shows


BUSY = "Context is busy: an add_mesh call on it has not returned"

CALLS_BACK = {
    "end_render": lambda ctx: ctx.end_render(),
    "begin_render": lambda ctx: ctx.begin_render(),
    "finalize_render": lambda ctx: ctx.finalize_render(),
    "add_mesh": lambda ctx: ctx.add_mesh(**mesh()),
    "render_view": lambda ctx: ctx.render_view(VIEW),
}


@pytest.mark.parametrize("call", list(CALLS_BACK))
def test_material_code_calling_back_into_the_context_is_refused(ctx, call):
    # Ending the frame from here would free the storage being filled and the scene it joins.
    refusals = []

    class CallsBack(dict):
        def __getitem__(self, key):
            if key == "color":
                try:
                    CALLS_BACK[call](ctx)
                except RuntimeError as error:
                    refusals.append(str(error))
            return super().__getitem__(key)

    ctx.add_mesh(**mesh(materials=[CallsBack(material())]))
    assert refusals == [BUSY]
    ctx.add_mesh(**mesh())  # the frame is still open, and no longer busy
    ctx.finalize_render()
    ctx.render_view(VIEW)


def test_refusal_raised_inside_a_material_propagates(ctx):
    class EndsFrame(dict):
        def __getitem__(self, key):
            ctx.end_render()

    with pytest.raises(RuntimeError) as info:
        ctx.add_mesh(**mesh(materials=[EndsFrame(material())]))
    assert str(info.value) == BUSY
    ctx.add_mesh(**mesh())
