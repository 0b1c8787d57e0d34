"""Commands of the marketplace lookup."""

from __future__ import annotations

import argparse
from pathlib import Path

from tarnix.amazon_rufus.runtime import region_lookup


def _product_url(args: argparse.Namespace) -> int:
    print(region_lookup.build_product_url(args.asin, args.country))
    return 0


def add_commands(sub) -> None:
    p = sub.add_parser("product-url", help="print the product page URL of an ASIN on a marketplace")
    p.add_argument("asin")
    p.add_argument("--country", required=True, help="marketplace code: US, UK, DE or JP (any case)")
    p.set_defaults(run=_product_url)


def demo(out: Path, say) -> None:
    for country in ("us", "UK", " de ", "Jp"):
        say(f"  product-url: b0demo0001 on {country!r} -> {region_lookup.build_product_url('b0demo0001', country)}")
