"""Helpers shared by the module tests: process counters, a plain material, the README's example."""

import re
import time
from pathlib import Path

README = Path(__file__).resolve().parents[2] / "README.md"

DROP = object()  # marks a key to leave out of a material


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


def readme_example():
    """The Python block of the README's API example."""
    text = README.read_text()
    section = text.split("\n## API example\n", 1)[1]
    match = re.search(r"```python\n(.*?)```", section, re.S)
    assert match, "no python block in the README's API example"
    return match.group(1)
