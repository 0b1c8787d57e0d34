"""Stand-in for the host tool's Seller Sprite category API client."""

from __future__ import annotations

from typing import Any, Mapping

import httpx

from tarnix.seller_sprite.domain.exceptions import SellerSpriteApiError

CATEGORY_NODES_PATH = "/v2/category/nodes"


class SellerSpriteCategoryClient:
    """卖家精灵类目接口的异步客户端。

    GET {base_url}/v2/category/nodes?marketId=..&table=..&nodeIdPath=..&nodeLabelPath=..
    returns a JSON object whose node list sits at "items" or at "data" -> "items".
    """

    def __init__(
        self,
        base_url: str,
        *,
        timeout: float = 10.0,
        headers: Mapping[str, str] | None = None,
    ) -> None:
        self.base_url = str(base_url).rstrip("/")
        self._client = httpx.AsyncClient(
            base_url=self.base_url,
            timeout=timeout,
            headers=dict(headers or {}),
        )

    async def category_nodes(
        self,
        *,
        market_id: Any,
        table: str,
        node_id_path: str | None = None,
        node_label_path: str | None = None,
    ) -> dict[str, Any]:
        """查询类目节点，返回含 "items" 列表的字典。"""
        params: dict[str, str] = {"marketId": str(market_id), "table": str(table)}
        if node_id_path:
            params["nodeIdPath"] = node_id_path
        if node_label_path:
            params["nodeLabelPath"] = node_label_path
        response = await self._client.get(CATEGORY_NODES_PATH, params=params)
        if response.status_code >= 400:
            raise SellerSpriteApiError(
                f"卖家精灵类目接口请求失败：HTTP {response.status_code}",
                status_code=response.status_code,
            )
        try:
            payload = response.json()
        except ValueError as exc:
            raise SellerSpriteApiError("卖家精灵类目接口返回的不是合法 JSON") from exc
        if isinstance(payload, list):
            return {"items": payload}
        if not isinstance(payload, dict):
            raise SellerSpriteApiError("卖家精灵类目接口返回结构错误")
        return payload

    async def aclose(self) -> None:
        await self._client.aclose()

    async def __aenter__(self) -> "SellerSpriteCategoryClient":
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        await self.aclose()
