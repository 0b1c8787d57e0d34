"""The Seller Sprite category resolver: module functions, the resolver on a real
asyncio loop against a loopback category API, and the native coroutine protocol."""

from __future__ import annotations

import asyncio
import collections.abc
import dataclasses
import gc
import inspect
import json
import re
import threading
import traceback
import warnings
import warnings
import weakref
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

import pytest

from leakcheck import assert_no_leak
from tarnix.seller_sprite.api import categories as cat
from tarnix.seller_sprite.api import payloads
from tarnix.seller_sprite.api.categories import CategoryNode, SellerSpriteCategoryResolver
from tarnix.seller_sprite.api.client import SellerSpriteCategoryClient
from tarnix.seller_sprite.domain.exceptions import SellerSpriteApiError, SellerSpriteConfigError

FILE = "tarnix/seller_sprite/api/categories.py"
MODULE = "tarnix.seller_sprite.api.categories"
NOTE = ". Subclasses of built-in types are not accepted, pass an exact instance."


def node(path: str, label: str, label_path: str | None = None) -> CategoryNode:
    return CategoryNode(path.rsplit(":", 1)[-1], path, label, label_path or label, False)


def item(path: str, label_path: str) -> dict:
    return {"id": path.rsplit(":", 1)[-1], "nodeIdPath": path, "nodeLabelLocale": label_path.rsplit(":", 1)[-1],
            "nodeLabelPathLocale": label_path}


def entries(exc: BaseException) -> list[tuple[str, str]]:
    return [(f.filename, f.name) for f in traceback.extract_tb(exc.__traceback__) if f.filename == FILE]


class S(str):
    pass


class D(dict):
    pass


# ---- the loopback category API --------------------------------------------------------

class CategoryApi:
    """Plays GET /v2/category/nodes: answers by nodeLabelPath, records every query.
    An answer of "hold" keeps the request open until `release` is set."""

    def __init__(self) -> None:
        self.answers: dict[str, object] = {}
        self.requests: list[dict[str, str]] = []
        self.arrived = threading.Event()
        self.release = threading.Event()
        api = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                query = {k: v[-1] for k, v in parse_qs(urlsplit(self.path).query).items()}
                api.requests.append(query)
                answer = api.answers.get(query.get("nodeLabelPath"), {"items": []})
                if answer == "hold":
                    api.arrived.set()
                    api.release.wait(10)
                    answer = {"items": []}
                status, body = answer if isinstance(answer, tuple) else (200, answer)
                data = json.dumps(body).encode()
                try:
                    self.send_response(status)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the client went away (a cancelled request)

            def log_message(self, *args):
                pass

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def reset(self) -> None:
        self.answers.clear()
        self.requests.clear()
        self.arrived.clear()
        self.release.clear()

    def stop(self) -> None:
        self.release.set()
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join()


@pytest.fixture(scope="module")
def server():
    api = CategoryApi()
    yield api
    api.stop()


@pytest.fixture
def api(server):
    server.reset()
    yield server
    server.release.set()


def with_resolver(api: CategoryApi, body, resolver_class=SellerSpriteCategoryResolver):
    """Runs `await body(resolver)` on a fresh event loop with a real HTTP client."""
    async def main():
        async with SellerSpriteCategoryClient(api.url) as client:
            return await body(resolver_class(client))
    return asyncio.run(main())


KITCHEN = {"items": [item("1:2", "Home:Kitchen"), item("1:3", "Home:Kitchenware")]}


# ---- module surface -------------------------------------------------------------------------

def test_module_surface():
    assert isinstance(cat.NODE_PATH_RE, re.Pattern) and cat.NODE_PATH_RE.pattern == r"^\d+(?::\d+)*$"
    assert cat.CATEGORY_KEYS == ("nodeIdPaths", "nodeIdPath", "node", "category")
    assert (cat.csv, cat.market_id, cat.month_name) == (payloads.csv, payloads.market_id, payloads.month_name)
    assert cat.SellerSpriteConfigError is SellerSpriteConfigError and cat.dataclass is dataclasses.dataclass
    assert cat.re is re
    assert SellerSpriteCategoryResolver.__doc__ == "通过卖家精灵类目接口解析类目文本。"
    assert SellerSpriteCategoryResolver.__module__ == MODULE

    assert dataclasses.is_dataclass(CategoryNode) and CategoryNode.__dataclass_params__.frozen
    assert [(f.name, f.type) for f in dataclasses.fields(CategoryNode)] == [
        ("id", "str"), ("node_id_path", "str"), ("label", "str"), ("label_path", "str"), ("has_children", "bool")]
    a = CategoryNode("2", "1:2", "Kitchen", "Home:Kitchen", True)
    b = CategoryNode(id="2", node_id_path="1:2", label="Kitchen", label_path="Home:Kitchen", has_children=True)
    assert a == b and hash(a) == hash(b) and a != node("1:2", "Kitchen")
    assert repr(a) == "CategoryNode(id='2', node_id_path='1:2', label='Kitchen', label_path='Home:Kitchen', has_children=True)"
    with pytest.raises(dataclasses.FrozenInstanceError):
        a.label = "x"

    resolver = SellerSpriteCategoryResolver(client := object())
    assert resolver.client is client and resolver._cache == {}
    assert SellerSpriteCategoryResolver(client)._cache is not resolver._cache


R = SellerSpriteCategoryResolver


