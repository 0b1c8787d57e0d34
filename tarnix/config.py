"""Stand-in for the host tool's configuration module.

Environment: TARNIX_CONFIG_DIR, XDG_CONFIG_HOME (read at import for CONFIG_DIR);
TARNIX_OPS_BASE_URL, TARNIX_<ALIAS>_TOKEN, TARNIX_<ALIAS>_SESSION_ID,
TARNIX_HTTP_TIMEOUT (read at call time).
"""

from __future__ import annotations

import os
import re
from pathlib import Path
from typing import Mapping

ENV_CONFIG_DIR = "TARNIX_CONFIG_DIR"
ENV_OPS_BASE_URL = "TARNIX_OPS_BASE_URL"
ENV_HTTP_TIMEOUT = "TARNIX_HTTP_TIMEOUT"

DEFAULT_OPS_BASE_URL = "http://127.0.0.1:8000"
# Long enough for a slow Rufus answer to start streaming, short enough that a
# server that has gone away is noticed.
DEFAULT_HTTP_TIMEOUT = 30.0


def config_dir(environ: Mapping[str, str] | None = None) -> Path:
    """The user's configuration directory (it need not exist)."""
    env = os.environ if environ is None else environ
    explicit = env.get(ENV_CONFIG_DIR)
    if explicit:
        return Path(explicit).expanduser()
    xdg = env.get("XDG_CONFIG_HOME")
    if xdg:
        return Path(xdg).expanduser() / "tarnix"
    return Path.home() / ".config" / "tarnix"


CONFIG_DIR: Path = config_dir()


def ops_base_url() -> str:
    """Base URL of the operations system, without trailing "/"."""
    value = (os.environ.get(ENV_OPS_BASE_URL) or "").strip()
    return (value or DEFAULT_OPS_BASE_URL).rstrip("/")


def _alias_env(alias: str, suffix: str) -> str:
    slug = re.sub(r"[^0-9A-Za-z]+", "_", alias or "ops").strip("_").upper() or "OPS"
    return f"TARNIX_{slug}_{suffix}"


def token_env_name(alias: str = "ops") -> str:
    return _alias_env(alias, "TOKEN")


def session_env_name(alias: str = "ops") -> str:
    return _alias_env(alias, "SESSION_ID")


def auth_token(alias: str = "ops") -> str | None:
    """Bearer token configured for an authentication alias, or None."""
    return (os.environ.get(token_env_name(alias)) or "").strip() or None


def auth_session_id(alias: str = "ops") -> str | None:
    """Login session id configured for an authentication alias, or None."""
    return (os.environ.get(session_env_name(alias)) or "").strip() or None


def http_timeout() -> float:
    """Seconds to wait for a server to connect or to send more, for the tool's own HTTP calls.

    TARNIX_HTTP_TIMEOUT, else DEFAULT_HTTP_TIMEOUT. A setting that is not a
    number of seconds above 0 raises ValueError naming it: falling back to the
    default would hide a typo behind a different wait.
    """
    raw = (os.environ.get(ENV_HTTP_TIMEOUT) or "").strip()
    if not raw:
        return DEFAULT_HTTP_TIMEOUT
    try:
        return positive_seconds(raw)
    except ValueError as exc:
        raise ValueError(f"{ENV_HTTP_TIMEOUT}: {exc}") from None


def positive_seconds(text: str) -> float:
    """A number of seconds above 0 (and finite), from its text; ValueError otherwise."""
    try:
        seconds = float(text)
    except ValueError:
        raise ValueError(f"{text!r} is not a number of seconds") from None
    if not 0 < seconds < float("inf"):
        raise ValueError(f"{text!r}: give a number of seconds above 0")
    return seconds
