"""python3 -m kiln_renderer COMMAND: `batch` renders a job file's sprite set, `demo` the sample
scene."""

import os
import sys


def main(argv: list[str]) -> int:
    commands = ("batch", "demo")
    if not argv or argv[0] not in commands:
        print("usage: python3 -m kiln_renderer {batch,demo} ...", file=sys.stderr)
        return 2
    if argv[0] == "batch":
        from . import batch

        return batch.main(argv[1:])
    from . import demo

    return demo.main(argv[1:])


def _batch_command(argv: list[str]) -> None:
    """The batch, then an immediate exit. When it returns it has written every file, unlocked
    its folder and closed its cluster; tearing down an interpreter with Dask loaded would take
    0.2 s or more on top."""
    import threading

    try:
        from tqdm import tqdm
    except ImportError:
        pass  # the batch says what it lacks
    else:
        # tqdm's default lock is a semaphore between processes that only that teardown
        # releases; the command's one progress bar needs a lock between threads only.
        tqdm.set_lock(threading.RLock())
    status = main(argv)
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(status)


# Dask starts its worker processes by importing this module again, under another name.
if __name__ == "__main__":
    if sys.argv[1:2] == ["batch"]:
        _batch_command(sys.argv[1:])
    sys.exit(main(sys.argv[1:]))
