"""The resolve-category command and the sample category API it can run against."""

from __future__ import annotations

import asyncio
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


@pytest.mark.parametrize("args, err", [
    (["Garden & Outdoor:Pools", "--samples"],
     "tarnix: error: SellerSpriteConfigError: 未匹配到卖家精灵类目：Garden & Outdoor:Pools（范围：全部类目）\n"),
    (["Home & Kitchen", "--samples", "--site", "UK"], None),
    (["Knife", "--samples"], "tarnix: error: SellerSpriteConfigError: 卖家精灵类目存在多个匹配：Knife。"
     "请补充完整类目路径或 nodeIdPath。候选：[{'nodeIdPath': '1055398:284507:289668', 'labelPath': "
     "'Home & Kitchen:Kitchen & Dining:Cutlery & Knife Accessories'}, {'nodeIdPath': '1055398:284507:289668:289857', "
     "'labelPath': 'Home & Kitchen:Kitchen & Dining:Cutlery & Knife Accessories:Kitchen Knives'}, "
     "{'nodeIdPath': '1055398:284507:289668:3743561', "
     "'labelPath': 'Home & Kitchen:Kitchen & Dining:Cutlery & Knife Accessories:Knife Sharpeners'}]\n"),
    ([" , ", "--samples"], "tarnix: error: no category text given\n"),
])
def test_resolve_category_with_samples(tmp_path, args, err):
    run = tarnix("resolve-category", *args, tmp_path=tmp_path)
    if err is None:
        assert (run.returncode, run.stdout, run.stderr) == (0, "Home & Kitchen -> 3147411\n", "")
    else:
        assert (run.returncode, run.stdout, run.stderr) == (1, "", err)


def test_demo_resolves_categories(tmp_path):
    run = tarnix("demo", "--out", str(tmp_path / "demo"), tmp_path=tmp_path)
    assert run.returncode == 0, run.stderr
    assert "resolve-category: 'home & kitchen ： kitchen & dining' -> 1055398:284507" in run.stdout
    assert "resolve-category: 6 category API calls" in run.stdout
    assert (tmp_path / "demo" / "categories.json").is_file()
