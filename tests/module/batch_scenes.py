"""Scene callables for the batch tests; the batch's worker processes import them by name.

`cube` adds one small cube. It can note each call in a log and, with a gate, announce that it
started and wait until the test lets it go: the tests kill processes at exactly that point
instead of guessing with sleeps.
"""

import os
import time
from pathlib import Path

from kiln_renderer.scene import MeshBuilder, material

CUBE_COLOR = (0.6, 0.4, 0.2)


def cube_builder(half=0.5):
    builder = MeshBuilder(materials=[material(CUBE_COLOR)])
    builder.box((-half, 0.0, -half), (half, 2 * half, half), 0)
    return builder


def cube(ctx, log="", name="", gate="", timeout=60.0):
    """Adds a unit cube standing on the ground. `log` gets a line "started NAME PID" on entry
    and "done NAME" once the cube is added; with `gate`, the call waits for that file first."""
    if log:
        with open(log, "a") as f:
            f.write(f"started {name} {os.getpid()}\n")
    if gate:
        deadline = time.monotonic() + timeout
        while not Path(gate).exists():
            if time.monotonic() > deadline:
                raise TimeoutError(f"gate {gate} never opened")
            time.sleep(0.02)
    cube_builder().add_to(ctx)
    if log:
        with open(log, "a") as f:
            f.write(f"done {name}\n")
