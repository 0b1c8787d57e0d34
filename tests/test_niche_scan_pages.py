"""Niche scan pages: the native page reader against the interpreter's HTMLParser.

`parse_niche_scan_html` reads well-formed pages natively and hands anything
else to `_NicheScanTableParser`; either way its records must equal those of
the plain-Python model in oracles/niche_scan.py, which runs on the
interpreter's own tokenizer. Pages come from a seeded generator and from
mutating realistic pages, malformed ones included.
"""

from __future__ import annotations

import importlib.util
import random
import sys
from pathlib import Path

import pytest

from niche_routes import route  # noqa: F401 - every test runs on every route
from oracles import niche_scan as reference
from tarnix.seller_sprite.api import niche_scan as ns

SAMPLE = (Path(ns.__file__).resolve().parents[2] / "samples" / "niche_scan.html").read_text(encoding="utf-8")


_EXPECTED: dict[str, list] = {}


def expected(page: str) -> list:
    """The oracle's records for a page, kept: every route is compared with the same."""
    if page not in _EXPECTED:
        _EXPECTED[page] = reference.parse_niche_scan_html(page)
    return _EXPECTED[page]


def read(page: str) -> tuple[list, bool]:
    """The records, and whether the interpreter's tokenizer ran to get them."""
    tokenized = False

    def watch(frame, event, arg):
        nonlocal tokenized
        if event == "call" and frame.f_code.co_name == "goahead":
            tokenized = True
            sys.setprofile(None)  # answered: the rest of the page is read at full speed

    sys.setprofile(watch)
    try:
        records = ns.parse_niche_scan_html(page)
    finally:
        sys.setprofile(None)
    return records, tokenized


# ---- a seeded page generator -------------------------------------------------------

WORDS = ["商品", "品牌:", "卖家", "45%", "30.5%", "1,234", "第1名", "(厨房刀具)", "Kitchen", "N/A", "n/a", "约",
         "$25.99", "FBA: 80%", "AMZ: 12.5%", "FBM: 7.5", "商品: ", "１２", "-3.5", "1.2.3", "市场路径(中文):", "›",
         "市场分析", "A+数量占比:", "新品平均价格:", "搜索购买比:", "同类目搜索购买比:", "2.1%", "平均重量: 1 lb",
         "&amp;amp;", "&lt;b&gt;", "&amp", "&#x41;", "&#65", "&nbsp;", "&notin;", "&unknown;", "x  y\n z",
         "\u3000", "\xa0", "\u2028", "\x1c", "\r\n", "\t", " ", "<", "< 3", "a<b", "5 > 4", "&", "Ǆ", "ſ", "İ", "😀"]

# Words that make a stray "<" run into the next tag: pages without them can be read natively.
CLEAN_WORDS = [w for w in WORDS if "<" not in w]

ATTR_NAMES = ["href", "HREF", "data-tips", "id", "ID", "class", "title", "disabled", "data-x", "v-if", ":k", "@click"]
HREFS = ["/v2/niche-scan?marketId=1&amp;nodeIdPath=1:2", "/v2/niche-scan?marketId=9&nodeIdPath=", "/x?nodeIdPath=3",
         "https://www.sellersprite.com/v2/niche-scan?marketId=2&amp;nodeIdPath=7%3A8&amp;nodeIdPath=9#top",
         "/v2/niche-scan?marketId=3&nodeIdPath=a+b&amp;x=&lt;"]
TIPS = ["查询该市场: Home › Kitchen", "查询该市场:Home›Kitchen", "查询该市场: A &amp; B › C", "no marker", ""]


def attribute(rnd: random.Random) -> str:
    name = rnd.choice(ATTR_NAMES)
    if name.lower() == "href":
        value = rnd.choice(HREFS)
    elif name == "data-tips":
        value = rnd.choice(TIPS)
    elif name.lower() == "id":
        value = rnd.choice(["table-condition-search", "Table-Condition-Search", "other"])
    else:
        value = rnd.choice(["x", "a b", "&amp;", "", "1"])
    form = rnd.randrange(6)
    if form == 0:
        return name
    if form == 1 and value and " " not in value:
        return f"{name}={value}"
    if form == 2:
        return f"{name} = '{value}'"
    return f'{name}="{value}"'


