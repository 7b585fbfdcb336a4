"""Model files (glTF/GLB, OBJ, PLY) read with trimesh into the arrays of one add_mesh call.

A model becomes one mesh: every geometry of the file, placed by the file's own node transforms,
with one renderer material per material of the file. Loading keeps the file's data as it is:
no vertex merging, no reordering, the file's winding and the file's normals. Where a file has
no normals, faces are flat shaded (the rule glTF sets), since averaging would round off every
edge the file meant to be sharp.

Colours come from the file at 8 bits per channel (trimesh's precision): glTF base colour
factors and OBJ `Kd` as linear values, textures and PLY colours as sRGB. A job's material
table can override every renderer field.
"""

from __future__ import annotations

import hashlib
import io
import re
from dataclasses import dataclass
from pathlib import Path

import numpy as np

import _kiln_renderer as k

from . import scene as sample_scene
from .jobfile import FLAG_NAMES

DEFAULT_MATERIAL = "default"  # the name of a geometry's colours when the file names none


class ModelError(Exception):
    """A model file that cannot be used; the message says why."""


class MissingMaterial(ModelError):
    """The job names a material that the file does not have."""

    def __init__(self, message: str, name: str):
        super().__init__(message)
        self.name = name


@dataclass
class Model:
    mesh: dict  # the add_mesh arguments, by parameter name
    material_names: list[str]  # the file's material names, one per renderer material
    files: list[tuple[str, str]]  # (name, sha256) of the file and every file it refers to
    extent: float  # diagonal of the placed mesh's bounds, world units


def srgb_to_linear(values: np.ndarray) -> np.ndarray:
    """sRGB-encoded values in 0..1 to linear light (the standard piecewise curve)."""
    v = np.asarray(values, np.float64)
    return np.where(v <= 0.04045, v / 12.92, ((v + 0.055) / 1.055) ** 2.4)


def linear_to_srgb(values: np.ndarray) -> np.ndarray:
    v = np.clip(np.asarray(values, np.float64), 0.0, 1.0)
    return np.where(v <= 0.0031308, v * 12.92, 1.055 * v ** (1 / 2.4) - 0.055)


def _file_digest(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def _resolver_class():
    from trimesh.resolvers import FilePathResolver

    class RecordingResolver(FilePathResolver):
        """Reads the files a model refers to and remembers each, so the task's hash covers
        them and a missing one is an error rather than trimesh's silent fallback."""

        def __init__(self, source, read=None, missing=None):
            super().__init__(source)
            self.read = {} if read is None else read
            self.missing = [] if missing is None else missing

        def get(self, name):
            try:
                data = super().get(name)
            except OSError:
                self.missing.append(name)
                raise
            self.read[name] = data
            return data

        def namespaced(self, namespace):
            return RecordingResolver(Path(self.parent) / namespace, self.read, self.missing)

    return RecordingResolver


def _obj_material_names(data: bytes) -> list[str]:
    """The `usemtl` names of an OBJ file, in order of first use.

    trimesh's OBJ reader drops the names from its material objects; it names the geometry of a
    material after it when there are several, and a lone geometry after the file."""
    names: list[str] = []
    for match in re.finditer(rb"^[ \t]*usemtl[ \t]+(.+?)[ \t]*\r?$", data, re.M):
        name = match.group(1).decode("utf-8", "replace")
        if name not in names:
            names.append(name)
    return names


def _texture_linear(image) -> np.ndarray:
    rgb = np.asarray(image.convert("RGB"), np.float64) / 255.0
    return srgb_to_linear(rgb)


def _flat_normals(v: np.ndarray, faces: np.ndarray) -> np.ndarray:
    corners = v[faces]
    n = np.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0])
    length = np.linalg.norm(n, axis=1, keepdims=True)
    # A degenerate face is never hit; any unit normal keeps its corners finite.
    return np.where(length > 0, n / np.where(length > 0, length, 1.0), [0.0, 1.0, 0.0])


class _Materials:
    """Collects renderer materials: one per file material object, one per distinct colour of
    geometries without one."""

    def __init__(self, overrides: dict):
        self.overrides = overrides
        self.names: list[str] = []
        self.kiln: list[dict] = []
        self.index: dict = {}

    def add(self, key, name: str, color, texture) -> int:
        if key in self.index:
            return self.index[key]
        self.index[key] = len(self.kiln)
        self.names.append(name)
        self.kiln.append(build_material(color, texture, self.overrides.get(name, {})))
        return self.index[key]


