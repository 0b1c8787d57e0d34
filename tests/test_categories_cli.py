"""The resolve-category command and the sample category API it can run against."""

from __future__ import annotations

import asyncio
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from tarnix.seller_sprite.api.client import SellerSpriteCategoryClient
from tarnix.seller_sprite.api.sample_server import SampleCategoryServer


def tarnix(*args: str, tmp_path: Path) -> subprocess.CompletedProcess:
    env = dict(os.environ, TARNIX_CONFIG_DIR=str(tmp_path / "config"))
    return subprocess.run([sys.executable, "-m", "tarnix", *args], capture_output=True, text=True, env=env,
                          cwd=str(tmp_path), timeout=300)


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


def test_resolve_category_against_a_base_url(tmp_path):
    with SampleCategoryServer() as server:
        run = tarnix("resolve-category", "home & kitchen ： kitchen & dining, 1:2,Knife Sharpeners",
                     "--base-url", server.url, "--site", "us", "--month", "2024-05", tmp_path=tmp_path)
        assert (run.returncode, run.stderr) == (0, "")
        assert run.stdout == ("home & kitchen ： kitchen & dining -> 1055398:284507\n1:2 -> 1:2\n"
                              "Knife Sharpeners -> 1055398:284507:289668:3743561\n")
        assert [q["table"] for q in server.requests] == ["202405", "202405"]


@pytest.mark.parametrize("args, code, out, err", [
    (["Garden & Outdoor:Pools", "--samples"], 1, "",
     "tarnix: error: 未匹配到卖家精灵类目：Garden & Outdoor:Pools（范围：全部类目）\n"),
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
def test_resolve_category_with_samples(tmp_path, args, code, out, err):
    run = tarnix("resolve-category", *args, tmp_path=tmp_path)
    assert (run.returncode, run.stdout, run.stderr) == (code, out, err)


def test_ambiguous_candidates_as_json(tmp_path):
    run = tarnix("resolve-category", "Knife", "--samples", "--json", tmp_path=tmp_path)
    assert run.returncode == 1 and run.stderr.count("\n") == 1
    assert [c["nodeIdPath"] for c in json.loads(run.stdout)] == [
        "1055398:284507:289668", "1055398:284507:289668:289857", "1055398:284507:289668:3743561"]
    run = tarnix("resolve-category", "1:2, Knife Sharpeners", "--samples", "--json", tmp_path=tmp_path)
    assert json.loads(run.stdout) == [{"text": "1:2", "nodeIdPath": "1:2"},
                                      {"text": "Knife Sharpeners", "nodeIdPath": "1055398:284507:289668:3743561"}]


def test_demo_resolves_categories(tmp_path):
    run = tarnix("demo", "--out", str(tmp_path / "demo"), tmp_path=tmp_path)
    assert run.returncode == 0, run.stderr
    assert 'resolve-category: "home & kitchen ： kitchen & dining" -> 1055398:284507' in run.stdout
    assert "resolve-category: 6 category API calls" in run.stdout
    assert (tmp_path / "demo" / "categories.json").is_file()
