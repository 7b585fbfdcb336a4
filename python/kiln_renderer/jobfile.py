"""The batch job file: a TOML document declaring scenes, lights, render settings and views.

`load_job` reads and checks the whole file before anything else happens; every problem is a
`JobError` whose message names the job file, the key and what was expected there.
"""

from __future__ import annotations

import math
import re
import tomllib
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import _kiln_renderer as k

DITHER = {
    "none": k.DITHER_NONE,
    "floyd-steinberg": k.DITHER_FLOYD_STEINBERG,
    "bayer": k.DITHER_BAYER,
    "blue-noise": k.DITHER_BLUE_NOISE,
}
LIGHT_TYPES = {"hemi": k.LIGHT_HEMI, "diffuse": k.LIGHT_DIFFUSE, "specular": k.LIGHT_SPECULAR}
KINDS = ("full", "silhouette")
# Material flags a job may set by name; the texture flag follows from the material itself.
FLAG_NAMES = {
    "is_remappable": k.MATERIAL_IS_REMAPPABLE,
    "is_mask": k.MATERIAL_IS_MASK,
    "no_ao": k.MATERIAL_NO_AO,
    "background_aa": k.MATERIAL_BACKGROUND_AA,
    "background_aa_dark": k.MATERIAL_BACKGROUND_AA_DARK,
    "is_visible_mask": k.MATERIAL_IS_VISIBLE_MASK,
    "no_bleed": k.MATERIAL_NO_BLEED,
    "is_flat_shaded": k.MATERIAL_IS_FLAT_SHADED,
}
MODEL_SUFFIXES = (".glb", ".gltf", ".obj", ".ply")
# Scene names become folder names, so they stay plain.
SCENE_NAME = re.compile(r"[A-Za-z0-9_][A-Za-z0-9_.-]*")
CALLABLE = re.compile(r"[A-Za-z_][\w.]*:[A-Za-z_]\w*")

TOP_KEYS = ("output", "dither", "stability", "views", "zooms", "kinds", "lights", "scenes")
SETTING_KEYS = ("dither", "stability", "views", "zooms", "kinds", "lights")
SCENE_KEYS = ("model", "callable", "args", "materials", "scale", "translation") + SETTING_KEYS
LIGHT_KEYS = ("type", "intensity", "direction", "shadow")
MATERIAL_KEYS = ("color", "texture", "region", "flags", "specular_exponent", "specular_color",
                 "ambient_color")


class JobError(Exception):
    """A job file that cannot run; the message says where and what was expected."""


@dataclass(frozen=True)
class Light:
    type: str
    intensity: float
    direction: tuple[float, float, float]
    shadow: bool

    def as_dict(self) -> dict:
        return {"type": self.type, "intensity": self.intensity,
                "direction": list(self.direction), "shadow": self.shadow}


@dataclass(frozen=True)
class Settings:
    """What every task of a scene renders with: one Context per zoom level."""

    dither: str
    stability: float
    views: tuple[float, ...]  # rotations about the vertical axis, in degrees
    zooms: tuple[float, ...]  # units per tile of each zoom level
    kinds: tuple[str, ...]
    lights: tuple[Light, ...]


@dataclass(frozen=True)
class Scene:
    name: str
    settings: Settings
    model: Path | None = None  # absolute path of the model file
    model_key: str = ""  # the job's own text for it, for messages
    callable: str = ""  # "package.module:function"
    args: dict = field(default_factory=dict)
    materials: dict = field(default_factory=dict)  # file material name -> overrides
    scale: float = 1.0
    translation: tuple[float, float, float] = (0.0, 0.0, 0.0)


@dataclass(frozen=True)
class Job:
    path: Path
    output: Path | None  # None when the job names none (then --out must)
    scenes: tuple[Scene, ...]


