"""Reference-leak check: call a function many times and see what it leaves behind.

A reference leaked on every call shows in one of two places. A reference to an
argument makes that argument's reference count grow by exactly the number of
calls; a new object kept alive by every call leaves one more block of the
interpreter's allocator behind per call (``sys.getallocatedblocks``, the count
CPython's own reference-leak runs watch). A sound function levels off once its
caches have filled in the warm-up. Leaks grow with the number of calls and
noise does not, so a round needs just enough calls for one reference or one
object per call to stand clear of the noise: a few hundred, not thousands.

Cost: the collections run with everything that was alive before the check
frozen (``gc.freeze``), so each walks only what the calls made, not the whole
test session's heap; and counting blocks needs no tracemalloc, which slows
every allocation of the calls two- to threefold.
"""

from __future__ import annotations

import gc
import os
import sys
from typing import Any, Callable

# The one place that decides how thorough the check is, by interpreter version.
# CPython 3.10, the version the modules are released for, gets the full check:
# memory and reference counts, with the longer rounds the memory check needs.
# CI also runs the suite on 3.11-3.13; there the check judges the arguments'
# reference counts only, over short rounds: a leaked object in code that all
# versions share is caught by the 3.10 run, and the allocator's noise (the
# specialising interpreter's caches, immortal objects) differs from version to
# version and is calibrated on 3.10 only.
FULL = sys.version_info[:2] == (3, 10)

# Under AddressSanitizer the allocator is malloc behind ASan's quarantine (the
# interpreter's block count stays at zero), so memory is judged in the
# ordinary run only; reference counts in both.
MEMORY_CHECK = FULL and not os.environ.get("TARNIX_ASAN")

# Calls per round. With the memory check, 200 calls put a leak of one object
# per call at 200 blocks per round against a limit of 100, where sound
# functions stay within a handful (whole workbook exports excepted: see
# tests/xlsx_routes.py). Reference counts are exact: a leak moves an
# argument's count by the number of calls, shared objects (interned strs,
# small ints) move by a few at most, so 50 calls per round are plenty there.
ROUNDS = 200 if MEMORY_CHECK else 50
MIN_ROUNDS = 50
# Allocator blocks of growth per call tolerated in a round: half an object, so
# one object per call fails.
PER_CALL_SLACK = 0.5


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


def plan(rounds: int | None = None, warmup: int | None = None) -> tuple[int, int]:
    """(calls per round, warm-up calls) for a test asking for ``rounds`` and ``warmup`` (None: the defaults)."""
    if not MEMORY_CHECK:
        # Only the counts are judged, and they need no more than the short
        # default, whatever a test asks for its memory's sake.
        n = ROUNDS if rounds is None else max(MIN_ROUNDS, min(rounds, ROUNDS))
        return n, n // 2
    # A test asks for more calls or a longer warm-up where its function's
    # caches are noisy, fewer calls where each is costly.
    n = ROUNDS if rounds is None else rounds
    return n, (max(1, n // 2) if warmup is None else warmup)


def assert_no_leak(fn: Callable[..., Any], *args: Any, raises: type[BaseException] | None = None,
                   rounds: int | None = None, warmup: int | None = None, **kwargs: Any) -> None:
    """Fails when calling ``fn(*args, **kwargs)`` leaks memory or references.

    With ``raises``, every call must raise that exception (error paths leak too).
    """
    n, warm = plan(rounds, warmup)
    values = args + tuple(kwargs.values())
    gc.freeze()
    try:
        _run(fn, args, kwargs, raises, warm)  # caches fill, lazy imports happen
        gc.collect()
        refs_before = [sys.getrefcount(v) for v in values]
        marks = [sys.getallocatedblocks()]
        # A leak grows in every round; a cache filling up once does not.
        for _ in range(2):
            _run(fn, args, kwargs, raises, n)
            gc.collect()
            marks.append(sys.getallocatedblocks())
        refs_after = [sys.getrefcount(v) for v in values]
    finally:
        gc.unfreeze()
    growth = [b - a for a, b in zip(marks, marks[1:])]
    assert not MEMORY_CHECK or min(growth) < n * PER_CALL_SLACK, \
        f"{fn!r}: {growth} allocator blocks more after each round of {n} calls"
    # A reference leaked per call moves a count by the 2n calls of the rounds.
    grown = [after - before for before, after in zip(refs_before, refs_after)]
    assert all(g < n for g in grown), f"{fn!r}: argument reference counts grew by {grown} in {2 * n} calls"