@pytest.mark.parametrize("fn, signature", [
    (R.__init__, "(self, client) -> 'None'"),
    (R.resolve_params, "(self, *, params: 'dict[str, Any]', scenario: 'str', site: 'str', period: 'str') -> 'dict[str, Any]'"),
    (R.resolve, "(self, value: 'str', *, market: 'Any', table: 'str') -> 'str'"),
    (R._resolve_label, "(self, value: 'str', *, market: 'Any', table: 'str') -> 'str'"),
    (R._nodes, "(self, *, market: 'Any', table: 'str', node_id_path: 'str' = '', node_label_path: 'str' = '') "
               "-> 'list[CategoryNode]'"),
    (cat._category_key, "(params: 'dict[str, Any]') -> 'str | None'"),
    (cat._parse_nodes, "(payload: 'dict[str, Any]', *, parent_path: 'str') -> 'list[CategoryNode]'"),
    (cat._parse_node, "(item: 'dict[str, Any]', *, parent_path: 'str') -> 'CategoryNode'"),
    (cat._label, "(item: 'dict[str, Any]') -> 'str'"),
    (cat._exact_matches, "(value: 'str', matches: 'list[CategoryNode]') -> 'list[CategoryNode]'"),
    (cat._normalize_category_text, "(value: 'str') -> 'str'"),
    (cat._raise_match_error, "(value: 'str', matches: 'list[CategoryNode]', *, scope: 'str') -> 'None'"),
])
def test_signatures_and_annotations(fn, signature):
    assert str(inspect.signature(fn)) == signature
    assert all(isinstance(v, str) for v in fn.__annotations__.values())
    assert fn.__module__ == MODULE and fn.__doc__ is None


RES = SellerSpriteCategoryResolver(None)


@pytest.mark.parametrize("call, text", [
    (lambda: SellerSpriteCategoryResolver(), "__init__() takes exactly 2 positional arguments (1 given)"),
    (lambda: RES.resolve_params({}, scenario="s", site="US", period="30d"),
     "resolve_params() takes exactly 1 positional argument (2 given)"),
    (lambda: RES.resolve_params(params={}, scenario="s", site="US"), "resolve_params() needs keyword-only argument period"),
    (lambda: RES.resolve_params(params=D(), scenario="s", site="US", period="30d"),
     "Argument 'params' has incorrect type (expected dict, got D)" + NOTE),
    (lambda: RES.resolve_params(params={}, scenario=None, site="US", period="30d"),
     "Argument 'scenario' has incorrect type (expected str, got NoneType)"),
    (lambda: RES.resolve_params(params={}, scenario="s", site="US", period="30d", extra=1),
     "resolve_params() got an unexpected keyword argument 'extra'"),
    (lambda: RES.resolve("x", 1, "t"), "resolve() takes exactly 2 positional arguments (4 given)"),
    (lambda: RES.resolve("x", table="t"), "resolve() needs keyword-only argument market"),
    (lambda: RES.resolve(1, market=1, table="t"), "Argument 'value' has incorrect type (expected str, got int)"),
    (lambda: RES.resolve("x", market=1, table=S("t")), "Argument 'table' has incorrect type (expected str, got S)" + NOTE),
    (lambda: RES._resolve_label(value="x", market=1), "_resolve_label() needs keyword-only argument table"),
    (lambda: RES._nodes(market=1, table="t", node_label_path=None),
     "Argument 'node_label_path' has incorrect type (expected str, got NoneType)"),
    (lambda: RES._nodes(1, table="t"), "_nodes() takes exactly 1 positional argument (2 given)"),
    (lambda: cat._category_key([]), "Argument 'params' has incorrect type (expected dict, got list)"),
    (lambda: cat._parse_nodes({}, "1"), "_parse_nodes() takes exactly 1 positional argument (2 given)"),
    (lambda: cat._parse_nodes([], parent_path=""), "Argument 'payload' has incorrect type (expected dict, got list)"),
    (lambda: cat._parse_node({}), "_parse_node() needs keyword-only argument parent_path"),
    (lambda: cat._parse_node({}, parent_path=1), "Argument 'parent_path' has incorrect type (expected str, got int)"),
    (lambda: cat._label(None), "Argument 'item' has incorrect type (expected dict, got NoneType)"),
    (lambda: cat._exact_matches("x", ()), "Argument 'matches' has incorrect type (expected list, got tuple)"),
    (lambda: cat._normalize_category_text(S("x")), "Argument 'value' has incorrect type (expected str, got S)" + NOTE),
    (lambda: cat._raise_match_error("x", [], "s"), "_raise_match_error() takes exactly 2 positional arguments (3 given)"),
    (lambda: cat._raise_match_error("x", []), "_raise_match_error() needs keyword-only argument scope"),
])
def test_argument_errors(call, text):
    # Coroutine methods test their arguments when called, before any coroutine exists.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(TypeError) as info:
            call()
        gc.collect()
    assert str(info.value) == text
    assert entries(info.value)[-1][1].startswith(MODULE + ".")


# ---- module functions ---------------------------------------------------------------------

@pytest.mark.parametrize("params, key", [
    ({}, None),
    ({"nodeIdPaths": "", "nodeIdPath": None, "node": [], "category": 0}, None),
    ({"category": "Home", "node": "1:2"}, "node"),
    ({"category": "Home", "nodeIdPath": "x", "nodeIdPaths": ["a"]}, "nodeIdPaths"),
    ({"category": "Home", "other": "x"}, "category"),
])
def test_category_key(params, key):
    assert cat._category_key(params) == key


