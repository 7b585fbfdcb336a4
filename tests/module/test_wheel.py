"""The wheel: built from the checkout and made self-contained, installed into a fresh virtual
environment, imported and rendered from outside the source tree with nothing of the checkout on
the path; and the same in a second root that has Python and NumPy but no Embree or TBB.

Slow (a Release build of the extension), so the default run deselects it; `./kiln test --wheel`
runs it with the second root (the user root) mounted, `pytest -m wheel tests/module/test_wheel.py`
without it.
"""

import base64
import csv
import hashlib
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import zipfile
from pathlib import Path

import pytest

from readme import README, readme_example

pytestmark = pytest.mark.wheel

ROOT = Path(__file__).resolve().parents[2]
LIBS = "kiln_renderer.libs"
# What the wheel may leave to the system: glibc and the C++ runtime.
SYSTEM = {"libc.so.6", "libm.so.6", "libmvec.so.1", "libpthread.so.0", "libdl.so.2", "librt.so.1",
          "ld-linux-x86-64.so.2", "libstdc++.so.6", "libgcc_s.so.1"}
BUNDLED = {r"libembree4-[0-9a-f]{8}\.so\.4", r"libtbb-[0-9a-f]{8}\.so\.12", r"libtbbmalloc\.so\.2"}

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

