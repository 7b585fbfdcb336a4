#!/usr/bin/env python3
"""Runs pytest on an extension built with AddressSanitizer and UndefinedBehaviorSanitizer.

usage: PYTHONPATH=BUILD/module:python asan_pytest.py [PYTEST ARGS...]
with BUILD a build of the asan preset (`cmake --preset asan`); `./kiln test --sanitize` runs it.

Python itself is not instrumented, so the program starts itself again with the sanitizer's
runtime preloaded, and libstdc++ next to it: otherwise the runtime finds no __cxa_throw to wrap
and the first C++ exception aborts the interpreter. The sanitizer options are those of the asan
test preset, under which ctest runs the C++ tests; every report ends the process with a failure,
and an allocation too large for the sanitizer comes back as bad_alloc (MemoryError), as it would
without it.
"""

import ctypes
import os
import subprocess
import sys

from preset_env import test_preset_environment


def sanitizer_environment():
    env = test_preset_environment("asan")
    # The memory tests expect freed memory back in the allocator: a 16 MiB quarantine still
    # catches a use after free of anything freed in the last 16 MiB, without growing the
    # resident set.
    env["ASAN_OPTIONS"] += ":quarantine_size_mb=16"
    env["LD_PRELOAD"] = " ".join(
        subprocess.run(["g++", f"-print-file-name={name}"], check=True, capture_output=True,
                       text=True).stdout.strip()
        for name in ("libasan.so", "libstdc++.so"))
    # Python's own allocator would hide the interpreter's allocations from the sanitizer.
    env["PYTHONMALLOC"] = "malloc"
    return env


def main(args):
    lsan = ctypes.CDLL(None)
    if not hasattr(lsan, "__lsan_do_recoverable_leak_check"):
        env = sanitizer_environment()
        if os.environ.get("LD_PRELOAD") == env["LD_PRELOAD"]:
            sys.exit(f"asan_pytest: the sanitizer runtime did not load from {env['LD_PRELOAD']}")
        os.execve(sys.executable, [sys.executable, __file__, *args], {**os.environ, **env})

    # Leaks are checked once the tests are done but before the interpreter finalizes: by then
    # every live Python object is still reachable, and what the check finds is memory nobody
    # can reach any more, not the objects that NumPy and the interpreter leave at exit. The
    # first Hypothesis test of a process leaves one interpreter object unreachable, so a
    # throwaway one runs first with leak tracking off. Interpreters that the tests start are
    # still checked for memory errors but not for leaks, since they exit through finalization.
    import pytest

    lsan.__lsan_disable()
    from hypothesis import given, settings, strategies as st

    settings(max_examples=1, database=None)(given(st.none())(lambda _: None))()
    lsan.__lsan_enable()
    os.environ["ASAN_OPTIONS"] += ":detect_leaks=0"
    # --capture=sys keeps file descriptor 2 the terminal, so a report survives an abort.
    rc = int(pytest.main(["--capture=sys", *args]))
    sys.stdout.flush()
    sys.stderr.flush()
    if lsan.__lsan_do_recoverable_leak_check():
        rc = rc or 1
    os._exit(rc)


if __name__ == "__main__":
    main(sys.argv[1:])
