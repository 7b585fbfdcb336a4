"""Writes meshes built in code as a glTF model file (GLB or .gltf), so tools that read model
files see the same scene: the sample cottage becomes examples/cottage.glb.

    python3 -m kiln_renderer.gltf OUT.glb     (or OUT.gltf, with its buffer in OUT.bin)

Each mesh becomes a node with one primitive per material, carrying positions, normals and
texture coordinates; colours become base colour factors (linear, as glTF defines them), textures
PNG images in sRGB. Material flags, regions, specular values and mask or ghost meshes have no
glTF form: a job file's material table sets them.
"""

from __future__ import annotations

import io
import json
import struct
import sys
from pathlib import Path

import numpy as np
from PIL import Image

from . import scene
from .models import linear_to_srgb

FLOAT, UINT32 = 5126, 5125
ARRAY_BUFFER, ELEMENT_ARRAY_BUFFER = 34962, 34963
NEAREST, REPEAT = 9728, 10497


def texture_png(texture: np.ndarray) -> bytes:
    """A linear RGB texture as an 8-bit sRGB PNG."""
    rgb = np.round(linear_to_srgb(texture) * 255.0).astype(np.uint8)
    buffer = io.BytesIO()
    Image.fromarray(np.ascontiguousarray(rgb), "RGB").save(buffer, format="PNG")
    return buffer.getvalue()


class _Writer:
    def __init__(self):
        self.blob = bytearray()
        self.doc: dict = {"asset": {"version": "2.0", "generator": "kiln_renderer.gltf"},
                          "scene": 0, "scenes": [{"nodes": []}], "nodes": [], "meshes": [],
                          "materials": [], "accessors": [], "bufferViews": []}

    def view(self, data: bytes, target: int | None = None) -> int:
        while len(self.blob) % 4:
            self.blob.append(0)
        view = {"buffer": 0, "byteOffset": len(self.blob), "byteLength": len(data)}
        if target is not None:
            view["target"] = target
        self.blob += data
        self.doc["bufferViews"].append(view)
        return len(self.doc["bufferViews"]) - 1

    def accessor(self, array: np.ndarray, kind: str, target: int, bounds: bool = False) -> int:
        component = UINT32 if array.dtype == np.uint32 else FLOAT
        accessor = {"bufferView": self.view(array.tobytes(), target), "componentType": component,
                    "count": len(array), "type": kind}
        if bounds:
            accessor["min"] = [float(v) for v in array.min(axis=0)]
            accessor["max"] = [float(v) for v in array.max(axis=0)]
        self.doc["accessors"].append(accessor)
        return len(self.doc["accessors"]) - 1

    def material(self, entry: dict, name: str) -> int:
        pbr: dict = {"metallicFactor": 0.0, "roughnessFactor": 1.0}
        if "texture" in entry:
            image = self.view(texture_png(np.asarray(entry["texture"], np.float32)))
            self.doc.setdefault("images", []).append({"bufferView": image,
                                                      "mimeType": "image/png"})
            self.doc.setdefault("samplers", [{"magFilter": NEAREST, "minFilter": NEAREST,
                                              "wrapS": REPEAT, "wrapT": REPEAT}])
            self.doc.setdefault("textures", []).append(
                {"sampler": 0, "source": len(self.doc["images"]) - 1})
            pbr["baseColorTexture"] = {"index": len(self.doc["textures"]) - 1}
        else:
            pbr["baseColorFactor"] = [float(c) for c in entry["color"]] + [1.0]
        self.doc["materials"].append({"name": name, "pbrMetallicRoughness": pbr})
        return len(self.doc["materials"]) - 1

    def mesh(self, name: str, builder: scene.MeshBuilder, materials: list[int]) -> None:
        vertices = np.asarray(builder.vertices, np.float32).reshape(-1, 3)
        normals = np.asarray(builder.normals, np.float32).reshape(-1, 3)
        # glTF's texture coordinates, like the renderer's, run downwards from the image's top.
        uvs = np.asarray(builder.uvs, np.float32).reshape(-1, 2)
        faces = np.asarray(builder.faces, np.uint32).reshape(-1, 3)
        face_materials = np.asarray(builder.face_materials, np.uint32)
        primitives = []
        for m in dict.fromkeys(face_materials.tolist()):
            selected = faces[face_materials == m]
            used, inverse = np.unique(selected, return_inverse=True)
            primitives.append({
                "attributes": {
                    "POSITION": self.accessor(vertices[used], "VEC3", ARRAY_BUFFER, True),
                    "NORMAL": self.accessor(normals[used], "VEC3", ARRAY_BUFFER),
                    "TEXCOORD_0": self.accessor(uvs[used], "VEC2", ARRAY_BUFFER),
                },
                "indices": self.accessor(inverse.reshape(-1).astype(np.uint32), "SCALAR",
                                         ELEMENT_ARRAY_BUFFER),
                "material": materials[m],
            })
        self.doc["meshes"].append({"name": name, "primitives": primitives})
        self.doc["nodes"].append({"name": name, "mesh": len(self.doc["meshes"]) - 1})
        self.doc["scenes"][0]["nodes"].append(len(self.doc["nodes"]) - 1)

    def glb(self) -> bytes:
        while len(self.blob) % 4:
            self.blob.append(0)
        self.doc["buffers"] = [{"byteLength": len(self.blob)}]
        text = json.dumps(self.doc, separators=(",", ":")).encode()
        text += b" " * (-len(text) % 4)
        length = 12 + 8 + len(text) + 8 + len(self.blob)
        return (struct.pack("<4sII", b"glTF", 2, length)
                + struct.pack("<I4s", len(text), b"JSON") + text
                + struct.pack("<I4s", len(self.blob), b"BIN\x00") + bytes(self.blob))

    def gltf(self, buffer_name: str) -> tuple[bytes, bytes]:
        """The JSON document and the buffer it refers to by `buffer_name`."""
        self.doc["buffers"] = [{"byteLength": len(self.blob), "uri": buffer_name}]
        return json.dumps(self.doc, indent=1).encode(), bytes(self.blob)


def write_model(path: str | Path, meshes: list[tuple[str, scene.MeshBuilder]],
                material_names: list[str]) -> None:
    """Writes named meshes that share one material list, named by `material_names`: one GLB
    file, or for a .gltf path the JSON file and its buffer beside it (NAME.bin)."""
    writer = _Writer()
    indices: dict[int, int] = {}
    materials = meshes[0][1].materials
    for name, builder in meshes:
        if builder.materials is not materials:
            raise ValueError("every mesh of a model file must share one material list")
        for m in dict.fromkeys(builder.face_materials):
            if m not in indices:
                indices[m] = writer.material(materials[m], material_names[m])
    for name, builder in meshes:
        writer.mesh(name, builder, [indices.get(m, -1) for m in range(len(materials))])
    path = Path(path)
    if path.suffix.lower() == ".gltf":
        document, buffer = writer.gltf(path.with_suffix(".bin").name)
        path.with_suffix(".bin").write_bytes(buffer)
        path.write_bytes(document)
    else:
        path.write_bytes(writer.glb())


def write_cottage(path: str | Path) -> None:
    """The sample scene without its mask and ghost meshes, which glTF cannot express."""
    yard, house, flag, _mask, _ghost = scene.build_meshes()
    write_model(path, [("yard", yard), ("house", house), ("flag", flag)],
              list(scene.MATERIAL_NAMES))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: python3 -m kiln_renderer.gltf OUT.glb|OUT.gltf")
    write_cottage(sys.argv[1])
