"""The batch renderer end to end, with real Dask processes: an embedded cluster, a scheduler and
workers started on their own, workers and clients killed at a known point mid-batch.

Every batch runs as `python3 -m kiln_renderer batch` in its own session, so a test can kill
it, and whatever is left of it is killed when the test ends. The scenes are tiny (a cube and
the sample cottage at 32 px per tile or less) so a whole batch takes a few seconds.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("distributed", reason="the batch renderer needs Dask distributed")
pytest.importorskip("trimesh", reason="the batch renderer reads model files with trimesh")
pytest.importorskip("tqdm", reason="the batch renderer shows progress with tqdm")
from PIL import Image  # noqa: E402

import _kiln_renderer as k  # noqa: E402
import batch_scenes  # noqa: E402
from kiln_renderer import batch, cluster, gltf, models, scene, sheets  # noqa: E402

HERE = Path(__file__).resolve().parent
WORKERS = ("--workers", "2", "--threads", "1")
TIMEOUT = 120  # seconds for any one batch; a hang fails the test instead of stalling the run

# Four sprites per scene and zoom level: a quarter turn and an eighth, both kinds.
VIEWS = """\
views = [0, 45]
kinds = ["full", "silhouette"]
"""
SETTINGS = VIEWS + "zooms = [2.0, 4.0]\n"
CUBE = 'callable = "batch_scenes:cube"\n'


def env():
    paths = [str(HERE)] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    return dict(os.environ, PYTHONPATH=os.pathsep.join(paths), LUMARIS_KILN_NUM_THREADS="1")


class Processes:
    """Processes a test starts, each in its own session; all of them, with anything they
    started, are killed when the test ends."""

    def __init__(self):
        self.started = []

    def start(self, args, **kwargs):
        proc = subprocess.Popen(args, env=env(), start_new_session=True, text=True,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kwargs)
        self.started.append(proc)
        return proc

    def batch(self, job, *args):
        return self.start([sys.executable, "-m", "kiln_renderer", "batch", str(job), *args])

    def kill_all(self):
        for proc in self.started:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for proc in self.started:
            proc.wait(timeout=30)
            if proc.stdout:
                proc.stdout.close()


@pytest.fixture
def processes():
    procs = Processes()
    yield procs
    procs.kill_all()


def run_batch(procs, job, *args, expect=0):
    proc = procs.batch(job, *args)
    try:
        output, _ = proc.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        output, _ = proc.communicate()
        pytest.fail("the batch did not finish in time:\n" + output)
    assert proc.returncode == expect, output
    return output


def wait_for(condition, what, timeout=60.0):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail(f"timed out waiting for {what}")
        time.sleep(0.02)


# Model files of batch_scenes' cube, written independently of each other: glTF with its own
# normals, OBJ with shared positions and one normal per face, PLY with positions only.
def write_cube_models(folder: Path) -> None:
    builder = batch_scenes.cube_builder()
    gltf.write_model(folder / "cube.gltf", [("cube", builder)], ["crate"])
    corners = np.asarray(builder.vertices)
    positions = sorted({tuple(c) for c in corners.tolist()})
    normals = sorted({tuple(n) for n in np.asarray(builder.normals).tolist()})
    faces = np.asarray(builder.faces)
    face_normals = np.asarray(builder.normals)[faces[:, 0]]
    lines = ["mtllib cube.mtl"] + [f"v {x!r} {y!r} {z!r}" for x, y, z in positions]
    lines += [f"vn {x!r} {y!r} {z!r}" for x, y, z in normals]
    lines.append("usemtl crate")
    for face, normal in zip(faces, face_normals):
        n = normals.index(tuple(normal.tolist())) + 1
        lines.append("f " + " ".join(
            f"{positions.index(tuple(corners[i].tolist())) + 1}//{n}" for i in face))
    (folder / "cube.obj").write_text("\n".join(lines) + "\n")
    (folder / "cube.mtl").write_text("newmtl crate\nKd %r %r %r\n" % batch_scenes.CUBE_COLOR)
    header = ["ply", "format ascii 1.0", f"element vertex {len(positions)}",
              "property float x", "property float y", "property float z",
              f"element face {len(faces)}", "property list uchar int vertex_indices",
              "end_header"]
    body = [f"{x!r} {y!r} {z!r}" for x, y, z in positions]
    body += ["3 " + " ".join(str(positions.index(tuple(corners[i].tolist()))) for i in face)
             for face in faces]
    (folder / "cube.ply").write_text("\n".join(header + body) + "\n")


REFERENCE_JOB = SETTINGS + f"""\
output = "out"

