"""Coverage-guided fuzzing of the niche scan page reader: every route gives the same records.

Each input becomes a page put together from markup fragments, words of the
result table and raw text. `parse_niche_scan_html` must give the same
records, with the same value types (or the same error), on the fast route,
with the row helpers reached through a rebound pass-through `_number`, and
through the interpreter's HTMLParser (a pass-through parser subclass).

    .venv/bin/python fuzz/niche_scan.py -max_total_time=60 [libFuzzer options] [corpus dir]
"""

from __future__ import annotations

import functools
import sys
from pathlib import Path

import atheris

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

with atheris.instrument_imports(include=["html", "urllib", "_markupbase"]):
    import _markupbase  # noqa: F401 - instrumented: the tokenizer's declarations
    import html  # noqa: F401
    import html.parser  # noqa: F401
    import urllib.parse  # noqa: F401

from tarnix.seller_sprite.api import niche_scan as ns  # noqa: E402

PARSER = ns._NicheScanTableParser
NUMBER = ns._number


@functools.wraps(NUMBER)
def pass_through_number(*args, **kwargs):
    return NUMBER(*args, **kwargs)


class PassThroughParser(PARSER):
    def handle_data(self, data):
        super().handle_data(data)


TABLE = '<table id="table-condition-search">'
FRAGMENTS = [
    TABLE, TABLE, "</table>", "<table>", "<tr>", "<tr>", "</tr>", "</tr>", "<td>", "<td>", "<td>", "</td>", "</td>",
    "</td>", "<td colspan=15>", "<th>", "</th>", "<br>", "<br/>", "<div>", "</div>", "<span class='x'>", "</span>",
    "<a href=\"/v2/niche-scan?marketId=1&amp;nodeIdPath=1:2\" data-tips=\"查询该市场: A &amp; B › C\">",
    "<a href='/v2/niche-scan?marketId=2&nodeIdPath=a+b%31&nodeIdPath=9#x' data-tips=查询该市场:X›Y>",
    "<a href=\"http://[::1/v2/niche-scan?marketId=3&nodeIdPath=4\">", "<a href>", "<a disabled href=''>", "</a>",
    "<A HREF=\"/v2/niche-scan?marketId=5&amp;nodeIdPath=中\">", "<script>", "</script>", "<style>", "</style>",
    "<!-- c -->", "<!--", "-->", "<!DOCTYPE html>", "<?pi?>", "<![CDATA[x]]>", "<!x>", "<", ">", "</", "/>",
    "<td\n>", "</td >", "< td>", "<tr\tclass=\"r\">", "<table id=table-condition-search>", "<img src=x />",
    "&amp;", "&amp;amp;", "&lt;", "&gt;", "&sup3;", "&notin;", "&notit;", "&#65;", "&#x41;", "&#0;", "&#x110000;",
    "&", "&;", "&unknown;", "&amp", "&nbsp;",
    # pieces of references the first html.unescape pass leaves for the second
    "&#", "#", "&#38;", "&#x26;", "&#59;", "&#35;", "amp;", "lt", "ThinSpace", "&AMP;", "\u2028", "\xa0",
]
WORDS = [
    "商品", "品牌:", "卖家", "45%", "30.5%", "1,234", "第1名", "(厨房刀具)", "Kitchen", "N/A", "n/a", "约", "$25.99",
    "FBA: 80%", "AMZ: 12.5%", "FBM: 7.5", "商品: ", "１２", "-3.5", "1.2.3", "市场路径(中文):", "›", "市场分析",
    "A+数量占比:", "新品平均价格:", "搜索购买比:", "同类目搜索购买比:", "同类目均值", "2.1%", "平均重量: 1 lb",
    "卖家所属地: CN", "9" * 30, "\u3000", "\xa0", "\u2028", "\x1c", "\r\n", "\n", "\t", " ", "ſ", "İ", "😀",
]


def page_of(fdp: atheris.FuzzedDataProvider) -> str:
    parts = []
    for _ in range(fdp.ConsumeIntInRange(0, 80)):
        kind = fdp.ConsumeIntInRange(0, 9)
        if kind < 5:
            parts.append(fdp.PickValueInList(FRAGMENTS))
        elif kind < 8:
            parts.append(fdp.PickValueInList(WORDS))
        elif kind < 9:  # a main row's worth of cells
            parts.append("<tr>" + "<td>1</td>" * fdp.ConsumeIntInRange(13, 16))
        else:
            parts.append(fdp.ConsumeUnicodeNoSurrogates(fdp.ConsumeIntInRange(0, 16)))
    return "".join(parts)


def outcome(page: str):
    """The records with their value types, or the error raised."""
    try:
        records = ns.parse_niche_scan_html(page)
    except Exception as error:  # noqa: BLE001 - an error is an outcome to compare
        return type(error).__name__, str(error)
    return [[(key, type(value).__name__, value) for key, value in record.items()] for record in records]


def test_one_input(data: bytes) -> None:
    page = page_of(atheris.FuzzedDataProvider(data))
    fast = outcome(page)
    try:
        ns._number = pass_through_number
        helpers = outcome(page)
        ns._number = NUMBER
        ns._NicheScanTableParser = PassThroughParser
        parser = outcome(page)
    finally:
        ns._number = NUMBER
        ns._NicheScanTableParser = PARSER
    if not fast == helpers == parser:
        raise AssertionError(f"routes differ on {page!r}:\nfast    {fast!r}\nhelpers {helpers!r}\nparser  {parser!r}")


def main() -> None:
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