def test_category_key_reads_the_global_at_call_time(monkeypatch):
    monkeypatch.setattr(cat, "CATEGORY_KEYS", ["other"])
    assert cat._category_key({"other": 1, "category": "x"}) == "other"


@pytest.mark.parametrize("payload, paths", [
    ({"items": [item("1:2", "A:B"), "junk", None, item("1:3", "A:C")]}, ["1:2", "1:3"]),
    ({"data": {"items": [item("5", "X")]}}, ["5"]),
    ({"items": None, "data": {"items": [item("5", "X")]}}, ["5"]),
    ({"items": [], "data": {"items": [item("5", "X")]}}, []),
    ({"data": {"nodes": []}}, []),
    ({"data": [item("5", "X")]}, []),
    ({"items": {"a": 1}}, []),
    ({"items": "1:2"}, []),
    ({}, []),
])
def test_parse_nodes(payload, paths):
    nodes = cat._parse_nodes(payload, parent_path="")
    assert type(nodes) is list and [n.node_id_path for n in nodes] == paths


@pytest.mark.parametrize("raw, parent, expected", [
    ({"id": 7}, "1:2", ("7", "1:2:7", "", "", False)),
    ({"id": 7}, "", ("7", "7", "", "", False)),
    ({"nodeId": " 8 ", "nodeIdPaths": " 1:8 "}, "9", ("8", "1:8", "", "", False)),
    ({"id": 0, "nodeId": 4, "nodeIdPath": "", "nodeIdPaths": "1:4"}, "", ("4", "1:4", "", "", False)),
    ({"nodeIdPath": "1:2"}, "1", ("", "1:2", "", "", False)),
    ({}, "1:2", ("", "", "", "", False)),
    ({"id": "3", "label": " Kitchen ", "nodeLabelPathLocale": "Home:Kitchen"}, "", ("3", "3", "Kitchen", "Kitchen", False)),
    ({"id": "3", "nodeLabelLocale": "厨房", "nodeLabelPathLocale": "家居:厨房", "nodeLabelPath": "Home:Kitchen"}, "",
     ("3", "3", "厨房", "家居:厨房", False)),
    ({"id": "3", "nodeLabel": "Kitchen", "nodeLabelPath": " Home:Kitchen "}, "", ("3", "3", "Kitchen", "Home:Kitchen", False)),
    ({"id": "3", "alias": "K"}, "", ("3", "3", "K", "K", False)),
    ({"children": [{"id": 1}]}, "", ("", "", "", "", True)),
    ({"hasChildren": True}, "", ("", "", "", "", True)),
    ({"hasChildren": "true"}, "", ("", "", "", "", False)),
    ({"hasChildren": 1}, "", ("", "", "", "", False)),
    ({"leaf": False}, "", ("", "", "", "", True)),
    ({"leaf": 0}, "", ("", "", "", "", False)),
    ({"leaf": True, "children": []}, "", ("", "", "", "", False)),
])
def test_parse_node(raw, parent, expected):
    parsed = cat._parse_node(raw, parent_path=parent)
    assert type(parsed) is CategoryNode and dataclasses.astuple(parsed) == expected


@pytest.mark.parametrize("raw, label", [
    ({"label": "  ", "nodeLabelLocale": " 厨房 ", "nodeLabel": "Kitchen"}, "厨房"),
    ({"label": None, "nodeLabelLocale": "", "nodeLabel": 0, "alias": "K"}, "K"),
    ({"nodeLabel": 12}, "12"),
    ({"alias": False}, ""),
    ({}, ""),
])
def test_label(raw, label):
    assert cat._label(raw) == label


@pytest.mark.parametrize("text, normalized", [
    ("  Home ： Kitchen  ", "home:kitchen"),
    ("home ： kitchen", "home:kitchen"),
    ("Home\t:\u3000Kitchen  &\n Dining", "home:kitchen & dining"),
    ("A : : B", "a::b"),
    ("Straße", "strasse"),
    ("", ""),
    ("   ", ""),
])
def test_normalize_category_text(text, normalized):
    assert cat._normalize_category_text(text) == normalized


def test_exact_matches():
    nodes = [node("1", "Home"), node("1:2", "Kitchen", "Home:Kitchen"), node("3", "home ： KITCHEN", "Other"),
             node("1:4", "Kitchenware", "Home:Kitchenware")]
    assert cat._exact_matches("HOME : kitchen", nodes) == [nodes[1], nodes[2]]
    assert cat._exact_matches("kitchen", nodes) == [nodes[1]]
    assert cat._exact_matches("  ", nodes) == [] and cat._exact_matches("Garden", nodes) == []


