"""Stand-in for the host tool's Amazon Rufus error classes."""

from __future__ import annotations


class RufusError(Exception):
    """Rufus 相关错误的基类。"""

    code = "RUFUS_ERROR"

    def __init__(self, message: str = "") -> None:
        super().__init__(message)
        self.message = message


class RufusReplayError(RufusError):
    """Rufus 请求重放失败（种子请求无效等）。"""

    code = "RUFUS_REPLAY_ERROR"


class UnsupportedMarketplaceError(RufusError, ValueError):
    """不支持的 Amazon 国家站点。"""

    code = "UNSUPPORTED_MARKETPLACE"
