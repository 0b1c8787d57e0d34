"""Stand-in for the host tool's authentication client.

Environment (read at call time): TARNIX_<ALIAS>_TOKEN (bearer token, e.g. TARNIX_OPS_TOKEN),
TARNIX_<ALIAS>_SESSION_ID (ops session id sent as the "corvaleUserToken" cookie),
TARNIX_OPS_BASE_URL (where sessions are exchanged for tokens).
"""

from __future__ import annotations

from typing import Any

import httpx

from tarnix import config as settings
from tarnix.auth.config import get_ops_system_url
from tarnix.shared.exceptions import AuthError
from tarnix.shared.http import parse_remote_response

SESSION_COOKIE = "corvaleUserToken"
SESSION_TOKEN_PATH = "/api/v1/auth/session-token"

__all__ = ["AuthClient", "AuthError", "SESSION_COOKIE", "SESSION_TOKEN_PATH"]


class AuthClient:
    """按认证别名提供请求头/Cookie，并可用 ops 会话换取令牌。"""

    def __init__(
        self,
        *,
        token: str | None = None,
        session_id: str | None = None,
        base_url: str | None = None,
        timeout: float | None = None,
    ) -> None:
        self._token = token
        self._session_id = session_id
        self._base_url = base_url
        self._timeout = timeout

    def _ops_url(self) -> str:
        return (self._base_url or get_ops_system_url()).rstrip("/")

    def get_token(self, alias: str = "ops") -> str | None:
        """别名对应的已配置令牌（构造参数优先，其次环境变量）。"""
        return self._token or settings.auth_token(alias)

    def get_session_id(self, alias: str = "ops") -> str | None:
        return self._session_id or settings.auth_session_id(alias)

    def get_token_by_session(self, session_id: str, alias: str = "ops") -> str:
        """用 ops 会话换取 Bearer 令牌。

        GET {ops}/api/v1/auth/session-token?alias=.. with the session cookie;
        the envelope's data holds "token" (or "accessToken"/"access_token").
        """
        if not session_id:
            raise AuthError("缺少 ops 会话，无法换取令牌")
        response = httpx.get(
            self._ops_url() + SESSION_TOKEN_PATH,
            params={"alias": alias},
            cookies={SESSION_COOKIE: session_id},
            timeout=self._timeout or settings.http_timeout(),
        )
        payload = parse_remote_response(response)
        data: Any = payload.get("data")
        token: Any = None
        if isinstance(data, dict):
            token = data.get("token") or data.get("accessToken") or data.get("access_token")
        elif isinstance(data, str):
            token = data
        token = str(token or "").strip()
        if not token:
            raise AuthError("会话换取令牌失败：响应缺少 token")
        return token

    def build_request_auth(self, alias: str = "ops") -> tuple[dict[str, str], dict[str, str]]:
        """返回 (headers, cookies)；两者都是新建的 dict。"""
        token = self.get_token(alias)
        session_id = self.get_session_id(alias)
        if not token and not session_id:
            raise AuthError(
                f"缺少 {alias} 认证信息：请设置 {settings.token_env_name(alias)} "
                f"或 {settings.session_env_name(alias)}"
            )
        headers: dict[str, str] = {}
        cookies: dict[str, str] = {}
        if token:
            headers["Authorization"] = f"Bearer {token}"
        if session_id:
            cookies[SESSION_COOKIE] = session_id
        return headers, cookies