def start(rnd: random.Random, tag: str) -> str:
    attrs = "".join(" " + attribute(rnd) for _ in range(rnd.randrange(3)))
    if tag == "table" and rnd.random() < 0.7:
        attrs = ' id="table-condition-search"' + attrs
    close = "/>" if rnd.random() < 0.05 else ">"
    return f"<{tag if rnd.random() < 0.9 else tag.upper()}{attrs}{' ' if rnd.random() < 0.1 else ''}{close}"


def cell(rnd: random.Random) -> str:
    words = CLEAN_WORDS if rnd.clean else WORDS
    out = []
    for _ in range(rnd.randrange(5)):
        k = rnd.random()
        if k < 0.45:
            out.append(rnd.choice(words))
        elif k < 0.6:
            out.append(rnd.choice(["<br>", "<br/>", "<br />", "<BR>", "\n"]))
        elif k < 0.75:
            out.append(f'{start(rnd, "a")}{rnd.choice(words)}</a>')
        elif k < 0.85:
            out.append(f"<div class=x><span>{rnd.choice(words)}</span></div>")
        elif k < 0.9:
            out.append("<!-- c -- >" if rnd.random() < 0.5 else "<!---->")
        elif k < 0.95:
            out.append(f"<script>var s = '</scr' + 'ipt>'; if (a < b) {{}}</script >{rnd.choice(words)}")
        else:
            out.append(table(rnd, depth=1))
    return "".join(out)


def row(rnd: random.Random) -> str:
    n = rnd.choice([0, 1, 2, 14, 15, 15, 16])
    cells = []
    for _ in range(n):
        tag = "td" if rnd.random() < 0.95 else "th"
        end = f"</{tag}>" if rnd.random() < 0.95 else ""
        cells.append(f"{start(rnd, tag)}{cell(rnd)}{end}\n")
    end = "</tr>" if rnd.random() < 0.95 else ""
    return f"{start(rnd, 'tr')}{''.join(cells)}{end}\n"


def table(rnd: random.Random, depth: int = 0) -> str:
    rows = "".join(row(rnd) for _ in range(rnd.randrange(1, 5 if depth == 0 else 2)))
    return f"{start(rnd, 'table')}<tbody>{rows}</tbody></table>"


def page(rnd: random.Random) -> str:
    rnd.clean = rnd.random() < 0.6
    head = rnd.choice(["", "<!DOCTYPE html>", "<!doctype html><html>"])
    style = rnd.choice(["", "<style>td > a { x: '</td>' }</style>"])
    return head + style + "".join(table(rnd) + rnd.choice(["", "text", "<p>&amp;</p>"]) for _ in range(rnd.randrange(1, 3)))


MARKUP = ["<", ">", "/", "'", '"', "=", "&", "-", "!", "?", " ", "\n", "\v", "\xa0", "<!", "</", "<?", "-->", "<![CDATA[",
          "<td>", "</td>", "<tr>", "</tr>", "<a ", "</table>", "<table id=table-condition-search>", "&amp;", "&#",
          "<script>", "</script>", "<style>", "ſ", "中", "\x00", "`"]


def mutate(rnd: random.Random, text: str) -> str:
    for _ in range(rnd.randrange(1, 4)):
        at = rnd.randrange(len(text) + 1)
        k = rnd.random()
        if k < 0.5:
            text = text[:at] + rnd.choice(MARKUP) + text[at:]
        elif k < 0.8:
            text = text[:at] + text[at + rnd.randrange(1, 8):]
        else:
            text = text[:at]
    return text


# ---- the comparisons ----------------------------------------------------------------


def test_sample_page_is_read_natively_and_matches(route):
    records, tokenized = read(SAMPLE)
    assert tokenized == (route == "parser")
    assert records == expected(SAMPLE)
    assert len(records) == 6


def test_generated_pages_match(route):
    rnd = random.Random(20240611)
    native = 0
    for _ in range(250):
        text = page(rnd)
        records, tokenized = read(text)
        assert records == expected(text), text
        native += not tokenized
    if route != "parser":
        assert native > 100  # the clean pages never need the interpreter's tokenizer


@pytest.mark.parametrize("seed", range(4))
def test_mutated_pages_match(seed):
    rnd = random.Random(seed)
    sources = [SAMPLE] + [page(rnd) for _ in range(20)]
    for _ in range(120):
        text = mutate(rnd, rnd.choice(sources))
        assert ns.parse_niche_scan_html(text) == expected(text), text