def build_material(color, texture, override: dict) -> dict:
    """A renderer material from the file's colour and texture and the job's overrides.

    An override "color" or "texture" = false leaves the file's texture out."""
    if override.get("texture") is False or "color" in override:
        texture = None
    if "color" in override:
        color = override["color"]
    flags = 0
    for name in override.get("flags", ()):
        flags |= FLAG_NAMES[name]
    args = {"flags": flags, "region": override.get("region", 0)}
    if "specular_exponent" in override:
        args["spec_exp"] = override["specular_exponent"]
    if "specular_color" in override:
        args["spec_color"] = override["specular_color"]
    if texture is not None:
        out = sample_scene.material(texture=np.ascontiguousarray(texture, np.float32), **args)
    else:
        out = sample_scene.material(color=tuple(float(c) for c in color), **args)
    if "ambient_color" in override:
        out["ambient_color"] = tuple(override["ambient_color"])
    return out


def _geometry_materials(geometry, materials: _Materials, obj_names: list[str] | None,
                        geometry_name: str):
    """Per-face renderer material indices and the uv array of one trimesh geometry."""
    from trimesh.visual.material import PBRMaterial
    from trimesh.visual.texture import TextureVisuals

    visual = geometry.visual
    face_count = len(geometry.faces)
    uv = None
    if isinstance(visual, TextureVisuals):
        if visual.uv is not None and len(visual.uv) == len(geometry.vertices):
            uv = np.asarray(visual.uv, np.float64)
        material = visual.material
        if material is not None:
            if isinstance(material, PBRMaterial):
                name = material.name or DEFAULT_MATERIAL
                factor = material.baseColorFactor
                color = (np.asarray(factor[:3], np.float64) / 255.0
                         if factor is not None else np.ones(3))
                image = material.baseColorTexture
                tint = color
            else:
                name = getattr(material, "_name", None) or DEFAULT_MATERIAL
                color = np.asarray(material.diffuse[:3], np.float64) / 255.0
                image = getattr(material, "image", None)
                tint = np.ones(3)
            if obj_names is not None:
                if len(obj_names) == 1:
                    name = obj_names[0]
                elif geometry_name in obj_names:
                    name = geometry_name
            texture = None
            if image is not None and uv is not None:
                texture = _texture_linear(image) * tint
            index = materials.add(("material", id(material)), name, color, texture)
            return np.full(face_count, index, np.uint32), uv
    colors = None
    kind = getattr(visual, "kind", None)
    if kind == "face":
        colors = np.asarray(visual.face_colors, np.float64)[:, :3] / 255.0
        colors = srgb_to_linear(colors)
    elif kind == "vertex":
        corner = srgb_to_linear(np.asarray(visual.vertex_colors, np.float64)[:, :3] / 255.0)
        colors = corner[geometry.faces].mean(axis=1)
    if colors is None:
        index = materials.add(("grey",), DEFAULT_MATERIAL, (0.5, 0.5, 0.5), None)
        return np.full(face_count, index, np.uint32), uv
    unique, inverse = np.unique(np.round(colors, 9), axis=0, return_inverse=True)
    indices = np.array([materials.add(("color", tuple(c)), DEFAULT_MATERIAL, c, None)
                        for c in unique], np.uint32)
    return indices[inverse.reshape(-1)], uv


