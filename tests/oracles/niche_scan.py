"""A plain-Python model of the niche scan page reader, used as the oracle in tests.

It is written straight from the documented rules, on the interpreter's own
HTMLParser and re, so comparing the native module against it checks both the
native page reader and the native parser class.
"""

from __future__ import annotations

import re
from html import unescape
from html.parser import HTMLParser
from typing import Any
from urllib.parse import parse_qs, urlparse


def parse_niche_scan_html(html: str) -> list[dict[str, Any]]:
    parser = TableParser()
    parser.feed(html)
    markets: list[dict[str, Any]] = []
    current = None
    for row in parser.rows:
        if len(row) > 14:
            current = parse_main_row(row)
            markets.append(current)
        elif current is not None and row:
            merge_detail_row(current, row[0])
            current = None
    return markets


class TableParser(HTMLParser):
    def __init__(self) -> None:
        super().__init__(convert_charrefs=True)
        self.rows: list = []
        self._in_table = False
        self._table_depth = 0
        self._row = None
        self._cell = None

    def handle_starttag(self, tag, attrs):
        attributes = {name: value if isinstance(value, str) and value else "" for name, value in attrs}
        if tag == "table":
            if self._in_table:
                self._table_depth += 1
            elif attributes.get("id") == "table-condition-search":
                self._in_table = True
                self._table_depth = 1
            return
        if not self._in_table:
            return
        if tag == "tr":
            self._row = []
        elif tag == "td" and self._row is not None:
            self._cell = {"parts": [], "links": []}
        elif tag == "a" and self._cell is not None:
            self._cell["links"].append(attributes)
        elif tag == "br" and self._cell is not None:
            self._cell["parts"].append("\n")

    def handle_endtag(self, tag):
        if not self._in_table:
            return
        if tag == "td" and self._row is not None and self._cell is not None:
            self._row.append({"lines": clean_lines(self._cell["parts"]), "links": self._cell["links"]})
            self._cell = None
        elif tag == "tr" and self._row is not None:
            if self._row:
                self.rows.append(self._row)
            self._row = None
        elif tag == "table":
            self._table_depth -= 1
            if self._table_depth <= 0:
                self._in_table = False

    def handle_data(self, data):
        if self._cell is not None:
            self._cell["parts"].append(data)


def clean_lines(parts: list[str]) -> list[str]:
    lines = (re.sub(r"\s+", " ", line).strip() for line in unescape("".join(parts)).splitlines())
    return [line for line in lines if line]


def _lines(cell):
    return cell.get("lines") or []


def first(cell):
    return nth(cell, 0)


def nth(cell, index):
    lines = _lines(cell)
    return lines[index] if index < len(lines) else ""


def number(value):
    text = str(value or "").strip()
    if not text or text.upper() == "N/A":
        return None
    found = re.search(r"-?[\d,.]+", text)
    if not found:
        return None
    try:
        result = float(found.group(0).replace(",", ""))
    except ValueError:
        return None
    return int(result) if result.is_integer() else result


def match(text, pattern):
    found = re.search(pattern, text)
    return found.group(1) if found else ""


def market_title(cell):
    for line in _lines(cell):
        if line.startswith("第") or (line.startswith("(") and line.endswith(")")):
            continue
        return line
    return ""


def market_cn(cell):
    for line in reversed(_lines(cell)):
        if line.startswith("(") and line.endswith(")"):
            return line[1:-1]
    return ""


def join_lines(cell):
    return "\n".join(_lines(cell))


def percent_after_label(cell, label):
    lines = _lines(cell)
    for index, line in enumerate(lines):
        if line.rstrip(":") == label and index + 1 < len(lines):
            value = number(lines[index + 1])
            return None if value is None else float(value)
    return None


def last_number_line(cell):
    for line in reversed(_lines(cell)):
        if re.search(r"\d", line):
            return line
    return ""


def path_after(lines, label):
    start = next((i for i, line in enumerate(lines) if line == label), None)
    if start is None:
        return ""
    parts = []
    for item in lines[start + 1:]:
        if item in ("›", "市场分析"):
            continue
        if ":" in item:
            break
        parts.append(item)
    return ":".join(parts)


def after(line, label):
    return line[line.index(label) + len(label):]


def value_after(lines, label):
    for index, line in enumerate(lines):
        if not line.startswith(label):
            continue
        inline = after(line, label).strip()
        if inline:
            return inline
        for candidate in lines[index + 1:index + 4]:
            if candidate and ":" not in candidate and re.search(r"\d", candidate):
                return candidate
    return ""


def exact(value, name, kind):
    """The module's argument test for a parameter that takes exactly `kind`."""
    if type(value) is not kind:
        note = (". Subclasses of built-in types are not accepted, pass an exact instance."
                if isinstance(value, kind) else "")
        raise TypeError(f"Argument '{name}' has incorrect type (expected {kind.__name__}, "
                        f"got {type(value).__name__}){note}")


