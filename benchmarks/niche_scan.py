"""Niche scan page reading speed: `parse_niche_scan_html` on pages of 500 markets in several shapes.

Target: at least 50 times faster than merely feeding the same page to a plain
html.parser.HTMLParser(convert_charrefs=True) with no handlers, the floor of
any reader built on the interpreter's tokenizer, on every shape:

  sample      the bundled sample's markets repeated
  dense       tag-dense (about one tag per 13 bytes, three links and four
              references per market)
  text        Chinese text in every cell, five to twenty short values a
              cell separated by <br>, each cell's content on its own
              indented line, references in the text, long Chinese data-tips
              on the links, a detail row of about twenty <br>-separated lines
  attributes  class, style, id, title and data-* attributes on every tag
  comments    comments, scripts and styles between the rows and the cells
  crlf        the text page with "\r\n" line ends
  references  named, numeric and hexadecimal references, with and without ";"

Before timing, each page's records are compared with the plain-Python model
in tests/oracles. Wall-clock: both readers timed turn by turn in this one
process, best of the rounds. With --callgrind, instruction counts from
valgrind's callgrind (the cost of three reads less the cost of one, halved,
so start-up cancels), and the native read's instructions by stage.

    .venv/bin/python benchmarks/niche_scan.py [--markets 500] [--page NAME ...] [--callgrind]
"""

from __future__ import annotations

import argparse
import os
import random
import re
import subprocess
import sys
import tempfile
import time
from html.parser import HTMLParser
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "tests"))

from oracles import niche_scan as oracle  # noqa: E402
from tarnix.seller_sprite.api import niche_scan  # noqa: E402

SAMPLE = Path(niche_scan.__file__).resolve().parents[2] / "samples" / "niche_scan.html"
TARGET = 50.0


def build_page(markets: int) -> str:
    """The bundled sample page with its market rows repeated to `markets` markets."""
    text = SAMPLE.read_text(encoding="utf-8")
    head, rest = text.split("<tbody>\n", 1)
    body, tail = rest.split("</tbody>", 1)
    groups = re.findall(r'<tr class="market-row".*?(?=<tr class="market-row"|\Z)', body, re.S)
    out = []
    for i in range(markets):
        group = groups[i % len(groups)]
        out.append(re.sub(r'<span class="badge">\d+</span>', f'<span class="badge">{i + 1}</span>', group))
    return head + "<tbody>\n" + "".join(out) + "</tbody>" + tail


def dense_market(i: int) -> str:
    """One market of the tag-dense page: short cells, three links, four references."""
    node = f"{1055398 + i}:{284507 + i % 97}:{289851 + i % 13}"
    div = "".join
    main = [
        f"<td><span>{i + 1}</span></td>",
        f'<td><div>第{i + 1}名</div><div><a href="/v2/niche-scan?marketId={i}&amp;nodeIdPath={node}">Knives {i}</a>'
        f"</div><div>(刀具{i})</div></td>",
        "<td><div>商品: 70</div><div>品牌:</div><div>29</div><div>卖家: 55</div></td>",
        f"<td><b>{692554 + i:,}</b></td>",
        "<td><div>891</div><div>3,373</div><div>78.1%</div></td>",
        "<td><div>$48,931.84</div><div>$70,816.74</div></td>",
        "<td><div>3,527</div><div>4.1</div></td>",
        "<td><div>#12,265</div><div>#7,204</div></td>",
        "<td><div>28.1</div><div>均价</div><div>$35.21</div></td>",
        "<td><div>FBA: 85%</div><div>AMZ: 13%</div><div>FBM: 18%</div></td>",
        "<td><ul><li>商品</li><li>80%</li><li>品牌:</li><li>24.9%</li><li>卖家</li><li>13%</li></ul></td>",
        "<td><div>300</div><div>19.6%</div></td>",
        "<td><b>7,499</b></td>",
        "<td><div>4.0%</div><div>9.2%</div></td>",
        f'<td><a href="#f{i}"><i></i>收藏</a></td>',
    ]
    detail = [
        "<div><b>市场路径(中文):</b><br><span>家居</span><span>›</span><span>厨房</span>",
        f'<a href="/v2/niche-scan?marketId={i}&amp;nodeIdPath={node}" data-tips="查询该市场: Home &amp; Kitchen ›'
        ' Cutlery">市场分析</a></div>',
        "<div>A+数量占比: 47%</div><div>新品平均评分数:</div><div>约</div><div>434</div>",
        "<div>新品平均价格: $23.79</div><div>新品平均星级: 4.2</div><div>新品月均销量: 5,064</div>",
        "<div>平均重量: 3.1 lb</div><div>平均体积: 605 in&sup3;</div><div>平均毛利率: 46%</div>",
        "<div>卖家所属地: CN</div><div>搜索购买比:</div><div>4.5%</div><div>同类目搜索购买比:</div><div>1.8%</div>",
    ]
    main = [cell.replace("<td>", f'<td class=c{k}>', 1).replace("<div>", '<div class=v>') for k, cell in enumerate(main)]
    detail = [part.replace("<div>", '<div class="kv">') for part in detail]
    return f'<tr class="market-row" data-index="{i}">{div(main)}</tr>\n<tr><td colspan=15>{div(detail)}</td></tr>\n'


