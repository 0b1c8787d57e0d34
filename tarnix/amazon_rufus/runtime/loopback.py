"""A Rufus stand-in on the loopback interface, for demos and tests.

It serves a plain product page at "/" and answers POSTs to ``RUFUS_PATH``
the way a Rufus conversation endpoint does: a JSON document carrying the
conversation thread and the answer text. Every POST is recorded.
"""

from __future__ import annotations

import json
import threading
from dataclasses import dataclass
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Callable

RUFUS_PATH = "/rufus/cl/streaming"
PAGE_HTML = (
    "<!doctype html><html><head><meta charset='utf-8'><title>Rufus loopback</title></head>"
    "<body><h1>Product page</h1></body></html>"
)

# respond(index, payload) -> response text, or (HTTP status, text), or None to
# close the connection without a reply; index counts POSTs from 0, payload is
# the decoded JSON body (None when it is not JSON).
Responder = Callable[[int, Any], "str | tuple[int, str] | None"]


@dataclass
class RecordedRequest:
    method: str
    path: str
    headers: dict[str, str]  # lower-case names
    body: str


class ConversationResponder:
    """Answers every question; a thread it did not open itself is replaced by a new one."""

    def __init__(self) -> None:
        self.threads: list[str] = []

    def __call__(self, index: int, payload: Any) -> str:
        payload = payload if isinstance(payload, dict) else {}
        query_context = payload.get("queryContext")
        query = query_context.get("query", "") if isinstance(query_context, dict) else ""
        history = payload.get("historyThreadContext")
        thread_id = history.get("threadId") if isinstance(history, dict) else None
        if thread_id not in self.threads:
            thread_id = f"loopback-thread-{len(self.threads) + 1}"
            self.threads.append(thread_id)
        return json.dumps({
            "conversation": {"threadId": thread_id, "turn": index + 1},
            "answer": f"Answer {index + 1} to: {query}",
        }, ensure_ascii=False)


class LoopbackRufus:
    """The stand-in server; use as a context manager (listens on 127.0.0.1, any free port)."""

    def __init__(self, respond: Responder | None = None) -> None:
        self.respond = respond or ConversationResponder()
        self.requests: list[RecordedRequest] = []
        self._lock = threading.Lock()
        self._server: ThreadingHTTPServer | None = None
        self._thread: threading.Thread | None = None

    @property
    def origin(self) -> str:
        assert self._server is not None, "server not started"
        host, port = self._server.server_address[:2]
        return f"http://{host}:{port}"

    @property
    def page_url(self) -> str:
        return self.origin + "/"

    @property
    def rufus_url(self) -> str:
        return self.origin + RUFUS_PATH

    def _record(self, request: RecordedRequest) -> int:
        with self._lock:
            self.requests.append(request)
            return len(self.requests) - 1

    def start(self) -> LoopbackRufus:
        stage = self

        class Handler(BaseHTTPRequestHandler):
            def _send(self, status: int, content_type: str, text: str) -> None:
                data = text.encode("utf-8")
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self) -> None:  # noqa: N802
                if self.path.split("?")[0] == "/":
                    self._send(200, "text/html; charset=utf-8", PAGE_HTML)
                else:
                    self._send(404, "text/plain; charset=utf-8", "not found")

            def do_POST(self) -> None:  # noqa: N802
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length).decode("utf-8", errors="replace")
                if self.path.split("?")[0] != RUFUS_PATH:
                    self._send(404, "text/plain; charset=utf-8", "not found")
                    return
                headers = {name.lower(): value for name, value in self.headers.items()}
                index = stage._record(RecordedRequest("POST", self.path, headers, body))
                try:
                    payload = json.loads(body)
                except ValueError:
                    payload = None
                reply = stage.respond(index, payload)
                if reply is None:
                    self.close_connection = True
                    return
                status, text = reply if isinstance(reply, tuple) else (200, reply)
                self._send(status, "application/json; charset=utf-8", text)

            def log_message(self, format: str, *args: Any) -> None:  # quiet
                pass

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._thread = threading.Thread(target=self._server.serve_forever, name="loopback-rufus", daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._server = None
        if self._thread is not None:
            self._thread.join(timeout=5)
            self._thread = None

    def __enter__(self) -> LoopbackRufus:
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()
