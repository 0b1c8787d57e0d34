"""Commands of the Seller Sprite category resolver."""

from __future__ import annotations

import argparse
import ast
import json
from pathlib import Path
from typing import Any

from tarnix.cli import CommandError, UsageError, command_parser, network_reason
from tarnix.commands import _checks
from tarnix.commands._files import atomic_output
from tarnix.commands._terminal import Column, print_json, print_table
from tarnix.seller_sprite.api.categories import SellerSpriteCategoryResolver
from tarnix.seller_sprite.api.payloads import MARKET_IDS, csv
from tarnix.seller_sprite.domain.exceptions import SellerSpriteApiError, SellerSpriteConfigError

SITES = tuple(code for code in MARKET_IDS if code != "GB")
_CANDIDATES = "候选："
_NO_MATCH = "未匹配到卖家精灵类目"


async def _resolve_texts(base_url: str, text: str, *, site: str, month: str | None, period: str,
                         timeout: float) -> list[str]:
    from tarnix.seller_sprite.api.client import SellerSpriteCategoryClient

    async with SellerSpriteCategoryClient(base_url, timeout=timeout) as client:
        resolver = SellerSpriteCategoryResolver(client)
        params = {"nodeIdPaths": text, "site": site}
        if month:
            params["month"] = month
        resolved = await resolver.resolve_params(params=params, scenario="category-lookup", site=site, period=period)
    return resolved["nodeIdPaths"]


def candidates_of(error: SellerSpriteConfigError) -> list[dict[str, Any]] | None:
    """The candidate categories an ambiguous-text error lists, or None when it lists none."""
    message = str(error)
    if _CANDIDATES not in message:
        return None
    try:
        listed = ast.literal_eval(message.split(_CANDIDATES, 1)[1].strip())
    except (ValueError, SyntaxError):
        return None
    if not isinstance(listed, list) or not all(isinstance(item, dict) for item in listed):
        return None
    return listed


def _ambiguous(error: SellerSpriteConfigError, texts: list[str], as_json: bool) -> CommandError:
    listed = candidates_of(error)
    if listed is None:
        return _unresolved(error, texts)
    if as_json:
        print_json(listed)
    else:
        print_table([Column("nodeIdPath"), Column("label path")],
                    [[item.get("nodeIdPath", ""), item.get("labelPath", "")] for item in listed])
    text = next((t for t in texts if f"：{t}。" in str(error)), None)
    which = f'"{text}"' if text else "the category text"
    return CommandError(f"{which} matches {len(listed)} categories; give the full label path or a nodeIdPath "
                        "(the candidates are listed on stdout)")


def _unresolved(error: SellerSpriteConfigError, texts: list[str]) -> CommandError:
    """The resolver's own (Chinese) reason, led by the same in English."""
    message = " ".join(str(error).split())
    if _NO_MATCH not in message:
        return CommandError(f"cannot resolve the category text: {message}")
    text = next((t for t in texts if f"：{t}（" in message), None)
    which = f'"{text}"' if text else "the category text"
    return CommandError(f"{which} matches no category: {message}")


def _resolve_category(args: argparse.Namespace) -> int:
    import asyncio

    import httpx

    from tarnix.seller_sprite.api.sample_server import SampleCategoryServer

    texts = csv(args.text)
    if not texts:
        raise UsageError("no category text given")

    timeout = _checks.http_timeout(args)

    def run(base_url: str) -> list[str]:
        return asyncio.run(_resolve_texts(base_url, args.text, site=args.site, month=args.month,
                                          period=args.period, timeout=timeout))

    base_url = args.base_url
    try:
        if args.samples:
            with SampleCategoryServer() as server:
                base_url = server.url
                paths = run(server.url)
        else:
            paths = run(args.base_url)
    except SellerSpriteConfigError as exc:
        raise _ambiguous(exc, texts, args.json) from exc
    except SellerSpriteApiError as exc:
        raise CommandError(f"category API at {base_url}: {exc}") from exc
    except httpx.TimeoutException as exc:
        raise CommandError(f"no answer from the category API at {base_url} {_checks.waited(args, timeout)}") \
            from exc
    except httpx.InvalidURL as exc:
        raise UsageError(f"--base-url {base_url} is not a usable URL") from exc
    except httpx.TransportError as exc:
        raise CommandError(f"cannot connect to the category API at {base_url}: {network_reason(exc)}") from exc
    if args.json:
        print_json([{"text": text, "nodeIdPath": path} for text, path in zip(texts, paths)])
        return 0
    for text, path in zip(texts, paths):
        print(f"{text} -> {path}")
    return 0


