"""Tests of the plain-Python host modules the native modules build on."""

from __future__ import annotations

import asyncio
import json
import os
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

import httpx
import pytest

from tarnix.amazon_rufus.services.parser import RufusParserService
from tarnix.auth import AuthClient
from tarnix.mcp.context import get_mcp_request_headers, mcp_request_context
from tarnix.seller_sprite.api.client import SellerSpriteCategoryClient
from tarnix.seller_sprite.api.payloads import csv, market_id, month_name
from tarnix.seller_sprite.domain.exceptions import SellerSpriteApiError
from tarnix.seller_sprite.export.columns import ExportColumn, columns_for_scenario, currency_label
from tarnix.shared.exceptions import AuthError, RemoteBadJsonError, RemoteBusinessError, RemoteHttpError
from tarnix.shared.http import parse_remote_response

REPO_ROOT = Path(__file__).resolve().parents[2]


@pytest.mark.parametrize(
    "env, expected",
    [
        ({"TARNIX_CONFIG_DIR": "/srv/tx", "XDG_CONFIG_HOME": "/xdg"}, "/srv/tx"),
        ({"TARNIX_CONFIG_DIR": "", "XDG_CONFIG_HOME": "/xdg"}, "/xdg/tarnix"),
        ({}, "/home/someone/.config/tarnix"),
    ],
)
def test_config_dir_resolution(env, expected):
    base = {k: v for k, v in os.environ.items() if k not in ("TARNIX_CONFIG_DIR", "XDG_CONFIG_HOME")}
    base.update(HOME="/home/someone", PYTHONPATH=str(REPO_ROOT), **env)
    out = subprocess.run(
        [sys.executable, "-c", "from tarnix.config import CONFIG_DIR; print(type(CONFIG_DIR).__name__, CONFIG_DIR)"],
        env=base, capture_output=True, text=True, check=True,
    ).stdout.split()
    assert out == ["PosixPath", expected]


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, []),
        ("", []),
        (" a , b,,c ,", ["a", "b", "c"]),
        ("家居，厨房", ["家居", "厨房"]),
        (["x", " ", None, 3, " y "], ["x", "3", "y"]),
        (("1:2",), ["1:2"]),
    ],
)
def test_csv(value, expected):
    assert csv(value) == expected


@pytest.mark.parametrize(
    "value, expected",
    [("30d", "nearly"), ("", "nearly"), (None, "nearly"), ("last30", "nearly"),
     ("2024-05", "202405"), ("2024-5", "202405"), ("202405", "202405"), (202405, "202405"), ("7d", "7d")],
)
def test_month_name(value, expected):
    assert month_name(value) == expected


@pytest.mark.parametrize(
    "value, expected", [("US", 1), (" jp ", 6), ("uk", 3), ("GB", 3), (4, 4), ("ZZ", "ZZ"), (None, None)]
)
def test_market_id(value, expected):
    assert market_id(value) == expected


def test_column_catalogue():
    niche = columns_for_scenario("niche-scan", "US")
    sources = [c.source for c in niche]
    assert {"rank", "market", "marketPathCn", "avgPrice", "searchPurchaseRatio", "sellerNation"} <= set(sources)
    assert len(sources) == len(set(sources))
    assert all(isinstance(c.title, str) and c.title for c in niche)
    assert columns_for_scenario("keyword-miner", "us") and columns_for_scenario("nope", "US") == []
    col = ExportColumn("bidMin", "bidMin")
    assert (col.title, col.source, col.fallback, col.transform) == ("bidMin", "bidMin", None, None)
    assert [currency_label(s) for s in ("US", "jp", "DE", "")] == ["$", "¥", "€", "$"]
    assert currency_label("BR") and currency_label("QQ") == "QQ "


def test_parser_json_ndjson_sse_and_plain_text():
    parser = RufusParserService()
    doc = parser.parse(json.dumps({"conversation": {"threadId": "t-1"}, "answer": "Yes, it is."}))
    assert (doc.thread_id, doc.text, doc.is_success) == ("t-1", "Yes, it is.", True)

    stream = "\n".join([
        'data: {"threadId": "t-2", "text": "Hel"}',
        "event: ping",
        'data: {"text": "lo"}',
        "data: [DONE]",
    ])
    sse = parser.parse(stream)
    assert (sse.thread_id, sse.text) == ("t-2", "Hello")
    ndjson = parser.parse('{"conversationId": "c-9"}\n{"text": "A cumulative"}\n{"text": "A cumulative answer"}')
    assert (ndjson.thread_id, ndjson.text) == ("c-9", "A cumulative answer")

    plain = parser.parse("<html>Robot check</html>")
    assert plain.thread_id is None and plain.raw_text == "<html>Robot check</html>"
    empty = parser.parse(None)
    assert empty.thread_id is None and empty.is_success is False


def _response(status, body):
    if isinstance(body, (bytes, str)):
        return httpx.Response(status, content=body)
    return httpx.Response(status, json=body)


@pytest.mark.parametrize(
    "body", [{"code": 0, "data": {"x": 1}}, {"code": "200", "data": {"x": 1}}, {"success": True, "data": {"x": 1}}]
)
def test_parse_remote_response_accepts_envelope(body):
    assert parse_remote_response(_response(200, body)) == body