def build_dense_page(markets: int) -> str:
    rows = "".join(dense_market(i) for i in range(markets))
    return f'<html><body><table id="table-condition-search"><tbody>\n{rows}</tbody></table></body></html>'



# ---- the text-heavy shape and its variants ----------------------------------------------

CN_WORDS = ["商品", "品牌", "卖家", "均价", "新品", "销量", "厨房", "家居", "刀具", "约", "占比", "评分", "星级",
            "月均", "件", "中国", "美国", "头部", "链接", "趋势", "季节性", "平稳", "上升", "下降", "广告"]
REFERENCES = ["&amp;", "&lt;", "&gt;", "&quot;", "&nbsp;", "&sup3;", "&times;", "&yen;"]


def cn_words(rnd: random.Random, low: int, high: int) -> str:
    return "".join(rnd.choice(CN_WORDS) for _ in range(rnd.randrange(low, high + 1)))


def cn_values(rnd: random.Random, count: int) -> list[str]:
    """Short extra values of a cell: Chinese words, figures, labelled figures, references."""
    out = []
    for _ in range(count):
        k = rnd.random()
        if k < 0.4:
            out.append(cn_words(rnd, 1, 2))
        elif k < 0.6:
            out.append(f"{rnd.randrange(1, 9999):,}")
        elif k < 0.75:
            out.append(f"{rnd.randrange(1, 99)}.{rnd.randrange(10)}%")
        elif k < 0.9:
            out.append(f"{cn_words(rnd, 1, 1)}: {rnd.randrange(1, 999)}")
        else:
            out.append(f"{cn_words(rnd, 1, 1)} {rnd.choice(REFERENCES)} {cn_words(rnd, 1, 1)}")
    return out


def text_cell(rnd: random.Random, lines: list[str]) -> str:
    """A cell of five to twenty <br>-separated values, standing on its own indented line."""
    lines = lines + cn_values(rnd, max(0, rnd.randrange(5, 21) - len(lines)))
    return "<td>\n            " + "<br>".join(lines) + "\n        </td>"


