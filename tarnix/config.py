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
DEFAULT_HTTP_TIMEOUT = 10.0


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
    """Default timeout in seconds for the tool's own HTTP calls."""
    raw = (os.environ.get(ENV_HTTP_TIMEOUT) or "").strip()
    try:
        value = float(raw) if raw else DEFAULT_HTTP_TIMEOUT
    except ValueError:
        return DEFAULT_HTTP_TIMEOUT
    return value if value > 0 else DEFAULT_HTTP_TIMEOUT
