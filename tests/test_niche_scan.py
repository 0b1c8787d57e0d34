"""Niche scan page parsing: the table parser class, cell lines and market rows."""

from __future__ import annotations

import builtins
import html.parser
import traceback
from pathlib import Path

import pytest

from niche_routes import PARSER_CLASS, route  # noqa: F401 - every test runs on every route
from oracles import niche_scan as reference
from leakcheck import assert_no_leak
from tarnix.seller_sprite.api import niche_scan as ns

SAMPLE = (Path(ns.__file__).resolve().parents[2] / "samples" / "niche_scan.html").read_text(encoding="utf-8")
TABLE = '<table id="table-condition-search">'
MAIN_KEYS = ["rank", "market", "marketCn", "sampleQuantity", "totalSales", "avgSales", "headListingAvgSales",
             "monopoly", "avgRevenue", "headListingAvgRevenue", "avgReviews", "avgRating", "avgBsr",
             "headListingAvgBsr", "avgSellers", "avgPrice", "sellerTypes", "productConcentration",
             "brandConcentration", "sellerConcentration", "newCount", "newRatio", "totalProducts", "returnRate",
             "categoryReturnRate", "sampleProducts", "sampleBrands", "sampleSellers", "fbaRatio", "amzRatio",
             "fbmRatio"]
DETAIL_KEYS = ["nodeIdPath", "marketPath", "marketPathCn", "ebcRatio", "newAvgReviews", "newAvgPrice", "newAvgRating",
               "newAvgSales", "newAvgRevenue", "avgWeight", "avgVolume", "avgProfit", "sellerNation",
               "searchPurchaseRatio", "categorySearchPurchaseRatio"]


def cell(*lines, links=()):
    return {"lines": list(lines), "links": list(links)}


def rows_of(markup: str) -> list:
    parser = ns._NicheScanTableParser()
    parser.feed(markup)
    return parser.rows


# ---- the module surface ----------------------------------------------------------------


def test_surface():
    import re
    from html import unescape
    from typing import Any
    from urllib.parse import parse_qs, urlparse

    assert (ns.re, ns.unescape, ns.HTMLParser, ns.Any, ns.parse_qs, ns.urlparse) == (
        re, unescape, html.parser.HTMLParser, Any, parse_qs, urlparse)
    cls = PARSER_CLASS
    assert cls.__bases__ == (html.parser.HTMLParser,) and cls.__module__ == "tarnix.seller_sprite.api.niche_scan"
    assert "feed" not in vars(cls) and cls.feed is html.parser.HTMLParser.feed
    assert cls.__init__.__annotations__ == {"return": "None"}
    assert cls.handle_starttag.__annotations__ == {"tag": "str", "attrs": "list[tuple[str, str | None]]",
                                                   "return": "None"}
    assert cls.handle_endtag.__annotations__ == {"tag": "str", "return": "None"}
    assert cls.handle_data.__annotations__ == {"data": "str", "return": "None"}
    assert cls.handle_starttag.__qualname__ == "_NicheScanTableParser.handle_starttag"
    assert ns.__test__ == {}


@pytest.mark.parametrize("name, annotations", [
    ("parse_niche_scan_html", {"html": "str", "return": "list[dict[str, Any]]"}),
    ("_clean_lines", {"parts": "list[str]", "return": "list[str]"}),
    ("_parse_main_row", {"cells": "list[dict[str, Any]]", "return": "dict[str, Any]"}),
    ("_merge_detail_row", {"row": "dict[str, Any]", "cell": "dict[str, Any]", "return": "None"}),
    ("_first", {"cell": "dict[str, Any]", "return": "str"}),
    ("_nth", {"cell": "dict[str, Any]", "index": "int", "return": "str"}),
    ("_market_title", {"cell": "dict[str, Any]", "return": "str"}),
    ("_market_cn", {"cell": "dict[str, Any]", "return": "str"}),
    ("_join_lines", {"cell": "dict[str, Any]", "return": "str"}),
    ("_sample_counts", {"cell": "dict[str, Any]", "return": "dict[str, Any]"}),
    ("_seller_type_ratios", {"cell": "dict[str, Any]", "return": "dict[str, Any]"}),
    ("_percent_after_label", {"cell": "dict[str, Any]", "label": "str", "return": "float | None"}),
    ("_last_number_line", {"cell": "dict[str, Any]", "return": "str"}),
    ("_path_after", {"lines": "list[str]", "label": "str", "return": "str"}),
    ("_value_after", {"lines": "list[str]", "label": "str", "return": "str"}),
    ("_values_after", {"lines": "list[str]", "label": "str", "count": "int", "return": "list[str]"}),
    ("_is_value", {"value": "str", "return": "bool"}),
    ("_is_secondary_value_label", {"value": "str", "return": "bool"}),
    ("_number", {"value": "Any", "return": "float | int | None"}),
    ("_match", {"text": "str", "pattern": "str", "return": "str"}),
])
def test_annotations(name, annotations):
    fn = getattr(ns, name)
    assert fn.__annotations__ == annotations and fn.__name__ == name and fn.__defaults__ is None


