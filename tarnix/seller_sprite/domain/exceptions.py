"""Stand-in for the host tool's Seller Sprite error classes."""

from __future__ import annotations


class SellerSpriteError(Exception):
    """卖家精灵相关错误的基类。"""

    code = "SELLER_SPRITE_ERROR"

    def __init__(self, message: str = "") -> None:
        super().__init__(message)
        self.message = message


class SellerSpriteConfigError(SellerSpriteError):
    """卖家精灵配置或参数错误（依赖缺失、类目无法解析等）。"""

    code = "SELLER_SPRITE_CONFIG_ERROR"


class SellerSpriteApiError(SellerSpriteError):
    """卖家精灵接口请求失败。"""

    code = "SELLER_SPRITE_API_ERROR"

    def __init__(self, message: str = "", *, status_code: int | None = None) -> None:
        super().__init__(message)
        self.status_code = status_code
