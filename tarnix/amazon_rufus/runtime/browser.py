"""Headless Chromium for Rufus runs: the system browser driven through Playwright.

Only an installed Chromium is used (Debian's ``chromium``, or the binary named
by ``TARNIX_CHROMIUM``); Playwright never downloads a browser here. Every
launch starts from a fresh profile folder unless the caller names one.
"""

from __future__ import annotations

import os
import shutil
import tempfile
from contextlib import contextmanager
from typing import Any, Iterator

CHROMIUM_ARGS = (
    "--no-sandbox",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
)

# Set by the AddressSanitizer test run; a preloaded sanitizer runtime has no
# business in the browser or its driver.
_CHILD_ENV_DROP = ("LD_PRELOAD",)


class BrowserUnavailable(RuntimeError):
    """Chromium or Playwright is not installed."""


def find_chromium() -> str | None:
    """Path of the system Chromium, or None when none is installed."""
    named = os.environ.get("TARNIX_CHROMIUM")
    if named:
        return named if os.access(named, os.X_OK) else None
    return shutil.which("chromium")


def browser_unavailable_reason(executable: str | None = None) -> str | None:
    """Why a headless Chromium run cannot start here, or None when it can."""
    try:
        import playwright.sync_api  # noqa: F401
    except ImportError:
        return "the Python package 'playwright' is not installed (pip install playwright)"
    if executable is not None:
        if not os.access(executable, os.X_OK):
            return f"chromium executable {executable!r} not found"
    elif find_chromium() is None:
        return "no chromium executable found (apt-get install chromium, or set TARNIX_CHROMIUM)"
    return None


@contextmanager
def _without_preload() -> Iterator[None]:
    saved = {name: os.environ.pop(name) for name in _CHILD_ENV_DROP if name in os.environ}
    try:
        yield
    finally:
        os.environ.update(saved)


@contextmanager
def chromium_page(executable: str | None = None, user_data_dir: str | None = None) -> Iterator[Any]:
    """An open page of a headless system Chromium; the browser closes on exit."""
    reason = browser_unavailable_reason(executable)
    if reason:
        raise BrowserUnavailable(reason)
    from playwright.sync_api import sync_playwright

    executable = executable or find_chromium()
    with tempfile.TemporaryDirectory(prefix="tarnix-chromium-") as fresh:
        with _without_preload():
            manager = sync_playwright().start()
        try:
            context = manager.chromium.launch_persistent_context(
                user_data_dir or fresh,
                executable_path=executable,
                headless=True,
                args=list(CHROMIUM_ARGS),
            )
            try:
                yield context.pages[0] if context.pages else context.new_page()
            finally:
                context.close()
        finally:
            manager.stop()
