"""Reference-leak check: call a function many times and watch memory.

A leaked reference keeps an object alive per call, so traced memory grows
with the number of calls; a sound function levels off after warm-up. The
arguments' reference counts must not grow with the number of calls.
"""

from __future__ import annotations

import gc
import os
import sys
import tracemalloc
from typing import Any, Callable

ROUNDS = 2000
# Under AddressSanitizer the allocator is malloc behind ASan's quarantine and
# even plain interpreter code (open() and friends) shows steady growth there,
# so memory is judged in the ordinary run; reference counts in both.
MEMORY_CHECK = not os.environ.get("TARNIX_ASAN")
# Bytes of growth per call tolerated between two equal rounds (allocator
# noise and interned caches stay far below one object per call).
PER_CALL_SLACK = 4


def _run(fn: Callable[..., Any], args: tuple, kwargs: dict, expect: type[BaseException] | None, n: int) -> None:
    for _ in range(n):
        if expect is None:
            fn(*args, **kwargs)
        else:
            try:
                fn(*args, **kwargs)
            except expect:
                pass
            else:
                raise AssertionError(f"{fn!r} did not raise {expect.__name__}")


def assert_no_leak(fn: Callable[..., Any], *args: Any, raises: type[BaseException] | None = None,
                   rounds: int = ROUNDS, **kwargs: Any) -> None:
    """Fails when calling ``fn(*args, **kwargs)`` leaks memory or references.

    With ``raises``, every call must raise that exception (error paths leak too).
    """
    _run(fn, args, kwargs, raises, rounds // 4)  # warm caches
    refs_before = [sys.getrefcount(a) for a in args] + [sys.getrefcount(v) for v in kwargs.values()]
    gc.collect()
    tracemalloc.start()
    try:
        # A leak grows in every round; a cache filling up once does not.
        marks = []
        for _ in range(3):
            _run(fn, args, kwargs, raises, rounds)
            gc.collect()
            marks.append(tracemalloc.get_traced_memory()[0])
    finally:
        tracemalloc.stop()
    growth = [b - a for a, b in zip(marks, marks[1:])]
    assert not MEMORY_CHECK or min(growth) <= rounds * PER_CALL_SLACK, f"{fn!r}: memory grew by {growth} bytes per {rounds} calls"
    refs_after = [sys.getrefcount(a) for a in args] + [sys.getrefcount(v) for v in kwargs.values()]
    # A reference leaked per call shows as growth in the thousands; shared
    # objects (interned strs, small ints) may move by one or two meanwhile.
    grown = [after - before for before, after in zip(refs_before, refs_after)]
    assert all(g < rounds // 2 for g in grown), f"{fn!r}: argument reference counts grew by {grown}"
