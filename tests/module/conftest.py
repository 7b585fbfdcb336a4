"""Fixtures shared by the module tests.

The wheel test runs from this folder too, without the checkout's module on the path (it tests
the installed wheel), so the module is imported by the fixtures that use it, not here.
"""

import pytest


@pytest.fixture
def ctx():
    """A Context without lights whose frame is open."""
    import _kiln_renderer as k

    context = k.Context([], k.DITHER_NONE, 0.0, 1.0)
    context.begin_render()
    return context
