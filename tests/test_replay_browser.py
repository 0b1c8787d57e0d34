"""The Rufus replay end to end: Debian's headless chromium, driven through
Playwright, replays against a loopback HTTP server that serves the page and
plays the Rufus endpoint."""

from __future__ import annotations

import json
import os
import threading
from typing import Any

import pytest

from tarnix.amazon_rufus.domain.exceptions import RufusReplayError
from tarnix.amazon_rufus.domain.models import SeedRequestRecord
from tarnix.amazon_rufus.runtime.browser import browser_unavailable_reason, chromium_page
from tarnix.amazon_rufus.runtime.loopback import RUFUS_PATH, LoopbackRufus
from tarnix.amazon_rufus.services.replay import RufusReplayService
from tarnix.cli import main


@pytest.fixture(scope="module")
def chromium() -> None:
    reason = browser_unavailable_reason()
    if reason:
        if os.environ.get("CI") == "true":
            pytest.fail(f"the browser tests must run in CI, but {reason}")
        pytest.skip(f"headless chromium unavailable: {reason}")


@pytest.fixture(scope="module")
def page(chromium):
    with chromium_page() as opened:
        yield opened


def in_thread(fn, *args):
    """Runs fn on a thread of its own (Playwright's sync API allows one driver per thread)."""
    outcome: dict[str, Any] = {}

    def run() -> None:
        try:
            outcome["value"] = fn(*args)
        except BaseException as exc:  # handed back to the test
            outcome["error"] = exc

    worker = threading.Thread(target=run)
    worker.start()
    worker.join(timeout=120)
    assert not worker.is_alive(), "command did not finish"
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


def scripted(*documents: dict[str, Any] | str | tuple[int, str]):
    """A responder answering the given documents (or (status, text) pairs) in order."""
    def respond(index: int, payload: Any) -> str | tuple[int, str]:
        doc = documents[index]
        return json.dumps(doc) if isinstance(doc, dict) else doc
    return respond


SEED_BODY = json.dumps({
    "clientContext": {"marketplaceId": "ATVPDKIKX0DER", "deviceType": "desktop"},
    "queryContext": {"query": "seed question", "actionType": "CLICK", "locale": "en_US"},
    "pageContext": {"originPageType": "SEARCH",
                    "targetPageMetadata": [{"type": "URL", "value": "/dp/B0OLD00000"},
                                           {"type": "ASIN", "value": "B0OLD00000"}]},
    "historyThreadContext": {"threadId": "t0", "threadState": "ACTIVE", "turns": 4},
})
SEED_HEADERS = {
    "Accept": "text/event-stream",
    "Anti-CSRFToken-A2Z": "token-123",
    "Cookie": "session-id=1",
    "User-Agent": "captured-agent",
    "X-Amz-Is-Papyrus": "true",
}


def expected_body(question: str, history: dict[str, Any]) -> dict[str, Any]:
    return {
        "clientContext": {"marketplaceId": "ATVPDKIKX0DER", "deviceType": "desktop"},
        "queryContext": {"query": question, "actionType": "SEARCH", "locale": "en_US", "qis": "NileCLTextInput"},
        "pageContext": {"originPageType": "DETAIL_PAGE",
                        "targetPageMetadata": [{"type": "URL", "value": "/dp/B0OLD00000"},
                                               {"type": "ASIN", "value": "B0NEW00001"}],
                        "originPageMetadata": [{"type": "ASIN", "value": "B0NEW00001"}]},
        "historyThreadContext": history,
        "bottomSheetContext": {"previousTurnsBottomSheetSize": "expanded"},
        "impressionsContext": {"FIRST_TIME_USER_MESSAGE_SEEN_STATUS": "SEEN"},
    }