@pytest.mark.parametrize("text", [
    # script and style end tags the native reader leaves to the parser
    '<table id="table-condition-search"><tr><td><script>x</ſcript>y</script>z</td></tr></table>',
    '<table id="table-condition-search"><tr><td><style>x</STYLE\t>y</td></tr></table>',
    # declarations, processing instructions, marked sections, bogus comments
    '<!DOCTYPE html><?xml version="1.0"?><table id="table-condition-search"><tr><td>a</td></tr></table>',
    '<![CDATA[<table id="table-condition-search">]]><table id="table-condition-search"><tr><td>a</td></tr></table>',
    '<!bogus><table id="table-condition-search"><tr><td>a</td></tr></table>',
    # malformed tags: no space between attributes, "/" inside a tag, odd names
    '<table id="table-condition-search"><tr><td><a href="x"title="y">a</a></td></tr></table>',
    '<table id="table-condition-search"><tr><td><a / href=x>a</a></td><td/></tr></table>',
    '<table id="table-condition-search"><tr><td><a href=x\xa0y title==z>a</a><a href="/v2/niche-scan?marketId=1&nodeIdPath=2">b</a></td></tr></table>',
    '<table\vid="table-condition-search"><tr><td>a</td></tr></table>',
    '<table id=table-condition-search/><tr><td>a</td></tr>',
    '<table id="table-condition-search"><tr><td>a</td ></tr ></ table></table>',
    # a page cut off inside a tag, a comment, an attribute value or a reference
    '<table id="table-condition-search"><tr><td>a</td></tr><tr><td',
    '<table id="table-condition-search"><tr><td>a</td></tr><!-- x',
    '<table id="table-condition-search"><tr><td><a href="x',
    '<table id="table-condition-search"><tr><td>a &am',
])
def test_markup_left_to_the_parser_matches(text):
    assert ns.parse_niche_scan_html(text) == expected(text)


def test_rebound_globals_take_the_parser_path(monkeypatch, route):
    seen = []

    def clean_lines(parts):
        seen.append(list(parts))
        return ["cleaned"]

    monkeypatch.setattr(ns, "_clean_lines", clean_lines)
    records = ns.parse_niche_scan_html(SAMPLE)
    assert seen and all(record["market"] == "cleaned" for record in records)
    monkeypatch.undo()

    class Parser(ns._NicheScanTableParser):
        def handle_data(self, data):
            super().handle_data(data.replace("Kitchen", "Galley"))

    monkeypatch.setattr(ns, "_NicheScanTableParser", Parser)
    assert ns.parse_niche_scan_html(SAMPLE)[0]["market"] == "Galley Knives"
    monkeypatch.undo()

    monkeypatch.setattr(ns, "unescape", lambda text: text.upper())
    assert ns.parse_niche_scan_html(SAMPLE)[0]["market"] == "KITCHEN KNIVES"
    monkeypatch.undo()

    monkeypatch.setattr(ns._NicheScanTableParser, "handle_data", lambda self, data: None)
    assert all(record["market"] == "" for record in ns.parse_niche_scan_html(SAMPLE))
    monkeypatch.undo()

    monkeypatch.setattr(ns, "_parse_main_row", lambda cells: {"cells": len(cells)})
    assert ns.parse_niche_scan_html(SAMPLE)[0]["cells"] == 15
    monkeypatch.undo()
    assert read(SAMPLE) == (expected(SAMPLE), route == "parser")


# ---- generated market rows: the native records against the oracle ---------------------------

NUMBERS = ["1,234", "12.50", "-3.5", "١٢٣", "１２", "٣.٥", "1.2.3", ".5", "5.", "-,", ",", "-0", "0.0", "3.0", "1e5",
           "12345678901234567", "123456789012345", "0.1234567890123456789012345", "9" * 400, "$48,931.84", "#7,204",
           "约 3,000 件", "12%", "4.5%", "N/A", "n/a", " n/A ", "Ｎ/Ａ", "ǅ", "ß", "--5", "-.5", "0.30000000000000004"]
