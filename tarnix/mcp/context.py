"""Stand-in for the host tool's per-request agent (MCP) context.

Environment (read at call time): TARNIX_MCP_AGENT_ID -> "X-Tarnix-Agent-Id",
TARNIX_MCP_CLIENT -> "X-Tarnix-Mcp-Client". Headers set with mcp_request_context win.
"""

from __future__ import annotations

import os
from contextlib import contextmanager
from contextvars import ContextVar, Token
from typing import Iterator, Mapping

ENV_HEADERS = (
    ("TARNIX_MCP_AGENT_ID", "X-Tarnix-Agent-Id"),
    ("TARNIX_MCP_CLIENT", "X-Tarnix-Mcp-Client"),
)

_request_headers: ContextVar[Mapping[str, str] | None] = ContextVar("tarnix_mcp_request_headers", default=None)


def get_mcp_request_headers() -> dict[str, str]:
    """当前 agent 调用需附加的请求头（新 dict；非 agent 调用时为空）。"""
    headers: dict[str, str] = {}
    for env_name, header in ENV_HEADERS:
        value = (os.environ.get(env_name) or "").strip()
        if value:
            headers[header] = value
    current = _request_headers.get()
    if current:
        headers.update({str(key): str(value) for key, value in current.items()})
    return headers


def set_mcp_request_headers(headers: Mapping[str, str] | None) -> Token:
    return _request_headers.set(dict(headers) if headers else None)


def reset_mcp_request_headers(token: Token) -> None:
    _request_headers.reset(token)


@contextmanager
def mcp_request_context(headers: Mapping[str, str]) -> Iterator[None]:
    """在 with 块内为当前上下文设置 agent 请求头。"""
    token = set_mcp_request_headers(headers)
    try:
        yield
    finally:
        reset_mcp_request_headers(token)
