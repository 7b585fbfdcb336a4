"""Fixtures shared by the module tests.

The wheel test collects from this folder too, with the installed wheel to test and not the
checkout's module on the path: so nothing here imports the module until a fixture runs.
"""

import pytest


@pytest.fixture
def ctx():
    """A Context without lights whose frame is open."""
    import _kiln_renderer as k

    context = k.Context([], k.DITHER_NONE, 0.0, 1.0)
    context.begin_render()
    return context
