"""The command line's argparse classes: one-line usage errors, and help that keeps its line breaks.

Loaded only when a command line is parsed: argparse brings re and gettext,
about as much as the interpreter's own start, which --version, the completion
script and a kept main help do without.
"""

from __future__ import annotations

import argparse
import sys

from tarnix.cli import UsageError, _columns


class HelpFormatter(argparse.RawDescriptionHelpFormatter):
    """Help that keeps its line breaks, as wide as argparse makes it.

    argparse measures the window through shutil, which loads the compression
    modules; it makes a formatter for every option it is given, so every
    start, not only help, would load them.
    """

    def __init__(self, prog: str, indent_increment: int = 2, max_help_position: int = 24,
                 width: int | None = None) -> None:
        super().__init__(prog, indent_increment, max_help_position, _columns() - 2 if width is None else width)


class Parser(argparse.ArgumentParser):
    """argparse with one-line usage errors and help that keeps its line breaks."""

    def __init__(self, *args, **kwargs) -> None:
        kwargs.setdefault("formatter_class", HelpFormatter)
        super().__init__(*args, **kwargs)

    def error(self, message: str):  # type: ignore[override]
        raise UsageError(f"{message} (see '{self.prog} --help')")

    def _print_message(self, message: str, file=None) -> None:
        # From 3.12 argparse drops a failed write of help or usage silently;
        # a reader that went away must end the command as every other output does.
        if message:
            (file or sys.stderr).write(message)
