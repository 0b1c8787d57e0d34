"""Stand-in for the host tool's Seller Sprite request payload helpers."""

from __future__ import annotations

import re
from typing import Any

# Seller Sprite's numeric market identifiers by marketplace code.
MARKET_IDS: dict[str, int] = {
    "US": 1,
    "UK": 3,
    "GB": 3,
    "DE": 4,
    "FR": 5,
    "JP": 6,
    "CA": 7,
    "IT": 8,
    "ES": 9,
    "IN": 10,
}

# Period keys that mean "the latest 30 days"; the category table for them is "nearly".
RECENT_TABLE = "nearly"
_RECENT_PERIODS = frozenset({"", "30d", "nearly", "latest30", "last30", "recent"})
_MONTH_RE = re.compile(r"^(\d{4})[-/.]?(\d{1,2})(?:[-/.]?\d{1,2})?$")

_CSV_SPLIT_RE = re.compile(r"[,，]")


def csv(value: Any) -> list[str]:
    """把逗号分隔文本或列表拆成去空白的非空文本列表。"""
    if value is None:
        return []
    if isinstance(value, str):
        parts = _CSV_SPLIT_RE.split(value)
    elif isinstance(value, (list, tuple, set, frozenset)):
        parts = [item for item in value if item is not None]
    else:
        parts = [value]
    return [text for text in (str(part).strip() for part in parts) if text]


def month_name(value: Any) -> str:
    """把月份参数或时间窗口转换为类目表名：近 30 天为 "nearly"，月份为 "YYYYMM"。"""
    text = "" if value is None else str(value).strip()
    if text.lower() in _RECENT_PERIODS:
        return RECENT_TABLE
    match = _MONTH_RE.match(text)
    if match:
        year, month = match.group(1), int(match.group(2))
        if 1 <= month <= 12:
            return f"{year}{month:02d}"
    return text


def market_id(value: Any) -> Any:
    """站点代码（如 "US"）转换为卖家精灵市场 ID；其他值原样返回。"""
    if isinstance(value, str):
        code = value.strip().upper()
        if code in MARKET_IDS:
            return MARKET_IDS[code]
    return value
