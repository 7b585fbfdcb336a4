"""Renders a job file's sprite set on a Dask cluster, redoing only what changed.

    python3 -m kiln_renderer batch JOBFILE [--out DIR] [--workers N] [--threads N]
                                           [--scheduler ADDRESS] [--force]

Every scene is rendered at every zoom level (one task each: the scene is built once and all
its views rendered from it) in every view and kind. The output folder gets one palette PNG per
sprite in a folder per scene, a sprite sheet per scene (sheet.png, sheet.json) and manifest.json
listing every sprite with its size, offsets and input hash. A task whose inputs (model files,
its settings, the renderer build) are unchanged and whose files are in place is not rendered
again.

Exit status: 0 when every scene rendered, 1 when a scene failed or the cluster could not be
used, 2 for a bad job file or bad arguments, 130 when interrupted.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import signal
import sys
import threading
import time
from concurrent.futures import CancelledError
from dataclasses import dataclass, field
from pathlib import Path

from . import cluster, jobfile, outputs, sheets, tasks
from .jobfile import JobError

FORMAT = 1  # bumped when the same inputs would give other files
MANIFEST = "manifest.json"


@dataclass
class Task:
    name: str  # scene@uptZOOM: the record's name
    scene: str
    zoom: float
    spec: dict  # render_task's arguments
    digest: str
    sprites: int
    cost: float  # estimated render time, arbitrary units


@dataclass
class Part:
    """What one Dask task renders: a task's views, or a group of them when the task is split;
    every part builds the scene once."""
    task: Task
    key: str  # its name in the progress events: the task's, with "#N" when split
    spec: dict
    sprites: int
    cost: float


@dataclass
class Plan:
    job: jobfile.Job
    output: Path
    module: str
    tasks: list[Task]
    meshes: dict[str, dict] = field(default_factory=dict)  # scene -> add_mesh arguments


def _digest(value) -> str:
    text = json.dumps(value, sort_keys=True, separators=(",", ":"), default=str)
    return hashlib.sha256(text.encode()).hexdigest()


def _file_digest(path: str | None) -> str:
    if not path:
        return ""
    try:
        with open(path, "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()
    except OSError:
        return ""


def _scene_identity(job: jobfile.Job, scene: jobfile.Scene, meshes: dict) -> tuple[dict, float]:
    """What the scene's sprites depend on besides the render settings, and its size."""
    key = jobfile.join("scenes", scene.name)
    if scene.model is not None:
        from .models import MissingMaterial, ModelError, load_model

        try:
            model = load_model(scene.model, scene.materials, scene.scale, scene.translation)
        except MissingMaterial as e:
            where = jobfile.join(f"{key}.materials", e.name)
            raise JobError(f"{job.path}: {where}: {e}") from None
        except ModelError as e:
            raise JobError(f"{job.path}: {key}.model: {e}") from None
        meshes[scene.name] = model.mesh
        materials = {name: {k: list(v) if isinstance(v, tuple) else v for k, v in m.items()}
                     for name, m in scene.materials.items()}
        return {"model": model.files, "materials": materials, "scale": scene.scale,
                "translation": list(scene.translation)}, max(model.extent, 1e-6)
    try:
        module, function = tasks.resolve_callable(scene.callable)
    except ImportError as e:
        raise JobError(f'{job.path}: {key}.callable: cannot import "{scene.callable}": '
                       f"{e}") from None
    except AttributeError:
        raise JobError(f'{job.path}: {key}.callable: "{scene.callable}" names nothing in its '
                       f"module") from None
    except Exception as e:  # noqa: BLE001 - importing runs the module's own code
        raise JobError(f'{job.path}: {key}.callable: importing "{scene.callable}" failed: '
                       f"{type(e).__name__}: {e}") from None
    if not callable(function):
        raise JobError(f'{job.path}: {key}.callable: "{scene.callable}" is not a function')
    # The callable's own source file stands for its code; what it imports is not followed.
    # Its scene's size is unknown until it runs, so every callable counts as one unit across.
    return {"callable": scene.callable, "args": scene.args,
            "source": _file_digest(getattr(module, "__file__", None))}, 1.0