class _Http(Exception):
    def __init__(self, status_code, message):
        super().__init__(message)
        self.status_code = status_code


class _Biz(Exception):
    def __init__(self, business_code, message):
        super().__init__(message)
        self.business_code = business_code


class _Bad(Exception):
    pass


@pytest.mark.parametrize(
    "status, body, cls, attr",
    [
        (502, {"message": "upstream down"}, _Http, ("status_code", 502)),
        (404, b"not here", _Http, ("status_code", 404)),
        (200, {"code": 4001, "message": "平台不存在"}, _Biz, ("business_code", 4001)),
        (200, {"code": 0, "success": False}, _Biz, ("business_code", 0)),
        (200, {"code": True}, _Biz, ("business_code", True)),
        (200, b"<html>", _Bad, None),
        (200, [1, 2], _Bad, None),
        (200, {"data": {}}, _Bad, None),
    ],
)
def test_parse_remote_response_rejects(status, body, cls, attr):
    with pytest.raises(cls) as info:
        parse_remote_response(
            _response(status, body), http_error_cls=_Http, business_error_cls=_Biz, bad_json_error_cls=_Bad
        )
    if attr:
        assert getattr(info.value, attr[0]) == attr[1]
    assert isinstance(str(info.value), str) and str(info.value)


def test_parse_remote_response_default_classes():
    with pytest.raises(RemoteHttpError):
        parse_remote_response(_response(500, {}))
    with pytest.raises(RemoteBusinessError):
        parse_remote_response(_response(200, {"code": 1}))
    with pytest.raises(RemoteBadJsonError):
        parse_remote_response(_response(200, b"x"))


class _Server:
    """Loopback HTTP server answering from a route table and recording requests."""

    def __init__(self, routes):
        self.requests = []
        outer = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                parts = urlsplit(self.path)
                outer.requests.append((parts.path, parse_qs(parts.query), dict(self.headers)))
                status, body = routes.get(parts.path, (404, {"message": "no route"}))
                data = json.dumps(body).encode() if not isinstance(body, bytes) else body
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join()


def test_category_client_against_loopback():
    payload = {"code": 0, "data": {"items": [{"id": "7", "nodeIdPath": "1:7", "label": "Kitchen"}]}}
    routes = {"/v2/category/nodes": (200, payload)}

    async def run(base):
        async with SellerSpriteCategoryClient(base + "/", headers={"Authorization": "Bearer sp"}) as client:
            first = await client.category_nodes(
                market_id=1, table="nearly", node_id_path=None, node_label_path="Home:Kitchen"
            )
            second = await client.category_nodes(market_id=6, table="202405", node_id_path="1:7", node_label_path=None)
        return first, second

    with _Server(routes) as server:
        first, second = asyncio.run(run(server.url))
        assert first == payload and second == payload
        (path1, q1, h1), (_, q2, _) = server.requests
        assert path1 == "/v2/category/nodes" and h1["Authorization"] == "Bearer sp"
        assert q1 == {"marketId": ["1"], "table": ["nearly"], "nodeLabelPath": ["Home:Kitchen"]}
        assert q2 == {"marketId": ["6"], "table": ["202405"], "nodeIdPath": ["1:7"]}

    with _Server({}) as server:
        async def failing():
            async with SellerSpriteCategoryClient(server.url) as client:
                await client.category_nodes(market_id=1, table="nearly")

        with pytest.raises(SellerSpriteApiError) as info:
            asyncio.run(failing())
        assert info.value.status_code == 404


def test_auth_client_session_exchange_and_request_auth(monkeypatch):
    monkeypatch.delenv("TARNIX_OPS_TOKEN", raising=False)
    monkeypatch.delenv("TARNIX_OPS_SESSION_ID", raising=False)
    routes = {"/api/v1/auth/session-token": (200, {"code": 0, "data": {"token": "tok-1"}})}
    with _Server(routes) as server:
        monkeypatch.setenv("TARNIX_OPS_BASE_URL", server.url + "//")
        assert AuthClient().get_token_by_session("sess-1", "ops") == "tok-1"
        path, query, headers = server.requests[0]
        assert query == {"alias": ["ops"]} and "corvaleUserToken=sess-1" in headers["Cookie"]

    with pytest.raises(AuthError, match="TARNIX_OPS_TOKEN"):
        AuthClient().build_request_auth("ops")
    monkeypatch.setenv("TARNIX_OPS_TOKEN", "tok-2")
    monkeypatch.setenv("TARNIX_OPS_SESSION_ID", "sess-2")
    assert AuthClient().build_request_auth("ops") == ({"Authorization": "Bearer tok-2"}, {"corvaleUserToken": "sess-2"})

    monkeypatch.setenv("TARNIX_MCP_AGENT_ID", "agent-7")
    with mcp_request_context({"X-Tarnix-Agent-Id": "agent-8", "X-Trace": "t"}):
        assert get_mcp_request_headers() == {"X-Tarnix-Agent-Id": "agent-8", "X-Trace": "t"}
    assert get_mcp_request_headers() == {"X-Tarnix-Agent-Id": "agent-7"}