[scenes.cottage]
callable = "kiln_renderer.scene:add_scene"
zooms = [4.0]

[scenes.cube]
{CUBE}
[scenes.cube_gltf]
model = "cube.gltf"

[scenes.cube_obj]
model = "cube.obj"

[scenes.cube_ply]
model = "cube.ply"
materials.default.color = {list(batch_scenes.CUBE_COLOR)}
"""


@pytest.fixture(scope="module")
def reference(tmp_path_factory):
    """One batch of the reference job on the embedded cluster with two workers."""
    folder = tmp_path_factory.mktemp("reference")
    write_cube_models(folder)
    (folder / "job.toml").write_text(REFERENCE_JOB)
    procs = Processes()
    try:
        output = run_batch(procs, folder / "job.toml", *WORKERS)
    finally:
        procs.kill_all()
    return folder, output


def manifest(out: Path) -> dict:
    return json.loads((out / "manifest.json").read_text())


def sprite_pixels(path: Path) -> np.ndarray:
    with Image.open(path) as image:
        assert image.format == "PNG" and image.mode == "P"
        assert image.info.get("transparency") == 0
        return np.asarray(image)


def render_here(scene_name: str, folder: Path, zoom: float, kind: str, degrees: float):
    """The sprite rendered with one Context in this process, without the batch's code."""
    ctx = k.Context(scene.lights(), k.DITHER_FLOYD_STEINBERG, 0.0, zoom)
    ctx.begin_render()
    try:
        if scene_name == "cottage":
            scene.add_scene(ctx)
        elif scene_name.startswith("cube_"):
            mesh = models.load_model(
                folder / f"cube.{scene_name[5:]}",
                {"default": {"color": batch_scenes.CUBE_COLOR}} if scene_name == "cube_ply"
                else {}).mesh
            ctx.add_mesh(mesh["vertices"], mesh["normals"], mesh["uvs"], mesh["faces"],
                         mesh["face_materials"], mesh["materials"], mesh["matrix"],
                         mesh["translation"])
        else:
            batch_scenes.cube(ctx)
        ctx.finalize_render()
        render = ctx.render_view if kind == "full" else ctx.render_silhouette
        return render(scene.view_matrix(degrees))
    finally:
        ctx.end_render()


def assert_matches_here(out: Path, folder: Path, scene_map=None):
    """Every sprite of the manifest equals the same view rendered in this process."""
    entries = manifest(out)["sprites"]
    assert entries
    for entry in entries:
        name = (scene_map or {}).get(entry["scene"], entry["scene"])
        here = render_here(name, folder, entry["zoom"], entry["kind"], entry["rotation"])
        assert {key: entry[key] for key in ("width", "height", "x_offset", "y_offset")} == \
            {key: here[key] for key in ("width", "height", "x_offset", "y_offset")}, entry
        assert np.array_equal(sprite_pixels(out / entry["file"]), here["pixels"]), entry


def snapshot(out: Path) -> dict:
    """(inode, mtime) of every file under the output folder: a rewritten file changes both."""
    return {str(p.relative_to(out)): (p.stat().st_ino, p.stat().st_mtime_ns)
            for p in out.rglob("*") if p.is_file() and p.name != "lock"}


def test_embedded_batch_matches_one_context_in_this_process(reference):
    folder, output = reference
    out = folder / "out"
    assert "5 scenes, 9 tasks: 9 rendered, 0 up to date, 0 failed" in output
    assert "embedded, 2 workers x 1 render thread" in output
    assert_matches_here(out, folder)
    data = manifest(out)
    expected = {(s, kind, r, z) for s in ("cube", "cube_gltf", "cube_obj", "cube_ply")
                for kind in ("full", "silhouette") for r in (0, 45) for z in (2, 4)}
    expected |= {("cottage", kind, r, 4) for kind in ("full", "silhouette") for r in (0, 45)}
    assert {(e["scene"], e["kind"], e["rotation"], e["zoom"]) for e in data["sprites"]} == \
        expected
    # One hash per task, shared by its sprites.
    hashes = {(e["scene"], e["zoom"]): e["hash"] for e in data["sprites"]}
    assert len(set(hashes.values())) == 9
    assert all(e["hash"] == hashes[(e["scene"], e["zoom"])] for e in data["sprites"])
    assert not list(out.rglob(".kiln-tmp-*"))


