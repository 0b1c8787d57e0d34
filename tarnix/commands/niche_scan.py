"""Commands of the niche scan page reader."""

from __future__ import annotations

import argparse
import glob
import json
import sys
from pathlib import Path
from typing import Any

from tarnix.cli import CommandError, UsageError, command_parser
from tarnix.commands import _chart, _checks
from tarnix.commands._files import STDIO, atomic_output, decode_utf8, read_bytes, refuse_overwriting_inputs
from tarnix.commands._terminal import Column, print_json, print_table, progress, thousands
from tarnix.seller_sprite.api import niche_scan
from tarnix.seller_sprite.export import columns

SAMPLE = Path(__file__).resolve().parents[1] / "samples" / "niche_scan.html"
SITES = tuple(columns.CURRENCY_LABELS)
TABLE = (Column("#", True), Column("market"), Column("market (zh)"), Column("monthly sales", True),
         Column("avg price", True), Column("rating", True), Column("reviews", True), Column("products", True),
         Column("new %", True), Column("path"))


def _pages(patterns: list[str]) -> list[str]:
    """The page files: each argument as given, or the files its glob pattern matches (sorted)."""
    pages: list[str] = []
    for pattern in patterns:
        if pattern != STDIO and glob.has_magic(pattern) and not Path(pattern).exists():
            matched = sorted(glob.glob(pattern))
            if not matched:
                raise CommandError(f"no page matches {pattern}")
            pages += matched
        else:
            pages.append(pattern)
    if pages.count(STDIO) > 1:
        raise UsageError("stdin (-) can be read only once")
    return pages


def _read_markets(page: str) -> list[dict[str, Any]]:
    text = decode_utf8(read_bytes(page, "page"), page, "page")
    records = niche_scan.parse_niche_scan_html(text)
    if not records:
        raise CommandError(f"no niche-scan result table in {'stdin' if page == STDIO else page}")
    return records


def _merge(batches: list[list[dict[str, Any]]]) -> list[dict[str, Any]]:
    """All markets in page order; a market on several pages (same node path, or name) is kept once."""
    seen: set[Any] = set()
    merged = []
    for records in batches:
        for record in records:
            key = record.get("nodeIdPath") or (record.get("market"), record.get("marketCn"))
            if key not in seen:
                seen.add(key)
                merged.append(record)
    return merged


def _row(record: dict[str, Any], currency: str) -> list[str]:
    price = record.get("avgPrice")
    ratio = record.get("newRatio")
    return [str(record.get("rank", "")), record.get("market", ""), record.get("marketCn", ""),
            thousands(record.get("totalSales")),
            "" if price in (None, "") else f"{currency}{price:,.2f}" if isinstance(price, (int, float)) else
            str(price),
            str(record.get("avgRating", "")), thousands(record.get("avgReviews")),
            thousands(record.get("totalProducts")),
            "" if ratio in (None, "") else f"{ratio}%",
            record.get("marketPath") or record.get("marketPathCn") or "-"]


def _niche_scan(args: argparse.Namespace) -> int:
    pages = _pages(args.pages)
    chart_format = _chart.chart_format(args.chart) if args.chart else None
    for option, target in (("--xlsx", args.xlsx), ("--chart", args.chart)):
        refuse_overwriting_inputs(target, pages, option)
    if args.xlsx == STDIO and args.chart == STDIO:
        raise UsageError("only one of --xlsx and --chart can write to stdout (-)")
    site = args.site or "US"
    batches = []
    with progress(len(pages), "reading pages") as bar:
        for page in pages:
            bar.describe(f"reading {page}")
            batches.append(_read_markets(page))
            bar.advance()
    records = _merge(batches)
    # Files first: a failed write must not follow a screenful of markets.
    written = []
    if args.xlsx is not None:
        from tarnix.commands.sprite_export import export_workbook  # the workbook's libraries, for --xlsx only

        with atomic_output(args.xlsx, suffix=".xlsx") as temp:
            _, summary = export_workbook(args.xlsx, rows=records, output_path=temp, scenario="niche-scan", site=site)
        written.append(summary)
    if args.chart is not None:
        with atomic_output(args.chart, suffix=f".{chart_format}") as temp:
            _chart.draw_markets(records, temp, chart_format, columns.currency_label(site))
        written.append(f"chart: {Path(args.chart).resolve()}")
    if STDIO in (args.xlsx, args.chart):
        return 0  # stdout carries the file
    if args.json:
        print_json(records)
        return 0
    if len(pages) > 1:
        for page, batch in zip(pages, batches):
            print(f"{page}: {len(batch)} market(s)")
    print(f"{len(records)} market(s)")
    currency = columns.currency_label(site)
    print_table(TABLE, [_row(record, currency) for record in records])
    for line in written:
        print(line)
    return 0


def add_commands(sub) -> None:
    p = command_parser(
        sub, "niche-scan",
        description="Reads saved Seller Sprite niche scan result pages (UTF-8 HTML) and prints their markets "
                    "as a table, or as JSON records; several pages (or glob patterns) are merged, a market "
                    "found on more than one page kept once. --xlsx writes a workbook, --chart a picture of "
                    "the markets (monthly sales against average price).",
        examples=["tarnix niche-scan tarnix/samples/niche_scan.html",
                  "tarnix niche-scan 'pages/*.html' --json > markets.json",
                  "tarnix niche-scan page1.html page2.html --xlsx out/markets.xlsx --chart out/markets.svg"])
    p.add_argument("pages", nargs="+", metavar="PAGE.html",
                   help="saved result pages or glob patterns ('-' reads stdin)")
    p.add_argument("--json", action="store_true", help="print the market records as JSON")
    p.add_argument("--xlsx", default=None, metavar="OUT.xlsx",
                   help="also export the markets to a workbook (the niche-scan columns; '-' writes stdout)")
    p.add_argument("--chart", default=None, metavar="OUT.svg|OUT.png",
                   help="also draw the markets: monthly sales against average price, one point per market "
                        "sized by its products (needs matplotlib: pip install '.[charts]')")
    site = p.add_argument("--site", default=None, type=_checks.site_code(SITES),
                          help="marketplace code of the prices' currency (default: US)")
    _checks.offer(site, SITES)
    p.set_defaults(run=_niche_scan)


def demo(out: Path, say) -> None:
    from tarnix.seller_sprite.export import xlsx

    records = niche_scan.parse_niche_scan_html(SAMPLE.read_text(encoding="utf-8"))
    target = out / "niche_scan.json"
    with atomic_output(target) as temp:
        temp.write_text(json.dumps(records, ensure_ascii=False, indent=2) + "\n", encoding="utf-8")
    say(f"  niche-scan: {len(records)} markets from the sample page -> {target}")
    for record in records[:3]:
        say(f"    #{record['rank']} {record['market']} ({record['marketCn']}): monthly sales "
            f"{thousands(record['totalSales'])}, average price ${record['avgPrice']:,.2f}, "
            f"node path {record.get('nodeIdPath', '-')}")
    target = out / "niche_scan.xlsx"
    with atomic_output(target) as temp:
        xlsx.export_rows_to_xlsx(rows=records, output_path=temp, scenario="niche-scan", site="US")
    say(f"  niche-scan: {len(records)} markets -> {target}")
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        say("  niche-scan: chart skipped (matplotlib is not installed: pip install '.[charts]')")
        return
    target = out / "niche_scan.svg"
    with atomic_output(target) as temp:
        drawn = _chart.draw_markets(records, temp, "svg", "$")
    say(f"  niche-scan: chart of {drawn} markets -> {target}")
