"""A Context and its process: forked children, a limit on threads, and Ctrl-C during a render.

The fork and thread-limit cases run in a child interpreter of their own, under a timeout, so
that a regression fails the test instead of hanging or killing the test run.
"""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import _kiln_renderer as k
from support import SUN, VIEW, frozen, material

FORKED = ("Context was created in another process: its worker threads do not exist after a "
          "fork; create a new Context in this process")

# Shared by the child interpreters: a frame with one lit floor quad of the given size.
SCENE = """
import hashlib, os, sys, types
import numpy as np
import _kiln_renderer as k

LIGHTS = [types.SimpleNamespace(type=k.LIGHT_DIFFUSE, shadow=1, intensity=1.0,
                                direction=[1, 2, 1])]
MATERIAL = {"flags": 0, "region": 1, "specular_exponent": 8.0, "specular_color": (0, 0, 0),
            "ambient_color": (0.1, 0.1, 0.1), "color": (0.8, 0.2, 0.2)}
VIEW = np.eye(3, dtype=np.float32)

def add_floor(ctx, size=1.0, cells=1):
    # cells x cells quads, so a build has work to share out
    n = cells + 1
    x, z = np.meshgrid(np.linspace(0, size, n, dtype=np.float32),
                       np.linspace(0, size, n, dtype=np.float32), indexing="ij")
    vertices = np.stack([x.ravel(), np.zeros(n * n, np.float32), z.ravel()], axis=1)
    i, j = np.meshgrid(np.arange(cells), np.arange(cells), indexing="ij")
    a = (i * n + j).ravel()
    faces = np.concatenate([np.stack([a, a + 1, a + n + 1], 1), np.stack([a, a + n + 1, a + n], 1)])
    ctx.add_mesh(vertices, np.tile(np.float32([0, 1, 0]), (n * n, 1)),
                 np.zeros((n * n, 2), np.float32), faces.astype(np.uint32),
                 np.zeros(len(faces), np.uint32), [MATERIAL], np.eye(3, dtype=np.float32),
                 np.zeros(3, np.float32))

def digest(result):
    return hashlib.sha256(result["pixels"].tobytes()).hexdigest() + str(result["width"])

def frame(ctx, cells=1):
    ctx.begin_render()
    add_floor(ctx, cells=cells)
    ctx.finalize_render()
    return digest(ctx.render_view(VIEW))
"""


def run_child(script, *args, timeout=120, **env):
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(SCENE) + textwrap.dedent(script),
                           *map(str, args)], capture_output=True, text=True, timeout=timeout,
                          env=dict(os.environ, **env))
    return proc.returncode, proc.stdout + proc.stderr


FORK = """
import gc, time, traceback, warnings
warnings.simplefilter("ignore", DeprecationWarning)  # forking a process that has threads
FORKED = sys.argv[1]
state, ending = sys.argv[2], sys.argv[3]

parent = k.Context(LIGHTS, 0, 0.5, 1.0)
expected = frame(parent)
if state == "open":
    parent.end_render()
    parent.begin_render()
    add_floor(parent)

pid = os.fork()
if pid == 0:
    try:
        calls = [lambda: parent.render_view(VIEW), lambda: parent.render_silhouette(VIEW),
                 parent.begin_render, lambda: add_floor(parent), parent.finalize_render,
                 parent.end_render]
        for call in calls:
            try:
                call()
                raise AssertionError("accepted in the child")
            except RuntimeError as error:
                assert str(error) == FORKED, str(error)
        fresh = k.Context(LIGHTS, 0, 0.5, 1.0)
        assert frame(fresh) == expected, "a Context made in the child renders other pixels"
        del fresh
        if ending == "drop":
            del parent, calls
            gc.collect()
    except BaseException:
        traceback.print_exc()
        os._exit(1)
    if ending == "drop":
        os._exit(0)
    sys.exit(0)  # the interpreter's own teardown, with the inherited Context still alive

deadline = time.monotonic() + 30
while time.monotonic() < deadline:
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        code = os.waitstatus_to_exitcode(status)
        assert code == 0, f"the child failed with {code}"
        break
    time.sleep(0.02)
else:
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    raise AssertionError("the child hung")
# The parent's own Context is unharmed.
if state == "open":
    parent.finalize_render()
assert digest(parent.render_view(VIEW)) == expected
print("ok")
"""


@pytest.mark.parametrize("state, ending", [("committed", "exit"), ("open", "drop")])
def test_a_forked_child_refuses_the_inherited_context_and_exits(state, ending):
    code, output = run_child(FORK, FORKED, state, ending, LUMARIS_KILN_NUM_THREADS="3")
    assert code == 0 and output.endswith("ok\n"), output


