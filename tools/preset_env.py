#!/usr/bin/env python3
"""Prints the environment of a test preset of CMakePresets.json, one NAME=VALUE a line.

usage: preset_env.py PRESET
kiln runs ctest on build directories of its own under these variables, as `env $(...) ctest
--test-dir DIR`: `ctest --preset` would write its logs into the preset's binaryDir instead.
"""

import json
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def test_preset_environment(name):
    """The environment of test preset `name`, its own over that of the presets it inherits."""
    presets = json.loads((ROOT / "CMakePresets.json").read_text())["testPresets"]
    (preset,) = [p for p in presets if p["name"] == name]
    parents = preset.get("inherits", [])
    env = {}
    for parent in [parents] if isinstance(parents, str) else parents:
        env.update(test_preset_environment(parent))
    for key, value in preset.get("environment", {}).items():
        value = value.replace("${sourceDir}", str(ROOT))
        if "$" in value:
            raise SystemExit(f"preset_env.py: {name}: {key} uses a macro other than ${{sourceDir}}")
        env[key] = value
    return env


if __name__ == "__main__":
    (name,) = sys.argv[1:]
    for key, value in test_preset_environment(name).items():
        print(f"{key}={value}")