def test_raise_match_error_messages():
    with pytest.raises(SellerSpriteConfigError) as info:
        cat._raise_match_error("Garden", [], scope="全部类目")
    assert str(info.value) == "未匹配到卖家精灵类目：Garden（范围：全部类目）"
    assert info.value.__cause__ is None and entries(info.value) == [(FILE, MODULE + "._raise_match_error")]

    one = [node("1:2", "B", "A:B")]
    with pytest.raises(SellerSpriteConfigError) as info:
        cat._raise_match_error("B", one, scope="x")
    assert str(info.value) == "卖家精灵类目存在多个匹配：B。请补充完整类目路径或 nodeIdPath。候选：[{'nodeIdPath': '1:2', 'labelPath': 'A:B'}]"

    many = [node(f"1:{i}", f"Kid's {i}", f"Toys:Kid's {i}") for i in range(12)]
    with pytest.raises(SellerSpriteConfigError) as info:
        cat._raise_match_error("Kid", many, scope="x")
    listed = [{"nodeIdPath": f"1:{i}", "labelPath": f"Toys:Kid's {i}"} for i in range(10)]
    assert str(info.value) == "卖家精灵类目存在多个匹配：Kid。请补充完整类目路径或 nodeIdPath。候选：" + repr(listed)
    assert '"Toys:Kid\'s 9"}]' in str(info.value)


# ---- the resolver on a real loop against the loopback API --------------------------------------

def test_resolve_params_rewrites_the_category_values(api):
    api.answers["Home:Kitchen"] = KITCHEN
    params = {"site": "US", "market": "UK", "category": "Home:Kitchen， 123:456", "month": "2024-05", "z": 1}
    before = dict(params)
    result = with_resolver(api, lambda r: r.resolve_params(params=params, scenario="product", site="JP", period="30d"))
    assert result == {**before, "category": ["1:2", "123:456"]} and list(result) == list(before)
    assert params == before and result is not params
    assert api.requests == [{"marketId": "3", "table": "202405", "nodeLabelPath": "Home:Kitchen"}]


def test_niche_scan_joins_paths_and_keeps_the_category_key(api):
    api.answers.update({"A": {"items": [item("1:2", "A")]}, "B": {"items": [item("3:4", "B")]}})
    niche = {"nodeIdPath": "A,B", "category": "A"}
    result = with_resolver(api, lambda r: r.resolve_params(params=niche, scenario="niche-scan", site="US", period="30d"))
    assert result == {"nodeIdPath": "1:2,3:4", "category": "A"}
    other = with_resolver(api, lambda r: r.resolve_params(params={"node": "A,B"}, scenario="x", site="US", period="30d"))
    assert other == {"node": ["1:2", "3:4"]}

    api.requests.clear()
    only_category = {"category": "A", "nodeIdPath": ""}
    same = with_resolver(api, lambda r: r.resolve_params(params=only_category, scenario="niche-scan", site="US",
                                                         period="30d"))
    assert same is only_category and api.requests == []


@pytest.mark.parametrize("params", [{}, {"nodeIdPaths": "", "nodeIdPath": None, "node": [], "category": 0},
                                    {"category": " , ,"}])
def test_nothing_to_resolve_returns_the_same_params(api, monkeypatch, params):
    seen = []
    monkeypatch.setattr(cat, "csv", lambda value: seen.append(value) or payloads.csv(value))
    result = with_resolver(api, lambda r: r.resolve_params(params=params, scenario="x", site="US", period="30d"))
    assert result is params and api.requests == []
    assert seen == ([" , ,"] if params.get("category") else [])


@pytest.mark.parametrize("params, site, period, market, table", [
    ({"category": "A", "site": "JP"}, "US", "30d", "6", "nearly"),
    ({"category": "A", "site": "JP", "market": "DE"}, "US", "30d", "4", "nearly"),
    ({"category": "A", "site": "", "market": None}, "UK", "2023-11", "3", "202311"),
    ({"category": "A", "month": "2024-01"}, "US", "2023-11", "1", "202401"),
    ({"category": "A", "month": ""}, "US", "2023-11", "1", "202311"),
])
def test_market_and_table_fallbacks(api, params, site, period, market, table):
    api.answers["A"] = {"items": [item("9", "A")]}
    with_resolver(api, lambda r: r.resolve_params(params=params, scenario="x", site=site, period=period))
    assert api.requests == [{"marketId": market, "table": table, "nodeLabelPath": "A"}]


@pytest.mark.parametrize("value, result", [
    ("123:456", "123:456"), ("  123 ", "123"), ("", ""), ("  ", ""), ("١٢٣:٤", "١٢٣:٤"),
])
def test_node_id_paths_need_no_api_call(api, value, result):
    assert with_resolver(api, lambda r: r.resolve(value, market=1, table="t")) == result
    assert api.requests == []


@pytest.mark.parametrize("value", ["123: 456", "123:", ":123", "12a", "1::2"])
def test_other_texts_go_to_the_api(api, value):
    api.answers[value] = {"items": [item("5", "X")]}
    assert with_resolver(api, lambda r: r.resolve(f" {value} ", market=1, table="t")) == "5"
    assert api.requests == [{"marketId": "1", "table": "t", "nodeLabelPath": value}]