def prepare(job_path: str | Path, out: str | Path | None = None) -> Plan:
    """Reads the job, loads every model and imports every callable; raises JobError on the
    first problem, before anything renders."""
    job = jobfile.load_job(job_path)
    output = Path(out).resolve() if out is not None else job.output
    if output is None:
        raise JobError(f"{job.path}: output: missing; expected the output folder "
                       f"(or give --out)")
    # Scene modules beside the job file import as they would from there.
    search = str(job.path.resolve().parent)
    if search not in sys.path:
        sys.path.append(search)
    module = tasks.module_identity()
    plan = Plan(job=job, output=output, module=module, tasks=[])
    for scene in job.scenes:
        identity, size = _scene_identity(job, scene, plan.meshes)
        s = scene.settings
        weight = len(s.views) * sum(1.0 if kind == "full" else cluster.SILHOUETTE_COST
                                    for kind in s.kinds)
        for zoom in s.zooms:
            name = f"{scene.name}@upt{tasks.number_text(zoom)}"
            spec = {"zoom": zoom, "views": list(s.views), "kinds": list(s.kinds),
                    "lights": [light.as_dict() for light in s.lights], "dither": s.dither,
                    "stability": s.stability}
            if scene.model is None:
                spec.update(callable=scene.callable, args=scene.args)
            digest = _digest({"format": FORMAT, "module": module, "scene": identity,
                              "render": spec})
            spec["task"] = name
            if scene.model is None:
                spec["path"] = [search]
            plan.tasks.append(Task(name=name, scene=scene.name, zoom=zoom, spec=spec,
                                   digest=digest, sprites=len(s.views) * len(s.kinds),
                                   cost=weight * (size / zoom) ** 2))
    return plan


def _plain(value: float):
    return int(value) if float(value).is_integer() else value


def manifest_entries(plan: Plan, records: dict,
                     only: list[Task] | None = None) -> dict[str, list[dict]]:
    """The manifest entries of every task (or of `only` these) whose record is current, by
    task name."""
    out = {}
    for task in plan.tasks if only is None else only:
        record = records.get(task.name)
        if not record or record.get("hash") != task.digest:
            continue
        out[task.name] = [{
            "file": s["file"], "width": s["width"], "height": s["height"],
            "x_offset": s["x_offset"], "y_offset": s["y_offset"], "scene": task.scene,
            "kind": s["kind"], "rotation": _plain(s["rotation"]), "zoom": _plain(task.zoom),
            "hash": task.digest,
        } for s in record["sprites"]]
    return out


def write_manifest(plan: Plan, entries: dict[str, list[dict]], sheet_scenes: list[str]) -> None:
    sprites = [e for task in plan.tasks for e in entries.get(task.name, [])]
    outputs.write_json(plan.output / MANIFEST, {
        "job": str(plan.job.path),
        "module": plan.module,
        "sprites": sprites,
        "sheets": [{"scene": s, "image": f"{s}/{sheets.SHEET_IMAGE}",
                    "description": f"{s}/{sheets.SHEET_DESCRIPTION}"} for s in sheet_scenes],
    })


class Progress:
    """Sprites done of the total on the terminal, fed by the workers' per-sprite events and by
    finished tasks; a retried task counts only what it gets past its earlier attempt."""

    def __init__(self, total: int, enabled: bool | None = None, file=None):
        from tqdm import tqdm

        self.lock = threading.Lock()
        self.done: dict[str, int] = {}
        self.closed: set[str] = set()
        self.bar = tqdm(total=total, unit="sprite", desc="rendering", file=file or sys.stderr,
                        disable=None if enabled is None else not enabled, smoothing=0.1,
                        dynamic_ncols=True)

    def _set(self, task: str, done: int) -> None:
        before = self.done.get(task, 0)
        if done > before:
            self.done[task] = done
            self.bar.update(done - before)

    def event(self, event) -> None:
        message = event[1]
        with self.lock:
            if isinstance(message, dict) and message.get("task") not in self.closed:
                self._set(message["task"], int(message["done"]))

    def finished(self, task: str, sprites: int) -> None:
        with self.lock:
            self._set(task, sprites)
            self.closed.add(task)

    def failed(self, task: str, sprites: int) -> None:
        with self.lock:
            self.closed.add(task)
            self.bar.total -= sprites - self.done.get(task, 0)
            self.bar.refresh()

    def close(self) -> None:
        self.bar.close()


