"""Stand-in for the host tool's shared error classes."""

from __future__ import annotations

from typing import Any


class TarnixError(Exception):
    """tarnix 错误基类；message 为中文说明，code 为稳定的错误代码。"""

    code = "TARNIX_ERROR"

    def __init__(self, message: str = "") -> None:
        super().__init__(message)
        self.message = message


class AuthError(TarnixError):
    """认证信息缺失或无效。"""

    code = "AUTH_ERROR"


class RemoteError(TarnixError):
    """远端服务错误的基类。"""

    code = "REMOTE_ERROR"


class RemoteHttpError(RemoteError):
    """远端服务返回非 2xx HTTP 状态。"""

    code = "REMOTE_HTTP_ERROR"

    def __init__(self, status_code: int, message: str) -> None:
        super().__init__(message)
        self.status_code = int(status_code)


class RemoteBusinessError(RemoteError):
    """远端服务返回业务失败码。"""

    code = "REMOTE_BUSINESS_ERROR"

    def __init__(self, business_code: Any, message: str) -> None:
        super().__init__(message)
        self.business_code = business_code


class RemoteBadJsonError(RemoteError):
    """远端服务响应不是约定的 JSON 结构。"""

    code = "REMOTE_BAD_JSON"
