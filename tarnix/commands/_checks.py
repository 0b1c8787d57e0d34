"""Checks of option values, made before any work; a wrong value is refused with the valid ones."""

from __future__ import annotations

import argparse
import os
import re

TYPE_CHECKING = False  # typing itself is not loaded at run time
if TYPE_CHECKING:
    from typing import Callable, Iterable

from tarnix import config
from tarnix.cli import offer  # noqa: F401 -- the commands find it with the other checks

RECENT_PERIODS = ("30d", "nearly", "latest30", "last30")
_MONTH_RE = re.compile(r"^(\d{4})-?(\d{2})$")


def _listed(values: Iterable[str]) -> str:
    return ", ".join(values)


def site_code(known: Iterable[str], aliases: dict[str, str] | None = None) -> Callable[[str], str]:
    """An argparse type: a marketplace code in any case, one of ``known``."""
    known = tuple(known)
    aliases = aliases or {}

    def check(value: str) -> str:
        code = value.strip().upper()
        code = aliases.get(code, code)
        if code not in known:
            raise argparse.ArgumentTypeError(f"unknown site {value!r}; known sites: {_listed(known)}")
        return code

    return check


def http_url(value: str) -> str:
    """An http(s) URL with a host, as typed (stripped); anything else raises ValueError.

    Checked before any work: a URL the HTTP client cannot use would otherwise
    fail only once the command tries to connect, and look like a network
    failure.
    """
    from urllib.parse import urlsplit  # here: most commands take no URL

    url = value.strip()
    try:
        parts = urlsplit(url)
        parts.port  # noqa: B018 -- a port that is not a number raises here
    except ValueError:
        parts = None
    if parts is None or parts.scheme.lower() not in ("http", "https") or not parts.hostname:
        raise ValueError(f"{value!r} is not an http(s) URL; give it as https://host[:port], e.g. https://ops.example")
    return url


def base_url(value: str) -> str:
    """An argparse type: an http(s) URL."""
    try:
        return http_url(value)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def month(value: str) -> str:
    """An argparse type: a month as YYYY-MM (or YYYYMM)."""
    match = _MONTH_RE.match(value.strip())
    if not match or not 1 <= int(match.group(2)) <= 12:
        raise argparse.ArgumentTypeError(f"{value!r} is not a month; give it as YYYY-MM, e.g. 2024-05")
    return f"{match.group(1)}-{match.group(2)}"


def period(value: str) -> str:
    """An argparse type: the latest 30 days (30d) or a month (YYYY-MM)."""
    text = value.strip()
    if text.lower() in RECENT_PERIODS:
        return text.lower()
    try:
        return month(text)
    except argparse.ArgumentTypeError:
        raise argparse.ArgumentTypeError(
            f"{value!r} is not a period; give 30d (the latest 30 days) or a month such as 2024-05") from None


def not_blank(what: str) -> Callable[[str], str]:
    """An argparse type: text that is not empty or only spaces."""

    def check(value: str) -> str:
        if not value.strip():
            raise argparse.ArgumentTypeError(f"the {what} is empty")
        return value

    return check


def seconds(value: str) -> float:
    """An argparse type: a number of seconds above 0."""
    try:
        return config.positive_seconds(value)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


TIMEOUT_ENV = {config.ENV_HTTP_TIMEOUT: f"{config.DEFAULT_HTTP_TIMEOUT:g}; seconds to wait for a server to connect "
                                        "or to send more, like --timeout"}


def add_timeout(parser: argparse.ArgumentParser) -> None:
    """The --timeout option of a command that talks to a server."""
    parser.add_argument("--timeout", type=seconds, default=None, metavar="SECONDS",
                        help="seconds to wait for the server to connect or to send more "
                             f"(default: {config.ENV_HTTP_TIMEOUT}, else {config.DEFAULT_HTTP_TIMEOUT:g})")


def http_timeout(args: argparse.Namespace) -> float:
    """The command's timeout: --timeout, else TARNIX_HTTP_TIMEOUT, else the default.

    A setting that is not a number of seconds is refused before any work, as
    a wrong --timeout is.
    """
    if args.timeout is not None:
        return args.timeout
    from tarnix.cli import UsageError

    try:
        return config.http_timeout()
    except ValueError as exc:
        raise UsageError(str(exc)) from None


def waited(args: argparse.Namespace, seconds: float) -> str:
    """How long a command waited and where that limit came from, e.g. "within 0.5 s (--timeout)"."""
    if args.timeout is not None:
        origin = "--timeout"
    elif (os.environ.get(config.ENV_HTTP_TIMEOUT) or "").strip():
        origin = config.ENV_HTTP_TIMEOUT
    else:
        origin = f"the default; set --timeout or {config.ENV_HTTP_TIMEOUT}"
    return f"within {seconds:g} s ({origin})"
