"""Helpers shared by the module tests: the view, lights and a plain material of small scenes,
render results as comparable values, and process counters."""

import time
from types import SimpleNamespace

import numpy as np

import _kiln_renderer as k

VIEW = np.eye(3, dtype=np.float32)  # the unrotated view

# A shadow-casting diffuse light from above, right and in front.
SUN = SimpleNamespace(type=k.LIGHT_DIFFUSE, shadow=1, intensity=1.0, direction=[1, 2, 1])
# One light of each type, two of them casting shadows.
LIGHTS = [
    SimpleNamespace(type=k.LIGHT_HEMI, shadow=0, intensity=0.4, direction=[0, 1, 0]),
    SUN,
    SimpleNamespace(type=k.LIGHT_SPECULAR, shadow=1, intensity=0.5, direction=[-1, 1, 0]),
]

DROP = object()  # marks a key to leave out of a material


def material(**overrides):
    """An untextured material in region 1; DROP as a value leaves that key out."""
    entry = {
        "flags": 0,
        "region": 1,
        "specular_exponent": 8.0,
        "specular_color": (0.0, 0.0, 0.0),
        "ambient_color": (0.1, 0.1, 0.1),
        "color": (0.8, 0.2, 0.2),
    }
    entry.update(overrides)
    return {key: value for key, value in entry.items() if value is not DROP}


def frozen(result):
    """A render result as one comparable value: its size, offsets and pixel bytes."""
    return (result["width"], result["height"], result["x_offset"], result["y_offset"],
            result["pixels"].tobytes())


def proc_status():
    """The process's resident set in KiB and its thread count, from /proc/self/status."""
    fields = {}
    with open("/proc/self/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.split()
    return int(fields["VmRSS"][0]), int(fields["Threads"][0])


def settled_threads(limit, timeout=2.0):
    """The thread count once it is at most limit, or after timeout: a joined thread may be
    counted for a moment while the kernel finishes its exit."""
    deadline = time.monotonic() + timeout
    while proc_status()[1] > limit and time.monotonic() < deadline:
        time.sleep(0.01)
    return proc_status()[1]


class Exits:
    """A number whose every conversion raises `error`."""

    def __init__(self, error):
        self.error = error

    def raise_it(self, *args):
        raise self.error

    __index__ = __int__ = __float__ = __bool__ = raise_it