@pytest.mark.parametrize("call, message", [
    (lambda: ns.parse_niche_scan_html(b"<table>"),
     "Argument 'html' has incorrect type (expected str, got bytes)"),
    (lambda: ns.parse_niche_scan_html(None), "Argument 'html' has incorrect type (expected str, got NoneType)"),
    (lambda: ns.parse_niche_scan_html(), "parse_niche_scan_html() takes exactly 1 positional argument (0 given)"),
    (lambda: ns._clean_lines(("a",)), "Argument 'parts' has incorrect type (expected list, got tuple)"),
    (lambda: ns._NicheScanTableParser().handle_starttag("a", ()),
     "Argument 'attrs' has incorrect type (expected list, got tuple)"),
    (lambda: ns._NicheScanTableParser().handle_endtag(None),
     "Argument 'tag' has incorrect type (expected str, got NoneType)"),
    (lambda: ns._NicheScanTableParser().handle_data(1), "Argument 'data' has incorrect type (expected str, got int)"),
    (lambda: ns._NicheScanTableParser(1), "__init__() takes exactly 1 positional argument (2 given)"),
    (lambda: ns._merge_detail_row({}, []), "Argument 'cell' has incorrect type (expected dict, got list)"),
    (lambda: ns._nth({}, "0"), "Argument 'index' has incorrect type (expected int, got str)"),
    (lambda: ns._nth({}, 1.9), "Argument 'index' has incorrect type (expected int, got float)"),
    (lambda: ns._nth({}, True), "Argument 'index' has incorrect type (expected int, got bool). "
                                "Subclasses of built-in types are not accepted, pass an exact instance."),
    (lambda: ns._nth([], 1.0), "Argument 'cell' has incorrect type (expected dict, got list)"),
    (lambda: ns._values_after([], "x", 2.0), "Argument 'count' has incorrect type (expected int, got float)"),
    (lambda: ns._values_after([], "x", count=False), "Argument 'count' has incorrect type (expected int, got bool). "
                                                     "Subclasses of built-in types are not accepted, pass an exact instance."),
    (lambda: ns._values_after([], "x"), "_values_after() takes exactly 3 positional arguments (2 given)"),
    (lambda: ns._is_value(None), "Argument 'value' has incorrect type (expected str, got NoneType)"),
    (lambda: ns._match("a", pattern=None), "Argument 'pattern' has incorrect type (expected str, got NoneType)"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_str_subclass_is_refused_and_traceback_names_the_function():
    class Page(str):
        pass

    with pytest.raises(TypeError) as info:
        ns.parse_niche_scan_html(Page(""))
    assert str(info.value).startswith("Argument 'html' has incorrect type (expected str, got Page). ")
    entry = traceback.extract_tb(info.value.__traceback__)[-1]
    assert (entry.name, entry.filename) == ("tarnix.seller_sprite.api.niche_scan.parse_niche_scan_html",
                                            "tarnix/seller_sprite/api/niche_scan.py")


# ---- the table parser ------------------------------------------------------------------


def test_parser_initial_state():
    parser = ns._NicheScanTableParser()
    assert parser.convert_charrefs is True
    assert (parser.rows, parser._in_table, parser._table_depth, parser._row, parser._cell) == ([], False, 0, None, None)
    assert list(vars(parser))[-5:] == ["rows", "_in_table", "_table_depth", "_row", "_cell"]


@pytest.mark.parametrize("markup, rows", [
    # only the table with exactly this id is read
    ('<table id="Table-Condition-Search"><tr><td>a</td></tr></table>', []),
    ("<table><tr><td>a</td></tr></table>", []),
    # header rows of th cells are empty and not recorded
    (f"{TABLE}<tr><th>h</th></tr><tr><td>a</td></tr></table>", [[{"lines": ["a"], "links": []}]]),
    # br and self-closing br make lines; whitespace runs collapse; a blank cell has no lines
    (f"{TABLE}<tr><td>a<br>b<br/>c</td><td>x  y\n z</td><td> \u3000\xa0</td></tr></table>",
     [[{"lines": ["a", "b", "c"], "links": []}, {"lines": ["x y", "z"], "links": []}, {"lines": [], "links": []}]]),
    # character references: text twice, attribute values once
    (f'{TABLE}<tr><td>&amp;amp; <a href="/x?a=1&amp;amp;b=2" data-tips="t" flag>&lt;</a></td></tr></table>',
     [[{"lines": ["& <"], "links": [{"href": "/x?a=1&amp;b=2", "data-tips": "t", "flag": ""}]}]]),
    # attribute names lower-cased, the later of a repeated name wins, empty values are ""
    (f'{TABLE}<tr><td><A HREF="1" href=2 title="">x</A></td></tr></table>',
     [[{"lines": ["x"], "links": [{"href": "2", "title": ""}]}]]),
    # a td opened inside an open td replaces it
    (f"{TABLE}<tr><td>lost<td>kept</td></tr></table>", [[{"lines": ["kept"], "links": []}]]),
    # a nested table: its rows are recorded, the enclosing row is lost
    (f"{TABLE}<tr><td>a</td><td><table><tr><td>n</td></tr></table></td><td>b</td></tr></table>",
     [[{"lines": ["n"], "links": []}]]),
    (f"{TABLE}<tr><td>a</td><td><table><tr><td>n</td></tr><tr><th>h</th></tr><tr><td>m</td></tr></table></td>"
     "<td>b</td></tr><tr><td>c</td></tr></table>",
     [[{"lines": ["n"], "links": []}], [{"lines": ["m"], "links": []}], [{"lines": ["c"], "links": []}]]),
    # rows after the result table closes are not read; a later table with the id is
    (f"{TABLE}<tr><td>a</td></tr></table><tr><td>out</td></tr>{TABLE}<tr><td>b</td></tr></table>",
     [[{"lines": ["a"], "links": []}], [{"lines": ["b"], "links": []}]]),
    # a row without </tr> at the end of input is never recorded
    (f"{TABLE}<tr><td>a</td></tr><tr><td>b</td>", [[{"lines": ["a"], "links": []}]]),
    # comments produce nothing; script content is text, its tags are not read
    (f"{TABLE}<tr><td>a<!-- <td>x</td> --><script>'<td>&amp;'</script>b</td></tr></table>",
     [[{"lines": ["a'<td>&'b"], "links": []}]]),
])
def test_parser_rows(markup, rows):
    assert rows_of(markup) == rows
    assert rows == reference_rows(markup)


def reference_rows(markup):
    parser = reference.TableParser()
    parser.feed(markup)
    return parser.rows


def test_parser_handlers_directly():
    parser = ns._NicheScanTableParser()
    parser.handle_starttag("table", [("id", "table-condition-search")])
    parser.handle_starttag("tr", [])
    parser.handle_starttag("td", [])
    parser.handle_data("a")
    parser.handle_starttag("br", [])
    parser.handle_starttag("a", [("href", None), ("x", ""), ["y", "1"]])
    parser.handle_endtag("td")
    parser.handle_endtag("tr")
    assert parser.rows == [[{"lines": ["a"], "links": [{"href": "", "x": "", "y": "1"}]}]]
    parser.handle_endtag("table")
    assert (parser._in_table, parser._table_depth) == (False, 0)
    with pytest.raises(ValueError, match="not enough values to unpack"):
        parser.handle_starttag("a", [("x",)])
    with pytest.raises(TypeError, match="cannot unpack non-iterable int object"):
        parser.handle_starttag("a", [1])


@pytest.mark.parametrize("parts, lines", [
    (["a", "\n", "b"], ["a", "b"]),
    (["x  y\n z"], ["x y", "z"]),
    (["  "], []),
    ([], []),
    (["&lt;", "b"], ["<b"]),
    (["&amp;lt;"], ["&lt;"]),  # one pass here; the tokenizer made the first
    (["&am", "p;"], ["&"]),
    (["a\r\nb\x0bc\x0cd\x1ce\x1df\x1eg\x85h\u2028i\u2029j"], list("abcdefghij")),
    (["a\x1fb"], ["a b"]),  # a whitespace character that is no line boundary
    (["\u3000x\xa0\xa0y\u3000"], ["x y"]),
])
def test_clean_lines(parts, lines):
    assert ns._clean_lines(parts) == lines == reference.clean_lines(parts)


# ---- whole pages ---------------------------------------------------------------------------


def main_cells(**overrides):
    cells = [cell(str(i)) for i in range(15)]
    for index, value in overrides.items():
        cells[int(index[1:])] = value
    return cells


def row_markup(cells):
    def td(c):
        links = "".join(f'<a href="{link["href"]}" data-tips="{link.get("data-tips", "")}">x</a>'
                        for link in c["links"])
        return "<td>" + "<br>".join(c["lines"]) + links + "</td>"
    return "<tr>" + "".join(td(c) for c in cells) + "</tr>"


def test_sample_page_records():
    records = ns.parse_niche_scan_html(SAMPLE)
    assert [list(r) for r in records] == [MAIN_KEYS + DETAIL_KEYS] * 3 + [MAIN_KEYS] + [MAIN_KEYS + DETAIL_KEYS] * 2
    first = records[0]
    assert first["market"] == "Kitchen Knives" and first["marketCn"] == "厨房刀具"
    assert first["nodeIdPath"] == "1055398:284507:289851"
    assert first["marketPath"] == "Home & Kitchen:Kitchen & Dining:Cutlery:Kitchen Knives"
    assert first["marketPathCn"] == "家居:厨房:刀具"
    assert first["avgVolume"].endswith("in³") and isinstance(first["productConcentration"], float)
    assert records == reference.parse_niche_scan_html(SAMPLE)


def test_rows_pair_up_into_records():
    main = row_markup(main_cells())
    detail = "<tr><td>A+数量占比: 5%</td></tr>"
    page = f"{TABLE}{detail}{main}{detail}{detail}{main}{main}</table>"
    records = ns.parse_niche_scan_html(page)
    assert [list(r) for r in records] == [MAIN_KEYS + DETAIL_KEYS[2:13], MAIN_KEYS, MAIN_KEYS]
    assert records[0]["ebcRatio"] == 5
    fourteen = row_markup(main_cells()[:14])
    assert ns.parse_niche_scan_html(f"{TABLE}{fourteen}</table>") == []
    assert ns.parse_niche_scan_html("") == [] and ns.parse_niche_scan_html("<table>") == []


# ---- market rows ----------------------------------------------------------------------------


@pytest.mark.parametrize("value, number", [
    ("1,234", 1234), ("4.5", 4.5), ("12.0", 12), ("35.2%", 35.2), ("-3.5", -3.5), ("约 3,000 件", 3000),
    ("N/A", None), ("n/a", None), (" n/A ", None), ("", None), ("-", None), ("abc", None), ("1.2.3", None),
    ("１２", 12), ("٣.٥", 3.5), (None, None), (0, None), (7, 7), (2.5, 2.5), ("a-b-7", -7), ("-.", None),
    (".5", 0.5), ("1.", 1), ("$25.99", 25.99), ("9" * 400, float("inf")),
])
def test_number(value, number):
    result = ns._number(value)
    assert result == number and type(result) is type(number)
    assert reference.number(value) == number


def test_main_row_cells():
    cells = main_cells(
        c1=cell("第1名", "(厨房刀具)", "Kitchen Knives"),
        c2=cell("商品:", "1,500", "品牌: 20", "卖家: x"),
        c4=cell("100", "200"),
        c8=cell("8.5"),
        c9=cell("AMZ: 12.5%", "FBA: 80%", "FBM: 7.5"),
        c10=cell("商品", "45%", "品牌:", "30.5%", "卖家"),
        c13=cell("5.2%"),
    )
    record = ns._parse_main_row(cells)
    assert list(record) == MAIN_KEYS
    assert (record["market"], record["marketCn"]) == ("Kitchen Knives", "厨房刀具")
    assert (record["sampleProducts"], record["sampleBrands"], record["sampleSellers"]) == (1500, 20, None)
    assert (record["avgSales"], record["headListingAvgSales"], record["monopoly"]) == (100, 200, None)
    assert record["avgSellers"] == record["avgPrice"] == 8.5
    assert (record["fbaRatio"], record["amzRatio"], record["fbmRatio"]) == (80, 12.5, None)
    assert type(record["fbaRatio"]) is int
    assert record["productConcentration"] == 45.0 and type(record["productConcentration"]) is float
    assert (record["brandConcentration"], record["sellerConcentration"]) == (30.5, None)
    assert (record["returnRate"], record["categoryReturnRate"]) == ("5.2%", "")
    assert record == reference.parse_main_row(cells)
    with pytest.raises(IndexError):
        ns._parse_main_row(cells[:13])


@pytest.mark.parametrize("lines, title, cn", [
    (["第1名", "(厨房刀具)", "Kitchen Knives"], "Kitchen Knives", "厨房刀具"),
    (["(a)", "(b)"], "", "b"),
    ([], "", ""),
    (["第", "x(", "()"], "x(", ""),
])
def test_market_title_and_cn(lines, title, cn):
    assert (ns._market_title(cell(*lines)), ns._market_cn(cell(*lines))) == (title, cn)


@pytest.mark.parametrize("cell_value, nth", [
    ({"lines": ["a", "b"]}, ["a", "b", "", ""]),
    ({"lines": None}, ["", "", "", ""]),
    ({}, ["", "", "", ""]),
])
def test_nth_first_join(cell_value, nth):
    assert [ns._nth(cell_value, i) for i in range(4)] == nth
    assert ns._first(cell_value) == nth[0]
    assert ns._join_lines(cell_value) == "\n".join(x for x in nth if x)
    assert ns._nth({"lines": ["a", "b"]}, -1) == "b"
    assert ns._nth({"lines": ["a", "b"]}, 2**70) == ""


def test_last_number_line_and_percent():
    assert ns._last_number_line(cell("1", "a2", "x")) == "a2"
    assert ns._last_number_line(cell("x", "٣")) == "٣"
    assert ns._last_number_line(cell("²")) == ""  # a superscript is no decimal digit
    assert ns._percent_after_label(cell("商品:::", "45"), "商品") == 45.0
    assert ns._percent_after_label(cell("x", "商品"), "商品") is None
    assert ns._percent_after_label(cell("商品", "n/a", "商品", "3"), "商品") is None


@pytest.mark.parametrize("lines, label, value", [
    (["新品平均价格:", "约", "$25.99"], "新品平均价格:", "$25.99"),
    (["新品平均价格:"], "新品平均价格:", ""),
    (["新品平均价格: 12 "], "新品平均价格:", "12"),
    (["新品平均价格:", "a: 1", "", "2"], "新品平均价格:", "2"),
    (["新品平均价格:", "x", "y", "z", "4"], "新品平均价格:", ""),
    (["新品平均价格:", "x", "新品平均价格:", "5"], "新品平均价格:", "5"),
])
def test_value_after(lines, label, value):
    assert ns._value_after(lines, label) == value == reference.value_after(lines, label)


@pytest.mark.parametrize("lines, count, values", [
    (["搜索购买比:", "2.1%", "同类目搜索购买比:", "1.8%", "平均毛利率:", "30%"], 2, ["2.1%", "1.8%"]),
    (["搜索购买比:", "平均毛利率:", "30%"], 2, []),
    (["搜索购买比: 2.1%", "N/A"], 2, ["2.1%", "N/A"]),
    (["搜索购买比: 2.1%", "N/A"], 0, ["2.1%"]),
    (["x", "搜索购买比:", "a", "同类目均值:", "3", "4"], 5, ["3", "4"]),
])
def test_values_after(lines, count, values):
    assert ns._values_after(lines, "搜索购买比:", count) == values
    assert reference.values_after(lines, "搜索购买比:", count) == values


@pytest.mark.parametrize("value, is_value, secondary", [
    ("", False, False), ("  ", False, False), ("n/A", True, False), ("x1", True, False), ("abc", False, False),
    (" 同类目均值:: ", False, True), ("同类目搜索购买比", False, True), ("同类目均值 :", False, False),
])
def test_value_tests(value, is_value, secondary):
    assert (ns._is_value(value), ns._is_secondary_value_label(value)) == (is_value, secondary)


def test_path_after_and_match():
    lines = ["市场路径(中文):", "家居", "›", "厨房", "市场分析", "A+数量占比:"]
    assert ns._path_after(lines, "市场路径(中文):") == "家居:厨房"
    assert ns._path_after(["x"], "市场路径(中文):") == ""
    assert ns._match("商品:\n 1,500", r"商品:\s*([\d,.]+)") == "1,500"
    assert ns._match("x", r"(y)") == "" and ns._match("x", r"x(y)?") is None


def test_merge_detail_row():
    href = "/v2/niche-scan?marketId=1&nodeIdPath="
    links = [{"href": "/v2/niche-scan?marketId=1&nodeIdPath=1%3A2", "data-tips": "查询该市场: A › B"},
             {"href": "/other"}, {"x": "no href"},
             {"href": href + "7:8&nodeIdPath=9#top", "data-tips": " 查询该市场: Home › Kitchen "}]
    row = {"rank": 1}
    assert ns._merge_detail_row(row, {"lines": ["卖家所属地: CN"], "links": links}) is None
    assert list(row) == ["rank", "nodeIdPath", "marketPath", *DETAIL_KEYS[2:13]]
    assert (row["nodeIdPath"], row["marketPath"], row["sellerNation"]) == ("7:8", "Home:Kitchen", "CN")
    row = {}
    ns._merge_detail_row(row, {"links": [{"href": href, "data-tips": "查询该市场:Home›Kitchen"}]})
    assert (row["nodeIdPath"], row["marketPath"], row["marketPathCn"]) == ("", "Home›Kitchen", "")
    row = {}
    ns._merge_detail_row(row, {"links": [{"href": href + "1", "data-tips": "no marker"}]})
    assert "marketPath" not in row and row["nodeIdPath"] == "1"


@pytest.mark.parametrize("href, node", [
    # hrefs that urlparse refuses: the query is still the text after the first "?" and before any "#"
    ("//[ab/v2/niche-scan?marketId=1&nodeIdPath=3#x", "3"),
    ("//a]b/v2/niche-scan?marketId=1&nodeIdPath=4", "4"),
    ("//h\uff03x/v2/niche-scan?marketId=1&nodeIdPath=5", "5"),
    ("//[ab/v2/niche-scan?marketId=1&nodeIdPath=", ""),
    ("#//[ab/v2/niche-scan?marketId=1&nodeIdPath=6", ""),
])
def test_unsplittable_href_is_no_error(href, node):
    link = {"href": href, "data-tips": "查询该市场: A › B"}
    for merge in (ns._merge_detail_row, reference.merge_detail_row):
        row = {}
        merge(row, {"lines": [], "links": [link]})
        assert (row["nodeIdPath"], row["marketPath"]) == (node, "A:B")
    markup = href.replace("&", "&amp;")
    page = f'{TABLE}{row_markup(main_cells())}<tr><td><a href="{markup}">x</a></td></tr></table>'
    records = ns.parse_niche_scan_html(page)
    assert records[0]["nodeIdPath"] == node and records == reference.parse_niche_scan_html(page)


def test_listed_page_cases():
    main = row_markup(main_cells())
    # only the id "table-condition-search" exactly, letter case included
    assert ns.parse_niche_scan_html(f'<table id="Table-condition-search">{main}</table>') == []
    # the row whose </tr> never comes is missing
    records = ns.parse_niche_scan_html(f"{TABLE}{main}{main[:-5]}")
    assert len(records) == 1
    # an href written with &amp; holds a single ampersand, page text &amp;amp; becomes one ampersand
    page = (f'{TABLE}{main}<tr><td>平均重量: a &amp;amp; b<a href="/v2/niche-scan?marketId=1&amp;nodeIdPath=7&amp;x=1"'
            f' data-tips="查询该市场: Home &amp;amp; Garden › Tools"></a></td></tr></table>')
    record = ns.parse_niche_scan_html(page)[0]
    assert (record["nodeIdPath"], record["marketPath"], record["avgWeight"]) == ("7", "Home &amp; Garden:Tools",
                                                                                   "a & b")
    assert [record] == reference.parse_niche_scan_html(page)


def test_listed_record_cases():
    record = ns._parse_main_row(main_cells(c9=cell("AMZ: 12.5%", "FBA: 80%", "FBM: 7.5%")))
    assert (record["amzRatio"], record["fbaRatio"], record["fbmRatio"]) == (12.5, 80, 7.5)
    assert type(record["fbaRatio"]) is int
    assert ns._parse_main_row(main_cells(c9=cell("FBA: 80")))["fbaRatio"] is None
    row = {}
    ns._merge_detail_row(row, cell("新品平均价格:", "约", "$25.99", "搜索购买比:", "平均毛利率:", "30%"))
    assert (row["newAvgPrice"], row["avgProfit"]) == (25.99, 30)
    assert "searchPurchaseRatio" not in row and "categorySearchPurchaseRatio" not in row
    row = {}
    ns._merge_detail_row(row, cell("搜索购买比: 2.1%", "N/A"))
    assert (row["searchPurchaseRatio"], row["categorySearchPurchaseRatio"]) == ("2.1%", "N/A")


@pytest.mark.parametrize("fn, args, result", [
    # an empty label: every line starts with it, and the part after it is the whole line
    (ns._value_after, (["", "a1"], ""), "a1"),
    (ns._value_after, (["x:", "a: 1", "2"], "x:"), "2"),
    (ns._values_after, (["a1", "b2", "c3"], "", 2), ["a1", "b2"]),
])
def test_label_helpers_edge_cases(fn, args, result):
    assert fn(*args) == result
    assert getattr(reference, fn.__name__.lstrip("_"))(*args) == result


def test_globals_are_read_at_call_time(monkeypatch):
    monkeypatch.setattr(ns, "_nth", lambda c, i: "42")
    assert ns._first({}) == "42"
    monkeypatch.setattr(ns, "_number", lambda v: ("n", v))
    assert ns._parse_main_row(main_cells())["rank"] == ("n", "42")
    monkeypatch.delattr(ns, "_join_lines")
    with pytest.raises(NameError, match="name '_join_lines' is not defined"):
        ns._sample_counts({})


# ---- leaks ----------------------------------------------------------------------------------


def rows_page(details: list) -> str:
    """A result table of one-figure main rows, each followed by the detail row given (None for none)."""
    rows = "".join("<tr>" + "<td>1</td>" * 15 + "</tr>" + ("" if d is None else f"<tr><td colspan=15>{d}</td></tr>")
                   for d in details)
    return f'<table id="table-condition-search">{rows}</table>'


# every shape of record: no detail row; no link; a link without a path and one value; a path and two values
LINK = '<a href="/v2/niche-scan?marketId=1&amp;nodeIdPath=2"{}>x</a><br>'
RECORD_SHAPES = rows_page([None, "A+数量占比: 47%", LINK.format("") + "搜索购买比: 2.1%",
                           LINK.format(' data-tips="查询该市场: a › b"') + "搜索购买比:<br>2.1%<br>1.8%", None])


@pytest.mark.parametrize("fn, args", [
    (ns.parse_niche_scan_html, (SAMPLE,)),
    (ns.parse_niche_scan_html, (RECORD_SHAPES,)),
    (ns.parse_niche_scan_html, (SAMPLE.replace("<!--", "<?pi?><!--", 1),)),  # the parser class path
    # references both html.unescape passes read, one held over a <br>, one left to html.unescape itself
    (ns.parse_niche_scan_html, (SAMPLE.replace("<br>", "&amp&#65;&amp;amp;&amp;#x4<b></b>1;&amp<br>&amp;#" + "1" * 70 + ";<br>"),)),
    (ns._clean_lines, (["a &amp;amp; b", "\n", "c"],)),
    (ns._parse_main_row, (main_cells(c9=cell("FBA: 80%"), c10=cell("商品", "45%")),)),
    (ns._merge_detail_row, ({}, {"lines": ["搜索购买比: 1", "2"], "links": [
        {"href": "/v2/niche-scan?marketId=1&nodeIdPath=2", "data-tips": "查询该市场: a › b"}]})),
    (ns._merge_detail_row, ({}, {"links": [{"href": "//[x/v2/niche-scan?marketId=1&nodeIdPath=2"}]})),
    (ns._number, ("约 3,000 件",)),
    (ns._number, ("1.2.3",)),
    (ns._values_after, (["搜索购买比:", "2.1%", "同类目均值:", "1"], "搜索购买比:", 2)),
    (ns._value_after, (["a:", "x", "1"], "a:")),
    (ns._path_after, (["p", "a", "›", "b"], "p")),
    (ns._is_secondary_value_label, ("同类目均值:",)),
])
def test_no_leak(fn, args):
    assert_no_leak(fn, *args, rounds=100 if fn is ns.parse_niche_scan_html else None)


@pytest.mark.parametrize("fn, args, error", [
    (ns.parse_niche_scan_html, (b"x",), TypeError),
    (ns._clean_lines, ([1],), TypeError),
    (ns._parse_main_row, ([{}],), IndexError),
    (ns._merge_detail_row, ({}, []), TypeError),
    (ns._nth, ({}, "x"), TypeError),
    (ns._values_after, ([], "x", True), TypeError),
    (ns._merge_detail_row, ({}, {"links": [{"href": None}]}), TypeError),
    (ns._percent_after_label, ({"lines": ["a", 5]}, "x"), AttributeError),
    (ns._nth, ({"lines": ["a"]}, -2**63), IndexError),
])
def test_no_leak_on_errors(fn, args, error):
    assert_no_leak(fn, *args, raises=error)


def test_parser_methods_do_not_leak():
    parser = ns._NicheScanTableParser()
    parser.feed(TABLE)

    def cycle():
        parser.handle_starttag("tr", [])
        parser.handle_starttag("td", [])
        parser.handle_starttag("a", [("href", "x"), ("y", None)])
        parser.handle_data("text")
        parser.handle_endtag("td")
        parser.handle_endtag("tr")
        parser.rows.clear()

    assert_no_leak(cycle)
    assert_no_leak(ns._NicheScanTableParser)
    assert_no_leak(parser.handle_starttag, "a", [("x",)], raises=ValueError)


# ---- out-of-contract input: each function behaves as its Python form would ----------------


def outcome_of(fn, *args):
    try:
        return "ok", fn(*args)
    except Exception as error:  # noqa: BLE001 - the error itself is the outcome
        return type(error).__name__, str(error)


@pytest.mark.parametrize("links, expected", [
    ([{"href": None}], ("TypeError", "argument of type 'NoneType' is not iterable")),
    ([{"href": 0}], ("TypeError", "argument of type 'int' is not iterable")),
    ([{"href": ""}, {}], ("ok", None)),
    ([{"href": ["/v2/niche-scan?marketId=", "nodeIdPath="]}], None),  # a list that "contains" both markers
])
def test_present_but_falsy_href_is_used_as_it_is(links, expected):
    native = outcome_of(ns._merge_detail_row, {}, {"links": links})
    assert native == outcome_of(reference.merge_detail_row, {}, {"links": links})
    if expected:
        assert native == expected


@pytest.mark.parametrize("lines, expected", [
    (["a", 5], ("AttributeError", "'int' object has no attribute 'rstrip'")),
    ([None], ("AttributeError", "'NoneType' object has no attribute 'rstrip'")),
    (["商品", 5], ("ok", 5.0)),
    (["商品:", "45%", b"x"], ("ok", 45.0)),
])
def test_percent_after_label_reads_every_line(lines, expected):
    native = outcome_of(ns._percent_after_label, {"lines": lines}, "商品")
    assert native == outcome_of(reference.percent_after_label, {"lines": lines}, "商品") == expected


@pytest.mark.parametrize("result, expected", [
    (5, ("TypeError", "'int' object is not iterable")),
    (None, ("TypeError", "'NoneType' object is not iterable")),
    ([1], ("TypeError", "cannot convert dictionary update sequence element #0 to a sequence")),
    (["abc"], ("ValueError", "dictionary update sequence element #0 has length 3; 2 is required")),
    ([("extra", 1)], ("ok", 1)),
])
@pytest.mark.parametrize("helper", ["_sample_counts", "_seller_type_ratios"])
def test_rebound_record_parts_merge_as_dict_update(monkeypatch, helper, result, expected):
    monkeypatch.setattr(ns, helper, lambda cell: result)
    page = TABLE + row_markup(main_cells()) + "</table>"
    for call in (lambda: ns._parse_main_row(main_cells()), lambda: ns.parse_niche_scan_html(page)):
        outcome = outcome_of(call)
        if outcome[0] == "ok":
            record = outcome[1] if isinstance(outcome[1], dict) else outcome[1][0]
            outcome = ("ok", record["extra"])
        assert outcome == expected


EXTREMES = [-2**100, -2**64, -2**63 - 1, -2**63, -4, -3, -2, -1, 0, 1, 2, 3, 2**63 - 1, 2**63, 2**64, 2**100]


@pytest.mark.parametrize("index", EXTREMES)
def test_nth_index_extremes(index):
    lines = ["a", "b", "c"]
    assert outcome_of(ns._nth, {"lines": lines}, index) == outcome_of(reference.nth, {"lines": lines}, index)


@pytest.mark.parametrize("count", EXTREMES)
def test_values_after_count_extremes(count):
    lines = ["搜索购买比: 1%", "2%", "3%", "4%"]
    assert ns._values_after(lines, "搜索购买比:", count) == reference.values_after(lines, "搜索购买比:", count)


class Clearing:
    """A line whose test methods empty the container it sits in, once."""

    def __init__(self, container, text):
        self.container, self.text = container, text

    def _clear(self):
        if self.container:
            self.container.clear()

    def startswith(self, prefix):
        self._clear()
        return self.text.startswith(prefix)

    def endswith(self, suffix):
        return self.text.endswith(suffix)

    def rstrip(self, chars):
        self._clear()
        return self.text.rstrip(chars)

    def __eq__(self, other):
        self._clear()
        return self.text == other

    __hash__ = object.__hash__

    def __contains__(self, item):
        return item in self.text


def mutating(kind, texts, at=0):
    container = {} if kind == "dict" else []
    items = [Clearing(container, t) if i == at else t for i, t in enumerate(texts)]
    if kind == "dict":
        container.update((item, None) for item in items)
    else:
        container.extend(items)
    return container


@pytest.mark.parametrize("kind", ["list", "dict"])
@pytest.mark.parametrize("name, args", [
    ("market_title", lambda c: ({"lines": c},)),
    ("market_cn", lambda c: ({"lines": c},)),
    ("percent_after_label", lambda c: ({"lines": c}, "商品")),
    ("path_after", lambda c: (c, "商品")),
    ("value_after", lambda c: (c, "商品")),
    ("values_after", lambda c: (c, "商品", 2)),
])
def test_container_changed_mid_walk(kind, name, args):
    if kind == "dict" and name in ("path_after", "value_after", "values_after"):
        pytest.skip("these take an exact list")
    texts = ["(商品)", "商品", "(x)", "45%"]
    for at in range(len(texts)):
        native = outcome_of(getattr(ns, "_" + name), *args(mutating(kind, texts, at)))
        python = outcome_of(getattr(reference, name), *args(mutating(kind, texts, at)))
        if python[0] == "ok" and isinstance(python[1], Clearing):  # these return only a str
            python = ("TypeError", "Expected str, got Clearing")
        assert native == python, at


NODE_HREF = "/v2/niche-scan?marketId=1&nodeIdPath="


class EmptyingHref(str):
    """An href whose `in` test empties part of the cell it was read from."""

    def __contains__(self, item):
        self.target.clear()
        return str.__contains__(self, item)


class DenyingTips(str):
    """A tooltip that holds the marker but says it does not."""

    def __contains__(self, item):
        return False


class UnsplittableHref:
    """Not a str: holds both markers, and urlparse refuses the text it decodes to."""

    text = "http://[::1" + NODE_HREF + "7"

    def __contains__(self, item):
        return item in self.text

    def decode(self, *args):
        return self.text

    def __iter__(self):
        return iter(self.text)

    def __eq__(self, other):  # the cells compared after the call hold one each
        return type(other) is type(self)

    __hash__ = object.__hash__


def emptying_cell(part):
    href = EmptyingHref(NODE_HREF + "2")
    cell = {"lines": ["平均重量: 1 lb"], "links": [{"href": href}, {"href": NODE_HREF + "3"}]}
    href.target = cell if part == "cell" else cell["links"]
    return cell


@pytest.mark.parametrize("make", [
    lambda: emptying_cell("cell"),
    lambda: emptying_cell("links"),
    lambda: {"lines": [5], "links": [{"href": UnsplittableHref()}]},
    lambda: {"lines": ["平均重量: 1 lb"], "links": [{"href": UnsplittableHref()}]},
    lambda: {"lines": [], "links": [{"href": NODE_HREF + "4", "data-tips": DenyingTips("查询该市场: A › B")}]},
], ids=["href-empties-cell", "href-empties-links", "unsplittable-then-bad-line", "unsplittable", "tips-subclass"])
def test_link_values_answer_through_their_own_methods(make):
    # A str subclass tests membership with its own __contains__, and an href
    # urlparse refuses falls back to its text whatever its type: the link is
    # read before the lines, so its outcome comes first.
    results = []
    for merge in (ns._merge_detail_row, reference.merge_detail_row):
        row, cell = {}, make()
        results.append((outcome_of(merge, row, cell), row, cell))
    assert results[0] == results[1]
    raised = results[0][0][0]
    assert_no_leak(ns._merge_detail_row, {}, make(), raises=None if raised == "ok" else getattr(builtins, raised))


@pytest.mark.parametrize("row, cell", [
    (object(), object()),  # neither usable: the row's missing append is found first
    (object(), {"parts": ["a"], "links": []}),
    ([], object()),
])
def test_cell_end_looks_up_the_rows_append_first(row, cell):
    outcomes = []
    for cls in (ns._NicheScanTableParser, reference.TableParser):
        parser = cls()
        parser._in_table, parser._row, parser._cell = True, row, cell
        outcomes.append(outcome_of(parser.handle_endtag, "td"))
    assert outcomes[0] == outcomes[1]
    parser = ns._NicheScanTableParser()
    parser._in_table, parser._row, parser._cell = True, row, cell
    assert_no_leak(parser.handle_endtag, "td", raises=None if isinstance(row, list) and isinstance(cell, dict) else
                   (AttributeError, TypeError))


class Slicing(str):
    """A line that slices through its own __getitem__ (upper-cased pieces)."""

    def __getitem__(self, key):
        return str.__getitem__(self, key).upper()


class Blank(str):
    """An attribute value that holds text but counts as empty."""

    def __bool__(self):
        return False


@pytest.mark.parametrize("call", [
    lambda m: m["market_cn"]({"lines": [Slicing("(abc)")]}),
    lambda m: m["value_after"]([Slicing("平均重量: 1 lb")], "平均重量:"),
    lambda m: m["values_after"]([Slicing("搜索购买比: 2.1% x")], "搜索购买比:", 2),
    lambda m: m["merge_detail_row"]({}, {"lines": [Slicing("卖家所属地: cn")], "links": []}),
])
def test_str_subclass_lines_slice_through_their_own_getitem(call):
    native = outcome_of(call, {name.lstrip("_"): getattr(ns, name) for name in dir(ns) if name.startswith("_")})
    assert native == outcome_of(call, vars(reference))


def test_attribute_values_are_truth_tested_as_they_are():
    results = []
    for cls in (ns._NicheScanTableParser, reference.TableParser):
        parser = cls()
        parser._in_table, parser._row, parser._cell = True, [], {"parts": [], "links": []}
        parser.handle_starttag("a", [("href", Blank("/x")), ("title", "t")])
        results.append(parser._cell["links"])
    assert results[0] == results[1] == [{"href": "", "title": "t"}]


class Colonless(str):
    """A line whose `in` test fails: it must come before the value test."""

    def __contains__(self, item):
        raise LookupError("no membership")


@pytest.mark.parametrize("lines", [
    ["搜索购买比:", Colonless("1%")],
    ["搜索购买比:", object()],
    ["搜索购买比:", "2%", "同类目搜索购买比:", "3%"],
])
def test_values_after_tests_the_colon_before_the_value(lines, monkeypatch):
    # a counting _is_value shows the calls: one per line without ":", two per line with one
    results = []
    for target, name, values_after in ((ns, "_is_value", ns._values_after),
                                       (reference, "is_value", reference.values_after)):
        calls, real = [], getattr(target, name)
        monkeypatch.setattr(target, name, lambda value, real=real, calls=calls: calls.append(value) or real(value))
        results.append((outcome_of(values_after, lines, "搜索购买比:", 5), calls))
    assert results[0] == results[1]
