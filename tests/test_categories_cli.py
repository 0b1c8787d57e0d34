"""The resolve-category command and the sample category API it can run against.

The command runs in-process through its main(): what is checked here is its
output; the real process meets its failures in test_cli_failures.py."""

from __future__ import annotations

import asyncio
import json

import pytest

from tarnix.cli import main
from tarnix.seller_sprite.api.client import SellerSpriteCategoryClient
from tarnix.seller_sprite.api.sample_server import SampleCategoryServer


def resolve(capsys, *args: str) -> tuple[int, str, str]:
    """(exit code, stdout, stderr) of `tarnix resolve-category ARGS`."""
    code = main(["resolve-category", *args])
    out, err = capsys.readouterr()
    return code, out, err


def test_sample_server_answers_like_the_category_api():
    async def ask(url):
        async with SellerSpriteCategoryClient(url) as client:
            return [await client.category_nodes(market_id=1, table="nearly", node_label_path="GADGETS ： can"),
                    await client.category_nodes(market_id=1, table="nearly", node_id_path="1055398"),
                    await client.category_nodes(market_id=1, table="nearly"),
                    await client.category_nodes(market_id=99, table="nearly", node_label_path="Home")]

    with SampleCategoryServer() as server:
        search, children, top, other = asyncio.run(ask(server.url))
    assert [i["nodeIdPath"] for i in search["data"]["items"]] == ["1055398:284507:289913:289870"]
    assert [i["nodeIdPath"] for i in children["data"]["items"]] == ["1055398:284507", "1055398:1063498"]
    assert all(":" not in i["nodeIdPath"] for i in top["data"]["items"]) and len(top["data"]["items"]) == 3
    assert other == {"code": "OK", "data": {"items": []}}
    assert server.requests[0] == {"marketId": "1", "table": "nearly", "nodeLabelPath": "GADGETS ： can"}


def test_resolve_category_against_a_base_url(capsys):
    with SampleCategoryServer() as server:
        code, out, err = resolve(capsys, "home & kitchen ： kitchen & dining, 1:2,Knife Sharpeners",
                                 "--base-url", server.url, "--site", "us", "--month", "2024-05")
        assert (code, err) == (0, "")
        assert out == ("home & kitchen ： kitchen & dining -> 1055398:284507\n1:2 -> 1:2\n"
                       "Knife Sharpeners -> 1055398:284507:289668:3743561\n")
        assert [q["table"] for q in server.requests] == ["202405", "202405"]


@pytest.mark.parametrize("args, code, out, err", [
    (["Garden & Outdoor:Pools", "--samples"], 1, "",
     # The resolver's own Chinese text, led by the same in English as every message.
     'tarnix: error: "Garden & Outdoor:Pools" matches no category: '
     "未匹配到卖家精灵类目：Garden & Outdoor:Pools（范围：全部类目）\n"),
    (["Home & Kitchen", "--samples", "--site", "UK"], 0, "Home & Kitchen -> 3147411\n", ""),
    (["Home & Kitchen", "--samples", "--site", "gb"], 0, "Home & Kitchen -> 3147411\n", ""),
    # Ambiguous text: the candidates as a table on stdout, one line on stderr.
    (["Knife", "--samples"], 1,
     "nodeIdPath                     label path\n"
     "1055398:284507:289668          Home & Kitchen:Kitchen & Dining:Cutlery & Knife Accessories\n"
     "1055398:284507:289668:289857   Home & Kitchen:Kitchen & Dining:Cutlery & Knife Accessories:Kitchen Knives\n"
     "1055398:284507:289668:3743561  Home & Kitchen:Kitchen & Dining:Cutlery & Knife Accessories:Knife Sharpeners\n",
     'tarnix: error: "Knife" matches 3 categories; give the full label path or a nodeIdPath '
     "(the candidates are listed on stdout)\n"),
    ([" , ", "--samples"], 2, "", "tarnix: error: no category text given\n"),
])
def test_resolve_category_with_samples(capsys, args, code, out, err):
    assert resolve(capsys, *args) == (code, out, err)


def test_ambiguous_candidates_as_json(capsys):
    code, out, err = resolve(capsys, "Knife", "--samples", "--json")
    assert code == 1 and err.count("\n") == 1
    assert [c["nodeIdPath"] for c in json.loads(out)] == [
        "1055398:284507:289668", "1055398:284507:289668:289857", "1055398:284507:289668:3743561"]
    code, out, err = resolve(capsys, "1:2, Knife Sharpeners", "--samples", "--json")
    assert json.loads(out) == [{"text": "1:2", "nodeIdPath": "1:2"},
                                      {"text": "Knife Sharpeners", "nodeIdPath": "1055398:284507:289668:3743561"}]
