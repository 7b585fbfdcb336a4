"""Where a batch runs: an embedded Dask LocalCluster sized for the job, or a running cluster.

One render spreads its rows over the Context's worker threads, which leaves threads idle on
small sprites; separate worker processes with few threads each keep every core busy, as long
as there are enough tasks. `choose_layout` weighs the two with the measured efficiency of a
small-sprite render at each thread count.
"""

from __future__ import annotations

import contextlib
import heapq
import logging
import math
import os
import signal
import threading

# Render throughput per thread at T threads relative to one thread, for small sprites (the
# sample scene at 2 to 8 units per tile, 24 to 96 px wide), with every core busy: 16 processes
# at one thread against 1 process at 16. Medians of five runs of bench/bench_batch.py
# --efficiency on a 16-core AMD EPYC virtual machine shared with other work (16 threads: 0.40
# to 0.67); 32 is extrapolated.
EFFICIENCY = {1: 1.0, 2: 0.93, 4: 0.92, 8: 0.74, 16: 0.51, 32: 0.35}
# More threads per worker must promise to finish this much sooner to be chosen: a render at
# many threads waits for its slowest one, so other work on the machine costs it more than the
# table shows. On the sample scene at eight zoom levels the estimate put 2 workers x 8 threads
# 7% ahead of 4 x 4, and the measured render times were 1.45 s and 0.98 s (best of three).
MORE_THREADS_MARGIN = 0.9
SILHOUETTE_COST = 0.1  # a silhouette's render time relative to the full render of its view
# Splitting a scene's views into parts must promise to finish this much sooner. A part costs
# one more build of its scene: 4 to 16 ms for the sample scene at one thread, against 5 to
# 100 ms per sprite.
SPLIT_MARGIN = 0.95
MIN_PART_VIEWS = 2  # so a split scene is built at most once per two of its views


def available_cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def efficiency(threads: int) -> float:
    """Interpolated on a log scale between the measured thread counts."""
    known = sorted(EFFICIENCY)
    if threads <= known[0]:
        return EFFICIENCY[known[0]]
    for low, high in zip(known, known[1:]):
        if threads <= high:
            share = math.log2(threads / low) / math.log2(high / low)
            return EFFICIENCY[low] + share * (EFFICIENCY[high] - EFFICIENCY[low])
    return EFFICIENCY[known[-1]]


def makespan(costs: list[float], workers: int) -> float:
    """Finish time of the costs handed out largest first to the first free worker (the order
    the batch submits them in)."""
    finish = [0.0] * max(1, workers)
    for cost in sorted(costs, reverse=True):
        heapq.heappush(finish, heapq.heappop(finish) + cost)
    return max(finish)


def parts(costs: list[float], counts: list[int]) -> list[float]:
    """The costs of the tasks cut into `counts` equal parts each."""
    return [c / n for c, n in zip(costs, counts) for _ in range(n)]


def split_counts(costs: list[float], views: list[int], slots: int) -> list[int]:
    """How many parts to cut each task into (each part at least `MIN_PART_VIEWS` of its
    `views`) so that `slots` tasks running at once finish together. Parts are only cut when
    that promises to finish clearly sooner: each builds its scene again."""
    whole = [1] * len(costs)
    share = sum(costs) / (2 * slots) if slots > 1 else 0.0
    if share <= 0:
        return whole
    counts = [max(1, min(v // MIN_PART_VIEWS, slots, math.ceil(c / share)))
              for c, v in zip(costs, views)]
    if makespan(parts(costs, counts), slots) < makespan(costs, slots) * SPLIT_MARGIN:
        return counts
    return whole


def choose_layout(costs: list[float], cores: int,
                  views: list[int] | None = None) -> tuple[int, int]:
    """(worker processes, render threads per worker) that finish these task costs soonest on
    `cores` cores, by the measured efficiency; fewer threads win unless more are clearly
    faster. With each task's view count in `views`, tasks may be split (`split_counts`)."""
    candidates = sorted({1 << b for b in range(cores.bit_length())} | {cores})
    best = None
    for threads in candidates:
        slots = max(1, cores // threads)
        scaled = [c / (threads * efficiency(threads)) for c in costs]
        if views is not None:
            scaled = parts(scaled, split_counts(scaled, views, slots))
        workers = min(slots, len(scaled))
        time = makespan(scaled, workers)
        if best is None or time < best[0] * MORE_THREADS_MARGIN:
            best = (time, workers, threads)
    return best[1], best[2]


# Worker processes fork from a server process that has Dask and NumPy imported already:
# a cluster of 16 starts in 0.6 s instead of 0.9 s and closes in 0.05 s instead of 0.35 s.
LOCAL_CONFIG = {"distributed.worker.multiprocessing-method": "forkserver"}
# What the fork server imports before it forks a worker: Dask and the batch's task code with
# the renderer, so no worker imports them on its own.
PRELOAD = ["distributed", "kiln_renderer.tasks"]


def quiet_dask() -> None:
    """Dask's informational logging would scroll the progress bar away; errors still show."""
    for name in ("distributed", "distributed.core", "distributed.worker", "distributed.nanny",
                 "distributed.scheduler", "distributed.comm", "distributed.client"):
        logging.getLogger(name).setLevel(logging.ERROR)


@contextlib.contextmanager
def _workers_ignore_ctrl_c():
    """Ctrl-C on a terminal reaches the whole process group. The client answers it by
    cancelling and closing the cluster; workers that died of it would only print tracebacks.
    A process started while SIGINT is ignored keeps ignoring it, and so does everything it
    forks, so the workers (and the server they fork from) start so; a Ctrl-C in that second
    is lost."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)


def start_forkserver() -> None:
    """Starts the process that the embedded cluster's workers fork from, unless it runs. It
    imports `PRELOAD` on another core while this process reads the job and imports Dask; a
    cluster of 16 was then ready in 0.22-0.35 s instead of 0.53-0.64 s, and its workers' first
    tasks import nothing."""
    import multiprocessing
    from multiprocessing import forkserver

    multiprocessing.get_context("forkserver").set_forkserver_preload(PRELOAD)
    with _workers_ignore_ctrl_c():
        forkserver.ensure_running()


def start_local(workers: int, threads: int):
    """A LocalCluster of `workers` processes, one task at a time each, whose Contexts use
    `threads` render threads."""
    from distributed import LocalCluster

    quiet_dask()
    start_forkserver()
    with _workers_ignore_ctrl_c():
        return LocalCluster(
            n_workers=workers,
            threads_per_worker=1,
            processes=True,
            # A render needs what it needs; the nanny's memory limit would kill it instead.
            memory_limit=0,
            dashboard_address=None,
            silence_logs=logging.CRITICAL,
            env={"LUMARIS_KILN_NUM_THREADS": str(threads)},
        )