THREAD_LIMIT = """
import resource
# Everything is imported before the user changes: the new user may not read the files.
workers = int(os.environ["LUMARIS_KILN_NUM_THREADS"])
tasks = os.open("/proc/self/task", os.O_RDONLY | os.O_DIRECTORY)
uid = int(sys.argv[1])
try:
    os.setgroups([])
    os.setgid(uid)
    os.setuid(uid)
except OSError:
    sys.exit(77)
# Room for the pool's workers and not one thread more.
room = len(os.listdir(tasks)) + workers
resource.setrlimit(resource.RLIMIT_NPROC, (room, room))

ctx = k.Context(LIGHTS, 0, 0.5, 1.0)
assert len(os.listdir(tasks)) == room
# 20000 triangles: a build big enough to be shared out over threads.
print(frame(ctx, cells=100))
assert len(os.listdir(tasks)) == room, "the build started threads"
try:
    k.Context([], 0, 0.0, 1.0)
    raise AssertionError("a second pool started")
except RuntimeError as error:
    print(error)
# The first Context goes on working.
ctx.end_render()
print(frame(ctx, cells=100))
"""


def unused_uid():
    used = set()
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/status") as f:
                used.update(int(line.split()[1]) for line in f if line.startswith("Uid:"))
        except (OSError, ValueError):
            continue
    return next(uid for uid in range(61000, 62000) if uid not in used)


def test_a_thread_limit_that_admits_the_pool_admits_its_frames():
    if os.geteuid() != 0:
        pytest.skip("needs root to run the child as a user of its own: the thread limit "
                    "counts every process of the user")
    code, output = run_child("print(frame(k.Context(LIGHTS, 0, 0.5, 1.0), cells=100))",
                             LUMARIS_KILN_NUM_THREADS="4")
    assert code == 0, output
    expected = output.strip()

    code, output = run_child(THREAD_LIMIT, unused_uid(), LUMARIS_KILN_NUM_THREADS="4",
                             OPENBLAS_NUM_THREADS="1")
    if code == 77:
        pytest.skip("no unprivileged user available: setuid was refused")
    assert code == 0, output
    first, refused, again = output.splitlines()
    assert first == expected and again == expected
    assert refused.startswith(
        "cannot start worker thread 1 of 4 (the limit on threads of the process or user, such "
        "as ulimit -u or a container's pids limit, or the memory for thread stacks is "
        "exhausted; LUMARIS_KILN_NUM_THREADS sets fewer workers): "), refused


def floor(ctx, size):
    ctx.add_mesh(np.float32([[0, 0, 0], [size, 0, 0], [size, 0, size], [0, 0, size]]),
                 np.tile(np.float32([0, 1, 0]), (4, 1)), np.zeros((4, 2), np.float32),
                 np.uint32([[0, 2, 1], [0, 3, 2]]), np.zeros(2, np.uint32), [material()],
                 VIEW, np.zeros(3, np.float32))


def committed(upt, size):
    ctx = k.Context([SUN], k.DITHER_FLOYD_STEINBERG, 0.5, upt)
    ctx.begin_render()
    floor(ctx, size)
    ctx.finalize_render()
    return ctx


def test_ctrl_c_ends_a_long_render_soon_and_the_context_stays_usable(monkeypatch):
    monkeypatch.setenv("LUMARIS_KILN_NUM_THREADS", "2")
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        # A quarter of the width and height: the long render takes about 16 times as long.
        start = time.perf_counter()
        committed(0.2, 1.0).render_view(VIEW)
        estimate = 16 * (time.perf_counter() - start)

        ctx = committed(0.05, 1.0)
        timer = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT))
        start = time.perf_counter()
        timer.start()
        with pytest.raises(KeyboardInterrupt):
            ctx.render_view(VIEW)
        elapsed = time.perf_counter() - start
        timer.join()
    finally:
        signal.signal(signal.SIGINT, previous)
    assert estimate > 1.5, "the long render is too short to tell an early stop"
    assert elapsed < max(1.0, estimate / 4), (elapsed, estimate)

    # Still committed, and the next frame renders what a fresh Context renders.
    with pytest.raises(RuntimeError, match="^add_mesh after finalize_render$"):
        floor(ctx, 0.1)
    ctx.end_render()
    ctx.begin_render()
    floor(ctx, 0.1)
    ctx.finalize_render()
    assert frozen(ctx.render_view(VIEW)) == frozen(committed(0.05, 0.1).render_view(VIEW))
