"""Commands of the niche scan page reader."""

from __future__ import annotations

import argparse
import json
from pathlib import Path

from tarnix.cli import CommandError
from tarnix.commands.sprite_export import export_workbook
from tarnix.seller_sprite.api import niche_scan
from tarnix.seller_sprite.export import xlsx

SAMPLE = Path(__file__).resolve().parents[1] / "samples" / "niche_scan.html"


def _read_page(path: str) -> str:
    try:
        return Path(path).read_text(encoding="utf-8")
    except OSError as exc:
        raise CommandError(f"cannot read page {path}: {exc.strerror or exc}") from exc
    except UnicodeDecodeError as exc:
        raise CommandError(f"page {path} is not UTF-8 text: {exc.reason} at byte {exc.start}") from exc


def _niche_scan(args: argparse.Namespace) -> int:
    if args.site is not None and args.xlsx is None:
        raise CommandError("--site only applies with --xlsx")
    records = niche_scan.parse_niche_scan_html(_read_page(args.page))
    if args.json:
        print(json.dumps(records, ensure_ascii=False, indent=2))
    else:
        print(f"{len(records)} market(s)")
        for record in records:
            path = record.get("marketPath") or record.get("marketPathCn") or "-"
            print(f"  #{record['rank']} {record['market']} ({record['marketCn']}): "
                  f"monthly sales {record['totalSales']}, avg price {record['avgPrice']}, path {path}")
    if args.xlsx is not None:
        _, written = export_workbook(rows=records, output_path=Path(args.xlsx), scenario="niche-scan",
                                     site=args.site or "US")
        if not args.json:
            print(written)
    return 0


def add_commands(sub) -> None:
    p = sub.add_parser("niche-scan", help="read the markets of a saved Seller Sprite niche scan result page")
    p.add_argument("page", metavar="PAGE.html", help="the saved result page (UTF-8 HTML)")
    p.add_argument("--json", action="store_true", help="print the market records as JSON")
    p.add_argument("--xlsx", default=None, metavar="OUT.xlsx",
                   help="also export the markets to a workbook (the niche-scan columns)")
    p.add_argument("--site", default=None, help="marketplace code of the workbook's currency labels (default: US)")
    p.set_defaults(run=_niche_scan)


def demo(out: Path, say) -> None:
    records = niche_scan.parse_niche_scan_html(SAMPLE.read_text(encoding="utf-8"))
    target = out / "niche_scan.json"
    target.write_text(json.dumps(records, ensure_ascii=False, indent=2), encoding="utf-8")
    say(f"  niche-scan: {len(records)} markets from the sample page -> {target}")
    for record in records[:3]:
        say(f"    #{record['rank']} {record['market']} ({record['marketCn']}), nodeIdPath "
            f"{record.get('nodeIdPath', '-')}, path {record.get('marketPath', '-')}")
    result = xlsx.export_rows_to_xlsx(rows=records, output_path=out / "niche_scan.xlsx", scenario="niche-scan",
                                      site="US")
    say(f"  niche-scan: {len(records)} markets -> {result.path}")
