# Type stub of the native module: the signatures its bindings generate, with a typed result.
# mypy: allow-any-generics
# (`list` parameters stay bare, as the module's own signatures show them.)

import typing
from typing import Final, TypedDict

import numpy
import numpy.typing

class RenderResult(TypedDict):
    """What render_view and render_silhouette return (a plain dict at run time)."""

    width: int
    height: int
    x_offset: int
    y_offset: int
    pixels: numpy.typing.NDArray[numpy.uint8]

def palette_rgb() -> numpy.typing.NDArray[numpy.uint8]:
    """Return the native Veldt palette as a (256, 3) uint8 array."""

MATERIAL_HAS_TEXTURE: Final = 1
MATERIAL_IS_REMAPPABLE: Final = 2
MATERIAL_IS_MASK: Final = 4
MATERIAL_NO_AO: Final = 8
MATERIAL_BACKGROUND_AA: Final = 16
MATERIAL_BACKGROUND_AA_DARK: Final = 32
MATERIAL_IS_VISIBLE_MASK: Final = 64
MATERIAL_NO_BLEED: Final = 128
MATERIAL_IS_FLAT_SHADED: Final = 256
MESH_MASK: Final = 1
MESH_GHOST: Final = 2
LIGHT_HEMI: Final = 0
LIGHT_DIFFUSE: Final = 1
LIGHT_SPECULAR: Final = 2
DITHER_NONE: Final = 0
DITHER_FLOYD_STEINBERG: Final = 1
DITHER_BAYER: Final = 2
DITHER_BLUE_NOISE: Final = 3

class Context:
    def __init__(
        self,
        lights: list,
        dither_mode: typing.SupportsInt | typing.SupportsIndex,
        stability: typing.SupportsFloat | typing.SupportsIndex,
        upt: typing.SupportsFloat | typing.SupportsIndex,
    ) -> None: ...
    def begin_render(self) -> None: ...
    def add_mesh(
        self,
        vertices: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
        normals: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
        uvs: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
        faces: typing.Annotated[numpy.typing.ArrayLike, numpy.uint32],
        face_materials: typing.Annotated[numpy.typing.ArrayLike, numpy.uint32],
        materials: list,
        matrix: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
        translation: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
        mask: typing.SupportsInt | typing.SupportsIndex = 0,
    ) -> None: ...
    def finalize_render(self) -> None: ...
    def render_view(
        self, view: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]
    ) -> RenderResult: ...
    def render_silhouette(
        self, view: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]
    ) -> RenderResult: ...
    def end_render(self) -> None: ...