LABELS = ["商品", "品牌:", "卖家::", "商品: 70", "商品:\u300070", "商品:", "品牌: ,5", "卖家 : 5", "FBA: 85%", "FBA:85 %",
          "AMZ:", "13.0%", "FBM: 18.1", "FBA: ١٢%", "第1名", "(厨房刀具)", "(", "()", "Kitchen Knives", "均价",
          "市场路径(中文):", "›", "市场分析", "家居", "a:b", "A+数量占比: 47%", "新品平均评分数:", "约", "新品平均价格:",
          "新品平均星级: N/A", "新品月均销量:5,064", "新品月均销售额:", "平均重量: 3.1 pounds", "平均体积:", "平均毛利率:",
          "卖家所属地: CN 80%", "搜索购买比:", "搜索购买比: 4.5%", "同类目搜索购买比:", "同类目均值 :", "x: 1"]
ENTITIES = ["&sup3;", "&amp;amp;", "&amp;lt;", "&amp;sup3;", "&notin;", "&notit;", "&amp", "&#65;", "&amp;#66;", "&AMP;",
            "&unknownentityname;", "& x", "&;", "&" + "a" * 40 + ";"]
NODE_HREFS = ["/v2/niche-scan?marketId=1&amp;nodeIdPath=1:2:3", "/v2/niche-scan?marketId=1&amp;nodeIdPath=a+b",
              "/v2/niche-scan?marketId=1&amp;nodeIdPath=&amp;nodeIdPath=7", "/v2/niche-scan?marketId=1&amp;nodeIdPath=%31",
              "/v2/niche-scan?marketId=1#&amp;nodeIdPath=9", "https://x.com/v2/niche-scan?marketId=1&amp;nodeIdPath=中",
              "http://[::1]/v2/niche-scan?marketId=1&amp;nodeIdPath=4", "http://[::1/v2/niche-scan?marketId=1&nodeIdPath=4",
              "/v2/niche-scan?marketId=1&amp;nodeIdPath=5&amp;nodeIdPath=6", " /v2/niche-scan?marketId=1&amp;nodeIdPath=8",
              "/v2/niche-scan?marketId=1&amp;nodeIdPath", "/v2/niche-scan?marketId=1&amp;nodeIdPath=x=y&amp;a",
              "//h/v2/niche-scan?marketId=1&amp;nodeIdPath=z;p", "/v2/niche-scan?marketId=1&amp;nodeIdPath=1\t2",
              "/v2/niche-scan?marketId=1&amp;xnodeIdPath=1&amp;nodeIdPath+=2&amp;nodeIdPath=3", "/other?nodeIdPath=1",
              "/v2/niche-scan?marketId=1&#38;nodeIdPath=6", "/v2/niche-scan?marketId=1&amp;nodeIdPath=1&amp;amp;b=2"]
NODE_TIPS = ["查询该市场: A &amp; B › C › D", "查询该市场:\u3000X ›  Y ›", "x 查询该市场: a › › b", "查询该市场:", "", "&sup3;"]
SEPARATORS = ["<br>", "\n", "</div><div>", " ", "\u3000", "\r\n", "\u2029", "\x85", "", "<br/>\t"]


def market_cell(rnd: random.Random) -> str:
    parts = []
    for _ in range(rnd.randrange(6)):
        k = rnd.random()
        source = NUMBERS if k < 0.45 else LABELS if k < 0.9 else ENTITIES
        parts.append(rnd.choice(source) + rnd.choice(SEPARATORS))
        if rnd.random() < 0.1:
            href = rnd.choice(NODE_HREFS)
            parts.append(f'<a href="{href}" data-tips="{rnd.choice(NODE_TIPS)}">{rnd.choice(LABELS)}</a>')
    return "<div>" + "".join(parts) + "</div>"


def market_page(rnd: random.Random) -> str:
    rows = []
    for _ in range(rnd.randrange(1, 6)):
        cells = "".join(f"<td>{market_cell(rnd)}</td>" for _ in range(rnd.choice([15, 15, 16, 3])))
        rows.append(f"<tr>{cells}</tr>\n")
        detail = "".join(market_cell(rnd) for _ in range(rnd.randrange(1, 8)))
        rows.append(f"<tr><td colspan=15>{detail}</td></tr>\n")
    return f'<table id="table-condition-search"><tbody>{"".join(rows)}</tbody></table>'


def typed(records: list) -> list:
    """Records as their items in order, every value paired with its type: so 1 and 1.0 differ, and so do two
    orders of the same keys."""
    return [[(key, type(value).__name__, value) for key, value in record.items()] for record in records]


