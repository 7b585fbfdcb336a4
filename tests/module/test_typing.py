"""The type stub against the built module, and the examples under mypy --strict.

stubtest checks names, kinds and constant values, but it cannot see parameter lists of the
binding layer's functions, so the signatures are compared against the ones the binding layer
writes into each docstring.
"""

import ast
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import _kiln_renderer as k

pytest.importorskip("mypy", reason="mypy is not installed; the stub and the examples are unchecked")

ROOT = Path(__file__).resolve().parents[2]
STUB = ROOT / "python" / "_kiln_renderer.pyi"
ALLOWLIST = Path(__file__).with_name("stubtest_allowlist.txt")


def mypy_env():
    env = dict(os.environ, MYPYPATH=str(ROOT / "python"))
    return env


@pytest.fixture(scope="module")
def cache_dir(tmp_path_factory):
    # Reused across runs inside the build directory when there is one: a cold mypy run spends
    # most of its time on NumPy's stubs.
    build = os.environ.get("KILN_BUILD_DIR")
    if build:
        path = ROOT / build / "mypy-cache"
        path.mkdir(parents=True, exist_ok=True)
        return path
    return tmp_path_factory.mktemp("mypy-cache")


def run(args, **kwargs):
    return subprocess.run([sys.executable, *args], cwd=ROOT, env=mypy_env(), capture_output=True,
                          text=True, timeout=300, **kwargs)


def test_stubtest_finds_no_difference(tmp_path, cache_dir):
    # Its only way to take a cache directory (and stay out of the checkout) is a config file.
    config = tmp_path / "mypy.ini"
    config.write_text(f"[mypy]\ncache_dir = {cache_dir}\n")
    proc = run(["-m", "mypy.stubtest", "_kiln_renderer", "--allowlist", str(ALLOWLIST),
                "--mypy-config-file", str(config)])
    assert proc.returncode == 0, proc.stdout + proc.stderr


def stub_functions():
    """(qualified name, FunctionDef) of every function in the stub, class methods included."""
    tree = ast.parse(STUB.read_text())
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            yield node.name, node
        elif isinstance(node, ast.ClassDef) and node.name == "Context":
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    yield f"Context.{item.name}", item


def binding_signature(name, node):
    """The stub's signature written the way the binding layer writes it in docstrings."""
    args = node.args
    assert not (args.posonlyargs or args.vararg or args.kwonlyargs or args.kwarg), name
    defaults = [None] * (len(args.args) - len(args.defaults)) + list(args.defaults)
    params = []
    for arg, default in zip(args.args, defaults):
        if arg.arg == "self":
            text = "self: _kiln_renderer.Context"
        else:
            text = f"{arg.arg}: {ast.unparse(arg.annotation)}"
        if default is not None:
            text += f" = {ast.unparse(default)}"
        params.append(text)
    result = ast.unparse(node.returns)
    # The stub's one refinement: the result dict's declared keys.
    result = "dict" if result == "RenderResult" else result
    return f"{node.name}({', '.join(params)}) -> {result}"


STUB_FUNCTIONS = dict(stub_functions())


def test_stub_declares_every_method():
    methods = {"__init__", "begin_render", "add_mesh", "finalize_render", "render_view",
               "render_silhouette", "end_render"}
    assert set(STUB_FUNCTIONS) == {"palette_rgb"} | {f"Context.{m}" for m in methods}


@pytest.mark.parametrize("name", sorted(STUB_FUNCTIONS))
def test_stub_signature_matches_the_binding(name):
    node = STUB_FUNCTIONS[name]
    runtime = k
    for part in name.split("."):
        runtime = getattr(runtime, part)
    expected = binding_signature(node.name, node)
    docstring = ast.get_docstring(node, clean=False)
    if name.startswith("Context."):
        # Methods carry only the generated signature, and the stub adds no text of its own.
        assert runtime.__doc__ == expected + "\n"
        assert docstring is None
    else:
        assert runtime.__doc__ == f"{expected}\n\n{docstring}\n"


def test_result_keys_match_the_runtime_dict():
    tree = ast.parse(STUB.read_text())
    (result_class,) = [n for n in tree.body if isinstance(n, ast.ClassDef)
                       and n.name == "RenderResult"]
    keys = [n.target.id for n in result_class.body if isinstance(n, ast.AnnAssign)]
    ctx = k.Context([], k.DITHER_NONE, 0.0, 1.0)
    ctx.begin_render()
    ctx.finalize_render()
    result = ctx.render_view([[1, 0, 0], [0, 1, 0], [0, 0, 1]])
    assert keys == list(result)


# Misuses that the stub must reject, appended to the examples' run: they show that mypy really
# reads the stub and the result's keys, rather than passing the examples by seeing Any.
MISUSE = '''\
import numpy as np
import _kiln_renderer as k

ctx = k.Context((), k.DITHER_NONE, 0.0, 1.0)
result = ctx.render_view(np.eye(3, dtype=np.float32))
print(result["pixel"])
width: str = result["width"]
ctx.add_mesh(None, None, None, None, None, [], None, None, mask=1.5)
k.MESH_MASK = 4
'''
MISUSE_ERRORS = {
    (4, "arg-type"),  # a tuple of lights
    (6, "typeddict-item"),  # no such key
    (7, "assignment"),  # "width" is an int
    (8, "arg-type"),  # a float mask
    (9, "misc"),  # the constants are Final
}


def test_examples_pass_mypy_strict(tmp_path, cache_dir):
    misuse = tmp_path / "misuse.py"
    misuse.write_text(MISUSE)
    examples = sorted((ROOT / "examples").glob("*.py"))
    assert len(examples) >= 4
    proc = run(["-m", "mypy", "--strict", "--config-file", str(ROOT / "pyproject.toml"),
                "--cache-dir", str(cache_dir), "--show-error-codes", "--no-pretty",
                *map(str, examples), str(misuse)])
    errors = re.findall(r"^(.*?):(\d+): error: .*\[([a-z-]+)\]$", proc.stdout, re.M)
    in_examples = [e for e in errors if Path(e[0]).name != "misuse.py"]
    assert not in_examples, proc.stdout
    assert {(int(line), code) for _, line, code in errors} == MISUSE_ERRORS, proc.stdout


def readme_api():
    text = (ROOT / "README.md").read_text()
    start = text.index("\n## API\n")
    end = text.find("\n## ", start + 1)
    return text[start:] if end < 0 else text[start:end]


def test_readme_api_matches_the_stub():
    api = readme_api()
    documented = dict(re.findall(r"^\| `(\w+)\(([^)]*)\)`", api, re.M))
    for name, node in STUB_FUNCTIONS.items():
        if not name.startswith("Context.") or name == "Context.__init__":
            continue
        args = node.args
        defaults = [None] * (len(args.args) - len(args.defaults)) + list(args.defaults)
        params = [a.arg if d is None else f"{a.arg}={ast.unparse(d)}"
                  for a, d in zip(args.args, defaults) if a.arg != "self"]
        assert documented.get(node.name) == ", ".join(params), node.name
    init = STUB_FUNCTIONS["Context.__init__"].args.args[1:]
    assert f"### `Context({', '.join(a.arg for a in init)})`" in api
    constants = {name: int(value) for name, value in re.findall(r"`([A-Z_]+)` = (\d+)", api)}
    runtime = {name: value for name, value in vars(k).items() if name.isupper()}
    assert constants == runtime
