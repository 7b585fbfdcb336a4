import numpy as np
import pytest

import _kiln_renderer as k

CONSTANTS = [
    ("MATERIAL_HAS_TEXTURE", 1),
    ("MATERIAL_IS_REMAPPABLE", 2),
    ("MATERIAL_IS_MASK", 4),
    ("MATERIAL_NO_AO", 8),
    ("MATERIAL_BACKGROUND_AA", 16),
    ("MATERIAL_BACKGROUND_AA_DARK", 32),
    ("MATERIAL_IS_VISIBLE_MASK", 64),
    ("MATERIAL_NO_BLEED", 128),
    ("MATERIAL_IS_FLAT_SHADED", 256),
    ("MESH_MASK", 1),
    ("MESH_GHOST", 2),
    ("LIGHT_HEMI", 0),
    ("LIGHT_DIFFUSE", 1),
    ("LIGHT_SPECULAR", 2),
    ("DITHER_NONE", 0),
    ("DITHER_FLOYD_STEINBERG", 1),
    ("DITHER_BAYER", 2),
    ("DITHER_BLUE_NOISE", 3),
]


def test_docstrings():
    assert k.__doc__ == "Native renderer (Embree) for Lumaris-Kiln-Renderer."
    assert k.palette_rgb.__doc__.splitlines()[0] == "palette_rgb() -> numpy.typing.NDArray[numpy.uint8]"
    assert "Return the native Veldt palette as a (256, 3) uint8 array." in k.palette_rgb.__doc__


def test_constants_have_their_values_in_order():
    names = [name for name in vars(k) if name.isupper()]
    assert names == [name for name, _ in CONSTANTS]
    for name, value in CONSTANTS:
        assert type(getattr(k, name)) is int
        assert getattr(k, name) == value, name


def test_palette_rgb_is_a_fresh_copy():
    first = k.palette_rgb()
    assert first.shape == (256, 3) and first.dtype == np.uint8
    assert first.flags.c_contiguous and first.flags.writeable and first.flags.owndata
    assert first[10].tolist() == [23, 35, 35]
    assert first[248].tolist() == [48, 157, 48]
    assert first[0:10].max() == 0 and first[255].tolist() == [0, 0, 0]
    first[:] = 7
    second = k.palette_rgb()
    assert second[10].tolist() == [23, 35, 35]
    assert not np.shares_memory(first, second)


def test_palette_matches_the_shipped_table():
    palette = k.palette_rgb()
    ramp = palette[243:255]
    assert ramp[0].tolist() == [8, 67, 8] and ramp[-1].tolist() == [92, 255, 92]
    assert (np.diff(ramp[:, 1].astype(int)) > 0).all()


def test_context_class_has_no_instance_dict():
    assert "__dict__" not in dir(k.Context)
    with pytest.raises(TypeError):
        k.palette_rgb(1)
