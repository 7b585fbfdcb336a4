"""python3 -m kiln_renderer COMMAND: `batch` renders a job file's sprite set, `demo` the sample
scene."""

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


# Dask starts its worker processes by importing this module again, under another name.
if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