def test_sprite_sheets_hold_every_sprite_at_its_frame(reference):
    folder, _ = reference
    out = folder / "out"
    data = manifest(out)
    assert {s["scene"] for s in data["sheets"]} == {"cottage", "cube", "cube_gltf", "cube_obj",
                                                   "cube_ply"}
    for sheet in data["sheets"]:
        description = json.loads((out / sheet["description"]).read_text())
        atlas = sprite_pixels(out / sheet["image"])
        assert atlas.shape == (description["meta"]["size"]["h"], description["meta"]["size"]["w"])
        entries = [e for e in data["sprites"] if e["scene"] == sheet["scene"]]
        assert set(description["frames"]) == {Path(e["file"]).name for e in entries}
        covered = np.zeros(atlas.shape, bool)
        for entry in entries:
            frame = description["frames"][Path(entry["file"]).name]
            f = frame["frame"]
            assert (f["w"], f["h"]) == (entry["width"], entry["height"])
            assert frame["sourceSize"] == {"w": f["w"], "h": f["h"]}
            assert frame["spriteSourceSize"] == {"x": 0, "y": 0, "w": f["w"], "h": f["h"]}
            assert frame["offset"] == {"x": entry["x_offset"], "y": entry["y_offset"]}
            region = (slice(f["y"], f["y"] + f["h"]), slice(f["x"], f["x"] + f["w"]))
            assert np.array_equal(atlas[region], sprite_pixels(out / entry["file"]))
            assert not covered[region].any(), "frames overlap"
            covered[region] = True


def test_the_same_cube_as_gltf_obj_and_ply_gives_identical_sprites(reference):
    folder, _ = reference
    out = folder / "out"
    names = sorted(p.name for p in (out / "cube").glob("*_upt*.png"))
    assert len(names) == 8
    for fmt in ("cube_gltf", "cube_obj", "cube_ply"):
        for name in names:
            assert (out / fmt / name).read_bytes() == (out / "cube" / name).read_bytes(), \
                (fmt, name)


def test_a_rerun_renders_nothing_and_touches_nothing(reference, processes, tmp_path):
    folder, _ = reference
    copy = tmp_path / "job"
    shutil.copytree(folder, copy)
    before = snapshot(copy / "out")
    output = run_batch(processes, copy / "job.toml")
    assert "9 tasks: 0 rendered, 9 up to date, 0 failed" in output
    assert "cluster:" not in output
    after = snapshot(copy / "out")
    # The manifest names the job file by path, which the copy changed; nothing else moved.
    del before["manifest.json"], after["manifest.json"]
    assert after == before


def test_changing_one_scene_input_renders_exactly_that_scenes_tasks(reference, processes,
                                                                  tmp_path):
    folder, _ = reference
    copy = tmp_path / "job"
    shutil.copytree(folder, copy)
    out = copy / "out"
    before = snapshot(out)
    # The colour lives in the OBJ's material file: the hash covers the files a model refers to.
    (copy / "cube.mtl").write_text("newmtl crate\nKd 0.2 0.4 0.6\n")
    output = run_batch(processes, copy / "job.toml")
    assert "9 tasks: 2 rendered, 7 up to date, 0 failed" in output
    after = snapshot(out)
    changed = {name for name in after if after[name] != before.get(name)}
    sprites = {f"cube_obj/{kind}_upt{z}_{r}.png" for kind in ("full", "silhouette")
               for z in (2, 4) for r in ("000", "045")}
    records = {".kiln/cube_obj@upt2.json", ".kiln/cube_obj@upt4.json"}
    sheet = {"cube_obj/sheet.png", "cube_obj/sheet.json"}
    assert changed == sprites | records | sheet | {"manifest.json"}
    full = "full_upt2_000.png"
    assert not np.array_equal(sprite_pixels(out / "cube_obj" / full),
                              sprite_pixels(out / "cube_gltf" / full))


def test_a_task_split_into_parts_gives_the_files_of_the_whole_task(processes, tmp_path):
    """A scene-zoom task far larger than the others is rendered in groups of its views; what
    it writes, and what a rerun keeps, is what one task writes."""
    job = tmp_path / "job.toml"
    job.write_text("""\
views = [0, 45, 90, 135, 180, 225]
kinds = ["full", "silhouette"]

[scenes.cube]
callable = "batch_scenes:cube"
zooms = [2.0]
""")
    whole, split = tmp_path / "whole", tmp_path / "split"
    output = run_batch(processes, job, "--out", whole, "--workers", "1")
    assert " parts" not in output
    output = run_batch(processes, job, "--out", split, "--workers", "3", "--threads", "1")
    assert "1 task: 1 rendered" in output and "in 3 parts" in output
    files = sorted(p.relative_to(whole) for p in whole.rglob("*") if p.is_file()
                   and p.name != "lock")
    assert files == sorted(p.relative_to(split) for p in split.rglob("*") if p.is_file()
                           and p.name != "lock")
    assert len([f for f in files if f.parent.name == "cube"]) == 12 + 2
    for name in files:
        assert (whole / name).read_bytes() == (split / name).read_bytes(), name
    output = run_batch(processes, job, "--out", split, "--workers", "3", "--threads", "1")
    assert "1 task: 0 rendered, 1 up to date" in output


