"""The README as the tests read it: the file, and the Python block of its API example."""

import re
from pathlib import Path

README = Path(__file__).resolve().parents[2] / "README.md"


def readme_example():
    """The Python block of the README's API example."""
    text = README.read_text()
    section = text.split("\n## API example\n", 1)[1]
    match = re.search(r"```python\n(.*?)```", section, re.S)
    assert match, "no python block in the README's API example"
    return match.group(1)
