import numpy as np
import pytest

import _kiln_renderer as k


def test_docstring():
    assert k.__doc__ == "Native renderer (Embree) for Lumaris-Kiln-Renderer."