@pytest.mark.parametrize("costs, views, slots, expected", [
    ([9.0, 1.0, 1.0, 1.0], [8] * 4, 4, [4, 1, 1, 1]),  # the large task is cut
    ([1.0] * 8, [8] * 8, 4, [1] * 8),  # equal tasks already fill the slots
    ([9.0, 1.0], [4, 2], 8, [2, 1]),  # a part keeps at least two views
    ([9.0, 1.0], [8, 8], 1, [1, 1]),  # one slot: nothing to gain
])
def test_tasks_are_split_only_where_the_slots_finish_sooner(costs, views, slots, expected):
    counts = cluster.split_counts(costs, views, slots)
    assert counts == expected
    assert cluster.makespan(cluster.parts(costs, counts), slots) <= \
        cluster.makespan(costs, slots)


def scheduler_cluster(procs, folder: Path, workers: int):
    """A `dask scheduler` and `workers` `dask worker` processes on localhost over TCP; returns
    the scheduler's address once every worker has joined."""
    if shutil.which("dask") is None:
        pytest.skip("the dask command (python3-distributed) is not on the PATH")
    address_file = folder / "scheduler.json"
    procs.start(["dask", "scheduler", "--host", "127.0.0.1", "--port", "0",
                 "--no-dashboard", "--scheduler-file", str(address_file)])
    wait_for(lambda: address_file.exists() and json.loads(address_file.read_text() or "{}"),
             "the scheduler's address file")
    for _ in range(workers):
        procs.start(["dask", "worker", "--scheduler-file", str(address_file), "--nthreads", "1",
                     "--no-dashboard", "--host", "127.0.0.1"])
    info = json.loads(address_file.read_text())
    from distributed import Client

    with Client(info["address"], timeout="30s") as client:
        client.wait_for_workers(workers, timeout=60)
    return info["address"]


def test_batch_on_a_scheduler_and_two_workers_gives_the_same_bytes(reference, processes,
                                                                 tmp_path):
    folder, _ = reference
    address = scheduler_cluster(processes, tmp_path, 2)
    out = tmp_path / "tcp"
    output = run_batch(processes, folder / "job.toml", "--out", out, "--scheduler", address)
    assert f"scheduler {address}, 2 workers" in output
    ours, theirs = manifest(out), manifest(folder / "out")
    assert ours["sprites"] == theirs["sprites"]
    for entry in ours["sprites"]:
        assert (out / entry["file"]).read_bytes() == \
            (folder / "out" / entry["file"]).read_bytes(), entry["file"]


def gated_job(folder: Path, log: Path, gate: Path) -> Path:
    """A quick scene "first" and a scene "gated" that waits for the gate file."""
    job = folder / "job.toml"
    job.write_text(VIEWS + f"""\
zooms = [2.0]
output = "out"

[scenes.first]
{CUBE}args = {{ log = "{log}", name = "first" }}

[scenes.gated]
{CUBE}args = {{ log = "{log}", name = "gated", gate = "{gate}" }}
""")
    return job


def log_lines(log: Path) -> list[str]:
    return log.read_text().splitlines() if log.exists() else []


def test_killing_a_worker_mid_batch_costs_only_its_task_and_changes_no_byte(
        reference, processes, tmp_path):
    log, gate = tmp_path / "calls.log", tmp_path / "go"
    job = gated_job(tmp_path, log, gate)
    proc = processes.batch(job, *WORKERS)
    out = tmp_path / "out"
    wait_for(lambda: (out / ".kiln" / "first@upt2.json").exists(), "the first task's record")
    wait_for(lambda: any(l.startswith("started gated") for l in log_lines(log)),
             "the gated task to start")
    pid = int(next(l for l in log_lines(log) if l.startswith("started gated")).split()[2])
    os.kill(pid, signal.SIGKILL)
    gate.touch()
    output, _ = proc.communicate(timeout=TIMEOUT)
    assert proc.returncode == 0, output
    calls = log_lines(log)
    assert calls.count("done first") == 1
    assert len([l for l in calls if l.startswith("started gated")]) == 2
    assert calls.count("done gated") == 1
    # Both scenes are the reference job's cube, whose sprites have the same names.
    entries = manifest(out)["sprites"]
    assert len(entries) == 8
    for entry in entries:
        same = reference[0] / "out" / "cube" / Path(entry["file"]).name
        assert (out / entry["file"]).read_bytes() == same.read_bytes(), entry["file"]