def test_cache_per_resolver_and_key(api):
    api.answers.update({"Home:Kitchen": KITCHEN, "home:kitchen": KITCHEN, "Nothing": {"items": []}})

    async def body(r):
        first = await r.resolve("Home:Kitchen", market=1, table="nearly")
        again = await r.resolve(" Home:Kitchen ", market=1, table="nearly")
        folded = await r.resolve("home:kitchen", market=1, table="nearly")
        other_table = await r.resolve("Home:Kitchen", market=1, table="202401")
        with pytest.raises(SellerSpriteConfigError):
            await r.resolve("Nothing", market="1", table="nearly")
        with pytest.raises(SellerSpriteConfigError):
            await r.resolve("Nothing", market=1, table="nearly")
        nodes = await r._nodes(market=1, table="nearly", node_label_path="Home:Kitchen")
        assert nodes is await r._nodes(market=1, table="nearly", node_label_path="Home:Kitchen")
        by_id = await r._nodes(market=1, table="nearly", node_id_path="1")
        return [first, again, folded, other_table], r._cache, nodes, by_id

    paths, cache, nodes, by_id = with_resolver(api, body)
    assert paths == ["1:2"] * 4
    assert list(cache) == ["1:nearly::Home:Kitchen", "1:nearly::home:kitchen", "1:202401::Home:Kitchen",
                           "1:nearly::Nothing", "1:nearly:1:"]
    assert cache["1:nearly::Nothing"] == [] and cache["1:nearly::Home:Kitchen"] is nodes and by_id == []
    assert [q.get("nodeLabelPath") for q in api.requests] == ["Home:Kitchen", "home:kitchen", "Home:Kitchen",
                                                              "Nothing", None]
    assert api.requests[-1] == {"marketId": "1", "table": "nearly", "nodeIdPath": "1"}
    # a fresh resolver starts with an empty cache
    with_resolver(api, lambda r: r.resolve("Home:Kitchen", market=1, table="nearly"))
    assert len(api.requests) == 6


def test_failed_calls_are_not_cached(api):
    api.answers["Home"] = (500, {"message": "down"})

    async def body(r):
        with pytest.raises(SellerSpriteApiError) as info:
            await r.resolve("Home", market=1, table="t")
        assert r._cache == {}
        return info.value

    error = with_resolver(api, body)
    assert error.status_code == 500
    names = [name for _, name in entries(error)]
    assert names == [MODULE + ".SellerSpriteCategoryResolver." + n for n in ("resolve", "_resolve_label", "_nodes")]


@pytest.mark.parametrize("answer, text, result", [
    ({"items": [item("1:9", "Something:Else")]}, "Kitchen", "1:9"),
    ({"items": [item("1:2", "Home:Kitchen"), item("1:3", "Home:Kitchenware")]}, "home ： kitchen", "1:2"),
    ({"data": {"items": [item("1:3", "Home:Kitchenware"), {"id": "2", "nodeLabelLocale": "KITCHEN"}]}}, "kitchen", "2"),
])
def test_matching(api, answer, text, result):
    api.answers[text] = answer
    assert with_resolver(api, lambda r: r.resolve(text, market=1, table="t")) == result


@pytest.mark.parametrize("answer, message", [
    ({"items": []}, "未匹配到卖家精灵类目：Garden（范围：全部类目）"),
    ({"items": "nope"}, "未匹配到卖家精灵类目：Garden（范围：全部类目）"),
    ({"data": None}, "未匹配到卖家精灵类目：Garden（范围：全部类目）"),
    ({"items": [item("1:2", "Garden:A"), item("1:3", "Garden:B")]},
     "卖家精灵类目存在多个匹配：Garden。请补充完整类目路径或 nodeIdPath。候选：[{'nodeIdPath': '1:2', 'labelPath': 'Garden:A'}, "
     "{'nodeIdPath': '1:3', 'labelPath': 'Garden:B'}]"),
    ({"items": [item("1:2", "Garden"), item("2:2", "garden")]},
     "卖家精灵类目存在多个匹配：Garden。请补充完整类目路径或 nodeIdPath。候选：[{'nodeIdPath': '1:2', 'labelPath': 'Garden'}, "
     "{'nodeIdPath': '2:2', 'labelPath': 'garden'}]"),
    ({"items": [item(f"1:{i}", f"Garden:{i}") for i in range(12)]},
     "卖家精灵类目存在多个匹配：Garden。请补充完整类目路径或 nodeIdPath。候选："
     + repr([{"nodeIdPath": f"1:{i}", "labelPath": f"Garden:{i}"} for i in range(10)])),
])
def test_match_errors(api, answer, message):
    api.answers["Garden"] = answer
    params = {"category": "Home, Garden"}
    api.answers["Home"] = {"items": [item("1", "Home")]}

    async def body(r):
        with pytest.raises(SellerSpriteConfigError) as info:
            await r.resolve_params(params=params, scenario="x", site="US", period="30d")
        return info.value, r._cache

    error, cache = with_resolver(api, body)
    assert str(error) == message and params == {"category": "Home, Garden"}
    assert list(cache) == ["1:nearly::Home", "1:nearly::Garden"]  # stored before the failure, kept
    names = [name.rsplit(".", 1)[-1] for _, name in entries(error)]
    assert names == ["resolve_params", "resolve", "_resolve_label", "_raise_match_error"]


class FakeClient:
    """category_nodes as a coroutine function returning a fixed answer at once."""

    def __init__(self, answer):
        self.answer = answer

    async def category_nodes(self, *, market_id, table, node_id_path, node_label_path):
        return self.answer


def complete(coro):
    """Drives a coroutine that never waits to its end, without an event loop."""
    try:
        coro.send(None)
    except StopIteration as stop:
        return stop.value
    raise AssertionError("the coroutine waited")


def test_payload_that_is_not_a_dict():
    resolver = SellerSpriteCategoryResolver(FakeClient([item("1", "A")]))
    with pytest.raises(TypeError) as info:
        complete(resolver.resolve("A", market=1, table="t"))
    assert str(info.value) == "Argument 'payload' has incorrect type (expected dict, got list)"
    assert resolver._cache == {}