def default_lights() -> tuple[Light, ...]:
    """The sample scene's lights: sky, a shadow-casting sun from the upper left, its highlight."""
    from . import scene

    names = {v: n for n, v in LIGHT_TYPES.items()}
    return tuple(Light(names[l.type], float(l.intensity), tuple(float(c) for c in l.direction),
                       bool(l.shadow)) for l in scene.lights())


class _Reader:
    """Checks values of one job file; every failure names the file and the key."""

    def __init__(self, path: Path):
        self.path = path

    def fail(self, key: str, problem: str) -> JobError:
        return JobError(f"{self.path}: {key}: {problem}" if key else f"{self.path}: {problem}")

    def table(self, value: Any, key: str, allowed: tuple[str, ...]) -> dict:
        if not isinstance(value, dict):
            raise self.fail(key, f"expected a table, got {describe(value)}")
        for name in value:
            if name not in allowed:
                raise self.fail(join(key, name), "unknown key; expected one of "
                                + ", ".join(allowed))
        return value

    def any_table(self, value: Any, key: str) -> dict:
        if not isinstance(value, dict):
            raise self.fail(key, f"expected a table, got {describe(value)}")
        return value

    def number(self, value: Any, key: str, what: str = "a number") -> float:
        if isinstance(value, bool) or not isinstance(value, (int, float)) \
                or not math.isfinite(value):
            raise self.fail(key, f"expected {what}, got {describe(value)}")
        return float(value)

    def positive(self, value: Any, key: str, what: str) -> float:
        number = self.number(value, key, what)
        if number <= 0:
            raise self.fail(key, f"expected {what}, got {describe(value)}")
        return number

    def integer(self, value: Any, key: str, low: int, high: int) -> int:
        if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
            raise self.fail(key, f"expected an integer from {low} to {high}, "
                            f"got {describe(value)}")
        return value

    def boolean(self, value: Any, key: str) -> bool:
        if not isinstance(value, bool):
            raise self.fail(key, f"expected true or false, got {describe(value)}")
        return value

    def string(self, value: Any, key: str, what: str = "a string") -> str:
        if not isinstance(value, str) or not value:
            raise self.fail(key, f"expected {what}, got {describe(value)}")
        return value

    def choice(self, value: Any, key: str, choices) -> str:
        if value not in choices or not isinstance(value, str):
            raise self.fail(key, "expected one of " + ", ".join(f'"{c}"' for c in choices)
                            + f", got {describe(value)}")
        return value

    def vector3(self, value: Any, key: str) -> tuple[float, float, float]:
        if not isinstance(value, list) or len(value) != 3:
            raise self.fail(key, f"expected a list of 3 numbers, got {describe(value)}")
        x, y, z = (self.number(v, f"{key}[{i}]") for i, v in enumerate(value))
        return (x, y, z)

    def array(self, value: Any, key: str, what: str) -> list:
        if not isinstance(value, list) or not value:
            raise self.fail(key, f"expected {what}, got {describe(value)}")
        return value

    def views(self, value: Any, key: str) -> tuple[float, ...]:
        if isinstance(value, int) and not isinstance(value, bool):
            count = self.integer(value, key, 1, 360)
            return tuple(360.0 * i / count for i in range(count))
        what = "a count of evenly spaced rotations or a list of degrees"
        items = self.array(value, key, what)
        degrees = []
        for i, item in enumerate(items):
            d = self.number(item, f"{key}[{i}]", "degrees from 0 up to 360")
            if not 0 <= d < 360:
                raise self.fail(f"{key}[{i}]", f"expected degrees from 0 up to 360, "
                                f"got {describe(item)}")
            if d in degrees:
                raise self.fail(f"{key}[{i}]", f"expected distinct rotations, got {item} twice")
            degrees.append(d)
        return tuple(degrees)

    def zooms(self, value: Any, key: str) -> tuple[float, ...]:
        what = "a positive number of units per tile (upt)"
        items = value if isinstance(value, list) else [value]
        if not items:
            raise self.fail(key, "expected a list of at least one zoom level, got []")
        zooms = []
        for i, item in enumerate(items):
            where = f"{key}[{i}]" if isinstance(value, list) else key
            z = self.positive(item, where, what)
            if z in zooms:
                raise self.fail(where, f"expected distinct zoom levels, got {item} twice")
            zooms.append(z)
        return tuple(zooms)

    def kinds(self, value: Any, key: str) -> tuple[str, ...]:
        items = self.array(value, key, 'a list of kinds ("full", "silhouette")')
        kinds = []
        for i, item in enumerate(items):
            kind = self.choice(item, f"{key}[{i}]", KINDS)
            if kind in kinds:
                raise self.fail(f"{key}[{i}]", f'expected distinct kinds, got "{kind}" twice')
            kinds.append(kind)
        return tuple(kinds)

    def lights(self, value: Any, key: str) -> tuple[Light, ...]:
        if not isinstance(value, list):
            raise self.fail(key, f"expected an array of light tables ([[{key}]]), "
                            f"got {describe(value)}")
        lights = []
        for i, item in enumerate(value):
            where = f"{key}[{i}]"
            entry = self.table(item, where, LIGHT_KEYS)
            for required in ("type", "intensity", "direction"):
                if required not in entry:
                    raise self.fail(join(where, required), "missing")
            lights.append(Light(
                self.choice(entry["type"], join(where, "type"), tuple(LIGHT_TYPES)),
                self.number(entry["intensity"], join(where, "intensity")),
                self.vector3(entry["direction"], join(where, "direction")),
                self.boolean(entry.get("shadow", False), join(where, "shadow"))))
        return tuple(lights)

    def settings(self, table: dict, prefix: str, base: Settings) -> Settings:
        def get(name, read):
            if name not in table:
                return getattr(base, name)
            return read(table[name], join(prefix, name))

        return Settings(
            dither=get("dither", lambda v, key: self.choice(v, key, tuple(DITHER))),
            stability=get("stability", self.number),
            views=get("views", self.views),
            zooms=get("zooms", self.zooms),
            kinds=get("kinds", self.kinds),
            lights=get("lights", self.lights))

    def material(self, value: Any, key: str) -> dict:
        entry = self.table(value, key, MATERIAL_KEYS)
        out: dict = {}
        for name, item in entry.items():
            where = join(key, name)
            if name in ("color", "specular_color", "ambient_color"):
                out[name] = self.vector3(item, where)
            elif name == "texture":
                if self.boolean(item, where):
                    raise self.fail(where, "expected false (drop the file's texture); a "
                                    "texture comes only from the model file")
                out[name] = False
            elif name == "region":
                out[name] = self.integer(item, where, 0, 255)
            elif name == "specular_exponent":
                out[name] = self.number(item, where)
            elif name == "flags":
                if not isinstance(item, list):
                    raise self.fail(where, "expected a list of flag names ("
                                    + ", ".join(FLAG_NAMES) + f"), got {describe(item)}")
                for i, flag in enumerate(item):
                    self.choice(flag, f"{where}[{i}]", tuple(FLAG_NAMES))
                out[name] = tuple(sorted(set(item)))
        return out

    def scene(self, name: str, value: Any, base: Settings) -> Scene:
        key = join("scenes", name)
        if not SCENE_NAME.fullmatch(name) or name == "manifest.json":
            raise self.fail(key, "expected a scene name of letters, digits, '_', '-' and '.' "
                            "(it names the scene's folder)")
        table = self.table(value, key, SCENE_KEYS)
        settings = self.settings(table, key, base)
        if ("model" in table) == ("callable" in table):
            raise self.fail(key, 'expected exactly one of "model" (a model file) or "callable" '
                            '("package.module:function")')
        if "model" in table:
            if "args" in table:
                raise self.fail(join(key, "args"), 'applies to "callable" scenes only')
            text = self.string(table["model"], join(key, "model"), "the path of a model file")
            path = (self.path.parent / text).resolve()
            if path.suffix.lower() not in MODEL_SUFFIXES:
                raise self.fail(join(key, "model"), "expected a model file ending in "
                                + ", ".join(MODEL_SUFFIXES) + f', got "{text}"')
            if not path.is_file():
                raise self.fail(join(key, "model"), f"no such file: {path}")
            materials_table = self.any_table(table.get("materials", {}), join(key, "materials"))
            materials = {m: self.material(v, join(join(key, "materials"), m))
                         for m, v in materials_table.items()}
            scale = self.positive(table.get("scale", 1.0), join(key, "scale"),
                                  "a positive number")
            translation = self.vector3(table.get("translation", [0.0, 0.0, 0.0]),
                                       join(key, "translation"))
            return Scene(name, settings, model=path, model_key=text, materials=materials,
                         scale=scale, translation=translation)
        for name_ in ("materials", "scale", "translation"):
            if name_ in table:
                raise self.fail(join(key, name_), 'applies to "model" scenes only')
        target = table["callable"]
        if not isinstance(target, str) or not CALLABLE.fullmatch(target):
            raise self.fail(join(key, "callable"), 'expected "package.module:function", got '
                            + describe(target))
        args = self.any_table(table.get("args", {}), join(key, "args"))
        return Scene(name, settings, callable=target, args=dict(args))


