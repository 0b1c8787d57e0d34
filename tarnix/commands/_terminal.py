"""What the commands show people: tables, progress bars and JSON.

Tables come from rich, which measures text by its display width, so Chinese
and other wide characters line up. On a terminal they get a frame; when
stdout is a pipe or a file they are plain space-aligned columns whose layout
depends only on the data. Progress bars go to stderr, and only when stderr is
a terminal.
"""

from __future__ import annotations

import json
import sys
from contextlib import contextmanager
from dataclasses import dataclass
from typing import Any, Iterator, Sequence

_PLAIN_WIDTH = 100_000  # never wrap plain output: its layout must not depend on a window


@dataclass(frozen=True)
class Column:
    title: str
    numeric: bool = False


def _console(stream, terminal: bool):
    from rich.console import Console

    if terminal:
        return Console(file=stream, highlight=False)
    return Console(file=stream, width=_PLAIN_WIDTH, color_system=None, highlight=False, emoji=False,
                   markup=False, force_terminal=False, soft_wrap=False)


def print_table(columns: Sequence[Column], rows: Sequence[Sequence[Any]], *, title: str | None = None,
                stream=None) -> None:
    from rich import box
    from rich.table import Table
    from rich.text import Text

    stream = stream if stream is not None else sys.stdout
    terminal = _is_terminal(stream)
    table = Table(title=title if terminal else None, box=box.ROUNDED if terminal else None,
                  show_edge=terminal, pad_edge=terminal, header_style="bold" if terminal else "")
    for column in columns:
        table.add_column(column.title, justify="right" if column.numeric else "left",
                         no_wrap=not terminal, overflow="fold")
    for row in rows:
        table.add_row(*(Text("" if cell is None else str(cell)) for cell in row))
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


def print_json(value: Any) -> None:
    sys.stdout.write(json.dumps(value, ensure_ascii=False, indent=2) + "\n")
    sys.stdout.flush()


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
        self._progress.update(self._task, description=text)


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
        yield _Bar(bar, bar.add_task(description, total=total))


def thousands(value: Any) -> str:
    """1234567 -> "1,234,567"; text and missing values as they are."""
    if isinstance(value, bool) or value is None:
        return "" if value is None else str(value)
    if isinstance(value, int):
        return f"{value:,}"
    if isinstance(value, float):
        return f"{value:,.0f}" if value.is_integer() else f"{value:,.2f}"
    return str(value)