@pytest.mark.parametrize("values", [[1], ["A", None]])
def test_csv_values_that_are_not_str(monkeypatch, values):
    monkeypatch.setattr(cat, "csv", lambda value: values)
    resolver = SellerSpriteCategoryResolver(FakeClient({"items": [item("1", "A")]}))
    with pytest.raises(TypeError, match="^Argument 'value' has incorrect type"):
        complete(resolver.resolve_params(params={"node": "x"}, scenario="x", site="US", period="30d"))


def test_month_name_result_that_is_not_a_str(monkeypatch):
    monkeypatch.setattr(cat, "month_name", lambda value: 202405)
    resolver = SellerSpriteCategoryResolver(FakeClient({"items": []}))
    with pytest.raises(TypeError, match="^Argument 'table' has incorrect type .expected str, got int.$"):
        complete(resolver.resolve_params(params={"node": "x"}, scenario="x", site="US", period="30d"))


def test_methods_are_looked_up_on_the_instance():
    class Custom(SellerSpriteCategoryResolver):
        async def resolve(self, value, *, market, table):
            return f"<{await super().resolve(value, market=market, table=table)}>"

        async def _nodes(self, **kwargs):
            self.asked = kwargs
            return [node("7", "Anything")]

    custom = Custom(FakeClient(None))
    result = complete(custom.resolve_params(params={"node": "a, 1:2"}, scenario="niche-scan", site="US", period="30d"))
    assert result == {"node": "<7>,<1:2>"}
    assert custom.asked == {"market": 1, "table": "nearly", "node_label_path": "a"}

    class WrongResult(SellerSpriteCategoryResolver):
        async def _resolve_label(self, value, *, market, table):
            return 7

    with pytest.raises(TypeError) as info:
        complete(WrongResult(None).resolve("x", market=1, table="t"))
    assert str(info.value) == "Expected str, got int"
    assert entries(info.value)[0][1] == MODULE + ".SellerSpriteCategoryResolver.resolve"


def test_module_globals_are_read_at_call_time(monkeypatch):
    monkeypatch.setattr(cat, "_exact_matches", lambda value, nodes: nodes[-1:])
    resolver = SellerSpriteCategoryResolver(FakeClient({"items": [item("1", "X"), item("2", "Y")]}))
    assert complete(resolver.resolve("Z", market=1, table="t")) == "2"
    monkeypatch.delattr(cat, "_exact_matches")
    with pytest.raises(NameError, match="^name '_exact_matches' is not defined$"):
        complete(SellerSpriteCategoryResolver(FakeClient({"items": []})).resolve("Z", market=1, table="t"))


def test_cancelling_a_pending_resolution(api):
    api.answers.update({"A": {"items": [item("1", "A")]}, "Slow": "hold"})
    params = {"category": "A,Slow"}

    async def body(r):
        task = asyncio.ensure_future(r.resolve_params(params=params, scenario="x", site="US", period="30d"))
        await asyncio.get_running_loop().run_in_executor(None, api.arrived.wait, 10)
        assert not task.done()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert task.cancelled()
        return r._cache

    cache = with_resolver(api, body)
    api.release.set()
    assert list(cache) == ["1:nearly::A"] and params == {"category": "A,Slow"}


def test_concurrent_misses_both_call_the_api(api):
    api.answers["A"] = {"items": [item("1", "A")]}

    async def body(r):
        first, second = await asyncio.gather(r._nodes(market=1, table="t", node_label_path="A"),
                                             r._nodes(market=1, table="t", node_label_path="A"))
        return first, second, r._cache["1:t::A"]

    first, second, cached = with_resolver(api, body)
    assert first == second and first is not second and cached in (first, second)
    assert len(api.requests) == 2


# ---- the coroutine protocol ----------------------------------------------------------------

class Step:
    """An awaitable that yields `ticks` once and returns what is sent back,
    recording what is thrown into it and whether it was closed."""

    def __init__(self, ticks="tick"):
        self.ticks = ticks
        self.log = []

    def __await__(self):
        try:
            sent = yield self.ticks
        except ValueError as exc:
            self.log.append(("thrown", exc))
            return {"items": [item("4", "Caught")]}
        except GeneratorExit:
            self.log.append("closed")
            raise
        return sent


class StepClient:
    def __init__(self):
        self.steps = []

    def category_nodes(self, **kwargs):
        self.steps.append(Step())
        return self.steps[-1]


def test_coroutine_object_looks_like_a_coroutine():
    resolver = SellerSpriteCategoryResolver(StepClient())
    coro = resolver.resolve("Kitchen", market=1, table="t")
    assert asyncio.iscoroutine(coro) and inspect.isawaitable(coro)
    assert isinstance(coro, collections.abc.Coroutine)
    assert coro.__name__ == "resolve" and coro.__qualname__ == "SellerSpriteCategoryResolver.resolve"
    assert repr(coro).startswith("<coroutine object SellerSpriteCategoryResolver.resolve at 0x")
    assert coro.cr_code.co_filename == FILE and coro.cr_code.co_name == MODULE + ".SellerSpriteCategoryResolver.resolve"
    assert (coro.cr_running, coro.cr_await) == (False, None)
    assert coro.cr_frame.f_code is coro.cr_code and coro.cr_frame.f_globals is vars(cat)
    with pytest.raises(TypeError, match="^can't send non-None value to a just-started coroutine$"):
        coro.send(1)

    assert coro.send(None) == "tick"
    # awaiting delegates straight to the nested coroutines, down to the client's awaitable
    awaited = coro.cr_await
    assert awaited.__qualname__ == "SellerSpriteCategoryResolver._resolve_label" and awaited.cr_running is False
    assert awaited.cr_await.__qualname__ == "SellerSpriteCategoryResolver._nodes"
    with pytest.raises(StopIteration) as stop:
        coro.send({"items": [item("1:2", "Kitchen")]})
    assert stop.value.value == "1:2" and coro.cr_await is None and coro.cr_frame is None
    for again in (lambda: coro.send(None), lambda: coro.throw(ValueError)):
        with pytest.raises(RuntimeError, match="^cannot reuse already awaited coroutine$"):
            again()
    assert coro.close() is None


