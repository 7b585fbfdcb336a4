"""The wheel: built from the checkout, installed into a fresh virtual environment, imported and
rendered from outside the source tree with nothing of the checkout on the path.

Slow (a Release build of the extension), so the default run deselects it; run it with
`pytest -m wheel tests/module/test_wheel.py`.
"""

import json
import os
import re
import subprocess
import sys
import textwrap
import zipfile
from pathlib import Path

import pytest

pytestmark = pytest.mark.wheel

ROOT = Path(__file__).resolve().parents[2]

# Runs in the venv with its cwd in a scratch directory: renders one quad and reports where the
# module came from and what the result looks like.
RENDER = textwrap.dedent('''\
    import json, types
    import numpy as np
    import _kiln_renderer as k
    import kiln_renderer

    light = types.SimpleNamespace(type=k.LIGHT_DIFFUSE, shadow=True, intensity=0.8,
                                  direction=(0.0, 1.0, 0.0))
    ctx = k.Context([light], k.DITHER_NONE, 0.0, 1.0)
    ctx.begin_render()
    quad = np.array([[-0.5, 0, -0.5], [-0.5, 0, 0.5], [0.5, 0, 0.5], [0.5, 0, -0.5]], np.float32)
    material = {"flags": 0, "region": 0, "specular_exponent": 8.0, "specular_color": (0, 0, 0),
                "ambient_color": (0.1, 0.1, 0.1), "color": (0.6, 0.5, 0.4)}
    ctx.add_mesh(quad, np.tile(np.float32([0, 1, 0]), (4, 1)), np.zeros((4, 2), np.float32),
                 np.array([[0, 1, 2], [0, 2, 3]], np.uint32), np.zeros(2, np.uint32), [material],
                 np.eye(3, dtype=np.float32), np.zeros(3, np.float32))
    ctx.finalize_render()
    result = ctx.render_view(np.eye(3, dtype=np.float32))
    pixels = result["pixels"]
    print(json.dumps({
        "module": k.__file__,
        "helper": kiln_renderer.__file__,
        "keys": list(result),
        "size": [result["width"], result["height"]],
        "shape": list(pixels.shape),
        "dtype": str(pixels.dtype),
        "covered": int(np.count_nonzero(pixels)),
    }))
''')

# What a type checker sees of the installed module.
REVEAL = textwrap.dedent('''\
    import numpy as np
    import _kiln_renderer as k
    ctx = k.Context([], k.DITHER_NONE, 0.0, 1.0)
    reveal_type(ctx.render_view(np.eye(3, dtype=np.float32))["x_offset"])
    reveal_type(k.palette_rgb())
''')


def clean_env():
    env = {key: value for key, value in os.environ.items()
           if not key.startswith("PYTHON") and key != "MYPYPATH"}
    return env


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    out = tmp_path_factory.mktemp("dist")
    # Its own CMake tree: under this run's build directory, so that later runs are incremental,
    # and never the build/{wheel_tag} tree that `./kiln wheel` uses.
    build = os.environ.get("KILN_BUILD_DIR")
    build_dir = ROOT / build / "wheel" if build else tmp_path_factory.mktemp("wheel-build")
    env = clean_env()
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", os.environ.get("KILN_JOBS", "2"))
    proc = subprocess.run(
        [sys.executable, "-m", "build", "--no-isolation", "--wheel", "--outdir", str(out),
         "-C", f"build-dir={build_dir}", str(ROOT)],
        cwd=ROOT, env=env, capture_output=True, text=True, timeout=900)
    assert proc.returncode == 0, proc.stdout[-4000:] + proc.stderr[-4000:]
    (path,) = out.glob("*.whl")
    return path


