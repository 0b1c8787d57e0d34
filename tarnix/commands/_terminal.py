"""What the commands show people: tables, progress bars and JSON.

Tables come from rich, which measures text by its display width, so Chinese
and other wide characters line up. On a terminal they get a frame; when
stdout is a pipe or a file they are plain space-aligned columns whose layout
depends only on the data. Progress bars go to stderr, and only when stderr is
a terminal.

Text that came from a server or a file passes through ``shown`` before it is
printed, so that it is read, never obeyed by the terminal. stdout itself is
set up and finished in ``_stdout``.
"""

from __future__ import annotations

import re
import sys
from collections import namedtuple
from contextlib import contextmanager

TYPE_CHECKING = False  # typing itself is not loaded at run time
if TYPE_CHECKING:
    from typing import Any, Iterator, Sequence

_PLAIN_WIDTH = 100_000  # never wrap plain output: its layout must not depend on a window

# What a terminal would act on rather than show: control sequences (CSI, as
# ESC [ or the one byte 0x9b), strings sent to the terminal (OSC, DCS, SOS,
# PM, APC) up to their terminator, other escapes, and every other control
# character but newline and tab. An unterminated string loses only its
# introducer: its text is harmless once nothing can start it.
_SEQUENCE = re.compile(
    r"(?:\x1b\[|\x9b)[0-?]*[ -/]*[@-~]"
    r"|(?:\x1b[\]PX^_]|[\x90\x98\x9d\x9e\x9f])[^\x07\x1b\x9c]*(?:\x07|\x1b\\|\x9c)"
    r"|\x1b[ -/]*[0-~]?"
    r"|[\x00-\x08\x0b-\x1f\x7f-\x9f]")
_C1 = re.compile(r"[\x7f-\x9f]")


def shown(text: Any) -> str:
    """``text`` as it may reach a terminal: escape sequences and control characters (but newline and tab) removed."""
    text = "" if text is None else str(text)
    return _SEQUENCE.sub("", text) if _SEQUENCE.search(text) else text


# A table's column: its title, and whether its cells are numbers (right-aligned).
# The commands that print tables load this module: no dataclasses (inspect, ast), no json.
Column = namedtuple("Column", "title numeric", defaults=(False,))


def _console(stream, terminal: bool):
    from rich.console import Console

    class _Console(Console):
        def on_broken_pipe(self) -> None:
            # rich would end the process with status 1; the command line ends
            # it as the reader going away instead.
            raise BrokenPipeError

    if terminal:
        return _Console(file=stream, highlight=False)
    return _Console(file=stream, width=_PLAIN_WIDTH, color_system=None, highlight=False, emoji=False,
                   markup=False, force_terminal=False, soft_wrap=False)


def print_table(columns: Sequence[Column], rows: Sequence[Sequence[Any]], *, title: str | None = None,
                stream=None) -> None:
    from rich import box
    from rich.table import Table
    from rich.text import Text

    stream = stream if stream is not None else sys.stdout
    terminal = _is_terminal(stream)
    title = shown(title) if title else title
    table = Table(title=title if terminal else None, box=box.ROUNDED if terminal else None,
                  show_edge=terminal, pad_edge=terminal, header_style="bold" if terminal else "")
    for column in columns:
        table.add_column(column.title, justify="right" if column.numeric else "left",
                         no_wrap=not terminal, overflow="fold")
    for row in rows:
        table.add_row(*(Text(shown(cell)) for cell in row))
    console = _console(stream, terminal)
    if terminal:
        console.print(table)
        return
    if title:
        stream.write(title + "\n")
    with console.capture() as captured:
        console.print(table)
    stream.write("".join(line.rstrip() + "\n" for line in captured.get().splitlines()))
    stream.flush()


def say(text: Any, stream=None) -> None:
    """One line of text (that may hold what came from a server or a file) on stdout."""
    print(shown(text), file=stream if stream is not None else sys.stdout)


def json_text(value: Any, stream=None) -> str:
    """``value`` as indented JSON for ``stream`` (default stdout), ending in a newline.

    Text stays as it is where the stream takes UTF-8; elsewhere it is escaped
    (\\uXXXX), which every JSON reader reads back the same. The C1 control
    characters, which JSON leaves raw and some terminals obey, are escaped
    everywhere.
    """
    import json

    stream = stream if stream is not None else sys.stdout
    text = json.dumps(value, ensure_ascii=not _takes_utf8(stream), indent=2) + "\n"
    return _C1.sub(lambda m: f"\\u{ord(m.group()):04x}", text)


def print_json(value: Any) -> None:
    sys.stdout.write(json_text(value))
    sys.stdout.flush()


def _takes_utf8(stream) -> bool:
    import codecs

    try:
        return codecs.lookup(stream.encoding or "").name == "utf-8"
    except (AttributeError, LookupError):
        return False


def refuse_bytes_on_terminal(target: str | None, option: str, what: str, example: str) -> None:
    """A file's bytes asked for on stdout ("-") while stdout is a terminal are refused: they would garble the screen."""
    if target == "-" and _is_terminal(sys.stdout):
        from tarnix.cli import UsageError

        raise UsageError(f"{option} - writes {what} to stdout, which is a terminal; redirect it "
                         f"(... {option} - > {example}) or give a file name")


def _is_terminal(stream) -> bool:
    try:
        return stream.isatty()
    except (AttributeError, ValueError):
        return False


class _Silent:
    def advance(self, step: int = 1) -> None:
        pass

    def describe(self, text: str) -> None:
        pass


class _Bar:
    def __init__(self, progress, task) -> None:
        self._progress, self._task = progress, task

    def advance(self, step: int = 1) -> None:
        self._progress.advance(self._task, step)

    def describe(self, text: str) -> None:
        self._progress.update(self._task, description=_plain_markup(text))


def _plain_markup(text: str) -> str:
    # A bar's description is rich markup: a file name such as "[red]x.html" is shown as it is.
    from rich.markup import escape

    return escape(shown(text))


@contextmanager
def progress(total: int | None, description: str) -> Iterator[_Bar | _Silent]:
    """A progress bar on stderr while the block runs; nothing when stderr is not a terminal."""
    if not _is_terminal(sys.stderr):
        yield _Silent()
        return
    from rich.console import Console
    from rich.progress import BarColumn, MofNCompleteColumn, Progress, TextColumn, TimeElapsedColumn

    console = Console(file=sys.stderr)
    with Progress(TextColumn("{task.description}"), BarColumn(), MofNCompleteColumn(), TimeElapsedColumn(),
                  console=console, transient=True) as bar:
        yield _Bar(bar, bar.add_task(_plain_markup(description), total=total))


def thousands(value: Any) -> str:
    """1234567 -> "1,234,567"; text and missing values as they are."""
    if isinstance(value, bool) or value is None:
        return "" if value is None else str(value)
    if isinstance(value, int):
        return f"{value:,}"
    if isinstance(value, float):
        return f"{value:,.0f}" if value.is_integer() else f"{value:,.2f}"
    return str(value)
