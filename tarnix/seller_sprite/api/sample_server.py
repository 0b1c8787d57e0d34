"""Loopback stand-in for the Seller Sprite category API over the bundled sample nodes.

It answers GET /v2/category/nodes the way the host client expects: with
``nodeLabelPath`` it searches label paths (case, spacing around colons and
full-width colons ignored, the text may be any part of a path); with
``nodeIdPath`` it lists that node's children; with neither, the top-level
nodes. Used by the demo and by ``tarnix resolve-category --samples``.
"""

from __future__ import annotations

import json
import re
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Any
from urllib.parse import parse_qs, urlsplit

from tarnix.seller_sprite.api.client import CATEGORY_NODES_PATH

SAMPLE_NODES = Path(__file__).resolve().parents[2] / "samples" / "category_nodes.json"


def load_sample_nodes(path: Path = SAMPLE_NODES) -> dict[str, list[dict[str, Any]]]:
    """Sample nodes by market id (as text)."""
    return json.loads(path.read_text(encoding="utf-8"))["markets"]


def _fold(text: str) -> str:
    text = text.strip().replace("：", ":")
    return re.sub(r"\s+", " ", re.sub(r"\s*:\s*", ":", text)).casefold()


def search(nodes: list[dict[str, Any]], *, node_id_path: str | None, node_label_path: str | None) -> list[dict[str, Any]]:
    if node_label_path:
        wanted = _fold(node_label_path)
        return [n for n in nodes if wanted in _fold(n.get("nodeLabelPathLocale") or n.get("nodeLabelPath") or "")]
    if node_id_path:
        depth = node_id_path.count(":") + 1
        return [n for n in nodes
                if n["nodeIdPath"].startswith(node_id_path + ":") and n["nodeIdPath"].count(":") == depth]
    return [n for n in nodes if ":" not in n["nodeIdPath"]]


class SampleCategoryServer:
    """A category API on 127.0.0.1 (a free port) in a background thread; use as a context manager."""

    def __init__(self, markets: dict[str, list[dict[str, Any]]] | None = None) -> None:
        self.markets = load_sample_nodes() if markets is None else markets
        self.requests: list[dict[str, str]] = []
        server = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self) -> None:
                url = urlsplit(self.path)
                query = {k: v[-1] for k, v in parse_qs(url.query).items()}
                server.requests.append(query)
                if url.path != CATEGORY_NODES_PATH:
                    self._send(404, {"code": "NOT_FOUND", "message": "no such path"})
                    return
                nodes = server.markets.get(query.get("marketId", ""), [])
                items = search(nodes, node_id_path=query.get("nodeIdPath"), node_label_path=query.get("nodeLabelPath"))
                self._send(200, {"code": "OK", "data": {"items": items}})

            def _send(self, status: int, body: dict[str, Any]) -> None:
                data = json.dumps(body, ensure_ascii=False).encode("utf-8")
                self.send_response(status)
                self.send_header("Content-Type", "application/json; charset=utf-8")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args: Any) -> None:
                pass

        self._httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self._httpd.server_address[1]}"
        self._thread = threading.Thread(target=self._httpd.serve_forever, name="sample-category-api", daemon=True)

    def __enter__(self) -> "SampleCategoryServer":
        self._thread.start()
        return self

    def __exit__(self, *exc_info: object) -> None:
        self._httpd.shutdown()
        self._httpd.server_close()
        self._thread.join()