def text_market(rnd: random.Random, i: int) -> str:
    """One market of the text page: its main row of 15 cells, then its detail row."""
    node = f"{1055398 + i}:{284507 + i % 97}:{289851 + i % 13}"
    tips = f"查询该市场: {cn_words(rnd, 2, 4)} &amp; {cn_words(rnd, 2, 3)} › {cn_words(rnd, 2, 4)} › {cn_words(rnd, 3, 6)}"
    link = f'<a href="/v2/niche-scan?marketId={i}&amp;nodeIdPath={node}" data-tips="{tips}">'
    main = [
        [f"{i + 1}"],
        [f"第{i + 1}名", f"{link}Kitchen Knives {i}</a>", f"({cn_words(rnd, 2, 4)})"],
        [f"商品: {rnd.randrange(10, 99)}", "品牌:", f"{rnd.randrange(1, 60)}", f"卖家: {rnd.randrange(1, 90)}"],
        [f"{rnd.randrange(1000, 999999):,}"],
        [f"{rnd.randrange(100, 999)}", f"{rnd.randrange(1000, 9999):,}", f"{rnd.randrange(10, 99)}.{rnd.randrange(10)}%"],
        [f"${rnd.randrange(1000, 99999):,}.{rnd.randrange(100):02d}", f"${rnd.randrange(1000, 99999):,}.84"],
        [f"{rnd.randrange(100, 9999):,}", f"{rnd.randrange(10, 50) / 10}"],
        [f"#{rnd.randrange(100, 99999):,}", f"#{rnd.randrange(100, 9999):,}"],
        [f"{rnd.randrange(10, 99)}.{rnd.randrange(10)}", "均价", f"${rnd.randrange(10, 99)}.{rnd.randrange(100):02d}"],
        [f"FBA: {rnd.randrange(1, 99)}%", f"AMZ: {rnd.randrange(1, 30)}.0%", f"FBM: {rnd.randrange(1, 30)}.1%"],
        ["商品", f"{rnd.randrange(1, 99)}%", "品牌:", f"{rnd.randrange(1, 99)}.9%", "卖家", f"{rnd.randrange(1, 99)}%"],
        [f"{rnd.randrange(10, 999)}", f"{rnd.randrange(1, 50)}.6%"],
        [f"{rnd.randrange(100, 9999):,}"],
        [f"{rnd.randrange(1, 9)}.0%", f"{rnd.randrange(1, 9)}.2%"],
        [f'<a href="#f{i}" data-tips="{cn_words(rnd, 4, 8)}">收藏</a>'],
    ]
    detail = ["市场路径(中文):", cn_words(rnd, 1, 2), "›", cn_words(rnd, 1, 2), "›", cn_words(rnd, 1, 3),
              f"{link}市场分析</a>", f"A+数量占比: {rnd.randrange(1, 99)}%", "新品平均评分数:", "约",
              f"{rnd.randrange(10, 999)}", f"新品平均价格: ${rnd.randrange(10, 99)}.79", "新品平均星级: 4.2",
              f"新品月均销量: {rnd.randrange(100, 9999):,}", f"新品月均销售额: ${rnd.randrange(1000, 99999):,}.97",
              "平均重量: 3.1 pounds", "平均体积: 605 in&sup3;", f"平均毛利率: {rnd.randrange(10, 60)}%",
              "卖家所属地: CN 80%", "搜索购买比:", "4.5%", "同类目搜索购买比:", "1.8%"]
    cells = "\n        ".join(text_cell(rnd, lines) for lines in main)
    detail_cell = f'<td colspan="15">\n            ' + "<br>".join(detail) + "\n        </td>"
    return (f'    <tr class="market-row">\n        {cells}\n    </tr>\n'
            f'    <tr class="detail-row">\n        {detail_cell}\n    </tr>\n')


def text_page(rows: str) -> str:
    return ('<!DOCTYPE html>\n<html lang="zh-CN">\n<head><meta charset="utf-8"><title>选市场</title></head>\n<body>\n'
            f'<table id="table-condition-search" class="table">\n<tbody>\n{rows}</tbody>\n</table>\n</body>\n</html>\n')


def build_text_page(markets: int) -> str:
    rnd = random.Random(19)
    return text_page("".join(text_market(rnd, i) for i in range(markets)))


def build_crlf_page(markets: int) -> str:
    return build_text_page(markets).replace("\n", "\r\n")


ATTRIBUTES = ' class="c{k} text-right" style="padding: 2px" title="{cn}" data-id="{i}" data-col={k} hidden'


