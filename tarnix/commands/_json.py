"""Reading the command line's JSON inputs: what cannot be read is named with its file and place.

The interpreter's JSON reader says nothing about where a number it cannot
take sits, and takes NaN and Infinity, which JSON does not have; both are
found again here, by walking what was read, and named as "row 3, field
price".
"""

from __future__ import annotations

import json
import math
import sys
from typing import Any, Iterator


def parse(text: str, named: str, *, finite: bool = False) -> Any:
    """The JSON value of ``text``, or a CommandError naming ``named`` ("rows file rows.json").

    With ``finite``, NaN, Infinity and -Infinity are refused with their place.
    """
    from tarnix.cli import CommandError

    constants: list[str] = []

    def constant(token: str) -> float:
        constants.append(token)
        return float(token)

    try:
        data = json.loads(text, parse_constant=constant)
    except json.JSONDecodeError as exc:
        raise CommandError(f"{named} is not valid JSON: {exc.msg} at line {exc.lineno}, column {exc.colno}") \
            from exc
    except RecursionError as exc:
        raise CommandError(f"{named} is nested too deeply") from exc
    except ValueError as exc:  # an integer longer than the interpreter converts
        raise CommandError(_too_long(text, named) or f"{named}: {' '.join(str(exc).split())}") from exc
    if finite and constants:
        for path, value in _leaves(data):
            if isinstance(value, float) and not math.isfinite(value):
                token = "NaN" if value != value else ("Infinity" if value > 0 else "-Infinity")
                raise CommandError(f"{named}: {place(path)}: {token} is not a number a workbook can hold "
                                   "(JSON has no NaN or Infinity)")
    return data


class _Digits(str):
    """The text of an integer too long to convert, kept to be found again."""


def _too_long(text: str, named: str) -> str | None:
    limit = getattr(sys, "get_int_max_str_digits", lambda: 0)()
    if not limit:
        return None

    def integer(digits: str) -> Any:
        return _Digits(digits) if len(digits.lstrip("-")) > limit else int(digits)

    try:
        data = json.loads(text, parse_int=integer)
    except (ValueError, RecursionError):
        return None
    for path, value in _leaves(data):
        if isinstance(value, _Digits):
            return (f"{named}: {place(path)}: an integer of {len(value.lstrip('-')):,} digits is too long to "
                    f"read (the limit is {limit:,} digits)")
    return None


def _leaves(value: Any, path: tuple[Any, ...] = ()) -> Iterator[tuple[tuple[Any, ...], Any]]:
    """Every value that is neither object nor array, with its path, in document order."""
    stack = [(path, value)]
    while stack:
        path, value = stack.pop()
        if isinstance(value, dict):
            stack.extend(reversed([(path + (key,), item) for key, item in value.items()]))
        elif isinstance(value, list):
            stack.extend(reversed([(path + (index,), item) for index, item in enumerate(value)]))
        else:
            yield path, value


def place(path: tuple[Any, ...]) -> str:
    """Where a value sits: "row 3, field price.amount" in a list of rows, else "field a.b[2]"."""
    parts = []
    rest = path
    if rest and isinstance(rest[0], int):
        parts.append(f"row {rest[0] + 1}")
        rest = rest[1:]
    if rest:
        field = ""
        for step in rest:
            field += f"[{step}]" if isinstance(step, int) else (f".{step}" if field else str(step))
        parts.append(f"field {field}")
    return ", ".join(parts) or "the top value"