def add_commands(sub) -> None:
    p = command_parser(
        sub, "resolve-category",
        description="Turns category text into Seller Sprite node-id paths through the category API: a label "
                    "path, a node-id path, or several separated by commas. Text that matches more than one "
                    "category fails, and the candidates are listed.",
        examples=['tarnix resolve-category "Home & Kitchen:Kitchen & Dining" --samples',
                  'tarnix resolve-category "1055398:284507, Knife Sharpeners" --base-url https://api.example '
                  '--site UK --month 2024-05 --json'],
        env=_checks.TIMEOUT_ENV)
    p.add_argument("text", help='category text, several separated by commas: "Home & Kitchen:Kitchen & Dining", '
                                '"home & kitchen ： kitchen & dining" or "1055398:284507"')
    site = p.add_argument("--site", default="US", type=_checks.site_code(SITES, {"GB": "UK"}),
                          help=f"marketplace code, any case: {', '.join(SITES)} (default: US)")
    _checks.offer(site, SITES)
    source = p.add_mutually_exclusive_group(required=True)
    source.add_argument("--base-url", type=_checks.base_url, help="base URL of the Seller Sprite category API")
    source.add_argument("--samples", action="store_true",
                        help="use a loopback category API over the bundled sample nodes")
    p.add_argument("--month", default=None, type=_checks.month,
                   help="month of the category table, YYYY-MM, e.g. 2024-05 (default: the latest 30 days)")
    p.add_argument("--period", default="30d", type=_checks.period,
                   help="period used when no month is given: 30d or a month (default: 30d)")
    _checks.add_timeout(p)
    p.add_argument("--json", action="store_true", help="print the results (or candidates) as JSON")
    p.set_defaults(run=_resolve_category)


async def _demo_run(base_url: str, say) -> list[dict[str, object]]:
    from tarnix.seller_sprite.api.client import SellerSpriteCategoryClient

    results: list[dict[str, object]] = []
    async with SellerSpriteCategoryClient(base_url) as client:
        resolver = SellerSpriteCategoryResolver(client)
        for text in ("Home & Kitchen:Kitchen & Dining", "home & kitchen ： kitchen & dining", "1055398:284507",
                     "Knife Sharpeners", "Kitchen", "Garden & Outdoor:Pools"):
            try:
                path = await resolver.resolve(text, market=1, table="nearly")
            except SellerSpriteConfigError as exc:
                say(f"  resolve-category: \"{text}\" -> no single match: {str(exc).split(_CANDIDATES)[0]}")
                results.append({"text": text, "error": str(exc)})
            else:
                say(f"  resolve-category: \"{text}\" -> {path}")
                results.append({"text": text, "nodeIdPath": path})
        params = {"nodeIdPath": "Kitchen Knives, 3375251", "site": "US"}
        resolved = await resolver.resolve_params(params=params, scenario="niche-scan", site="US", period="30d")
        say(f"  resolve-category: niche-scan parameter nodeIdPath \"{params['nodeIdPath']}\" -> "
            f"{resolved.get('nodeIdPath')}")
        results.append({"params": params, "resolved": resolved})
    return results


def demo(out: Path, say) -> None:
    import asyncio

    from tarnix.seller_sprite.api.sample_server import SampleCategoryServer

    with SampleCategoryServer() as server:
        results = asyncio.run(_demo_run(server.url, say))
        calls = len(server.requests)
    say(f"  resolve-category: {calls} category API calls (repeated texts come from the resolver's cache)")
    target = out / "categories.json"
    with atomic_output(target) as temp:
        temp.write_text(json.dumps(results, ensure_ascii=False, indent=1) + "\n", encoding="utf-8")
    say(f"  resolve-category: results written to {target}")