def test_three_questions_through_the_browser(page):
    responder = scripted(
        {"conversation": {"threadId": "t1"}, "answer": "First answer"},
        {"answer": "Second answer, no thread"},
        {"conversation": {"threadId": "t3"}, "answer": "Third answer"},
    )
    with LoopbackRufus(responder) as stage:
        page.goto(stage.page_url)
        seed = SeedRequestRecord(
            request_url=stage.rufus_url + "?a=1&a=2&b=&tabId=old&q=two+words%26more",
            request_headers=dict(SEED_HEADERS),
            request_body=SEED_BODY,
            tab_id=7,
            asin=" b0new00001 ",
        )
        questions = ["Is it waterproof?", "Wie groß ist es? 尺寸", "Compare with \"B0OTHER\""]
        answers = RufusReplayService().replay_with_page(page, seed, questions)
        requests = list(stage.requests)

    assert [a.thread_id for a in answers] == ["t1", None, "t3"]
    assert [a.text for a in answers] == ["First answer", "Second answer, no thread", "Third answer"]
    assert len(requests) == 3
    histories = [
        {"threadId": "t0", "threadState": "ACTIVE", "turns": 4},  # the seed's own context
        {"threadId": "t1", "threadState": "ACTIVE"},
        {"threadId": "t1", "threadState": "ACTIVE"},
    ]
    for request, question, history in zip(requests, questions, histories):
        assert request.method == "POST"
        assert request.path == (RUFUS_PATH + "?a=2&b=&tabId=7&q=two+words%26more"
                                "&programId=NILE_CLASSIC%3Adesktop-cl&ref=nl_cl_dsk_csq")
        headers = request.headers
        assert headers["anti-csrftoken-a2z"] == "token-123"
        assert headers["x-amz-is-papyrus"] == "true"
        assert headers["content-type"] == "application/json"
        assert "cookie" not in headers
        assert headers["user-agent"] != "captured-agent"
        assert headers["accept"] != "text/event-stream"
        body = json.loads(request.body)
        assert body == expected_body(question, history)
        assert list(body) == list(expected_body(question, history))


def test_a_bad_seed_sends_nothing(page):
    with LoopbackRufus() as stage:
        page.goto(stage.page_url)
        seed = SeedRequestRecord(request_url=stage.rufus_url, request_body="{not json")
        with pytest.raises(RufusReplayError, match="seed request body 不是合法 JSON"):
            RufusReplayService().replay_with_page(page, seed, ["q"])
        assert stage.requests == []


def test_error_statuses_and_plain_text_come_back_as_text(page):
    responder = scripted((503, "<html>Robot check</html>"), (200, json.dumps({"threadId": "t2", "answer": "ok"})))
    with LoopbackRufus(responder) as stage:
        page.goto(stage.page_url)
        seed = SeedRequestRecord(request_url=stage.rufus_url, request_headers={"Content-Type": "text/plain"})
        first, second = RufusReplayService().replay_with_page(page, seed, ["q1", "q2"])
        assert [r.headers["content-type"] for r in stage.requests] == ["text/plain", "text/plain"]
        assert "historyThreadContext" not in json.loads(stage.requests[1].body)
    assert first.raw_text == "<html>Robot check</html>" and first.thread_id is None
    assert second.thread_id == "t2"


def test_rufus_replay_command(chromium, tmp_path, capsys):
    with LoopbackRufus() as stage:
        seed_file = tmp_path / "seed.json"
        seed_file.write_text(json.dumps({
            "request_url": stage.rufus_url + "?tabId=1",
            "request_headers": {"Anti-CSRFToken-A2Z": "tok"},
            "request_body": {"queryContext": {"locale": "en_US"}},
            "asin": "b0cmd00001",
        }), encoding="utf-8")
        questions_file = tmp_path / "questions.txt"
        questions_file.write_text("second question\n\nthird question\n", encoding="utf-8")
        argv = ["rufus-replay", str(seed_file), "-q", "first question", "--questions-file", str(questions_file)]
        assert in_thread(main, argv) == 0
        sent = [json.loads(r.body) for r in stage.requests]
    records = json.loads(capsys.readouterr().out)
    assert [r["question"] for r in records] == ["first question", "second question", "third question"]
    assert [r["threadId"] for r in records] == ["loopback-thread-1"] * 3
    assert {r["asin"] for r in records} == {"B0CMD00001"}
    assert [p["queryContext"]["query"] for p in sent] == ["first question", "second question", "third question"]
    assert [p.get("historyThreadContext") for p in sent] == [
        None,
        {"threadId": "loopback-thread-1", "threadState": "THREAD_STATE_UNKNOWN"},
        {"threadId": "loopback-thread-1", "threadState": "THREAD_STATE_UNKNOWN"},
    ]


def test_demo_replays_the_sample_seed(chromium, tmp_path):
    from tarnix.commands import rufus

    lines: list[str] = []
    in_thread(rufus.demo, tmp_path, lines.append)
    records = json.loads((tmp_path / "rufus" / "answers.json").read_text(encoding="utf-8"))
    assert [r["threadId"] for r in records] == ["loopback-thread-1"] * 3
    assert [r["text"] for r in records] == [
        "Answer 1 to: Is it dishwasher safe?",
        "Answer 2 to: What sizes does it come in?",
        "Answer 3 to: Compare it with similar products",
    ]
    assert "sent on thread seed-thread, answered on loopback-thread-1" in lines[2]