def build_attributes_page(markets: int) -> str:
    """The text page with a long run of attributes on every start tag."""
    rnd = random.Random(23)
    page = build_text_page(markets)

    def decorate(match: re.Match) -> str:
        name, rest = match.group(1), match.group(2)
        if name.lower() == "table":
            return match.group(0)
        attrs = ATTRIBUTES.format(i=rnd.randrange(1000), k=rnd.randrange(20), cn=cn_words(rnd, 2, 5))
        return f"<{name}{attrs}{rest}>"

    page = re.sub(r"<(td|tr|a|tbody)((?:\s[^>]*)?)>", decorate, page)
    return page.replace("<br>", '<br class="sep">')


def build_comments_page(markets: int) -> str:
    """The text page with comments, scripts and styles between the rows and cells."""
    rnd = random.Random(29)
    extras = ["<!-- 市场 {i}: 由模板生成 -->", "<script>window.__m{i} = {{id: {i}, ok: a < b && c > d}};</script>",
              "<style>.m{i} > td {{ color: #{i:03d}; }}</style>", "<!-- {cn} -->"]
    rows = []
    for i in range(markets):
        market = text_market(rnd, i)
        market = market.replace("\n        <td", one_extra(rnd, extras, i) + "\n        <td", 3)
        rows.append(rnd.choice(extras).format(i=i, cn=cn_words(rnd, 3, 8)) + "\n" + market)
    return text_page("".join(rows))


def one_extra(rnd: random.Random, extras: list[str], i: int) -> str:
    return rnd.choice(extras).format(i=i, cn=cn_words(rnd, 2, 4))


CHARACTER_REFERENCES = ["&#65;", "&#x41;", "&#X6d4b;", "&#27979;", "&#8250;", "&#xa0;", "&#128512;", "&#0;", "&#x80;",
                        "&#150", "&amp", "&lt", "&copy", "&notin;", "&not", "&sup3;", "&hellip;", "&amp;amp;",
                        "&amp;#65;", "&AMP;", "&unknown;", "& ", "&rsaquo;", "&#x2028;", "&#13;", "&#xD800;",
                        "&#1114112;"]


def build_references_page(markets: int) -> str:
    """The text page with named and numeric references in every cell."""
    rnd = random.Random(31)

    def add(match: re.Match) -> str:
        return match.group(0) + "".join(rnd.choice(CHARACTER_REFERENCES) for _ in range(rnd.randrange(1, 4)))

    return re.sub(r"<br>", add, build_text_page(markets))


# ---- measuring ----------------------------------------------------------------------


def check(name: str, page: str, markets: int) -> None:
    records = niche_scan.parse_niche_scan_html(page)
    assert len(records) == markets, (name, len(records))
    assert records == oracle.parse_niche_scan_html(page), f"{name}: records differ from the oracle"


def floor(page: str) -> None:
    HTMLParser(convert_charrefs=True).feed(page)


def wall_clock(page: str, rounds: int = 5) -> tuple[float, float]:
    """Best seconds of the native read and of the bare feed, timed turn by turn."""
    native = plain = float("inf")
    for _ in range(rounds):
        for _ in range(4):
            start = time.perf_counter()
            niche_scan.parse_niche_scan_html(page)
            native = min(native, time.perf_counter() - start)
        start = time.perf_counter()
        floor(page)
        plain = min(plain, time.perf_counter() - start)
    return native, plain


# The native read's stages by the inclusive cost of the functions that do them,
# each kept out of line for this: a cell's text and lines, a finished row's
# records (less its numbers), the numbers; tokenizing is what remains.
STAGES = {
    "lines": ["Table::cell_text<", "Table::cell_break(", "Table::finish_cell_lines("],
    "records": ["Table::finish_native_row("],
    "numbers": ["lines::number(std::"],
}


def _child(name: str, markets: int, reader: str, reads: int) -> None:
    page = PAGES[name](markets)
    read = niche_scan.parse_niche_scan_html if reader == "native" else floor
    for _ in range(reads):
        read(page)


