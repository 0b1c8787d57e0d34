"""Commands of the marketplace lookup."""

from __future__ import annotations

import argparse
import re
from typing import TYPE_CHECKING

from tarnix.cli import offer

if TYPE_CHECKING:
    from pathlib import Path

COUNTRIES = ("US", "UK", "DE", "JP")
ALIASES = {"GB": "UK"}  # GB is the ISO code of the UK store
_ASIN = re.compile(r"^[A-Za-z0-9]{10}$")


def _asin(value: str) -> str:
    text = value.strip()
    if not _ASIN.match(text):
        raise argparse.ArgumentTypeError(f"{value!r} is not an ASIN (ten letters or digits, e.g. B0ABC12345)")
    return text


def _country(value: str) -> str:
    code = value.strip().upper()
    code = ALIASES.get(code, code)
    if code not in COUNTRIES:
        raise argparse.ArgumentTypeError(f"unknown marketplace {value!r}; known: {', '.join(COUNTRIES)} "
                                         "(GB is taken as UK)")
    return code


def _product_url(args: argparse.Namespace) -> int:
    from tarnix.amazon_rufus.runtime import region_lookup  # here: help and refusals start without it

    url = region_lookup.build_product_url(args.asin, args.country)
    if args.json:
        from tarnix.commands._terminal import print_json  # and json: the plain URL needs neither

        print_json({"asin": args.asin.upper(), "country": args.country, "url": url})
    else:
        print(url)
    return 0


def add_commands(sub) -> None:
    from tarnix.cli import command_parser

    p = command_parser(
        sub, "product-url",
        description="Prints the Amazon product page URL of an ASIN on one marketplace.",
        examples=["tarnix product-url B0ABC12345 --country de", "tarnix product-url b0abc12345 --country GB --json"])
    p.add_argument("asin", metavar="ASIN", type=_asin, help="the product's ASIN: ten letters or digits")
    country = p.add_argument("--country", required=True, type=_country,
                             help=f"marketplace code, any case: {', '.join(COUNTRIES)} (GB is taken as UK)")
    offer(country, COUNTRIES)
    p.add_argument("--json", action="store_true", help="print the ASIN, marketplace and URL as JSON")
    p.set_defaults(run=_product_url)


def demo(out: Path, say) -> None:
    from tarnix.amazon_rufus.runtime import region_lookup

    for country in ("us", "UK", " de ", "Jp"):
        say(f"  product-url: B0DEMO0001 on \"{country}\" -> "
            f"{region_lookup.build_product_url('b0demo0001', country)}")