@pytest.mark.parametrize("stop", ["kill -9 of the client", "Ctrl-C"])
def test_a_client_stopped_mid_batch_then_rerun_renders_only_the_unfinished_task(
        processes, tmp_path, stop):
    log, gate = tmp_path / "calls.log", tmp_path / "go"
    job = gated_job(tmp_path, log, gate)
    out = tmp_path / "out"
    proc = processes.batch(job, *WORKERS)
    wait_for(lambda: (out / ".kiln" / "first@upt2.json").exists(), "the first task's record")
    wait_for(lambda: any(l.startswith("started gated") for l in log_lines(log)),
             "the gated task to start")
    if stop == "Ctrl-C":
        # A terminal sends it to the whole process group, workers included.
        os.killpg(proc.pid, signal.SIGINT)
        output, _ = proc.communicate(timeout=TIMEOUT)
        assert proc.returncode == 130, output
        assert "interrupted: finished tasks are kept" in output
        assert "Traceback" not in output, output
    else:
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait(timeout=30)
    # The worker processes notice that their parent died and leave.
    wait_for(lambda: not _group_alive(proc.pid), "the client's workers to exit", timeout=30)
    # What the killed client left is whole: the manifest names only finished files.
    for entry in manifest(out)["sprites"]:
        sprite_pixels(out / entry["file"])
    for png in out.rglob("*.png"):
        sprite_pixels(png)
    (out / "gated").mkdir(exist_ok=True)
    leftover = out / "gated" / ".kiln-tmp-1-0-full_upt2_000.png"
    leftover.write_bytes(b"half a file")
    gate.touch()
    output = run_batch(processes, job)
    assert "2 tasks: 1 rendered, 1 up to date, 0 failed" in output
    calls = log_lines(log)
    assert calls.count("done first") == 1
    assert len([l for l in calls if l.startswith("started gated")]) == 2
    assert not leftover.exists()
    data = manifest(out)
    assert {e["scene"] for e in data["sprites"]} == {"first", "gated"}
    assert len(data["sprites"]) == 8
    for entry in data["sprites"]:
        assert (out / entry["file"]).stat().st_size > 0
        sprite_pixels(out / entry["file"])


def _group_alive(pgid: int) -> bool:
    try:
        os.killpg(pgid, 0)
    except ProcessLookupError:
        return False
    return True


def test_a_scene_beyond_the_size_limit_fails_alone(processes, tmp_path):
    job = tmp_path / "job.toml"
    job.write_text(SETTINGS + f"""\
output = "out"

[scenes.small]
{CUBE}
[scenes.huge]
{CUBE}zooms = [0.001]
""")
    output = run_batch(processes, job, *WORKERS, expect=1)
    assert "3 tasks: 2 rendered, 0 up to date, 1 failed" in output
    assert "scene huge (upt 0.001): Scene bounds too large to render (" in output
    out = tmp_path / "out"
    data = manifest(out)
    assert {e["scene"] for e in data["sprites"]} == {"small"}
    assert [s["scene"] for s in data["sheets"]] == ["small"]
    assert not (out / "huge").exists() or not list((out / "huge").iterdir())


MODEL_OK = 'model = "cube.obj"\n'