def test_await_iterator_and_python_await():
    resolver = SellerSpriteCategoryResolver(StepClient())
    it = resolver.resolve("x", market=1, table="t").__await__()
    assert iter(it) is it and next(it) == "tick"
    with pytest.raises(StopIteration) as stop:
        it.send({"items": [item("5", "Y")]})
    assert stop.value.value == "5"

    async def outer():
        return await resolver.resolve("y", market=1, table="t")

    driver = outer()
    assert driver.send(None) == "tick"
    with pytest.raises(StopIteration) as stop:
        driver.send({"items": [item("6", "Y")]})
    assert stop.value.value == "6"


@pytest.mark.parametrize("args", [(KeyError,), (KeyError, KeyError("k")), (KeyError, "k", None)])
def test_throw_warns_as_the_interpreters_coroutines_do(args):
    async def plain():
        pass

    def outcome(coro):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            with pytest.raises(KeyError):
                coro.throw(*args)
        return [(w.category, str(w.message)) for w in caught]

    native = SellerSpriteCategoryResolver(StepClient()).resolve("Other", market=1, table="t")
    assert outcome(native) == outcome(plain())


# Tests of the three-argument throw(), which 3.12 deprecates (and warns about).
three_argument_throw = pytest.mark.filterwarnings("ignore:the \\(type, exc, tb\\) signature of throw:DeprecationWarning")


@three_argument_throw
def test_throw_passes_into_the_awaited_object():
    client = StepClient()
    coro = SellerSpriteCategoryResolver(client).resolve("Caught", market=1, table="t")
    coro.send(None)
    with pytest.raises(StopIteration) as stop:
        coro.throw(ValueError("in"))
    assert stop.value.value == "4" and client.steps[0].log[0][0] == "thrown"

    coro = SellerSpriteCategoryResolver(client).resolve("Other", market=1, table="t")
    coro.send(None)
    with pytest.raises(KeyError) as info:
        coro.throw(KeyError, KeyError("k"))
    assert info.value.args == ("k",)
    names = [n.rsplit(".", 1)[-1] for _, n in entries(info.value)]
    assert names == ["resolve", "_resolve_label", "_nodes"]
    with pytest.raises(RuntimeError):
        coro.send(None)


@pytest.mark.parametrize("args, text", [
    ((1,), "exceptions must be classes or instances deriving from BaseException, not int"),
    ((ValueError("a"), "b"), "instance exception may not have a separate value"),
    ((ValueError, None, 5), "throw() third argument must be a traceback object"),
])
@three_argument_throw
def test_throw_refuses_what_is_not_an_exception(args, text):
    coro = SellerSpriteCategoryResolver(None).resolve("1:2", market=1, table="t")
    with pytest.raises(TypeError) as info:
        coro.throw(*args)
    assert str(info.value) == text
    assert complete(coro) == "1:2"  # not started: still usable


def test_throw_before_the_first_step_ends_the_coroutine():
    client = StepClient()
    coro = SellerSpriteCategoryResolver(client).resolve("x", market=1, table="t")
    with pytest.raises(ValueError):
        coro.throw(ValueError)
    assert client.steps == []
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coro.send(None)


def test_close_closes_the_awaited_object():
    client = StepClient()
    coro = SellerSpriteCategoryResolver(client).resolve("x", market=1, table="t")
    coro.send(None)
    assert coro.close() is None and client.steps[0].log == ["closed"]
    assert coro.close() is None
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coro.send(None)

    coro = SellerSpriteCategoryResolver(client).resolve("x", market=1, table="t")
    coro.send(None)
    with pytest.raises(GeneratorExit):
        coro.throw(GeneratorExit)
    assert client.steps[1].log == ["closed"]


def test_suspended_coroutines_are_closed_when_dropped_even_in_cycles():
    client = StepClient()
    resolver = SellerSpriteCategoryResolver(client)
    coro = resolver.resolve("x", market=1, table="t")
    coro.send(None)
    resolver.pending = coro  # resolver -> coroutine -> (arguments) -> resolver
    probe = weakref.ref(coro)
    del coro, resolver
    gc.collect()
    assert probe() is None and client.steps[0].log == ["closed"]


def test_never_awaited_warns():
    coro = SellerSpriteCategoryResolver(None).resolve("x", market=1, table="t")
    with pytest.warns(RuntimeWarning, match="^coroutine 'SellerSpriteCategoryResolver.resolve' was never awaited$"):
        del coro
        gc.collect()


class NotAwaitable:
    def category_nodes(self, **kwargs):
        return 5


class BadAwait:
    def category_nodes(self, **kwargs):
        return self

    def __await__(self):
        return 5