# Runs the README's example (the path given) in this process, then reports what it printed, the
# sprite, and every shared library mapped into the process.
RUN_EXAMPLE = textwrap.dedent('''\
    import base64, contextlib, io, json, runpy, sys
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        sprite = runpy.run_path(sys.argv[1], run_name="__main__")["sprite"]
    with open("/proc/self/maps") as maps:
        fields = [line.rstrip("\\n").split(maxsplit=5) for line in maps]
    print(json.dumps({
        "printed": printed.getvalue(),
        "sprite": {key: sprite[key] for key in ("width", "height", "x_offset", "y_offset")},
        "pixels": base64.b64encode(sprite["pixels"].tobytes()).decode(),
        "libraries": sorted({f[5] for f in fields if len(f) == 6 and ".so" in f[5]}),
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
    raw = tmp_path_factory.mktemp("raw-wheel")
    # Its own CMake tree: under this run's build directory, so that later runs are incremental,
    # and never the build/{wheel_tag} tree that `./kiln wheel` uses.
    build = os.environ.get("KILN_BUILD_DIR")
    build_dir = ROOT / build / "wheel" if build else tmp_path_factory.mktemp("wheel-build")
    env = clean_env()
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", os.environ.get("KILN_JOBS", "2"))
    proc = subprocess.run(
        [sys.executable, "-m", "build", "--no-isolation", "--wheel", "--outdir", str(raw),
         "-C", f"build-dir={build_dir}", str(ROOT)],
        cwd=ROOT, env=env, capture_output=True, text=True, timeout=900)
    assert proc.returncode == 0, proc.stdout[-4000:] + proc.stderr[-4000:]
    (path,) = raw.glob("*.whl")
    out = tmp_path_factory.mktemp("dist")
    proc = subprocess.run([sys.executable, str(ROOT / "tools" / "repair_wheel.py"), str(path),
                           "--out", str(out)], env=env, capture_output=True, text=True,
                          timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    (path,) = out.glob("*.whl")
    return path


@pytest.fixture(scope="module")
def unpacked(wheel, tmp_path_factory):
    path = tmp_path_factory.mktemp("unpacked")
    with zipfile.ZipFile(wheel) as archive:
        archive.extractall(path)
        for info in archive.infolist():
            (path / info.filename).chmod(info.external_attr >> 16 & 0o777)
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


def write_example(workdir):
    (workdir / "cube.py").write_text(readme_example())
    (workdir / "run_example.py").write_text(RUN_EXAMPLE)


def run_example(python, workdir, env):
    """The README's example run by the given interpreter in workdir: RUN_EXAMPLE's report."""
    write_example(workdir)
    proc = subprocess.run([*python, "run_example.py", "cube.py"], cwd=workdir, env=env,
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


def assert_own_libraries(report, site):
    """Embree and TBB are mapped from the wheel's folder in site, and nothing of them from
    anywhere else."""
    libs = f"{site}/{LIBS}/"
    ours = {Path(path).name for path in report["libraries"] if path.startswith(libs)}
    assert len(ours) == len(BUNDLED), report["libraries"]
    assert all(any(re.fullmatch(pattern, name) for name in ours) for pattern in BUNDLED), ours
    strays = [path for path in report["libraries"]
              if re.search(r"embree|tbb|hwloc", Path(path).name) and not path.startswith(libs)]
    assert not strays, strays


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def elf_files(tree):
    return sorted(p for p in tree.rglob("*") if p.is_file() and is_elf(p))


def readme_wheel_section():
    return README.read_text().split("\n## The wheel\n", 1)[1].split("\n## ", 1)[0]


def highest(names, prefix):
    versions = [name[len(prefix) + 1:] for name in names if name.startswith(prefix + "_")]
    return max(versions, key=lambda v: tuple(map(int, v.split("."))))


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


def test_wheel_carries_its_libraries_and_their_licences(wheel):
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        (dist_info,) = {n.split("/")[0] for n in names if n.split("/")[0].endswith(".dist-info")}
        libs = [n.removeprefix(LIBS + "/") for n in names if n.startswith(LIBS + "/")]
        assert len(libs) == len(BUNDLED)
        assert all(any(re.fullmatch(p, lib) for lib in libs) for p in BUNDLED), libs
        metadata = archive.read(f"{dist_info}/METADATA").decode()
        licences = re.findall(r"^License-File: (.+)$", metadata, re.M)
        assert {"bundled/libembree4-4/copyright", "bundled/libtbb12/copyright",
                "bundled/libtbbmalloc2/copyright",
                "bundled/common-licenses/Apache-2.0"} <= set(licences)
        texts = {name: archive.read(f"{dist_info}/licenses/{name}").decode() for name in licences}
        assert "Upstream-Name: embree" in texts["bundled/libembree4-4/copyright"]
        assert "Upstream-Name: oneTBB" in texts["bundled/libtbb12/copyright"]
        assert "TERMS AND CONDITIONS" in texts["bundled/common-licenses/Apache-2.0"]
        # Every licence file is declared, not just present.
        present = {n.removeprefix(f"{dist_info}/licenses/") for n in names
                   if n.startswith(f"{dist_info}/licenses/")}
        assert present == set(licences)
        # Installers trust RECORD: it must list every file with its real hash and size.
        rows = list(csv.reader(io.StringIO(archive.read(f"{dist_info}/RECORD").decode())))
        assert sorted(row[0] for row in rows) == sorted(names)
        for path, digest, size in rows:
            if path.endswith("/RECORD"):
                assert (digest, size) == ("", "")
                continue
            data = archive.read(path)
            expected = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
            assert (digest, size) == (f"sha256={expected.decode()}", str(len(data))), path
        tags = re.findall(r"^Tag: (.+)$", archive.read(f"{dist_info}/WHEEL").decode(), re.M)
    assert tags == ["-".join(wheel.name[:-len(".whl")].split("-")[2:])]
    assert re.fullmatch(r"cp314-cp314-manylinux_2_\d+_x86_64", tags[0])


def test_bundled_libraries_need_only_glibc_and_the_cxx_runtime(wheel, unpacked):
    elves = elf_files(unpacked)
    libs = unpacked / LIBS
    bundled = {p.name for p in libs.iterdir()}
    versions = set()
    for elf in elves:
        dynamic = subprocess.run(["readelf", "-dW", str(elf)], check=True, capture_output=True,
                                 text=True).stdout
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", dynamic)
        assert set(needed) <= SYSTEM | bundled, (elf.name, needed)
        rpath = re.findall(r"\(RPATH\)\s+Library rpath: \[(.*?)\]", dynamic)
        assert "(RUNPATH)" not in dynamic
        if set(needed) & bundled:
            origin = os.path.relpath(libs, elf.parent)
            assert rpath == ["$ORIGIN" if origin == "." else f"$ORIGIN/{origin}"], elf.name
        # From where it lies, the loader finds every bundled library inside the wheel.
        ldd = subprocess.run(["ldd", str(elf)], check=True, capture_output=True,
                             text=True).stdout
        assert "not found" not in ldd, ldd
        for name, path in re.findall(r"^\s*(\S+) => (\S+)", ldd, re.M):
            if name not in SYSTEM:
                assert Path(path).resolve().parent == libs, (elf.name, name, path)
        versions |= set(re.findall(r"Name: ((?:GLIBC|GLIBCXX|CXXABI)_[\d.]+)", subprocess.run(
            ["readelf", "-VW", str(elf)], check=True, capture_output=True, text=True).stdout))
    assert any(elf.parent == unpacked and elf.name.startswith("_kiln_renderer.") for elf in elves)
    glibc = highest(versions, "GLIBC")
    # The tag and the README promise the glibc that the ELF files really need, and the README
    # names the newest C++ runtime symbol versions they use.
    assert wheel.name.endswith(f"-manylinux_{glibc.replace('.', '_')}_x86_64.whl"), glibc
    section = readme_wheel_section()
    assert re.search(rf"\bglibc {re.escape(glibc)} or later\b", section), glibc
    for prefix in ("GLIBCXX", "CXXABI"):
        assert f"{prefix}_{highest(versions, prefix)}" in section, prefix


@pytest.fixture(scope="module")
def build_root_render(venv, tmp_path_factory):
    """The README's example with the wheel installed in the build root's venv."""
    return run_example([str(venv / "bin" / "python")], tmp_path_factory.mktemp("example"),
                       clean_env())


def test_installed_wheel_loads_its_own_libraries_wherever_it_lies(wheel, venv, build_root_render,
                                                                   tmp_path):
    # The build root has Embree and TBB of its own: the wheel must not use them.
    site = next((venv / "lib").glob("python3*/site-packages")).resolve()
    assert_own_libraries(build_root_render, site)
    # Installed into an arbitrary folder, with a space in its name, and put on the path.
    target = tmp_path.resolve() / "some folder" / "site"
    proc = subprocess.run([sys.executable, "-m", "pip", "install", "--no-deps", "--no-index",
                           "--disable-pip-version-check", "--target", str(target), str(wheel)],
                          env=clean_env(), capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    workdir = tmp_path / "work"
    workdir.mkdir()
    report = run_example([sys.executable], workdir, {**clean_env(), "PYTHONPATH": str(target)})
    assert_own_libraries(report, target)
    assert {k: v for k, v in report.items() if k != "libraries"} == {
        k: v for k, v in build_root_render.items() if k != "libraries"}


@pytest.fixture(scope="module")
def user_root():
    path = os.environ.get("KILN_USER_ROOT")
    if not path:
        pytest.skip("needs the user root (no Embree, no TBB) that `./kiln test --wheel` mounts")
    root = Path(path)
    assert (root / "usr" / "bin" / "python3").is_file(), f"no user root at {root}"
    return root


def in_user_root(root, workdir, *command):
    """Runs command in the user root, in workdir (a path inside it), with a bare environment."""
    proc = subprocess.run(
        ["chroot", str(root), "/usr/bin/env", "-i", "PATH=/usr/bin:/bin", "HOME=/tmp",
         "LANG=C.UTF-8", "/bin/sh", "-c", 'cd "$0" && exec "$@"', workdir, *command],
        capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stdout[-4000:] + proc.stderr[-4000:]
    return proc.stdout


def test_wheel_renders_the_readme_example_on_a_machine_without_embree(wheel, build_root_render,
                                                                       user_root):
    assert not [path for pattern in ("libembree*", "libtbb*")
                for path in user_root.glob(f"usr/lib/*/{pattern}")]
    # The user root is read-only but for its private /tmp.
    scratch = Path(tempfile.mkdtemp(dir=user_root / "tmp"))
    inside = f"/tmp/{scratch.name}"
    shutil.copy(wheel, scratch)
    write_example(scratch)
    # NumPy and Pillow (the png extra) come from the system's site packages.
    in_user_root(user_root, inside, "python3", "-m", "venv", "--system-site-packages", "venv")
    in_user_root(user_root, inside, "venv/bin/python", "-m", "pip", "install", "--no-index",
                 "--disable-pip-version-check", f"{wheel.name}[png]")
    report = json.loads(in_user_root(user_root, inside, "venv/bin/python", "run_example.py",
                                     "cube.py"))
    site = next((scratch / "venv" / "lib").glob("python3*/site-packages"))
    assert_own_libraries(report, f"{inside}/{site.relative_to(scratch)}")
    width, height, x_offset, y_offset = map(int, report["printed"].split())
    assert report["sprite"] == {"width": width, "height": height, "x_offset": x_offset,
                                "y_offset": y_offset}
    pixels = base64.b64decode(report["pixels"])
    assert len(pixels) == width * height and pixels.count(0) < len(pixels) // 2
    assert {k: v for k, v in report.items() if k != "libraries"} == {
        k: v for k, v in build_root_render.items() if k != "libraries"}
    assert (scratch / "cube.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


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