def _callgrind(name: str, markets: int, reader: str, reads: int, folder: str) -> tuple[int, dict[str, int]]:
    """Instructions of a child process reading the page `reads` times, and the inclusive costs by function."""
    out = os.path.join(folder, f"{name}.{reader}.{reads}.out")
    command = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", sys.executable, __file__,
               "--child", name, reader, str(reads), "--markets", str(markets)]
    # one hash seed for every child: dict layouts, and so the counts, repeat run to run
    subprocess.run(command, check=True, capture_output=True, env={**os.environ, "PYTHONHASHSEED": "0"})
    text = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", out],
                          check=True, capture_output=True, text=True).stdout
    total = int(re.search(r"^\s*([\d,]+) \(100\.0%\)\s+PROGRAM TOTALS", text, re.M).group(1).replace(",", ""))
    costs = {}
    for line in text.splitlines():
        # a function's inclusive cost is listed under its own source file, its
        # inlined parts again under theirs: the largest entry is the whole
        found = re.match(r"^\s*([\d,]+) \([\d. ]+%\)\s+\S*:(.*?)(?: \[\S+\])?$", line)
        if found:
            function, cost = found.group(2), int(found.group(1).replace(",", ""))
            costs[function] = max(costs.get(function, 0), cost)
    return total, costs


def instructions(name: str, markets: int) -> tuple[float, float, dict[str, float]]:
    """Instructions per read, native and bare feed, and the native read's by stage."""
    with tempfile.TemporaryDirectory() as folder:
        runs = {(reader, reads): _callgrind(name, markets, reader, reads, folder)
                for reader in ("native", "plain") for reads in (1, 3)}
    per_read = {reader: (runs[reader, 3][0] - runs[reader, 1][0]) / 2 for reader in ("native", "plain")}
    stages = {}
    for stage, names in STAGES.items():
        def cost(reads: int) -> int:
            return sum(c for function, c in runs["native", reads][1].items() if any(n in function for n in names))
        stages[stage] = (cost(3) - cost(1)) / 2
    stages["records"] -= stages["numbers"]
    stages["tokenizing"] = per_read["native"] - sum(stages.values())
    return per_read["native"], per_read["plain"], stages


def measure(name: str, page: str, markets: int, with_callgrind: bool) -> bool:
    check(name, page, markets)
    size = len(page.encode("utf-8"))
    tags = len(re.findall(r"</?[a-zA-Z]", page))
    native, plain = wall_clock(page)
    ratio = plain / native
    print(f"{name} page: {markets} markets, {len(page):,} characters ({size / 1e3:,.0f} KB as UTF-8), "
          f"one tag per {size / tags:.1f} bytes")
    print(f"  wall-clock: parse_niche_scan_html {native * 1e3:7.2f} ms, HTMLParser feed {plain * 1e3:7.2f} ms: "
          f"{ratio:5.1f}x")
    met = ratio >= TARGET
    if with_callgrind:
        mine, theirs, stages = instructions(name, markets)
        counted = theirs / mine
        met = counted >= TARGET
        print(f"  instructions: {mine / 1e6:6.1f} M against {theirs / 1e6:7.1f} M: {counted:5.1f}x "
              f"(target {TARGET:.0f}x: {'met' if met else 'NOT met'})")
        print("  by stage: " + ", ".join(f"{stage} {cost / 1e6:.1f} M" for stage, cost in
                                         sorted(stages.items(), key=lambda item: -item[1])))
    else:
        print(f"  (target {TARGET:.0f}x: {'met' if met else 'NOT met'} by wall-clock; --callgrind for instructions)")
    return met


PAGES = {"sample": build_page, "dense": build_dense_page, "text": build_text_page,
         "attributes": build_attributes_page, "comments": build_comments_page, "crlf": build_crlf_page,
         "references": build_references_page}


def main() -> int:
    if sys.argv[1:2] == ["--child"]:
        _child(sys.argv[2], int(sys.argv[6]), sys.argv[3], int(sys.argv[4]))
        return 0
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--markets", type=int, default=500)
    parser.add_argument("--page", choices=list(PAGES), action="append")
    parser.add_argument("--callgrind", action="store_true", help="also count instructions (valgrind's callgrind)")
    args = parser.parse_args()
    for name in args.page or list(PAGES):
        measure(name, PAGES[name](args.markets), args.markets, args.callgrind)
    return 0


if __name__ == "__main__":
    sys.exit(main())