class RaisesStop:
    def category_nodes(self, **kwargs):
        raise StopIteration("early")


@pytest.mark.parametrize("client, error, text", [
    (NotAwaitable(), TypeError, "object int can't be used in 'await' expression"),
    (BadAwait(), TypeError, "__await__() returned non-iterator of type 'int'"),
    (RaisesStop(), RuntimeError, "coroutine raised StopIteration"),
])
def test_await_errors(client, error, text):
    with pytest.raises(error) as info:
        complete(SellerSpriteCategoryResolver(client)._nodes(market=1, table="t"))
    assert str(info.value) == text
    assert entries(info.value)[-1][1] == MODULE + ".SellerSpriteCategoryResolver._nodes"


def test_coroutine_already_executing():
    class Reentrant:
        def category_nodes(self, **kwargs):
            return self.coro.send(None)

    client = Reentrant()
    client.coro = SellerSpriteCategoryResolver(client)._nodes(market=1, table="t")
    with pytest.raises(ValueError, match="^coroutine already executing$"):
        client.coro.send(None)


# ---- leaks --------------------------------------------------------------------------------------

NODES = [node("1:2", "Kitchen", "Home:Kitchen"), node("1:3", "Kitchenware", "Home:Kitchenware")]


@pytest.mark.parametrize("fn, args, kwargs, raises", [
    (cat._category_key, ({"category": "x"},), {}, None),
    (cat._category_key, ([],), {}, TypeError),
    (cat._parse_nodes, (KITCHEN,), {"parent_path": "1"}, None),
    (cat._parse_nodes, ({},), {}, TypeError),
    (cat._parse_node, ({"id": 7, "leaf": False},), {"parent_path": "1:2"}, None),
    (cat._parse_node, ({},), {"parent_path": None}, TypeError),
    (cat._label, ({"alias": "K"},), {}, None),
    (cat._label, (None,), {}, TypeError),
    (cat._exact_matches, ("home ： kitchen", NODES), {}, None),
    (cat._exact_matches, ("x", ()), {}, TypeError),
    (cat._normalize_category_text, (" Straße ： A ",), {}, None),
    (cat._normalize_category_text, (None,), {}, TypeError),
    (cat._raise_match_error, ("x", NODES), {"scope": "全部类目"}, SellerSpriteConfigError),
    (cat._raise_match_error, ("x", []), {"scope": "全部类目"}, SellerSpriteConfigError),
    (cat._raise_match_error, ("x", []), {}, TypeError),
    (CategoryNode, ("1", "1", "A", "A", False), {}, None),
    (SellerSpriteCategoryResolver, (None,), {}, None),
    (SellerSpriteCategoryResolver, (), {}, TypeError),
])
def test_module_functions_do_not_leak(fn, args, kwargs, raises):
    assert_no_leak(fn, *args, raises=raises, **kwargs)


OK = FakeClient({"items": [item("1:2", "Home:Kitchen"), item("1:3", "Home:Kitchenware")]})
EMPTY = FakeClient({"items": []})


@pytest.mark.parametrize("make, raises", [
    (lambda: R(OK).resolve_params(params={"category": "Home:Kitchen,1:4"}, scenario="niche-scan", site="US",
                                  period="30d"), None),
    (lambda: R(EMPTY).resolve_params(params={"category": "Home"}, scenario="x", site="US", period="30d"),
     SellerSpriteConfigError),
    (lambda: R(OK).resolve(" home:kitchen ", market=1, table="t"), None),
    (lambda: R(OK).resolve("Home", market=1, table="t"), SellerSpriteConfigError),
    (lambda: R(OK)._resolve_label("Home:Kitchen", market=1, table="t"), None),
    (lambda: R(EMPTY)._resolve_label("Home", market=1, table="t"), SellerSpriteConfigError),
    (lambda: R(OK)._nodes(market=1, table="t", node_id_path="1"), None),
    (lambda: R(FakeClient([]))._nodes(market=1, table="t"), TypeError),
])
def test_coroutines_do_not_leak(make, raises):
    assert_no_leak(lambda: complete(make()), raises=raises)


def test_coroutines_on_a_loop_do_not_leak():
    loop = asyncio.new_event_loop()
    try:
        resolver = R(OK)
        assert_no_leak(lambda: loop.run_until_complete(resolver.resolve("Home:Kitchen", market=1, table="t")))
        assert_no_leak(lambda: loop.run_until_complete(R(OK).resolve_params(
            params={"node": "home:kitchen"}, scenario="x", site="US", period="30d")))
    finally:
        loop.close()


def _cancelled():
    coro = R(StepClient()).resolve_params(params={"node": "A"}, scenario="x", site="US", period="30d")
    coro.send(None)
    coro.throw(asyncio.CancelledError())


def _closed():
    coro = R(StepClient()).resolve("A", market=1, table="t")
    coro.send(None)
    coro.close()


def _dropped_while_suspended():
    coro = R(StepClient()).resolve("A", market=1, table="t")
    coro.send(None)


def _never_awaited():
    R(OK).resolve("A", market=1, table="t")


@pytest.mark.parametrize("fn, raises", [
    (_cancelled, asyncio.CancelledError), (_closed, None), (_dropped_while_suspended, None), (_never_awaited, None),
])
def test_unfinished_coroutines_do_not_leak(fn, raises):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        assert_no_leak(fn, raises=raises)
