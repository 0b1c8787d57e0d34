"""The browser page the Rufus replay drives, seen through: each question's reply, or why there was none.

The replay sends each question with a fetch script evaluated in the page.
Here that script runs with a ``fetch`` of its own in scope: the browser's,
given up when the server sends nothing for the timeout (to connect, to start
its reply, or between two parts of a streamed one), and reporting the
reply's status beside its text. A request that fails (refused, closed, timed
out) becomes an answer whose reply is empty, and its reason is kept for the
answer's "error"; the run goes on with the next question.
"""

from __future__ import annotations

import re
from typing import Any, Callable

from tarnix.amazon_rufus.services.parser import _events as answer_events

# The replay's script goes between the two halves, as the value of `send`;
# its `fetch` is the one above (were it to name window.fetch, it would get
# the browser's own, with no limit and no status seen).
_SEND_HEAD = """async ({ arg, ms }) => {
  let reply = null;
  let timedOut = false;
  const fetch = async (url, init) => {
    const controller = new AbortController();
    let timer;
    const arm = () => {
      clearTimeout(timer);
      timer = setTimeout(() => { timedOut = true; controller.abort(); }, ms);
    };
    arm();
    try {
      const response = await window.fetch(url, { ...init, signal: controller.signal });
      reply = [response.status, response.statusText, response.headers.get('content-type') || ''];
      if (!response.body) {
        clearTimeout(timer);
        return response;
      }
      arm();
      const body = response.body.pipeThrough(new TransformStream({
        transform(chunk, stream) { arm(); stream.enqueue(chunk); },
        flush() { clearTimeout(timer); },
      }));
      return new Response(body, { status: response.status, statusText: response.statusText,
                                  headers: response.headers });
    } catch (error) {
      clearTimeout(timer);
      throw error;
    }
  };
  const send = """
_SEND_TAIL = """;
  try {
    return { text: await send(arg), reply };
  } catch (error) {
    return { failed: true, timedOut, reason: String(error) };
  }
}"""

# The browser's network errors in a few words; True where no connection was made.
_NET_REASONS = {
    "ERR_CONNECTION_REFUSED": (True, "connection refused"),
    "ERR_NAME_NOT_RESOLVED": (True, "unknown host"),
    "ERR_ADDRESS_UNREACHABLE": (True, "host unreachable"),
    "ERR_INTERNET_DISCONNECTED": (True, "no network"),
    "ERR_CONNECTION_TIMED_OUT": (True, "connection timed out"),
    "ERR_EMPTY_RESPONSE": (False, "the server closed the connection without a reply"),
    "ERR_CONNECTION_CLOSED": (False, "the server closed the connection"),
    "ERR_CONNECTION_RESET": (False, "the connection was reset"),
    "ERR_INCOMPLETE_CHUNKED_ENCODING": (False, "the reply was cut off"),
    "ERR_CONTENT_LENGTH_MISMATCH": (False, "the reply was cut off"),
}
_NET_ERROR = re.compile(r"net::(ERR_[A-Z_]+)")


def network_failure(url: str, failure: str) -> str:
    """One line for a request the browser could not complete, from its "net::ERR_…" text."""
    match = _NET_ERROR.search(failure)
    if match and match.group(1) in _NET_REASONS:
        connecting, reason = _NET_REASONS[match.group(1)]
        return f"cannot connect to {url}: {reason}" if connecting else f"the request to {url} failed: {reason}"
    return f"the request to {url} failed: {match.group(0) if match else failure or 'no reason given'}"


def milliseconds(seconds: float) -> float:
    # Playwright takes 0 for "no limit": a limit below a millisecond is one millisecond.
    return max(1.0, seconds * 1000)


def open_page(page: Any, url: str, seconds: float, limit: str) -> None:
    """Opens the page the questions are sent from, or says in one line why it cannot."""
    from playwright.sync_api import Error, TimeoutError

    from tarnix.cli import CommandError

    try:
        page.goto(url, timeout=milliseconds(seconds))
    except TimeoutError as exc:
        raise CommandError(f"no answer from {url} {limit}") from exc
    except Error as exc:
        raise CommandError(network_failure(url, str(exc).split("\n")[0])) from exc


class WatchedPage:
    """The page as the replay sees it; ``outcomes`` keeps each question's reply or the reason it has none."""

    def __init__(self, page: Any, seconds: float, limit: str, on_reply: Callable[[], Any] | None = None) -> None:
        self._page = page
        self._seconds = seconds
        self._limit = limit  # "within 30 s (...)", for the message of a timed-out request
        self._on_reply = on_reply
        self._failures: list[str] = []
        # (status, status text, content type) of each reply, or why there was none
        self.outcomes: list[tuple[int, str, str] | str] = []
        page.on("requestfailed", self._failed)

    @staticmethod
    def _reported(request: Any) -> bool:
        # A request given up on by the timeout is reported as aborted, often
        # only after the next question has been sent; the timeout says it all.
        return request.method == "POST" and "ERR_ABORTED" not in (request.failure or "")

    def _failed(self, request: Any) -> None:
        if self._reported(request):
            self._failures.append(request.failure or "")

    def evaluate(self, expression: str, arg: Any = None) -> Any:
        self._failures.clear()
        outcome = self._page.evaluate(_SEND_HEAD + expression + _SEND_TAIL,
                                      {"arg": arg, "ms": milliseconds(self._seconds)})
        url = arg.get("url", "the Rufus URL") if isinstance(arg, dict) else "the Rufus URL"
        if outcome.get("failed"):
            self.outcomes.append(self._why(outcome, url))
            text = ""
        else:
            status, status_text, content_type = outcome.get("reply") or (200, "", "")
            self.outcomes.append((status, status_text or "", content_type or ""))
            text = outcome.get("text")
        if self._on_reply is not None:
            self._on_reply()
        return text

    def _why(self, outcome: dict[str, Any], url: str) -> str:
        if outcome.get("timedOut"):
            return f"no answer from {url} {self._limit}"
        if not self._failures:
            # The browser reports the failed request on its own channel; it
            # has always arrived by now, but is waited for if not.
            from playwright.sync_api import Error

            try:
                self._page.wait_for_event("requestfailed", predicate=self._reported,
                                          timeout=milliseconds(self._seconds))
            except Error:
                pass
        failure = self._failures[-1] if self._failures else str(outcome.get("reason") or "")
        return network_failure(url, failure)

    def __getattr__(self, name: str) -> Any:
        return getattr(self._page, name)


def judge_answers(answers: list[Any], outcomes: list[tuple[int, str, str] | str], url: str) -> None:
    """Marks an answer failed, with the reason in its error, when its reply was none, an HTTP error,
    empty, not a Rufus answer stream, or a stream without an answer."""
    for answer, outcome in zip(answers, outcomes):
        if isinstance(outcome, str):
            answer.is_success, answer.error = False, outcome
            continue
        status, status_text, content_type = outcome
        raw = str(answer.raw_text or "").strip()
        if status >= 400:
            answer.is_success = False
            answer.error = f"HTTP {status}{' ' + status_text if status_text else ''} from {url}"
        elif not raw:
            answer.is_success, answer.error = False, f"the reply from {url} is empty"
        elif not answer_events(raw):
            answer.is_success = False
            answer.error = (f"the reply from {url} is not a Rufus answer stream "
                            f"({content_type.split(';')[0] or 'no content type'})")
        elif not answer.is_success and not answer.error:
            answer.error = f"the reply from {url} holds no answer text"
