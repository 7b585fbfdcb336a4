"""The demo's sprites come out byte for byte the same whichever kernels Embree picks for the CPU.

Each render runs in a child process with Embree pinned to one ISA by the test-only preload
library that `./kiln test` builds and names in KILN_EMBREE_ISA_PRELOAD.
"""

import os
import subprocess
import sys

import pytest

PRELOAD = os.environ.get("KILN_EMBREE_ISA_PRELOAD", "")
ISAS = ["sse4.2", "avx", "avx2", "avx512"]

DIGEST = """
import hashlib, sys
import _kiln_renderer as k
from kiln_renderer import demo
h = hashlib.sha256()
for mode in (k.DITHER_NONE, k.DITHER_FLOYD_STEINBERG):
    for sprite in demo.render_all(mode):
        r = sprite["result"]
        h.update(repr((sprite["name"], r["width"], r["height"], r["x_offset"],
                       r["y_offset"])).encode())
        h.update(r["pixels"].tobytes())
print(h.hexdigest())
"""


def render_digest(**env):
    """The digest of the demo's renders in a child process with `env` added to its own."""
    run = subprocess.run([sys.executable, "-c", DIGEST], env=dict(os.environ, **env),
                         capture_output=True, text=True, timeout=300)
    if "lacks the ISA" in run.stdout:
        pytest.skip(f"this CPU lacks {env.get('KILN_TEST_EMBREE_ISA')}")
    assert run.returncode == 0, run.stderr
    return run.stdout.strip()


@pytest.fixture(scope="module")
def native_digest():
    """Embree's own choice of kernels for this CPU."""
    return render_digest()


@pytest.mark.skipif(not PRELOAD, reason="KILN_EMBREE_ISA_PRELOAD names no preload library")
@pytest.mark.parametrize("isa", ISAS)
def test_demo_bytes_do_not_depend_on_embree_kernels(isa, native_digest):
    assert render_digest(LD_PRELOAD=PRELOAD, KILN_TEST_EMBREE_ISA=isa) == native_digest