@pytest.mark.parametrize("text, key, expected", [
    ("output = 3\n[scenes.a]\n" + CUBE, "output", "expected a folder, got 3"),
    ("colour = 1\n[scenes.a]\n" + CUBE, "colour", "unknown key; expected one of output,"),
    ("[scenes.a]\n" + CUBE + "colour = 1\n", "scenes.a.colour", "unknown key; expected one of"),
    ("views = 0\n[scenes.a]\n" + CUBE, "views", "expected an integer from 1 to 360, got 0"),
    ("views = [0, 400]\n[scenes.a]\n" + CUBE, "views[1]",
     "expected degrees from 0 up to 360, got 400"),
    ("zooms = [1, -2]\n[scenes.a]\n" + CUBE, "zooms[1]",
     "expected a positive number of units per tile (upt), got -2"),
    ('zooms = "big"\n[scenes.a]\n' + CUBE, "zooms",
     'expected a positive number of units per tile (upt), got "big"'),
    ('kinds = ["full", "shadow"]\n[scenes.a]\n' + CUBE, "kinds[1]",
     'expected one of "full", "silhouette", got "shadow"'),
    ('dither = "ordered"\n[scenes.a]\n' + CUBE, "dither", 'expected one of "none",'),
    ("stability = true\n[scenes.a]\n" + CUBE, "stability", "expected a number, got true"),
    ('[[lights]]\ntype = "sun"\nintensity = 1\ndirection = [0, 1, 0]\n[scenes.a]\n' + CUBE,
     "lights[0].type", 'expected one of "hemi", "diffuse", "specular", got "sun"'),
    ('[[lights]]\ntype = "hemi"\nintensity = 1\ndirection = [0, 1]\n[scenes.a]\n' + CUBE,
     "lights[0].direction", "expected a list of 3 numbers, got a list"),
    ('[[lights]]\ntype = "hemi"\ndirection = [0, 1, 0]\n[scenes.a]\n' + CUBE,
     "lights[0].intensity", "missing"),
    ("output = 'out'\n", "scenes", "missing; expected at least one [scenes.NAME] table"),
    ("[scenes.a]\nscale = 2\n", "scenes.a",
     'expected exactly one of "model" (a model file) or "callable"'),
    ('[scenes.a]\nmodel = "missing.glb"\n', "scenes.a.model", "no such file: "),
    ('[scenes.a]\nmodel = "cube.stl"\n', "scenes.a.model",
     "expected a model file ending in .glb, .gltf, .obj, .ply"),
    ("[scenes.a]\n" + MODEL_OK + "materials.rooof.region = 1\n", "scenes.a.materials.rooof",
     'cube.obj has no material "rooof"; it has "crate"'),
    ("[scenes.a]\n" + MODEL_OK + "materials.crate.region = 300\n",
     "scenes.a.materials.crate.region", "expected an integer from 0 to 255, got 300"),
    ("[scenes.a]\n" + MODEL_OK + 'materials.crate.flags = ["glow"]\n',
     "scenes.a.materials.crate.flags[0]", 'expected one of "is_remappable",'),
    ("[scenes.a]\n" + MODEL_OK + "materials.crate.shine = 1\n",
     "scenes.a.materials.crate.shine", "unknown key; expected one of color,"),
    ("[scenes.a]\n" + MODEL_OK + "args = { x = 1 }\n", "scenes.a.args",
     'applies to "callable" scenes only'),
    ('[scenes.a]\ncallable = "no_such_module:f"\n', "scenes.a.callable",
     'cannot import "no_such_module:f": No module named'),
    ('[scenes.a]\ncallable = "batch_scenes:nothing"\n', "scenes.a.callable",
     '"batch_scenes:nothing" names nothing in its module'),
    ('[scenes.a]\ncallable = "batch_scenes"\n', "scenes.a.callable",
     'expected "package.module:function", got "batch_scenes"'),
    ('[scenes."a b"]\n' + CUBE, 'scenes."a b"', "expected a scene name of letters"),
    ("[scenes.a]\n" + CUBE + "[scenes.A]\n" + CUBE, "scenes.A",
     'expected a name that differs from "a" in more than letter case'),
    ("[scenes.a\n", "", "not valid TOML: "),
])
def test_bad_job_files_stop_before_anything_renders(tmp_path, text, key, expected):
    write_cube_models(tmp_path)
    job = tmp_path / "job.toml"
    job.write_text(text)
    with pytest.raises(batch.JobError) as caught:
        batch.prepare(job, tmp_path / "out")
    prefix = f"{job}: {key}: " if key else f"{job}: "
    assert str(caught.value).startswith(prefix + expected), str(caught.value)
    assert not (tmp_path / "out").exists()


def test_a_model_missing_a_file_it_refers_to_is_refused(tmp_path):
    write_cube_models(tmp_path)
    (tmp_path / "cube.bin").unlink()
    job = tmp_path / "job.toml"
    job.write_text('output = "out"\n[scenes.a]\nmodel = "cube.gltf"\n')
    with pytest.raises(batch.JobError, match=r"scenes\.a\.model: cannot load cube\.gltf|"
                                             r"scenes\.a\.model: cube\.gltf refers to cube\.bin"):
        batch.prepare(job)


