"""Niche scan page reading speed: `parse_niche_scan_html` on realistic pages of 500 markets.

Target: at least 30 times faster than merely feeding the same page to a plain
html.parser.HTMLParser(convert_charrefs=True) with no handlers, the floor of
any reader built on the interpreter's tokenizer. Two pages: the bundled
sample's markets repeated, and a tag-dense page (about one tag per 13 bytes,
three links and four character references per market). Before timing, the
records are compared with the plain-Python model in tests/oracles.

    .venv/bin/python benchmarks/niche_scan.py [--markets 500] [--page sample|dense]
"""

from __future__ import annotations

import argparse
import re
import sys
import time
from html.parser import HTMLParser
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "tests"))

from oracles import niche_scan as oracle  # noqa: E402
from tarnix.seller_sprite.api import niche_scan  # noqa: E402

SAMPLE = Path(niche_scan.__file__).resolve().parents[2] / "samples" / "niche_scan.html"
TARGET = 30.0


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


def best_of(fn, rounds: int) -> float:
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def measure(name: str, page: str, markets: int) -> float:
    records = niche_scan.parse_niche_scan_html(page)
    assert len(records) == markets, len(records)
    assert records == oracle.parse_niche_scan_html(page), "records differ from the oracle"

    def floor():
        HTMLParser(convert_charrefs=True).feed(page)

    native = best_of(lambda: niche_scan.parse_niche_scan_html(page), 20)
    plain = best_of(floor, 3)
    size = len(page.encode("utf-8"))
    tags = len(re.findall(r"</?[a-zA-Z]", page))
    ratio = plain / native
    print(f"{name} page: {markets} markets, {len(page):,} characters ({size / 1e6:.2f} MB as UTF-8), "
          f"one tag per {size / tags:.1f} bytes")
    print(f"  parse_niche_scan_html:          {native * 1e3:8.2f} ms  ({size / 1e6 / native:7.1f} MB/s)")
    print(f"  HTMLParser feed, no handlers:   {plain * 1e3:8.2f} ms  ({size / 1e6 / plain:7.1f} MB/s)")
    print(f"  ratio: {ratio:.1f}x faster than the plain tokenizer (target {TARGET:.0f}x): "
          f"{'met' if ratio >= TARGET else 'NOT met'}")
    return ratio


PAGES = {"sample": build_page, "dense": build_dense_page}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--markets", type=int, default=500)
    parser.add_argument("--page", choices=sorted(PAGES), action="append")
    args = parser.parse_args()
    for name in args.page or list(PAGES):
        measure(name, PAGES[name](args.markets), args.markets)
    return 0


if __name__ == "__main__":
    sys.exit(main())
