"""Rufus 请求重放服务。"""

from typing import Any

from tarnix.amazon_rufus.domain.models import AnswerData, SeedRequestRecord
from tarnix.amazon_rufus.services.parser import RufusParserService

class RufusReplayService:
    """基于 seed request 逐题重放 Rufus。"""

    REPLAY_HEADER_ALLOWLIST: set[str]
    parser: Any

    def __init__(self, parser: RufusParserService | None = None) -> None: ...
    def build_payload(
        self, seed_body: str, question: str, thread_id: str | None = None, asin: str | None = None
    ) -> dict[str, Any]:
        """基于 seed body 复刻扩展端 Rufus 请求上下文。"""
    def build_replay_url(self, seed: SeedRequestRecord) -> str:
        """补齐扩展端 Rufus replay URL 参数。"""
    def replay(self, seed: SeedRequestRecord, questions: list[str]) -> list[AnswerData]:
        """无页面句柄时返回失败占位，正式运行由页面重放实现覆盖。"""
    def replay_with_page(self, page: Any, seed: SeedRequestRecord, questions: list[str]) -> list[AnswerData]:
        """在页面上下文中逐题 fetch Rufus。"""
    def _build_replay_headers(self, request_headers: dict[str, str]) -> dict[str, str]:
        """提取浏览器允许脚本设置且 Rufus 必需的请求头。"""
    def _upsert_asin_metadata(self, page_context: dict[str, Any], key: str, asin: str) -> None:
        """确保页面 metadata 中存在目标 ASIN。"""
