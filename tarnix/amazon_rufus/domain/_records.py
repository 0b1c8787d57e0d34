"""Stand-in for the host tool's Amazon Rufus records of a replay run (made the first time models names one)."""

from __future__ import annotations

from dataclasses import dataclass, field

TYPE_CHECKING = False  # the annotations are text: typing is not needed to run
if TYPE_CHECKING:
    from typing import Any


@dataclass
class SeedRequestRecord:
    """浏览器中捕获的 Rufus 种子请求。"""

    request_url: str
    request_headers: dict[str, Any] = field(default_factory=dict)
    request_body: str = ""
    tab_id: Any = None
    asin: str | None = None


@dataclass
class AnswerData:
    """一题的 Rufus 回答。"""

    raw_text: str = ""
    thread_id: str | None = None
    text: str = ""
    is_success: bool = True
    question: str | None = None
    asin: str | None = None
    blocks: list[dict[str, Any]] = field(default_factory=list)
    product_links: list[Any] = field(default_factory=list)
    recommended_asins: list[Any] = field(default_factory=list)
    summary_text: str = ""
    error: str | None = None

    def to_record(self) -> dict[str, Any]:
        """转换为报告使用的回答记录（前端字段名）。"""
        return {
            "question": self.question,
            "asin": self.asin,
            "threadId": self.thread_id,
            "isSuccess": self.is_success,
            "text": self.text,
            "blocks": list(self.blocks),
            "productLinks": list(self.product_links),
            "recommendedAsins": list(self.recommended_asins),
            "summaryText": self.summary_text,
            "error": self.error,
        }


RufusAnswer = AnswerData
