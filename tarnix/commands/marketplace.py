"""Commands of the marketplace lookup."""

from __future__ import annotations

from tarnix.cli import offer

TYPE_CHECKING = False  # typing itself is not loaded at run time
if TYPE_CHECKING:
    import argparse
    from pathlib import Path

COUNTRIES = ("US", "UK", "DE", "JP")
ALIASES = {"GB": "UK"}  # GB is the ISO code of the UK store


def _is_asin(text: str) -> bool:
    return len(text) == 10 and text.isascii() and text.isalnum()


def _asin(value: str) -> str:
    text = value.strip()
    if not _is_asin(text):
        import argparse  # loaded already: only the parser calls this

        raise argparse.ArgumentTypeError(f"{value!r} is not an ASIN (ten letters or digits, e.g. B0ABC12345)")
    return text


def _known_country(value: str) -> str | None:
    code = value.strip().upper()
    code = ALIASES.get(code, code)
    return code if code in COUNTRIES else None


def _country(value: str) -> str:
    code = _known_country(value)
    if code is None:
        import argparse

        raise argparse.ArgumentTypeError(f"unknown marketplace {value!r}; known: {', '.join(COUNTRIES)} "
                                         "(GB is taken as UK)")
    return code


def plain_line(args: list[str]) -> int | None:
    """`product-url ASIN --country CODE [--json]`, in any order, run without argparse (about one interpreter
    start by itself); None for any other line, which the parser then reads and, where it must, refuses.

    Only a line the parser would read the same way is taken: each option spelled out once, nothing that
    begins with "-" in a value's place, and values that pass their checks.
    """
    asin = country = None
    as_json = False
    words = iter(args)
    for word in words:
        if word == "--country" and country is None:
            value = next(words, "-")
            if value.startswith("-") or (country := _known_country(value)) is None:
                return None
        elif word == "--json" and not as_json:
            as_json = True
        elif not word.startswith("-") and asin is None and _is_asin(word.strip()):
            asin = word.strip()
        else:
            return None
    if asin is None or country is None:
        return None
    return _print_product_url(asin, country, as_json)


def _product_url(args: argparse.Namespace) -> int:
    return _print_product_url(args.asin, args.country, args.json)


def _print_product_url(asin: str, country: str, as_json: bool) -> int:
    from tarnix.amazon_rufus.runtime import region_lookup  # here: help and refusals start without it

    url = region_lookup.build_product_url(asin, country)
    if as_json:
        from tarnix.commands._terminal import print_json  # and json: the plain URL needs neither

        print_json({"asin": asin.upper(), "country": country, "url": url})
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