def one_market(cells: str, detail: str) -> str:
    """A page of one market: its main row's cells, then its detail row's text."""
    return (f'<table id="table-condition-search"><tr>{cells}</tr>'
            f"<tr><td>市场路径(中文):<br>{detail}</td></tr></table>")


def assert_read_as_the_oracle(page: str, route: str) -> list:
    """The page's records are the oracle's, value types included, read natively but on the parser route."""
    records, tokenized = read(page)
    assert typed(records) == typed(expected(page))
    assert tokenized == (route == "parser")
    return records


def outcome(fn, text: str):
    """The typed records, or the error raised (urlparse refuses a broken IPv6 host)."""
    try:
        return typed(fn(text))
    except ValueError as error:
        return repr(error)


def test_generated_market_rows_match(route):
    rnd = random.Random(7)
    for _ in range(300):
        text = market_page(rnd)
        assert outcome(ns.parse_niche_scan_html, text) == outcome(expected, text), text
        if "[::1/" not in text:
            assert read(text)[1] == (route == "parser")


def test_records_behave_as_any_dict(route):
    """Every key of a record is found by lookup, and the record copies, grows past its size and loses a key as
    any dict does (the native route writes its records' tables directly)."""
    rnd = random.Random(11)
    for _ in range(60):
        text = market_page(rnd)
        if "[::1/" in text:
            continue
        for record in ns.parse_niche_scan_html(text):
            items = list(record.items())
            keys = [key for key, _ in items]
            assert all(record[key] is value for key, value in items)
            assert list(record.copy().items()) == items and dict(items) == record
            extra = [f"extra{i}" for i in range(60)]
            for key in extra:
                record[key] = key
            del record[keys[0]]
            assert list(record) == keys[1:] + extra
            assert all(record[key] is value for key, value in items[1:]) and keys[0] not in record


def test_sample_records_keep_their_number_types():
    records, _ = read(SAMPLE)
    assert typed(records) == typed(expected(SAMPLE))


# ---- the benchmark's page shapes, and text the cell reader cleans as it arrives --------------

_SPEC = importlib.util.spec_from_file_location("niche_scan_bench", Path(__file__).resolve().parents[1] / "benchmarks" / "niche_scan.py")
bench = importlib.util.module_from_spec(_SPEC)
_SPEC.loader.exec_module(bench)


@pytest.mark.parametrize("shape", list(bench.PAGES))
def test_benchmark_shapes_match(shape, route):
    assert len(assert_read_as_the_oracle(bench.PAGES[shape](12), route)) == 12


