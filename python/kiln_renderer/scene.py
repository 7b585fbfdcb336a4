"""The demo's sample scene, built in code: a brick cottage on a grass yard, with a flag.

It exercises every kind of surface the renderer distinguishes: plain lit materials, a textured
wall, a remappable flag and door (region 1, the green remap ramp), a roof whose edges are
anti-aliased against the background, a mask box that cuts a corner out of the yard, and a ghost
awning that is never drawn but still casts its shadow. World units: one tile is `UPT` units;
y is up.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from types import SimpleNamespace

import numpy as np

import _kiln_renderer as k

UPT = 1.0  # units per tile: 64 px across a tile's footprint
ROTATIONS = (0, 90, 180, 270)


def material(color=(0.5, 0.5, 0.5), flags=0, region=0, texture=None, spec_exp=8.0,
             spec_color=(0.0, 0.0, 0.0), ambient=0.04) -> dict:
    """A material dictionary; the ambient colour is a small share of the base colour."""
    base = (0.5, 0.5, 0.5) if texture is not None else color
    out = {
        "flags": flags | (k.MATERIAL_HAS_TEXTURE if texture is not None else 0),
        "region": region,
        "specular_exponent": spec_exp,
        "specular_color": tuple(spec_color),
        "ambient_color": tuple(ambient * c for c in base),
    }
    if texture is not None:
        out["texture"] = texture
    else:
        out["color"] = tuple(color)
    return out


def brick_texture(size: int = 16) -> np.ndarray:
    """One repeat of a running-bond brick pattern, (size, size, 3) float32 linear RGB.

    Four courses per repeat, mortar on the top row and left column of every brick, and a fixed
    per-brick tint so the wall does not look flat.
    """
    rng = np.random.default_rng(7)
    tex = np.empty((size, size, 3), np.float32)
    course, brick = size // 4, size // 2
    mortar = np.array([0.42, 0.40, 0.36], np.float32)
    tints = rng.uniform(0.75, 1.15, size=(4, 3)).astype(np.float32)
    red = np.array([0.40, 0.10, 0.05], np.float32)
    for y in range(size):
        row = y // course
        shift = (brick // 2) * (row % 2)
        for x in range(size):
            col = ((x + shift) % size) // brick
            at_joint = y % course == 0 or (x + shift) % brick == 0
            tex[y, x] = mortar if at_joint else red * tints[row, col]
    return tex


@dataclass
class MeshBuilder:
    """Accumulates quads and triangles with flat normals into add_mesh arrays.

    Corners are given counter-clockwise seen from outside, so geometric normals point outward:
    the renderer's shadow and occlusion rays only stop at surfaces that face them.
    """

    materials: list = field(default_factory=list)
    mask: int = 0
    vertices: list = field(default_factory=list)
    normals: list = field(default_factory=list)
    uvs: list = field(default_factory=list)
    faces: list = field(default_factory=list)
    face_materials: list = field(default_factory=list)

    def polygon(self, corners, mat: int, uvs=None) -> None:
        p = [np.asarray(c, np.float64) for c in corners]
        n = np.cross(p[1] - p[0], p[2] - p[0])
        n /= np.linalg.norm(n)
        base = len(self.vertices)
        for i, c in enumerate(p):
            self.vertices.append(c)
            self.normals.append(n)
            self.uvs.append(uvs[i] if uvs is not None else (0.0, 0.0))
        for i in range(1, len(p) - 1):
            self.faces.append((base, base + i, base + i + 1))
            self.face_materials.append(mat)

    def box(self, lo, hi, mats, texel_scale: float = 0.0) -> None:
        """An axis-aligned box; `mats` is one index or a dict keyed by face name
        ("+x", "-x", "+y", "-y", "+z", "-z"; a missing name leaves that face out). With `texel_scale` the uvs run that many
        texture repeats per world unit (s horizontal, t downwards)."""
        x0, y0, z0 = lo
        x1, y1, z1 = hi
        faces = {
            "-x": [(x0, y0, z0), (x0, y0, z1), (x0, y1, z1), (x0, y1, z0)],
            "+x": [(x1, y0, z1), (x1, y0, z0), (x1, y1, z0), (x1, y1, z1)],
            "-z": [(x1, y0, z0), (x0, y0, z0), (x0, y1, z0), (x1, y1, z0)],
            "+z": [(x0, y0, z1), (x1, y0, z1), (x1, y1, z1), (x0, y1, z1)],
            "+y": [(x0, y1, z0), (x0, y1, z1), (x1, y1, z1), (x1, y1, z0)],
            "-y": [(x0, y0, z0), (x1, y0, z0), (x1, y0, z1), (x0, y0, z1)],
        }
        for name, corners in faces.items():
            mat = mats.get(name) if isinstance(mats, dict) else mats
            if mat is None:
                continue
            uvs = None
            if texel_scale:
                uvs = [self._wall_uv(c, name, texel_scale) for c in corners]
            self.polygon(corners, mat, uvs)

    @staticmethod
    def _wall_uv(c, face: str, scale: float):
        x, y, z = c
        horizontal = z if face in ("-x", "+x") else x
        return (horizontal * scale, -y * scale)

    def add_to(self, ctx) -> None:
        ctx.add_mesh(
            np.asarray(self.vertices, np.float32).reshape(-1, 3),
            np.asarray(self.normals, np.float32).reshape(-1, 3),
            np.asarray(self.uvs, np.float32).reshape(-1, 2),
            np.asarray(self.faces, np.uint32).reshape(-1, 3),
            np.asarray(self.face_materials, np.uint32),
            self.materials,
            np.eye(3, dtype=np.float32),
            np.zeros(3, np.float32),
            mask=self.mask,
        )


def _unit(v):
    v = np.asarray(v, np.float64)
    return tuple(float(c) for c in v / np.linalg.norm(v))


def lights() -> list:
    """Directions point towards the light and are relative to the view, so every rotation is
    lit from the same screen direction: the sun from the upper left, slightly in front."""
    sun = _unit((-0.8, 1.0, 0.2))
    return [
        SimpleNamespace(type=k.LIGHT_HEMI, shadow=False, intensity=0.55, direction=(0.0, 1.0, 0.0)),
        SimpleNamespace(type=k.LIGHT_DIFFUSE, shadow=True, intensity=0.85, direction=sun),
        SimpleNamespace(type=k.LIGHT_SPECULAR, shadow=True, intensity=0.6, direction=sun),
    ]


def view_matrix(degrees: float) -> np.ndarray:
    """Rotation of the scene about the vertical axis; quarter turns are exact."""
    a = math.radians(degrees)
    c, s = round(math.cos(a), 12), round(math.sin(a), 12)
    return np.array([[c, 0.0, s], [0.0, 1.0, 0.0], [-s, 0.0, c]], np.float32)


def views() -> list[tuple[int, np.ndarray]]:
    return [(deg, view_matrix(deg)) for deg in ROTATIONS]


# Names of the shared materials of build_meshes, in their order; a model file of the scene
# (kiln_renderer.gltf) names its materials so.
MATERIAL_NAMES = ("grass", "soil", "brick", "roof", "roof_edge", "door_flag", "glass", "stone",
                  "window_frame")


def build_meshes() -> list[MeshBuilder]:
    """The meshes of the scene, in the order they are added."""
    brick = brick_texture()
    mats = [
        material((0.16, 0.32, 0.07)),                                  # 0 grass
        material((0.28, 0.17, 0.08)),                                  # 1 soil
        material(texture=brick),                                       # 2 brick wall
        material((0.55, 0.12, 0.06), flags=k.MATERIAL_BACKGROUND_AA),  # 3 roof tiles
        material((0.30, 0.18, 0.09), flags=k.MATERIAL_BACKGROUND_AA),  # 4 roof edge boards
        material((0.7, 0.7, 0.7), flags=k.MATERIAL_IS_REMAPPABLE, region=1),  # 5 door, flag
        material((0.05, 0.08, 0.12), spec_exp=24.0, spec_color=(0.6, 0.65, 0.7)),  # 6 glass
        material((0.55, 0.52, 0.45)),                                  # 7 stone, pole
        material((0.6, 0.6, 0.6), flags=k.MATERIAL_NO_AO),             # 8 window frame
    ]
    yard = MeshBuilder(materials=mats)
    half = 1.5
    yard.box((-half, 0.0, -half), (half, 0.1, half), {"+y": 0, "-x": 1, "+x": 1, "-z": 1, "+z": 1})

    house = MeshBuilder(materials=mats)
    x0, x1, z0, z1, y0, eave, ridge = -1.0, 0.7, -0.75, 0.55, 0.1, 1.0, 1.55
    house.box((x0, y0, z0), (x1, eave, z1),
              {"-x": 2, "+x": 2, "-z": 2, "+z": 2, "+y": None, "-y": None}, texel_scale=2.0)
    # Gable ends of brick under the roof, at -x and +x.
    zm = 0.5 * (z0 + z1)
    for x, order in ((x0, (z0, z1)), (x1, (z1, z0))):
        a, b = order
        corners = [(x, eave, a), (x, eave, b), (x, ridge, zm)]
        house.polygon(corners, 2, [(c[2] * 2.0, -c[1] * 2.0) for c in corners])
    # Roof: two slopes with an overhang, thin edge boards along the eaves.
    o = 0.12
    rx0, rx1 = x0 - o, x1 + o
    slope = (ridge - eave) / (zm - z0)
    rz0, rz1 = z0 - o, z1 + o
    ey = eave - o * slope
    t = 0.06  # roof thickness
    front = [(rx1, ey, rz0), (rx0, ey, rz0), (rx0, ridge, zm), (rx1, ridge, zm)]
    back = [(rx0, ey, rz1), (rx1, ey, rz1), (rx1, ridge, zm), (rx0, ridge, zm)]
    house.polygon(front, 3)
    house.polygon(back, 3)
    # The roof's cut edges: end caps of both slopes at the gables, fascia along the eaves.
    for x, sign in ((rx0, -1), (rx1, 1)):
        caps = [
            [(x, ey - t, rz0), (x, ridge - t, zm), (x, ridge, zm), (x, ey, rz0)],
            [(x, ridge - t, zm), (x, ey - t, rz1), (x, ey, rz1), (x, ridge, zm)],
        ]
        for cap in caps:
            house.polygon(cap if sign < 0 else cap[::-1], 4)
    house.polygon([(rx1, ey - t, rz0), (rx0, ey - t, rz0), (rx0, ey, rz0), (rx1, ey, rz0)], 4)
    house.polygon([(rx0, ey - t, rz1), (rx1, ey - t, rz1), (rx1, ey, rz1), (rx0, ey, rz1)], 4)
    # Chimney of brick through the back slope.
    house.box((0.25, 1.1, 0.1), (0.45, 1.8, 0.3), 2, texel_scale=2.0)
    # Door on the -z wall, windows on -z and -x.
    house.box((-0.35, y0, z0 - 0.03), (-0.05, 0.62, z0), 5)
    for lo, hi in (((0.2, 0.45, z0 - 0.04), (0.5, 0.75, z0)),):
        house.box(lo, hi, 8)
        house.box((lo[0] + 0.03, lo[1] + 0.03, z0 - 0.05), (hi[0] - 0.03, hi[1] - 0.03, z0), 6)
    for za, zb in ((-0.5, -0.2), (0.05, 0.35)):
        house.box((x0 - 0.04, 0.45, za), (x0, 0.75, zb), 8)
        house.box((x0 - 0.05, 0.48, za + 0.03), (x0, 0.72, zb - 0.03), 6)
    # Step in front of the door.
    house.box((-0.42, y0, z0 - 0.18), (0.02, 0.15, z0), 7)

    flag = MeshBuilder(materials=mats)
    px, pz = 1.05, -1.05
    flag.box((px - 0.03, 0.1, pz - 0.03), (px + 0.03, 1.6, pz + 0.03), 7)
    flag.box((px - 0.48, 1.2, pz - 0.01), (px - 0.03, 1.52, pz + 0.01), 5)

    # A mask box over the yard's near corner (for the unrotated view) cuts that corner away.
    mask = MeshBuilder(materials=[material()], mask=k.MESH_MASK)
    mask.box((-1.6, 0.0, -1.6), (-1.05, 0.11, -1.05), 0)

    # A ghost awning over the yard beside the door: never drawn, but it casts a shadow.
    ghost = MeshBuilder(materials=[material()], mask=k.MESH_GHOST)
    ghost.box((-0.6, 0.9, -1.45), (0.1, 0.95, -1.0), 0)

    return [yard, house, flag, mask, ghost]


def add_scene(ctx) -> None:
    """Adds every mesh of the sample scene to the open frame of `ctx`."""
    for mesh in build_meshes():
        mesh.add_to(ctx)