def join(prefix: str, name: str) -> str:
    """A dotted key; names that are not bare TOML keys are quoted."""
    bare = re.fullmatch(r"[A-Za-z0-9_-]+", name)
    part = name if bare else '"' + name.replace("\\", "\\\\").replace('"', '\\"') + '"'
    return f"{prefix}.{part}" if prefix else part


def describe(value: Any) -> str:
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, str):
        return f'"{value}"'
    if isinstance(value, dict):
        return "a table"
    if isinstance(value, list):
        return "[]" if not value else "a list"
    if isinstance(value, (int, float)):
        return repr(value)
    return type(value).__name__


def load_job(path: str | Path) -> Job:
    """Reads and checks a job file; raises JobError on the first problem."""
    path = Path(path)
    reader = _Reader(path)
    try:
        text = path.read_bytes()
    except OSError as e:
        raise reader.fail("", f"cannot read the job file: {e.strerror or e}") from None
    try:
        data = tomllib.loads(text.decode("utf-8"))
    except UnicodeDecodeError:
        raise reader.fail("", "not valid TOML: the file is not UTF-8 text") from None
    except tomllib.TOMLDecodeError as e:
        raise reader.fail("", f"not valid TOML: {e}") from None
    reader.table(data, "", TOP_KEYS)
    base = Settings(dither="floyd-steinberg", stability=0.0, views=(0.0, 90.0, 180.0, 270.0),
                    zooms=(1.0,), kinds=("full",), lights=default_lights())
    settings = reader.settings(data, "", base)
    output = None
    if "output" in data:
        output = (path.parent / reader.string(data["output"], "output", "a folder")).resolve()
    if "scenes" not in data:
        raise reader.fail("scenes", "missing; expected at least one [scenes.NAME] table")
    scenes_table = data["scenes"]
    if not isinstance(scenes_table, dict) or not scenes_table:
        raise reader.fail("scenes", "expected at least one [scenes.NAME] table, got "
                          + describe(scenes_table))
    scenes = tuple(reader.scene(name, value, settings) for name, value in scenes_table.items())
    folded = {}
    for s in scenes:
        # Scene folders must stay apart on case-insensitive file systems too.
        other = folded.setdefault(s.name.lower(), s.name)
        if other != s.name:
            raise reader.fail(join("scenes", s.name), f'expected a name that differs from '
                              f'"{other}" in more than letter case')
    return Job(path=path, output=output, scenes=scenes)
