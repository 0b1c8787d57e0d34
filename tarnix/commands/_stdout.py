"""stdout as every command writes it: each write whole, and a reader that goes away ending the command as such.

``steady_stdout`` sets it up before a command runs and ``finish_stdout``
writes out what it still holds; ``abandon_stdout`` silences it once the
reader is gone. Every command starts through here, help and --version
included, so it loads nothing the interpreter has not already loaded.
"""

from __future__ import annotations

import io
import os
import sys


class _WholeWrites(io.RawIOBase):
    """stdout's file, each write carried out whole or failing.

    Unbuffered (python -u, PYTHONUNBUFFERED), sys.stdout writes straight to
    the file, and one write(2) into a pipe whose reader goes away part-way
    returns the part it wrote without an error: the rest would be dropped and
    the command end as if all was well.
    """

    def __init__(self, raw) -> None:
        super().__init__()
        self._raw = raw

    def writable(self) -> bool:
        return True

    def fileno(self) -> int:
        return self._raw.fileno()

    def isatty(self) -> bool:
        return self._raw.isatty()

    def write(self, data) -> int:
        view = memoryview(data).cast("B")
        done = 0
        while done < len(view):
            wrote = self._raw.write(view[done:])
            if wrote is None:  # a non-blocking file that is full: wait until it takes more
                import select

                select.select([], [self._raw], [])
                continue
            done += wrote
        return done

    def close(self) -> None:  # the file stays open for the interpreter to finish with
        super().close()


def steady_stdout() -> None:
    """Makes every write to stdout whole (see _WholeWrites), where the interpreter does not already."""
    stream = sys.stdout
    raw = getattr(stream, "buffer", None)
    if not isinstance(raw, io.FileIO):
        return  # buffered: its writer already writes everything or fails
    sys.stdout = io.TextIOWrapper(_WholeWrites(raw), encoding=stream.encoding, errors=stream.errors,
                                  line_buffering=stream.line_buffering, write_through=True)


def finish_stdout() -> None:
    """Writes out what stdout still holds; a failure here is the command's, not the interpreter's at exit."""
    stream = sys.stdout
    if stream is None:
        return
    stream.flush()
    buffer = getattr(stream, "buffer", None)
    if buffer is not None:
        buffer.flush()


def abandon_stdout() -> None:
    """After the reader of stdout went away (or its disk filled): nothing more can be written, and nothing may
    complain of it.

    stdout is pointed at /dev/null, so that what it still holds goes there
    when the interpreter finishes it, instead of raising again.
    """
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
    except OSError:
        return
    try:
        os.dup2(devnull, sys.__stdout__.fileno())
    except (OSError, ValueError, AttributeError):
        pass
    finally:
        os.close(devnull)
