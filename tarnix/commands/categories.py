"""Commands of the Seller Sprite category resolver."""

from __future__ import annotations

import argparse
import asyncio
import json
from pathlib import Path

from tarnix.cli import CommandError
from tarnix.seller_sprite.api.categories import SellerSpriteCategoryResolver
from tarnix.seller_sprite.api.client import SellerSpriteCategoryClient
from tarnix.seller_sprite.api.payloads import csv
from tarnix.seller_sprite.api.sample_server import SampleCategoryServer
from tarnix.seller_sprite.domain.exceptions import SellerSpriteConfigError


async def _resolve_texts(base_url: str, text: str, *, site: str, month: str | None, period: str,
                         timeout: float) -> list[str]:
    async with SellerSpriteCategoryClient(base_url, timeout=timeout) as client:
        resolver = SellerSpriteCategoryResolver(client)
        params = {"nodeIdPaths": text, "site": site}
        if month:
            params["month"] = month
        resolved = await resolver.resolve_params(params=params, scenario="category-lookup", site=site, period=period)
    return resolved["nodeIdPaths"]


def _resolve_category(args: argparse.Namespace) -> int:
    texts = csv(args.text)
    if not texts:
        raise CommandError("no category text given")

    def run(base_url: str) -> list[str]:
        return asyncio.run(_resolve_texts(base_url, args.text, site=args.site, month=args.month,
                                          period=args.period, timeout=args.timeout))

    if args.samples:
        with SampleCategoryServer() as server:
            paths = run(server.url)
    else:
        paths = run(args.base_url)
    for text, path in zip(texts, paths):
        print(f"{text} -> {path}")
    return 0


def add_commands(sub) -> None:
    p = sub.add_parser("resolve-category",
                       help="resolve Seller Sprite category text (label paths or node-id paths) to node-id paths")
    p.add_argument("text", help='category text, several separated by commas: "Home & Kitchen:Kitchen & Dining", '
                                '"home & kitchen ： kitchen & dining" or "1055398:284507"')
    p.add_argument("--site", default="US", help="marketplace code (default: US)")
    source = p.add_mutually_exclusive_group(required=True)
    source.add_argument("--base-url", help="base URL of the Seller Sprite category API")
    source.add_argument("--samples", action="store_true",
                        help="use a loopback category API over the bundled sample nodes")
    p.add_argument("--month", default=None, help="month of the category table, e.g. 2024-05 (default: latest 30 days)")
    p.add_argument("--period", default="30d", help="period used when no month is given (default: 30d)")
    p.add_argument("--timeout", type=float, default=10.0, help="HTTP timeout in seconds (default: 10)")
    p.set_defaults(run=_resolve_category)


async def _demo_run(base_url: str, say) -> list[dict[str, object]]:
    results: list[dict[str, object]] = []
    async with SellerSpriteCategoryClient(base_url) as client:
        resolver = SellerSpriteCategoryResolver(client)
        for text in ("Home & Kitchen:Kitchen & Dining", "home & kitchen ： kitchen & dining", "1055398:284507",
                     "Knife Sharpeners", "Kitchen", "Garden & Outdoor:Pools"):
            try:
                path = await resolver.resolve(text, market=1, table="nearly")
            except SellerSpriteConfigError as exc:
                say(f"  resolve-category: {text!r} -> error: {exc}")
                results.append({"text": text, "error": str(exc)})
            else:
                say(f"  resolve-category: {text!r} -> {path}")
                results.append({"text": text, "nodeIdPath": path})
        params = {"nodeIdPath": "Kitchen Knives, 3375251", "site": "US"}
        resolved = await resolver.resolve_params(params=params, scenario="niche-scan", site="US", period="30d")
        say(f"  resolve-category: niche-scan params {params} -> {resolved}")
        results.append({"params": params, "resolved": resolved})
    return results


def demo(out: Path, say) -> None:
    with SampleCategoryServer() as server:
        results = asyncio.run(_demo_run(server.url, say))
        calls = len(server.requests)
    say(f"  resolve-category: {calls} category API calls (repeated texts come from the resolver's cache)")
    target = out / "categories.json"
    target.write_text(json.dumps(results, ensure_ascii=False, indent=1) + "\n", encoding="utf-8")
    say(f"  resolve-category: results written to {target}")