def load_model(path: Path, overrides: dict | None = None, scale: float = 1.0,
               translation=(0.0, 0.0, 0.0)) -> Model:
    """Reads a model file into one mesh; raises ModelError when it cannot be used.

    `overrides` maps the file's material names to the job's material fields; a name the file
    lacks is an error."""
    import trimesh

    overrides = overrides or {}
    path = Path(path)
    try:
        data = path.read_bytes()
    except OSError as e:
        raise ModelError(f"cannot read {path}: {e.strerror or e}") from None
    suffix = path.suffix.lower().lstrip(".")
    resolver = _resolver_class()(path)
    options = {"process": False, "force": "scene"}
    if suffix == "obj":
        # Keeping the order would give each vertex one normal and one uv, whatever its faces
        # say; without it faces keep their order and corners, and vertices split per corner.
        options.update(group_material=True)
    try:
        loaded = trimesh.load(io.BytesIO(data), file_type=suffix, resolver=resolver, **options)
    except Exception as e:  # noqa: BLE001 - any parser failure means an unusable file
        raise ModelError(f"cannot load {path.name}: {type(e).__name__}: {e}") from None
    if resolver.missing:
        raise ModelError(f"{path.name} refers to {resolver.missing[0]}, which cannot be read "
                         f"beside it")
    obj_names = _obj_material_names(data) if suffix == "obj" else None

    materials = _Materials(overrides)
    parts = []
    for node in loaded.graph.nodes_geometry:
        transform, geometry_name = loaded.graph[node]
        geometry = loaded.geometry.get(geometry_name)
        if not isinstance(geometry, trimesh.Trimesh) or len(geometry.faces) == 0:
            continue
        # Normals the file gave sit in trimesh's cache; asking for them otherwise computes
        # averaged ones.
        has_normals = "vertex_normals" in geometry._cache
        v = np.asarray(geometry.vertices, np.float64)
        faces = np.asarray(geometry.faces, np.int64)
        face_materials, uv = _geometry_materials(geometry, materials, obj_names, geometry_name)
        if uv is None:
            uv = np.zeros((len(v), 2))
        if has_normals:
            n = np.asarray(geometry.vertex_normals, np.float64)
        else:
            n = np.repeat(_flat_normals(v, faces), 3, axis=0)
            v = v[faces].reshape(-1, 3)
            uv = uv[faces].reshape(-1, 2)
            faces = np.arange(3 * len(faces), dtype=np.int64).reshape(-1, 3)
        transform = np.asarray(transform, np.float64)
        if not np.array_equal(transform, np.eye(4)):
            linear = transform[:3, :3]
            v = v @ linear.T + transform[:3, 3]
            n = n @ np.linalg.inv(linear)
            n /= np.maximum(np.linalg.norm(n, axis=1, keepdims=True), 1e-30)
            if np.linalg.det(linear) < 0:
                faces = faces[:, ::-1]
        # The renderer's texture rows run downwards; trimesh's v runs upwards.
        uv = np.column_stack([uv[:, 0], 1.0 - uv[:, 1]])
        parts.append((v, n, uv, faces, face_materials))
    if not parts:
        raise ModelError(f"{path.name} has no triangles")
    for name in overrides:
        if name not in materials.names:
            have = ", ".join(f'"{m}"' for m in sorted(set(materials.names)))
            raise MissingMaterial(f'{path.name} has no material "{name}"; it has {have}', name)

    offset = 0
    faces_all = []
    for part in parts:
        faces_all.append(part[3] + offset)
        offset += len(part[0])
    vertices = np.concatenate([p[0] for p in parts]).astype(np.float32)
    mesh = {
        "vertices": vertices,
        "normals": np.concatenate([p[1] for p in parts]).astype(np.float32),
        "uvs": np.concatenate([p[2] for p in parts]).astype(np.float32),
        "faces": np.concatenate(faces_all).astype(np.uint32),
        "face_materials": np.concatenate([p[4] for p in parts]).astype(np.uint32),
        "materials": materials.kiln,
        "matrix": (np.eye(3) * scale).astype(np.float32),
        "translation": np.asarray(translation, np.float32),
    }
    files = [(path.name, _file_digest(data))]
    files += sorted((name, _file_digest(blob)) for name, blob in resolver.read.items())
    extent = float(np.linalg.norm(vertices.max(axis=0) - vertices.min(axis=0))) * scale
    return Model(mesh=mesh, material_names=materials.names, files=files, extent=extent)


def _aligned(array, dtype) -> np.ndarray:
    return np.require(array, dtype, ["C_CONTIGUOUS", "ALIGNED"])


def add_model(ctx, mesh: dict) -> None:
    """Adds a loaded model's mesh to the open frame of `ctx`.

    Arrays that arrive through Dask's serialization may sit at any byte offset of a buffer;
    add_mesh takes such arrays as they are and reads their floats in place, so they are copied
    to aligned memory first."""
    materials = []
    for material in mesh["materials"]:
        if "texture" in material:
            material = dict(material, texture=_aligned(material["texture"], np.float32))
        materials.append(material)
    ctx.add_mesh(_aligned(mesh["vertices"], np.float32), _aligned(mesh["normals"], np.float32),
                 _aligned(mesh["uvs"], np.float32), _aligned(mesh["faces"], np.uint32),
                 _aligned(mesh["face_materials"], np.uint32), materials,
                 _aligned(mesh["matrix"], np.float32), _aligned(mesh["translation"], np.float32))