def is_value(value):
    exact(value, "value", str)
    text = (value or "").strip()
    if not text:
        return False
    return text.upper() == "N/A" or bool(re.search(r"\d", text))


def is_secondary_value_label(value):
    exact(value, "value", str)
    return value.strip().rstrip(":") in ("同类目均值", "同类目搜索购买比")


def values_after(lines, label, count):
    start, first = next(((i, line) for i, line in enumerate(lines) if line.startswith(label)), (None, None))
    if start is None:
        return []
    values = []
    inline = after(first, label).strip()
    if inline:
        values.append(inline)
    for line in lines[start + 1:]:
        if len(values) >= count:
            break
        if ":" in line and not is_value(line) and not is_secondary_value_label(line):
            break
        if is_value(line):
            values.append(line)
    return values


def parse_main_row(cells):
    c = cells
    row = {
        "rank": number(first(c[0])),
        "market": market_title(c[1]),
        "marketCn": market_cn(c[1]),
        "sampleQuantity": join_lines(c[2]),
        "totalSales": number(first(c[3])),
        "avgSales": number(nth(c[4], 0)),
        "headListingAvgSales": number(nth(c[4], 1)),
        "monopoly": number(nth(c[4], 2)),
        "avgRevenue": number(nth(c[5], 0)),
        "headListingAvgRevenue": number(nth(c[5], 1)),
        "avgReviews": number(nth(c[6], 0)),
        "avgRating": number(nth(c[6], 1)),
        "avgBsr": number(nth(c[7], 0)),
        "headListingAvgBsr": number(nth(c[7], 1)),
        "avgSellers": number(nth(c[8], 0)),
        "avgPrice": number(last_number_line(c[8])),
        "sellerTypes": join_lines(c[9]),
        "productConcentration": percent_after_label(c[10], "商品"),
        "brandConcentration": percent_after_label(c[10], "品牌"),
        "sellerConcentration": percent_after_label(c[10], "卖家"),
        "newCount": number(nth(c[11], 0)),
        "newRatio": number(nth(c[11], 1)),
        "totalProducts": number(first(c[12])),
        "returnRate": nth(c[13], 0),
        "categoryReturnRate": nth(c[13], 1),
    }
    row.update(sample_counts(c[2]))
    row.update(seller_type_ratios(c[9]))
    return row


def sample_counts(cell):
    text = join_lines(cell)
    return {key: number(match(text, label + r":\s*([\d,.]+)"))
            for key, label in (("sampleProducts", "商品"), ("sampleBrands", "品牌"), ("sampleSellers", "卖家"))}


def seller_type_ratios(cell):
    text = join_lines(cell)
    return {key: number(match(text, label + r":\s*([\d,.]+%)"))
            for key, label in (("fbaRatio", "FBA"), ("amzRatio", "AMZ"), ("fbmRatio", "FBM"))}


def merge_detail_row(row, cell):
    links = [link for link in cell.get("links", [])
             if "/v2/niche-scan?marketId=" in link.get("href", "") and "nodeIdPath=" in link.get("href", "")]
    if links:
        link = links[-1]
        href = link.get("href", "")
        try:
            query = urlparse(href).query
        except ValueError:  # e.g. an unclosed "[" in the host
            query = "".join(c for c in href if c not in "\t\r\n").partition("#")[0].partition("?")[2]
        query = parse_qs(query)
        row["nodeIdPath"] = (query.get("nodeIdPath") or [""])[0]
        tips = link.get("data-tips") or ""
        if "查询该市场:" in tips:
            row["marketPath"] = tips.split("查询该市场:", 1)[1].strip().replace(" › ", ":")
    lines = cell.get("lines", [])
    row["marketPathCn"] = path_after(lines, "市场路径(中文):")
    for key, label, convert in (
        ("ebcRatio", "A+数量占比:", True), ("newAvgReviews", "新品平均评分数:", True),
        ("newAvgPrice", "新品平均价格:", True), ("newAvgRating", "新品平均星级:", True),
        ("newAvgSales", "新品月均销量:", True), ("newAvgRevenue", "新品月均销售额:", True),
        ("avgWeight", "平均重量:", False), ("avgVolume", "平均体积:", False),
        ("avgProfit", "平均毛利率:", True), ("sellerNation", "卖家所属地:", False),
    ):
        value = value_after(lines, label)
        row[key] = number(value) if convert else value
    values = values_after(lines, "搜索购买比:", 2)
    if values:
        row["searchPurchaseRatio"] = values[0]
    if len(values) > 1:
        row["categorySearchPurchaseRatio"] = values[1]
