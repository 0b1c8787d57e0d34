"""Niche scan page reading speed: `parse_niche_scan_html` on a realistic page of 500 markets.

Target: at least 30 times faster than merely feeding the same page to a plain
html.parser.HTMLParser(convert_charrefs=True) with no handlers, the floor of
any reader built on the interpreter's tokenizer.

    .venv/bin/python benchmarks/niche_scan.py [--markets 500]
"""

from __future__ import annotations

import argparse
import re
import sys
import time
from html.parser import HTMLParser
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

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


def best_of(fn, rounds: int) -> float:
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--markets", type=int, default=500)
    args = parser.parse_args()
    page = build_page(args.markets)
    records = niche_scan.parse_niche_scan_html(page)
    assert len(records) == args.markets, len(records)

    def floor():
        HTMLParser(convert_charrefs=True).feed(page)

    def parser_class_path():
        p = niche_scan._NicheScanTableParser()
        p.feed(page)
        return p.rows

    native = best_of(lambda: niche_scan.parse_niche_scan_html(page), 20)
    plain = best_of(floor, 3)
    slow = best_of(parser_class_path, 3)
    size = len(page.encode("utf-8")) / 1e6
    ratio = plain / native
    print(f"page: {args.markets} markets, {len(page):,} characters ({size:.2f} MB as UTF-8)")
    print(f"parse_niche_scan_html:          {native * 1e3:8.2f} ms  ({size / native:7.1f} MB/s)")
    print(f"HTMLParser feed, no handlers:   {plain * 1e3:8.2f} ms  ({size / plain:7.1f} MB/s)")
    print(f"_NicheScanTableParser feed:     {slow * 1e3:8.2f} ms  ({size / slow:7.1f} MB/s)")
    print(f"ratio: {ratio:.1f}x faster than the plain tokenizer (target {TARGET:.0f}x): "
          f"{'met' if ratio >= TARGET else 'NOT met'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
