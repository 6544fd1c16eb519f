"""Chunk functions on a Dask distributed cluster, results in input order.

`ordered_map_dask` is `parallel.ordered_map` with a `distributed.Client` in
place of the process pool: the same chunk function, the same bounded number
of chunks in flight, the same input order, so a table written from its
results is byte for byte the one a single process writes.

The shared context (germline set and options, or a target set) reaches each
worker process once, as a worker plugin: the scheduler keeps it and hands it
to every worker that is connected or joins later, a worker restarted after a
crash included. Scattered data would not do: the scheduler's memory manager
trims a broadcast down to one copy within seconds, and when the worker
holding that copy dies the data is gone and every chunk that needs it is
cancelled. Each chunk's records travel inside its task, so the scheduler
can run the task again elsewhere when its worker dies.

This module imports Dask; nothing imports it unless a client is given.
"""

from __future__ import annotations

import collections
import contextlib
import pickle
import uuid
from typing import Any, Callable, Deque, Generator, Iterable, TypeVar

import dask
from distributed import Client, Future, KilledWorker, WorkerPlugin, get_worker

from .errors import ObelError
from .parallel import in_flight_limit

T = TypeVar("T")
R = TypeVar("R")

_PLUGIN_PREFIX = "obel-context-"


class ClusterError(ObelError):
    """The cluster could not finish a chunk: it was cancelled, its workers kept
    dying, or the connection to the scheduler was lost."""


class _ContextPlugin(WorkerPlugin):
    """Carries one run's context to every worker; tasks look it up by name."""

    def __init__(self, context: Any) -> None:
        self.context = context


class _Chunk:
    """A chunk's records, pickled once on the client into one bytes object.

    The scheduler unpickles every task it receives and pickles it again for
    the worker; bytes pass through that at the cost of a copy, where a list
    of records would be rebuilt record by record. Dask also walks lists and
    tuples in task arguments looking for futures, which an opaque object
    spares.
    """

    __slots__ = ("payload",)

    def __init__(self, payload: bytes) -> None:
        self.payload = payload

    @classmethod
    def of(cls, records: Any) -> _Chunk:
        return cls(pickle.dumps(records, protocol=pickle.HIGHEST_PROTOCOL))

    def records(self) -> Any:
        return pickle.loads(self.payload)

    def __reduce__(self) -> tuple[type[_Chunk], tuple[bytes]]:
        return _Chunk, (self.payload,)


def _run_chunk(fn: Callable[[Any, T], R], plugin_name: str, chunk: _Chunk) -> R:
    plugin = get_worker().plugins.get(plugin_name)
    if not isinstance(plugin, _ContextPlugin):
        # Only reachable if the run was already stopped and the plugin removed.
        raise ClusterError(f"worker has no context for {plugin_name}")
    result: R = fn(plugin.context, chunk.records())
    return result


def ordered_map_dask(
    client: Client,
    fn: Callable[[Any, T], R],
    context: Any,
    chunks: Iterable[T],
    in_flight: int | None = None,
) -> Generator[R, None, None]:
    """fn(context, chunk) for every chunk on the client's cluster, in input order.

    At most `in_flight` chunks (default: twice the cluster's threads, plus
    one) are submitted and not yet yielded, so this process holds a bounded
    number of chunks whatever the input size. `fn`, `context` and the chunks
    must pickle, and `fn` must be importable on the scheduler and the workers.

    An exception raised by `fn` comes back as raised, type and message
    alike. On any exit of the consumer (an error, Ctrl-C, the generator
    closed) the chunks still in flight are cancelled and the context is
    withdrawn from the workers before this returns.
    """
    if in_flight is None:
        threads = sum(client.nthreads().values())  # type: ignore[no-untyped-call]
        in_flight = in_flight_limit(threads)
    elif not isinstance(in_flight, int) or isinstance(in_flight, bool) or in_flight < 1:
        raise ValueError("in_flight must be a positive int")
    # One name per run: the keys of two runs on one cluster never meet.
    run = uuid.uuid4().hex
    plugin_name = _PLUGIN_PREFIX + run
    prefix = f"{getattr(fn, '__name__', 'chunk')}-{run}-"
    pending: Deque[Future[Any]] = collections.deque()
    client.register_plugin(_ContextPlugin(context), name=plugin_name)
    try:
        for number, chunk in enumerate(chunks):
            # A chunk in its task is what lets the scheduler run it again after
            # a worker dies; the warning about large task graphs assumes
            # the data could have been loaded some other way.
            with dask.config.set({"distributed.admin.large-graph-warning-threshold": "1 TiB"}):
                pending.append(client.submit(_run_chunk, fn, plugin_name, _Chunk.of(chunk),
                                             key=prefix + str(number)))
            del chunk            # not kept while this waits for results
            while len(pending) >= in_flight:
                yield _result(pending)
        while pending:
            yield _result(pending)
    finally:
        _stop(client, pending, plugin_name)


def _result(pending: Deque[Future[Any]]) -> Any:
    # The future leaves `pending` only with its result in hand: on any
    # exception, Ctrl-C included, it is cancelled with the rest.
    head = pending[0]
    try:
        value = head.result()
    except KilledWorker as exc:
        raise ClusterError(f"Dask: {_first_line(exc)}") from None
    except Exception as exc:
        if head.status == "error":
            raise                # the chunk function's own exception
        # Cancelled, lost with the scheduler, or not fetched: the cluster's.
        raise ClusterError(f"Dask: {_first_line(exc)}") from None
    pending.popleft()
    return value


def _first_line(exc: BaseException) -> str:
    text = str(exc).strip()
    return text.splitlines()[0] if text else type(exc).__name__


def _stop(client: Client, pending: Deque[Future[Any]], plugin_name: str) -> None:
    # A lost scheduler must not turn the error being raised into another.
    if client.status not in ("running", "connecting"):
        return
    with contextlib.suppress(Exception):
        if pending:
            client.cancel(list(pending))  # type: ignore[no-untyped-call]
        pending.clear()
        client.unregister_worker_plugin(plugin_name)  # type: ignore[no-untyped-call]