def test_the_command_reports_a_bad_job_with_status_2_and_one_message(processes, tmp_path):
    job = tmp_path / "job.toml"
    job.write_text('output = "out"\nzooms = [0]\n[scenes.a]\n' + CUBE)
    output = run_batch(processes, job, expect=2)
    assert output.strip() == (f"kiln batch: {job}: zooms[0]: expected a positive number of "
                              f"units per tile (upt), got 0")
    assert not (tmp_path / "out").exists()


def test_the_example_job_is_valid_and_its_model_is_the_sample_cottage(tmp_path):
    examples = HERE.parents[1] / "examples"
    plan = batch.prepare(examples / "cottage_job.toml", tmp_path / "out")
    assert [t.name for t in plan.tasks] == ["cottage@upt1", "cottage@upt2",
                                            "cottage_code@upt2"]
    gltf.write_cottage(tmp_path / "fresh.glb")
    committed = models.load_model(examples / "cottage.glb")
    fresh = models.load_model(tmp_path / "fresh.glb")
    for key in ("vertices", "normals", "uvs", "faces", "face_materials"):
        assert np.array_equal(committed.mesh[key], fresh.mesh[key]), key
    assert committed.material_names == fresh.material_names
    assert sorted(committed.material_names) == sorted(scene.MATERIAL_NAMES)


def test_model_colours_and_textures_come_from_the_file_unless_overridden(tmp_path):
    path = tmp_path / "cottage.glb"
    gltf.write_cottage(path)
    model = models.load_model(path, {"roof": {"flags": ("background_aa",), "region": 1},
                                     "brick": {"texture": False}})
    by_name = dict(zip(model.material_names, model.mesh["materials"]))
    # Colours travel at 8 bits: the file's factors, rounded to 1/255.
    assert np.allclose(by_name["grass"]["color"], (0.16, 0.32, 0.07), atol=0.5 / 255)
    assert by_name["roof"]["flags"] == k.MATERIAL_BACKGROUND_AA and by_name["roof"]["region"] == 1
    assert by_name["brick"]["flags"] == 0 and "texture" not in by_name["brick"]
    textured = dict(zip(*[models.load_model(path).material_names,
                          models.load_model(path).mesh["materials"]]))["brick"]
    assert textured["flags"] == k.MATERIAL_HAS_TEXTURE
    # The texture survives the trip through an 8-bit sRGB PNG within a step of the encoding.
    brick = scene.brick_texture()
    assert textured["texture"].shape == brick.shape
    assert np.allclose(models.linear_to_srgb(textured["texture"]), models.linear_to_srgb(brick),
                       atol=0.5 / 255 + 1e-6)