def _failure_message(error: BaseException) -> str:
    from distributed import KilledWorker

    if isinstance(error, KilledWorker):
        return "every worker that tried it died while rendering it"
    if isinstance(error, CancelledError):
        return "cancelled: the cluster lost it"
    text = str(error)
    # The renderer's own errors are RuntimeError and ValueError: their message says it all.
    if isinstance(error, (RuntimeError, ValueError)) and text:
        return text
    return f"{type(error).__name__}: {text}" if text else type(error).__name__


@dataclass
class Outcome:
    rendered: list[Task] = field(default_factory=list)
    current: list[Task] = field(default_factory=list)
    failed: list[tuple[Task, str]] = field(default_factory=list)
    interrupted: bool = False
    layout: str = ""
    start_s: float = 0.0
    render_s: float = 0.0
    total_s: float = 0.0
    sheets: int = 0
    parts: int = 0  # Dask tasks the tasks were cut into, when any was split


def _mesh(data):
    """A model's arrays as a task of their own: the workers fetch them once per scene, and the
    scheduler can recompute them if the worker holding them dies."""
    return data


def split_tasks(todo: list[Task], slots: int) -> list[Part]:
    """The parts to submit so that `slots` tasks running at once finish together: a task far
    larger than the others is split into groups of its views."""
    counts = cluster.split_counts([t.cost for t in todo], [len(t.spec["views"]) for t in todo],
                                  slots)
    out = []
    for task, n in zip(todo, counts):
        if n == 1:
            out.append(Part(task, task.name, task.spec, task.sprites, task.cost))
            continue
        views = task.spec["views"]
        for i in range(n):
            group = views[len(views) * i // n:len(views) * (i + 1) // n]
            spec = dict(task.spec, views=group, task=f"{task.name}#{i + 1}")
            out.append(Part(task, spec["task"], spec, len(group) * len(task.spec["kinds"]),
                            task.cost * len(group) / len(views)))
    return out


def _in_task_order(task: Task, sprites: list[dict]) -> list[dict]:
    """The sprites of a task's parts in the order the whole task renders them."""
    names = [tasks.sprite_name(kind, task.zoom, degrees) for kind in task.spec["kinds"]
             for degrees in task.spec["views"]]
    order = {name: i for i, name in enumerate(names)}
    return sorted(sprites, key=lambda sprite: order[sprite["file"]])


def _render(plan: Plan, todo: list[Task], folder: outputs.OutputFolder, records: dict,
            outcome: Outcome, workers: int | None, threads: int | None,
            scheduler: str | None, progress_enabled: bool | None) -> None:
    import dask
    import distributed  # noqa: F401 - its configuration defaults, before they are changed

    cluster.quiet_dask()
    with dask.config.set(cluster.LOCAL_CONFIG):
        _run_tasks(plan, todo, folder, records, outcome, workers, threads, scheduler,
                   progress_enabled)


def _run_tasks(plan: Plan, todo: list[Task], folder: outputs.OutputFolder, records: dict,
               outcome: Outcome, workers: int | None, threads: int | None,
               scheduler: str | None, progress_enabled: bool | None) -> None:
    import dask
    from distributed import Client, as_completed

    started = time.perf_counter()
    local = None
    try:
        if scheduler:
            try:
                client = Client(scheduler, timeout="10s")
            except (OSError, TimeoutError, ValueError) as e:
                raise outputs.OutputError(f"cannot reach the scheduler at {scheduler}: {e}") \
                    from None
            known = client.scheduler_info().get("workers", {})
            outcome.layout = f"scheduler {scheduler}, {_count(len(known), 'worker')}"
            slots = sum(int(w.get("nthreads", 1)) for w in known.values())
        else:
            cores = cluster.available_cores()
            if workers:
                threads = threads or max(1, cores // workers)
            elif threads:
                slots = max(1, cores // threads)
                counts = cluster.split_counts([t.cost for t in todo],
                                              [len(t.spec["views"]) for t in todo], slots)
                workers = min(slots, sum(counts))
            else:
                workers, threads = cluster.choose_layout(
                    [t.cost for t in todo], cores, [len(t.spec["views"]) for t in todo])
            slots = workers
            try:
                local = cluster.start_local(workers, threads)
                client = Client(local)
            except (OSError, TimeoutError, RuntimeError) as e:
                raise outputs.OutputError(f"cannot start the embedded cluster: {e}") from None
            outcome.layout = (f"embedded, {_count(workers, 'worker')} x "
                              f"{_count(threads, 'render thread')}")
    except BaseException:
        if local is not None:
            local.close()
        raise
    outcome.start_s = time.perf_counter() - started
    parts = split_tasks(todo, slots)
    outcome.parts = len(parts) if len(parts) > len(todo) else 0
    progress = Progress(sum(t.sprites for t in todo), progress_enabled)
    rendering = time.perf_counter()
    futures = {}
    subscribed = False
    try:
        client.subscribe_topic(tasks.PROGRESS_TOPIC, progress.event)
        subscribed = True
        with dask.config.set({"distributed.admin.large-graph-warning-threshold": "4GB"}):
            meshes = {}
            for scene in {t.scene for t in todo if t.scene in plan.meshes}:
                meshes[scene] = client.submit(_mesh, plan.meshes[scene], pure=False,
                                              key=f"kiln-mesh-{scene}-{time.time_ns()}")
            # Largest first: the long parts start early and the short ones fill the gaps.
            for rank, part in enumerate(sorted(parts, key=lambda p: -p.cost)):
                future = client.submit(tasks.render_task, part.spec, meshes.get(part.task.scene),
                                       key=f"kiln-{part.key}-{part.task.digest[:16]}",
                                       priority=len(parts) - rank, pure=False)
                futures[future] = part
        waiting = {t.name: 0 for t in todo}
        for part in parts:
            waiting[part.task.name] += 1
        rendered: dict[str, list[dict]] = {}  # task name -> sprites of its finished parts
        by_scene: dict[str, list[Task]] = {}
        for task in plan.tasks:
            by_scene.setdefault(task.scene, []).append(task)
        for future in as_completed(futures):
            part = futures[future]
            task = part.task
            try:
                result = future.result()
            except Exception as e:  # noqa: BLE001 - whatever the task raised, or a cancel
                message = _failure_message(e)
            else:
                message = ""
                if result["module"] != plan.module:
                    message = (f"rendered with another _kiln_renderer build "
                               f"({result['module']}, this client has {plan.module}); "
                               f"install the same build on every worker")
            future.release()
            if task.name not in waiting:  # a part of a task that failed already
                progress.failed(part.key, part.sprites)
                continue
            waiting[task.name] -= 1
            if message:
                progress.failed(part.key, part.sprites)
                del waiting[task.name]
                rendered.pop(task.name, None)
                outcome.failed.append((task, message))
                previous = records.get(task.name)
                if not folder.is_complete(previous, task.digest):
                    folder.drop_task(task.name, previous)
                    records.pop(task.name, None)
                continue
            progress.finished(part.key, part.sprites)
            rendered.setdefault(task.name, []).extend(result["sprites"])
            if waiting[task.name]:
                continue
            del waiting[task.name]
            previous = records.get(task.name)
            entries = folder.write_task(task.name, task.scene, task.digest,
                                        _in_task_order(task, rendered.pop(task.name)), previous)
            records[task.name] = {"hash": task.digest, "scene": task.scene, "sprites": entries}
            outcome.rendered.append(task)
            _write_sheet_when_done(plan, by_scene[task.scene], records)
    except KeyboardInterrupt:
        outcome.interrupted = True
    finally:
        progress.close()
        outcome.render_s = time.perf_counter() - rendering
        # No more progress events for this client, and nothing left to compute for it.
        if subscribed:
            client.unsubscribe_topic(tasks.PROGRESS_TOPIC)
        client.cancel(list(futures))
        # Interrupted, a worker may be deep in a render or in a scene's own code: it is not
        # waited for long, and then killed; it held nothing that is not written already.
        wait = 1 if outcome.interrupted else 10
        client.close(timeout=wait)
        if local is not None:
            pids = [pid for pid in (getattr(w, "pid", None) for w in local.workers.values())
                    if pid]
            try:
                local.close(timeout=wait)
            except TimeoutError:
                for pid in pids:
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except (ProcessLookupError, PermissionError):
                        pass


def _write_sheet_when_done(plan: Plan, scene_tasks: list[Task], records: dict) -> None:
    """Writes the scene's sheet as soon as its last task is written, while other scenes still
    render."""
    entries = manifest_entries(plan, records, scene_tasks)
    if len(entries) < len(scene_tasks):
        return
    scene_entries = [e for t in scene_tasks for e in entries[t.name]]
    scene = scene_tasks[0].scene
    if not sheets.is_current(plan.output / scene, scene_entries):
        sheets.write_sheet(plan.output, scene, scene_entries)


def _sheet_scenes(plan: Plan, entries: dict[str, list[dict]], build: bool) -> list[str]:
    """Scenes whose every task is done and whose sheet is current; with `build`, stale or
    missing sheets of such scenes are written first."""
    out = []
    for scene in dict.fromkeys(t.scene for t in plan.tasks):
        scene_tasks = [t for t in plan.tasks if t.scene == scene]
        if not all(t.name in entries for t in scene_tasks):
            continue
        scene_entries = [e for t in scene_tasks for e in entries[t.name]]
        if not sheets.is_current(plan.output / scene, scene_entries):
            if not build:
                continue
            sheets.write_sheet(plan.output, scene, scene_entries)
        out.append(scene)
    return out


def run(plan: Plan, workers: int | None = None, threads: int | None = None,
        scheduler: str | None = None, force: bool = False,
        progress: bool | None = None) -> Outcome:
    """Renders what the plan's output folder lacks; raises outputs.OutputError when the folder
    or the cluster cannot be used. The embedded cluster's workers import the calling script
    again, so a script that calls this does so under `if __name__ == "__main__":`."""
    outcome = Outcome()
    begun = time.perf_counter()
    folder = outputs.OutputFolder(plan.output)
    folder.open()
    try:
        records = folder.records()
        todo = []
        for task in plan.tasks:
            if not force and folder.is_complete(records.get(task.name), task.digest):
                outcome.current.append(task)
            else:
                todo.append(task)
        # From here on the manifest names only files that stay as they are.
        current = manifest_entries(plan, {t.name: records[t.name] for t in outcome.current})
        write_manifest(plan, current, _sheet_scenes(plan, current, build=False))
        names = {t.name for t in plan.tasks}
        scenes = {t.scene for t in plan.tasks}
        for name, record in list(records.items()):
            if name not in names:
                folder.drop_task(name, record)
                del records[name]
                gone = record.get("scene")
                if isinstance(gone, str) and gone not in scenes and outputs.is_plain(gone):
                    sheets.remove_sheet(plan.output, gone)
                    try:
                        (plan.output / gone).rmdir()
                    except OSError:
                        pass  # not empty: something else lives there too
        for scene in {t.scene for t in todo}:
            sheets.remove_sheet(plan.output, scene)
        if todo:
            _render(plan, todo, folder, records, outcome, workers, threads, scheduler, progress)
        entries = manifest_entries(plan, records)
        complete = _sheet_scenes(plan, entries, build=True)
        outcome.sheets = len(complete)
        write_manifest(plan, entries, complete)
    finally:
        folder.close()
    outcome.total_s = time.perf_counter() - begun
    return outcome


def _shown(path: Path) -> str:
    """A path as the user would type it from here."""
    try:
        relative = os.path.relpath(path)
    except ValueError:
        return str(path)
    return str(path) if relative.startswith("..") else relative


def _count(n: int, word: str) -> str:
    return f"{n} {word}" + ("" if n == 1 else "s")


def summary(plan: Plan, outcome: Outcome) -> str:
    rendered = sum(t.sprites for t in outcome.rendered)
    current = sum(t.sprites for t in outcome.current)
    lines = [
        f"kiln batch: {_count(len(plan.job.scenes), 'scene')}, "
        f"{_count(len(plan.tasks), 'task')}: "
        f"{len(outcome.rendered)} rendered, {len(outcome.current)} up to date, "
        f"{len(outcome.failed)} failed",
        f"  sprites: {rendered} rendered, {current} up to date, in {_shown(plan.output)}",
    ]
    if outcome.layout:
        rate = rendered / outcome.render_s if outcome.render_s > 0 else 0.0
        lines.append(f"  cluster: {outcome.layout}, ready in {outcome.start_s:.1f} s")
        split = f" in {_count(outcome.parts, 'part')}" if outcome.parts else ""
        lines.append(f"  rendering: {outcome.render_s:.1f} s, {rate:.1f} sprites/s{split}")
    lines.append(f"  wrote {MANIFEST} and {_count(outcome.sheets, 'sprite sheet')} in "
                 f"{outcome.total_s:.1f} s")
    if outcome.failed:
        lines.append("failed:")
        shown = outcome.failed[:10]
        for task, message in shown:
            lines.append(f"  scene {task.scene} (upt {tasks.number_text(task.zoom)}): {message}")
        if len(outcome.failed) > len(shown):
            lines.append(f"  ... and {len(outcome.failed) - len(shown)} more")
    if outcome.interrupted:
        lines.append("interrupted: finished tasks are kept; run the batch again to finish "
                     "the set")
    return "\n".join(lines)


def parse_args(argv):
    parser = argparse.ArgumentParser(prog="kiln batch", description=__doc__.splitlines()[0])
    parser.add_argument("job", help="the job file (TOML)")
    parser.add_argument("--out", help="output folder (default: the job's output)")
    parser.add_argument("--workers", type=int, help="worker processes of the embedded cluster "
                        "(default: chosen for the job)")
    parser.add_argument("--threads", type=int, help="render threads per worker of the embedded "
                        "cluster (default: chosen for the job)")
    parser.add_argument("--scheduler", help="run on the cluster of this Dask scheduler "
                        "(tcp://HOST:PORT) instead of an embedded one")
    parser.add_argument("--force", action="store_true", help="render every task, even those "
                        "that are up to date")
    args = parser.parse_args(argv)
    for name in ("workers", "threads"):
        value = getattr(args, name)
        if value is not None and not 1 <= value <= 1024:
            parser.error(f"--{name} must be from 1 to 1024")
        if value is not None and args.scheduler:
            parser.error(f"--{name} applies to the embedded cluster; a scheduler's workers "
                         f"are set where they start")
    return args


def main(argv=None) -> int:
    args = parse_args(sys.argv[1:] if argv is None else [str(a) for a in argv])
    if not args.scheduler:
        cluster.start_forkserver()
    try:
        plan = prepare(args.job, args.out)
    except JobError as e:
        print(f"kiln batch: {e}", file=sys.stderr)
        return 2
    try:
        outcome = run(plan, workers=args.workers, threads=args.threads,
                      scheduler=args.scheduler, force=args.force)
    except outputs.OutputError as e:
        print(f"kiln batch: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("kiln batch: interrupted; run the batch again to finish the set", file=sys.stderr)
        return 130
    print(summary(plan, outcome))
    if outcome.interrupted:
        # Everything is written and the folder unlocked; what is left is Dask's shutdown of
        # the workers that were cut off, which can take many seconds at exit.
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(130)
    return 1 if outcome.failed else 0