@pytest.mark.parametrize("content", [
    # a "&" the second html.unescape pass reads, arriving in a later piece of the cell
    "a&amp;<!-- x -->lt;b", "a&amp;<span>amp;</span>b", "&amp;<b></b>#65;", "x &amp;<i></i> y", "&amp;<br>lt;",
    "&amp;&amp;lt;", "&amp; &amp;", "&amp;;", "&amp;\tx", "&amp;\rlt;", "<script>a&lt;b &</script>amp;",
    "&amp;l<b></b>t;x", "&amp;#6<b></b>6;", "&amp;#x<b></b>41;", "x&amp;lt", "&amp;lt<br>y", "&amp;#65<br>;",
    "&amp;" + "a" * 31 + "<b></b>b;c", "&amp;" + "a" * 32 + "<b></b>;c", "&amp;no<b></b>t<b></b>in;",
    "&amp;卖家&amp;9&amp;_x", "&amp;&#x41;mp;", "&amp;<i></i>Z", "&amp;<i></i>卖", "&#38;&#35;65;",
    # a reference the second pass finds only in what the first pass made of the text
    "&ThinSpace&#59;", "&#&#53;5", "&&#x61;mp;lt;", "&lta&#59;", "&amp;&amp;&amp;lt;;", "& &amp;amp; &",
    "&amp;#x" + "0" * 30 + "<b></b>" + "0" * 20 + "41;", "&amp;#" + "1" * 40 + "<b></b>" + "2" * 40 + ";x",
    "&amp;#" + "0" * 40 + "<br>" + "65", "&amp;" + "a" * 20 + "&#x62;" * 12 + ";",
    "&amp&#20013;", "&amp&#35;65;", "&amp&#x61;mp;", "&amp&#32;x", "&amp&#59;", "&amp&nbsp;lt;", "&amp<b></b>&#35;66;",
    # numeric references: decimal, hexadecimal, without ";", replaced, dropped, out of range, surrogates
    "&#65;&#x42;&#X43&#68x", "&#0;&#13;&#128;&#x9f;&#150", "&#1;&#xb;&#xfffe;&#x10FFFF;&#1114112;&#xD800;",
    "&#;&#x;&#xg;&#-1;&# 5;", "&#" + "0" * 70 + "65;", "&#99999999999999999999999;",
    # named references: with and without ";", the longest known leading part, unknown ones
    "&notin;&notit;&not&amp&ampx&AMP;&copy2&lt&gt;&Abreve;", "&unknown;&x;&;&" + "b" * 40 + ";",
    "&sup3;&frac34;&frac34x&fjlig;&中&amp中", "A&amp;#66;&amp;amp;", "\u3000&nbsp;x\xa0 y\u2028z\x85w\u205f\u1680v",
    # names of seven, eight and more characters, control characters that go on a name, and what ends one
    "&ThinSpace;&hellip;&NegativeVeryThinSpace;x&frac34&frac34;", "&not\rx&amp\x01;&lt\x0bb&gt\x1f;&not\tx&amp\x0cy",
    "&notin< x&amp#&lt&&gt;;", "&" + "notinva" + "&notinvb;" + "&notinvc" + "&notinvcx",
    # seven digits and eight, hexadecimal in both cases, and digits of the other base after them
    "&#1114111;&#x10FFFF;&#00000065;&#x0010FFFF;&#x010FFFF;&#X6D4B;&#65a&#x41g&#0000065&#x00000041",
])
def test_cell_text_matches(content, route):
    cells = f"<td>1</td><td>{content}</td><td>商品: {content}</td>" + "<td>2</td>" * 12
    assert_read_as_the_oracle(one_market(cells, f"{content}<br>平均重量: {content}"), route)


# What follows a reference: a ";", punctuation a name runs on through, a
# letter or digit that lengthens it, text beyond ASCII, a space or control
# character, the piece's end (a tag), another reference, a line break.
FOLLOWERS = [";", ",", ".5%", "x", "9", "卖", "\xa0", " ", "\t", "\x01", "\r", "<b></b>", "&amp;", "&#65;", "&", "#",
             "<br>", "&lt;x", "\u2028"]


@pytest.mark.parametrize("stem", [
    "&amp", "&AMP", "&lt", "&not", "&notin", "&notinva", "&frac34", "&ThinSpace", "&unknown", "&sup", "&", "&#",
    "&#x", "&#150", "&#x41", "&#X6d4b", "&#x2028", "&#13", "&#xa0", "&#1114112", "&#1114111", "&#11141120", "&#x10FFFF",
    "&#xD800", "&#0", "&amp;amp", "&amp;#65", "&amp;#x", "&amp;lt", "&amp;notin", "&amp;&amp",
])
def test_repeated_references_match(stem, route):
    """A page reads each kind of reference the same wherever it comes and whatever comes first."""
    forward = "".join(stem + follower for follower in FOLLOWERS)
    backward = "".join(stem + follower for follower in reversed(FOLLOWERS))
    cells = f"<td>1</td><td>{forward}</td><td>商品: {backward}</td><td>{stem}</td>" + "<td>2</td>" * 11
    assert_read_as_the_oracle(one_market(cells, f"{backward}<br>{forward}{stem}"), route)


@pytest.mark.parametrize("ending", ["&#65<a>", "&#x4<a>", "&amp<a>", "&notin<a>", "卖&#x41;<a>", "&not\r<a>", "卖家<a>", "&<a>"])
def test_references_near_the_page_end(ending, route):
    """A reference among the page's last few characters: nothing past the page's end is read."""
    cells = "<td>1</td><td>商品</td>" + "<td>2</td>" * 13
    page = f'<table id="table-condition-search"><tr>{cells}</tr><tr><td>市场路径(中文):<br>x{ending}'
    for cut in range(len(ending) - 3, len(ending) + 1):
        records, tokenized = read(page[:len(page) - len(ending) + cut])
        assert typed(records) == typed(expected(page[:len(page) - len(ending) + cut]))
