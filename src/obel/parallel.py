"""Chunk functions run in order: in this process, in worker processes or on Dask.

Every command reads its input in chunks, hands each chunk to a pure chunk
function and writes the results in input order. This module is the one
place that decides where the chunk functions run; whatever the place, the
results come back in the order the chunks went in, with a bounded number in
flight so that memory stays flat whatever the input size.
"""

from __future__ import annotations

import collections
import contextlib
import concurrent.futures as cf
import multiprocessing
import signal
from typing import Any, Callable, Deque, Generator, Iterable, Iterator, TypeVar

T = TypeVar("T")
R = TypeVar("R")

# Per worker process: the context (germline set, options) that every chunk
# of one run shares, installed once by the pool's initializer so that it is
# pickled once per worker rather than once per chunk.
_WORKER_CONTEXT: Any = None


def _init_worker(context: Any) -> None:
    global _WORKER_CONTEXT
    # Ctrl-C goes to the whole process group; the parent decides what stops,
    # and a worker dying of it mid-chunk would only add a second traceback.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    _WORKER_CONTEXT = context


def _call_in_worker(fn: Callable[[Any, T], R], chunk: T) -> R:
    return fn(_WORKER_CONTEXT, chunk)


def check_threads(threads: object) -> int:
    """A thread or worker count from the API, checked before any work."""
    if not isinstance(threads, int) or isinstance(threads, bool):
        raise TypeError(f"threads must be an int, not {type(threads).__name__}")
    if not 1 <= threads <= 1024:
        raise ValueError("threads must be between 1 and 1024")
    return threads


def check_client(client: object) -> None:
    """A Dask client from the API (or None), checked before any work."""
    if client is not None and not callable(getattr(client, "submit", None)):
        raise TypeError(f"client must be a distributed.Client, not {type(client).__name__}")


def in_flight_limit(workers: int) -> int:
    """Chunks submitted but not yet written: enough to keep every worker busy."""
    return 2 * max(1, workers) + 1


def ordered_map(
    fn: Callable[[Any, T], R],
    context: Any,
    chunks: Iterable[T],
    processes: int = 1,
) -> Generator[R, None, None]:
    """fn(context, chunk) for every chunk, yielded in input order.

    `processes` above 1 runs the calls in that many worker processes
    (spawned, so no lock or thread of this process is inherited); `fn` and
    `context` must then pickle. On any exit of the consumer (an error, Ctrl-C,
    the generator closed) the workers are stopped before this returns.
    """
    if processes <= 1:
        for chunk in chunks:
            yield fn(context, chunk)
        return
    pool = cf.ProcessPoolExecutor(
        max_workers=processes,
        mp_context=multiprocessing.get_context("spawn"),
        initializer=_init_worker,
        initargs=(context,),
    )
    pending: Deque[cf.Future[R]] = collections.deque()
    limit = in_flight_limit(processes)
    finished = False
    try:
        for chunk in chunks:
            pending.append(pool.submit(_call_in_worker, fn, chunk))
            while len(pending) >= limit:
                yield _result(pending.popleft())
        while pending:
            yield _result(pending.popleft())
        finished = True
    finally:
        if finished:
            pool.shutdown(wait=True)
        else:
            _stop(pool, pending)


def _result(future: cf.Future[R]) -> R:
    # A timed wait keeps the main thread able to take Ctrl-C at once.
    while True:
        try:
            return future.result(timeout=0.2)
        except cf.TimeoutError:
            continue


def _stop(pool: cf.ProcessPoolExecutor, pending: Deque[cf.Future[Any]]) -> None:
    for future in pending:
        future.cancel()
    processes = list(getattr(pool, "_processes", {}).values())
    # Two pipes can hold the pool's threads for good once the workers are
    # killed, and the interpreter's exit waits for those threads: the feeder
    # thread may be blocked writing a chunk that no worker will read, and
    # the pool's manager thread may be blocked reading a result that a
    # killed worker wrote only in part. This process holds the other end of
    # both pipes, so neither call would ever fail on its own: once the
    # workers are gone those ends are closed, and the calls fail and end.
    # (shutdown() drops the pool's references to both queues: take them first)
    call_queue = getattr(pool, "_call_queue", None)
    result_queue = getattr(pool, "_result_queue", None)
    if call_queue is not None:
        call_queue.cancel_join_thread()
    pool.shutdown(wait=False, cancel_futures=True)
    for process in processes:
        if process.is_alive():
            process.terminate()
    for process in processes:
        process.join(timeout=5)
    ends = [getattr(call_queue, "_reader", None),
            getattr(result_queue, "_writer", None)]
    for end in ends:
        if end is not None:
            with contextlib.suppress(OSError):
                end.close()


def ordered_map_threads(
    fn: Callable[[Any, T], R],
    context: Any,
    chunks: Iterable[T],
    threads: int = 1,
) -> Generator[R, None, None]:
    """fn(context, chunk) on `threads` threads of this process, in input order.

    For chunk functions that spend most of their time outside the
    interpreter lock (compiled scans, decompression, compression): no
    pickling, and the consumer reads the next chunks while the threads work.
    An error of the chunk iterator is raised only after the results of the
    chunks before it, so that the first bad record in input order is the
    one reported. Every thread is joined before this returns or raises.
    """
    pool = cf.ThreadPoolExecutor(max_workers=max(1, threads), thread_name_prefix="obel-chunk")
    pending: Deque[cf.Future[R]] = collections.deque()
    limit = in_flight_limit(threads)
    it = iter(chunks)
    try:
        while True:
            try:
                chunk = next(it)
            except StopIteration:
                break
            except Exception:
                while pending:
                    yield _result(pending.popleft())
                raise
            pending.append(pool.submit(fn, context, chunk))
            while len(pending) >= limit:
                yield _result(pending.popleft())
        while pending:
            yield _result(pending.popleft())
    finally:
        for future in pending:
            future.cancel()
        # Running chunks cannot be interrupted; they are short, so wait.
        pool.shutdown(wait=True, cancel_futures=True)