@pytest.fixture(scope="module")
def venv(wheel, tmp_path_factory):
    # System site packages for NumPy (and mypy); pip is the system's too.
    path = tmp_path_factory.mktemp("venv")
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", "--without-pip",
                    str(path)], check=True, timeout=120)
    python = path / "bin" / "python"
    proc = subprocess.run([str(python), "-m", "pip", "install", "--no-deps", "--no-index",
                           "--disable-pip-version-check", str(wheel)],
                          env=clean_env(), capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return path


def run_in(venv, tmp_path, *args):
    """Runs the venv's interpreter from a directory outside the checkout with a clean path."""
    proc = subprocess.run([str(venv / "bin" / "python"), *args], cwd=tmp_path, env=clean_env(),
                          capture_output=True, text=True, timeout=300)
    return proc


def test_wheel_holds_the_module_stubs_and_helper(wheel):
    names = zipfile.ZipFile(wheel).namelist()
    top = {name.split("/")[0] for name in names}
    assert any(n.startswith("_kiln_renderer.") and n.endswith(".so") for n in names)
    assert {"_kiln_renderer.pyi", "py.typed", "_kiln_renderer-stubs", "kiln_renderer"} <= top
    assert "kiln_renderer/__init__.py" in names
    assert {f"kiln_renderer/{m}.py" for m in ("__main__", "batch", "jobfile", "models", "tasks",
                                              "outputs", "sheets", "cluster", "gltf")} <= set(names)
    assert not [n for n in names if "__pycache__" in n]
    (metadata,) = [n for n in names if n.endswith(".dist-info/METADATA")]
    with zipfile.ZipFile(wheel) as archive:
        text = archive.read(metadata).decode()
    # The batch renderer's packages are an extra; the module itself needs only NumPy.
    assert "Provides-Extra: batch" in text
    requires = re.findall(r"^Requires-Dist: (.*)$", text, re.M)
    assert [r for r in requires if "extra" not in r] == ["numpy"]
    for package in ("trimesh", "distributed", "tqdm"):
        assert any(r.startswith(package) and 'extra == "batch"' in r for r in requires), package
    stub = (ROOT / "python" / "_kiln_renderer.pyi").read_bytes()
    with zipfile.ZipFile(wheel) as archive:
        assert archive.read("_kiln_renderer.pyi") == stub
        assert archive.read("_kiln_renderer-stubs/__init__.pyi") == stub


def test_installed_wheel_renders_outside_the_checkout(venv, tmp_path):
    script = tmp_path / "render.py"
    script.write_text(RENDER)
    proc = run_in(venv, tmp_path, str(script))
    assert proc.returncode == 0, proc.stderr
    report = json.loads(proc.stdout)
    for key in ("module", "helper"):
        assert Path(report[key]).is_relative_to(venv), report[key]
    assert report["keys"] == ["width", "height", "x_offset", "y_offset", "pixels"]
    width, height = report["size"]
    assert report["shape"] == [height, width]
    assert report["dtype"] == "uint8"
    # A one-unit quad seen from above the isometric way: some tens of pixels across.
    assert width > 20 and height > 10
    assert report["covered"] > width * height // 4


def test_installed_wheel_renders_a_sprite_set(venv, tmp_path):
    pytest.importorskip("distributed", reason="the batch renderer needs Dask distributed")
    (tmp_path / "job.toml").write_text('output = "out"\nviews = 2\nzooms = [4.0]\n'
                                       '[scenes.cottage]\n'
                                       'callable = "kiln_renderer.scene:add_scene"\n')
    proc = run_in(venv, tmp_path, "-m", "kiln_renderer", "batch", "job.toml", "--workers", "1",
                  "--threads", "1")
    assert proc.returncode == 0, proc.stdout + proc.stderr
    manifest = json.loads((tmp_path / "out" / "manifest.json").read_text())
    assert [e["file"] for e in manifest["sprites"]] == ["cottage/full_upt4_000.png",
                                                       "cottage/full_upt4_180.png"]
    assert (tmp_path / "out" / "cottage" / "sheet.png").is_file()


def test_type_checkers_find_the_installed_stub(venv, tmp_path):
    pytest.importorskip("mypy", reason="mypy is not installed")
    script = tmp_path / "reveal.py"
    script.write_text(REVEAL)
    proc = run_in(venv, tmp_path, "-m", "mypy", "--strict", "--no-incremental", str(script))
    assert proc.returncode == 0, proc.stdout + proc.stderr
    revealed = dict(re.findall(r'^reveal\.py:(\d+): note: Revealed type is "(.*)"$', proc.stdout,
                               re.M))
    assert revealed["4"] == "int"  # a key of the typed result, not Any
    assert "numpy.unsignedinteger" in revealed["5"] and "_8Bit" in revealed["5"]


def test_installed_helper_package_runs_the_demo(venv, tmp_path):
    pytest.importorskip("PIL", reason="the demo writes PNGs with Pillow")
    proc = run_in(venv, tmp_path, "-m", "kiln_renderer.demo", "--out", "demo")
    assert proc.returncode == 0, proc.stdout + proc.stderr
    manifest = json.loads((tmp_path / "demo" / "manifest.json").read_text())
    assert manifest and all((tmp_path / "demo" / entry["file"]).is_file() for entry in manifest)
