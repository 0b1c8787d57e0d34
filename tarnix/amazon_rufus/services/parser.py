"""Stand-in for the host tool's Amazon Rufus response parser."""

from __future__ import annotations

import json
from typing import Any, Iterator

from tarnix.amazon_rufus.domain.models import AnswerData

THREAD_ID_KEYS = ("threadId", "thread_id", "conversationId", "conversation_id")
TEXT_KEYS = ("answerText", "answer", "text", "content", "markdown")
ERROR_KEYS = ("errorMessage", "error")


def _walk(value: Any) -> Iterator[tuple[str, Any]]:
    """Yield every (key, value) pair of nested dicts, depth first in document order."""
    if isinstance(value, dict):
        for key, item in value.items():
            yield key, item
            yield from _walk(item)
    elif isinstance(value, list):
        for item in value:
            yield from _walk(item)


def _events(text: str) -> list[Any]:
    """Decode a whole JSON document, or JSON lines / SSE "data:" lines."""
    try:
        return [json.loads(text)]
    except ValueError:
        pass
    events: list[Any] = []
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("data:"):
            line = line[5:].strip()
        if not line or line == "[DONE]" or line[0] not in "{[":
            continue
        try:
            events.append(json.loads(line))
        except ValueError:
            continue
    return events


def _merge_text(current: str, piece: str) -> str:
    # Streams send either cumulative snapshots or increments; handle both.
    if not current or piece.startswith(current):
        return piece
    if current.endswith(piece):
        return current
    return current + piece


class RufusParserService:
    """把 Rufus 响应文本解析为 AnswerData。"""

    def parse(self, raw_text: Any) -> AnswerData:
        """解析一次 Rufus 响应；非 JSON 文本按纯文本答案处理（无 thread_id）。"""
        if raw_text is None:
            raw = ""
        elif isinstance(raw_text, bytes):
            raw = raw_text.decode("utf-8", errors="replace")
        else:
            raw = str(raw_text)
        stripped = raw.strip()
        if not stripped:
            return AnswerData(raw_text=raw, is_success=False, error="Rufus 返回空响应")

        events = _events(stripped)
        if not events:
            return AnswerData(raw_text=raw, text=stripped, is_success=True)

        answer = AnswerData(raw_text=raw)
        text = ""
        for event in events:
            for key, value in _walk(event):
                if key in THREAD_ID_KEYS and isinstance(value, str) and value.strip():
                    answer.thread_id = value.strip()
                elif key in TEXT_KEYS and isinstance(value, str) and value:
                    text = _merge_text(text, value)
                elif key == "summaryText" and isinstance(value, str) and value.strip():
                    answer.summary_text = value.strip()
                elif key == "blocks" and isinstance(value, list) and value:
                    answer.blocks = value
                elif key == "productLinks" and isinstance(value, list) and value:
                    answer.product_links = value
                elif key == "recommendedAsins" and isinstance(value, list) and value:
                    answer.recommended_asins = value
                elif key in ERROR_KEYS and isinstance(value, str) and value.strip():
                    answer.error = value.strip()
        answer.text = text.strip()
        answer.is_success = bool(
            answer.text or answer.blocks or answer.product_links or answer.recommended_asins or answer.summary_text
        )
        return answer