@pytest.mark.parametrize("costs, cores", [
    ([1.0], 16), ([1.0] * 16, 16), ([1.0] * 40, 16), ([1.0] * 4, 16), ([8.0] + [0.1] * 15, 16),
    ([1.0] * 3, 2), ([1.0], 1), ([1.0] * 7, 12),
])
def test_cluster_layout_uses_the_cores_and_no_more(costs, cores):
    workers, threads = cluster.choose_layout(costs, cores)
    assert 1 <= workers <= len(costs) and workers * threads <= cores
    # By its own estimate it is never clearly worse than the obvious layouts: one thread per
    # worker, or one worker at all cores.
    mine = cluster.makespan([c / (threads * cluster.efficiency(threads)) for c in costs],
                            workers)
    for t in (1, cores):
        w = max(1, min(cores // t, len(costs)))
        other = cluster.makespan([c / (t * cluster.efficiency(t)) for c in costs], w)
        assert mine * cluster.MORE_THREADS_MARGIN <= other * 1.001


def test_cluster_layout_spreads_many_equal_tasks_and_gives_one_task_every_core():
    assert cluster.choose_layout([1.0] * 64, 16) == (16, 1)
    assert cluster.choose_layout([1.0], 16) == (1, 16)
    # A task that may be split into groups of two views runs as eight parts at two threads.
    assert cluster.choose_layout([1.0], 16, [16]) == (8, 2)


def test_sheet_packing_keeps_frames_apart_and_inside():
    rng = np.random.default_rng(3)
    sizes = [tuple(int(v) for v in rng.integers(1, 60, 2)) for _ in range(70)]
    places, width, height = sheets.pack(sizes)
    canvas = np.zeros((height, width), int)
    for (x, y), (w, h) in zip(places, sizes):
        assert x + w <= width and y + h <= height
        canvas[y:y + h, x:x + w] += 1
    assert canvas.max() == 1
    assert canvas.sum() / canvas.size > 0.5  # packed, not a strip


def test_progress_counts_a_retried_task_once(tmp_path):
    with open(tmp_path / "bar", "w") as f:
        progress = batch.Progress(10, enabled=True, file=f)
        for done in (1, 2, 3):
            progress.event((0.0, {"task": "a", "done": done}))
        for done in (1, 2, 3, 4):  # the retry after its worker died
            progress.event((0.0, {"task": "a", "done": done}))
        progress.finished("a", 5)
        progress.event((0.0, {"task": "a", "done": 2}))  # a late event of the lost attempt
        progress.event((0.0, {"task": "b", "done": 2}))
        progress.failed("b", 5)
        assert (progress.bar.n, progress.bar.total) == (7, 7)
        progress.close()


def test_a_model_from_unaligned_buffers_renders_like_an_aligned_one(tmp_path):
    """Dask hands a worker its arrays in buffers at any byte offset; add_mesh must never read
    floats through misaligned addresses (the sanitizer build checks), and the sprite is the
    same."""
    write_cube_models(tmp_path)
    mesh = models.load_model(tmp_path / "cube.gltf").mesh

    def unaligned(array):
        raw = np.zeros(array.nbytes + 1, np.uint8)
        raw[1:] = np.frombuffer(array.tobytes(), np.uint8)
        view = np.frombuffer(raw.data, array.dtype, offset=1).reshape(array.shape)
        assert not view.flags.aligned
        return view

    shifted = {key: unaligned(value) if isinstance(value, np.ndarray) else value
               for key, value in mesh.items()}
    results = []
    for data in (mesh, shifted):
        ctx = k.Context(scene.lights(), k.DITHER_NONE, 0.0, 2.0)
        ctx.begin_render()
        models.add_model(ctx, data)
        ctx.finalize_render()
        results.append(ctx.render_view(scene.view_matrix(45)))
        ctx.end_render()
    assert np.array_equal(results[0]["pixels"], results[1]["pixels"])


def test_model_materials_keep_their_file_names_and_colours(tmp_path):
    # Two triangles of two materials in an OBJ, and the same with face colours in a PLY.
    (tmp_path / "two.mtl").write_text("newmtl red\nKd 1 0 0\nnewmtl blue\nKd 0 0 1\n")
    (tmp_path / "two.obj").write_text(
        "mtllib two.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\n"
        "usemtl red\nf 1 2 3\nusemtl blue\nf 2 4 3\n")
    (tmp_path / "two.ply").write_text(
        "ply\nformat ascii 1.0\nelement vertex 4\nproperty float x\nproperty float y\n"
        "property float z\nelement face 2\nproperty list uchar int vertex_indices\n"
        "property uchar red\nproperty uchar green\nproperty uchar blue\nend_header\n"
        "0 0 0\n1 0 0\n0 1 0\n1 1 0\n3 0 1 2 255 0 0\n3 1 3 2 188 188 188\n")
    obj = models.load_model(tmp_path / "two.obj")
    colours = {name: m["color"] for name, m in zip(obj.material_names, obj.mesh["materials"])}
    assert colours == {"red": (1.0, 0.0, 0.0), "blue": (0.0, 0.0, 1.0)}
    by_face = [obj.material_names[m] for m in obj.mesh["face_materials"]]
    assert sorted(by_face) == ["blue", "red"]
    ply = models.load_model(tmp_path / "two.ply", {"default": {"region": 2}})
    assert ply.material_names == ["default", "default"]
    # PLY colours are sRGB bytes: 188 is about 0.5 in linear light.
    linear = sorted(m["color"] for m in ply.mesh["materials"])
    assert np.allclose(linear, [(0.5029, 0.5029, 0.5029), (1.0, 0.0, 0.0)], atol=1e-3)
    assert all(m["region"] == 2 for m in ply.mesh["materials"])


def test_the_readme_job_file_example_is_a_valid_job(tmp_path):
    readme = (HERE.parents[1] / "README.md").read_text()
    section = readme[readme.index("## Rendering a sprite set"):]
    block = section[section.index("```toml\n") + 8:]
    (tmp_path / "job.toml").write_text(block[:block.index("```")])
    shutil.copy(HERE.parents[1] / "examples" / "cottage.glb", tmp_path)
    plan = batch.prepare(tmp_path / "job.toml")
    assert [t.name for t in plan.tasks] == ["cottage@upt1", "cottage@upt2",
                                            "cottage_code@upt2"]
    assert plan.output == (tmp_path / ".." / "out" / "cottage").resolve()
