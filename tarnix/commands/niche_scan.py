"""Commands of the niche scan page reader."""

from __future__ import annotations

import argparse
import json
from pathlib import Path

from tarnix.seller_sprite.api import niche_scan

SAMPLE = Path(__file__).resolve().parents[1] / "samples" / "niche_scan.html"


def _niche_scan(args: argparse.Namespace) -> int:
    html = Path(args.page).read_text(encoding="utf-8")
    records = niche_scan.parse_niche_scan_html(html)
    if args.json:
        print(json.dumps(records, ensure_ascii=False, indent=2))
        return 0
    print(f"{len(records)} market(s)")
    for record in records:
        path = record.get("marketPath") or record.get("marketPathCn") or "-"
        print(f"  #{record['rank']} {record['market']} ({record['marketCn']}): "
              f"monthly sales {record['totalSales']}, avg price {record['avgPrice']}, path {path}")
    return 0


def add_commands(sub) -> None:
    p = sub.add_parser("niche-scan", help="read the markets of a saved Seller Sprite niche scan result page")
    p.add_argument("page", metavar="PAGE.html", help="the saved result page (UTF-8 HTML)")
    p.add_argument("--json", action="store_true", help="print the market records as JSON")
    p.set_defaults(run=_niche_scan)


def demo(out: Path, say) -> None:
    records = niche_scan.parse_niche_scan_html(SAMPLE.read_text(encoding="utf-8"))
    target = out / "niche_scan.json"
    target.write_text(json.dumps(records, ensure_ascii=False, indent=2), encoding="utf-8")
    say(f"  niche-scan: {len(records)} markets from the sample page -> {target}")
    for record in records[:3]:
        say(f"    #{record['rank']} {record['market']} ({record['marketCn']}), nodeIdPath "
            f"{record.get('nodeIdPath', '-')}, path {record.get('marketPath', '-')}")
