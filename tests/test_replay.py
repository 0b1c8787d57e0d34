"""Rufus replay: payloads, replay URL, header filter and the page replay loop.

The page replay is exercised here with small in-process page objects (their
`evaluate` answers canned response texts); the run through a real headless
Chromium against a loopback endpoint lives in test_replay_browser.py.
"""

from __future__ import annotations

import copy
import inspect
import json
import traceback
from dataclasses import dataclass, field
from typing import Any

import pytest
from leakcheck import assert_no_leak

from tarnix.amazon_rufus.domain.exceptions import RufusReplayError
from tarnix.amazon_rufus.domain.models import AnswerData, SeedRequestRecord
from tarnix.amazon_rufus.services import replay as replay_module
from tarnix.amazon_rufus.services.parser import RufusParserService
from tarnix.amazon_rufus.services.replay import RufusReplayService

FETCH_SCRIPT = (
    "\n                async ({ url, body, headers }) => {\n"
    "                  const response = await fetch(url, {\n"
    "                    method: 'POST',\n"
    "                    headers,\n"
    "                    body: JSON.stringify(body)\n"
    "                  });\n"
    "                  return await response.text();\n"
    "                }\n                "
)

FIXED = {
    "queryContext": {"query": "Q", "actionType": "SEARCH", "qis": "NileCLTextInput"},
    "pageContext": {"originPageType": "DETAIL_PAGE"},
    "bottomSheetContext": {"previousTurnsBottomSheetSize": "expanded"},
    "impressionsContext": {"FIRST_TIME_USER_MESSAGE_SEEN_STATUS": "SEEN"},
}


def asin_meta(value: str) -> list[dict[str, str]]:
    return [{"type": "ASIN", "value": value}]


@pytest.fixture
def service() -> RufusReplayService:
    return RufusReplayService()


class CannedPage:
    """A page whose `evaluate` records what it was given and answers the next canned text."""

    def __init__(self, responses: list[Any]) -> None:
        self.responses = list(responses)
        self.calls: list[tuple[str, dict[str, Any]]] = []

    def evaluate(self, script: str, argument: dict[str, Any]) -> Any:
        self.calls.append((script, copy.deepcopy(argument)))
        return self.responses.pop(0)


def answer_text(thread_id: str | None, text: str = "ok") -> str:
    doc: dict[str, Any] = {"answer": text}
    if thread_id is not None:
        doc["conversation"] = {"threadId": thread_id}
    return json.dumps(doc)


# ---- module surface ----------------------------------------------------------

def test_module_and_class_surface():
    assert replay_module.__doc__ == "Rufus 请求重放服务。"
    assert RufusReplayService.__doc__ == "基于 seed request 逐题重放 Rufus。"
    assert RufusReplayService.__module__ == "tarnix.amazon_rufus.services.replay"
    assert RufusReplayService.__bases__ == (object,)
    assert RufusReplayService.REPLAY_HEADER_ALLOWLIST == {"anti-csrftoken-a2z", "content-type", "x-amz-is-papyrus"}
    assert type(RufusReplayService.REPLAY_HEADER_ALLOWLIST) is set
    import json as json_module
    import urllib.parse

    from tarnix.amazon_rufus.domain import exceptions, models
    from tarnix.amazon_rufus.services import parser

    assert replay_module.json is json_module
    for name in ("parse_qsl", "urlencode", "urlsplit", "urlunsplit"):
        assert getattr(replay_module, name) is getattr(urllib.parse, name)
    assert replay_module.RufusReplayError is exceptions.RufusReplayError
    assert replay_module.AnswerData is models.AnswerData
    assert replay_module.SeedRequestRecord is models.SeedRequestRecord
    assert replay_module.RufusParserService is parser.RufusParserService


@pytest.mark.parametrize(
    "name, doc, signature, annotations",
    [
        ("__init__", None, "(self, parser=None)", {"parser": "RufusParserService | None", "return": "None"}),
        ("build_payload", "基于 seed body 复刻扩展端 Rufus 请求上下文。",
         "(self, seed_body, question, thread_id=None, asin=None)",
         {"seed_body": "str", "question": "str", "thread_id": "str | None", "asin": "str | None",
          "return": "dict[str, Any]"}),
        ("build_replay_url", "补齐扩展端 Rufus replay URL 参数。", "(self, seed)",
         {"seed": "SeedRequestRecord", "return": "str"}),
        ("replay", "无页面句柄时返回失败占位，正式运行由页面重放实现覆盖。", "(self, seed, questions)",
         {"seed": "SeedRequestRecord", "questions": "list[str]", "return": "list[AnswerData]"}),
        ("replay_with_page", "在页面上下文中逐题 fetch Rufus。", "(self, page, seed, questions)",
         {"page": "Any", "seed": "SeedRequestRecord", "questions": "list[str]", "return": "list[AnswerData]"}),
        ("_build_replay_headers", "提取浏览器允许脚本设置且 Rufus 必需的请求头。", "(self, request_headers)",
         {"request_headers": "dict[str, str]", "return": "dict[str, str]"}),
        ("_upsert_asin_metadata", "确保页面 metadata 中存在目标 ASIN。", "(self, page_context, key, asin)",
         {"page_context": "dict[str, Any]", "key": "str", "asin": "str", "return": "None"}),
    ],
)
def test_method_surface(name, doc, signature, annotations):
    method = RufusReplayService.__dict__[name]
    assert method.__doc__ == doc
    assert method.__qualname__ == f"RufusReplayService.{name}"
    assert method.__module__ == "tarnix.amazon_rufus.services.replay"
    assert method.__annotations__ == annotations
    params = inspect.signature(method).parameters.values()
    shown = ", ".join(p.name if p.default is inspect.Parameter.empty else f"{p.name}={p.default!r}" for p in params)
    assert f"({shown})" == signature


# ---- constructor -------------------------------------------------------------

class EchoParser:
    def parse(self, raw_text):
        return AnswerData(raw_text=raw_text, thread_id=None)


@pytest.mark.parametrize("parser", [None, 0, "", False])
def test_falsy_parser_makes_a_new_parser(parser):
    made = RufusReplayService(parser)
    assert type(made.parser) is RufusParserService
    assert RufusReplayService().parser is not made.parser


def test_truthy_parser_is_kept():
    parser = EchoParser()
    assert RufusReplayService(parser=parser).parser is parser


def test_parser_class_is_read_at_call_time(monkeypatch):
    monkeypatch.setattr(replay_module, "RufusParserService", EchoParser)
    assert type(RufusReplayService().parser) is EchoParser


# ---- build_payload -----------------------------------------------------------

@pytest.mark.parametrize("seed_body", ["", "{}", "[1, 2]", "3", "null", '"text"'])
def test_payload_from_empty_or_non_object_seed(service, seed_body):
    payload = service.build_payload(seed_body, "Q")
    assert payload == FIXED
    assert list(payload) == list(FIXED)
    assert list(payload["queryContext"]) == ["query", "actionType", "qis"]


def test_payload_keeps_seed_members_and_overwrites_the_set_ones(service):
    seed = {
        "clientContext": {"marketplaceId": "ATVPDKIKX0DER"},
        "queryContext": {"query": "old", "locale": "en_US", "actionType": "CLICK", "qis": "x"},
        "pageContext": None,
        "bottomSheetContext": {"previousTurnsBottomSheetSize": "collapsed", "other": 1},
        "impressionsContext": ["not", "a", "dict"],
        "historyThreadContext": {"threadId": "t0", "threadState": "ACTIVE", "x": 1},
    }
    payload = service.build_payload(json.dumps(seed), "new question")
    assert payload == {
        "clientContext": {"marketplaceId": "ATVPDKIKX0DER"},
        "queryContext": {"query": "new question", "locale": "en_US", "actionType": "SEARCH", "qis": "NileCLTextInput"},
        "pageContext": {"originPageType": "DETAIL_PAGE"},
        "bottomSheetContext": {"previousTurnsBottomSheetSize": "expanded", "other": 1},
        "impressionsContext": {"FIRST_TIME_USER_MESSAGE_SEEN_STATUS": "SEEN"},
        "historyThreadContext": {"threadId": "t0", "threadState": "ACTIVE", "x": 1},
    }
    # Replaced members keep their place; the seed order is otherwise untouched.
    assert list(payload) == list(seed)


@pytest.mark.parametrize(
    "asin, expected_meta",
    [(" b0abcdefgh ", asin_meta("B0ABCDEFGH")), ("B0X", asin_meta("B0X")), ("   ", None), ("", None), (None, None)],
)
def test_payload_asin_metadata(service, asin, expected_meta):
    page = service.build_payload("", "Q", None, asin)["pageContext"]
    if expected_meta is None:
        assert page == {"originPageType": "DETAIL_PAGE"}
    else:
        assert page == {"originPageType": "DETAIL_PAGE", "targetPageMetadata": expected_meta,
                        "originPageMetadata": expected_meta}


@pytest.mark.parametrize(
    "captured, thread_id, expected",
    [
        ({"threadId": "t0", "threadState": "ACTIVE", "x": 1}, "t1", {"threadId": "t1", "threadState": "ACTIVE"}),
        ({"threadId": "t0"}, "t1", {"threadId": "t1", "threadState": "THREAD_STATE_UNKNOWN"}),
        ({"threadState": ""}, "t1", {"threadId": "t1", "threadState": "THREAD_STATE_UNKNOWN"}),
        ("not a dict", "t1", {"threadId": "t1", "threadState": "THREAD_STATE_UNKNOWN"}),
        ({"threadId": "t0", "threadState": "ACTIVE", "x": 1}, None, {"threadId": "t0", "threadState": "ACTIVE", "x": 1}),
        ({"threadId": "t0", "threadState": "ACTIVE", "x": 1}, "", {"threadId": "t0", "threadState": "ACTIVE", "x": 1}),
    ],
)
def test_payload_thread(service, captured, thread_id, expected):
    body = json.dumps({"historyThreadContext": captured})
    assert service.build_payload(body, "Q", thread_id)["historyThreadContext"] == expected


def test_payload_thread_without_captured_member(service):
    assert service.build_payload("{}", "Q", "t9")["historyThreadContext"] == {
        "threadId": "t9", "threadState": "THREAD_STATE_UNKNOWN"}
    assert "historyThreadContext" not in service.build_payload("{}", "Q")


@pytest.mark.parametrize("seed_body", ["not json", "{", "{'single': 1}"])
def test_payload_bad_seed_body(service, seed_body):
    with pytest.raises(RufusReplayError) as info:
        service.build_payload(seed_body, "Q")
    assert str(info.value) == "seed request body 不是合法 JSON"
    assert isinstance(info.value.__cause__, json.JSONDecodeError)
    assert info.value.__suppress_context__
    names = [frame.f_code.co_name for frame, _ in traceback.walk_tb(info.value.__traceback__)]
    assert "tarnix.amazon_rufus.services.replay.RufusReplayService.build_payload" in names
    files = {frame.f_code.co_filename for frame, _ in traceback.walk_tb(info.value.__traceback__)}
    assert "tarnix/amazon_rufus/services/replay.py" in files


def test_payload_reads_json_and_error_class_at_call_time(service, monkeypatch):
    class OwnError(Exception):
        pass

    monkeypatch.setattr(replay_module, "RufusReplayError", OwnError)
    with pytest.raises(OwnError, match="seed request body 不是合法 JSON"):
        service.build_payload("nope", "Q")

    class Loader:
        JSONDecodeError = json.JSONDecodeError

        @staticmethod
        def loads(text):
            return {"seen": text}

    monkeypatch.setattr(replay_module, "json", Loader)
    assert service.build_payload("", "Q")["seen"] == "{}"


def test_payload_errors_other_than_json_pass_through(service, monkeypatch):
    class Loader:
        JSONDecodeError = json.JSONDecodeError

        @staticmethod
        def loads(text):
            raise ValueError("plain")

    monkeypatch.setattr(replay_module, "json", Loader)
    with pytest.raises(ValueError, match="^plain$"):
        service.build_payload("{}", "Q")


def test_payload_upsert_goes_through_the_instance(service):
    calls = []

    class Traced(RufusReplayService):
        def _upsert_asin_metadata(self, page_context, key, asin):
            calls.append((key, asin))

    assert Traced().build_payload("", "Q", None, "b0x")["pageContext"] == {"originPageType": "DETAIL_PAGE"}
    assert calls == [("targetPageMetadata", "B0X"), ("originPageMetadata", "B0X")]


# ---- _upsert_asin_metadata -----------------------------------------------------

@pytest.mark.parametrize(
    "before, after",
    [
        ({}, {"k": asin_meta("NEW")}),
        ({"k": None}, {"k": asin_meta("NEW")}),
        ({"k": {"type": "ASIN"}}, {"k": asin_meta("NEW")}),
        ({"k": [{"type": "URL", "value": "u"}, {"type": "ASIN", "value": "OLD"}]},
         {"k": [{"type": "URL", "value": "u"}, {"type": "ASIN", "value": "NEW"}]}),
        ({"k": [{"type": "ASIN", "value": "A"}, {"type": "ASIN", "value": "B"}]},
         {"k": [{"type": "ASIN", "value": "NEW"}, {"type": "ASIN", "value": "B"}]}),
        ({"k": ["ASIN", {"type": "asin"}, {"type": "ASIN"}]}, {"k": ["ASIN", {"type": "asin"}, {"type": "ASIN", "value": "NEW"}]}),
        ({"k": [{"type": "URL", "value": "u"}]}, {"k": [{"type": "URL", "value": "u"}, {"type": "ASIN", "value": "NEW"}]}),
        ({"other": 1}, {"other": 1, "k": asin_meta("NEW")}),
    ],
)
def test_upsert_asin_metadata(service, before, after):
    kept = before.get("k") if isinstance(before.get("k"), list) else None
    assert service._upsert_asin_metadata(before, "k", "NEW") is None
    assert before == after
    if kept is not None:
        assert before["k"] is kept  # changed in place


# ---- build_replay_url ----------------------------------------------------------

@pytest.mark.parametrize(
    "url, tab_id, expected",
    [
        ("https://www.amazon.com/rufus/cl/streaming?a=1&a=2&b=&tabId=old", 7,
         "https://www.amazon.com/rufus/cl/streaming?a=2&b=&tabId=7&programId=NILE_CLASSIC%3Adesktop-cl&ref=nl_cl_dsk_csq"),
        ("https://www.amazon.com/r?a=1&tabId=old", 0,
         "https://www.amazon.com/r?a=1&tabId=old&programId=NILE_CLASSIC%3Adesktop-cl&ref=nl_cl_dsk_csq"),
        ("https://www.amazon.com/r?ref=mine&programId=P", None, "https://www.amazon.com/r?ref=mine&programId=P"),
        ("https://www.amazon.com/r", "42", "https://www.amazon.com/r?tabId=42&programId=NILE_CLASSIC%3Adesktop-cl&ref=nl_cl_dsk_csq"),
        ("https://h.example/p?q=a+b%26c&e=%C3%A9#frag", "", "https://h.example/p?q=a+b%26c&e=%C3%A9"
         "&programId=NILE_CLASSIC%3Adesktop-cl&ref=nl_cl_dsk_csq#frag"),
        ("http://127.0.0.1:8080/x?flag", None, "http://127.0.0.1:8080/x?flag=&programId=NILE_CLASSIC%3Adesktop-cl&ref=nl_cl_dsk_csq"),
    ],
)
def test_build_replay_url(service, url, tab_id, expected):
    assert service.build_replay_url(SeedRequestRecord(request_url=url, tab_id=tab_id)) == expected


# ---- _build_replay_headers -----------------------------------------------------

@pytest.mark.parametrize(
    "captured, expected",
    [
        ({"Anti-CSRFToken-A2Z": "x", "Cookie": "c", "X-Amz-Is-Papyrus": "1"},
         {"anti-csrftoken-a2z": "x", "x-amz-is-papyrus": "1", "content-type": "application/json"}),
        ({"Content-Type": "text/plain;charset=UTF-8", "Accept": "*/*"}, {"content-type": "text/plain;charset=UTF-8"}),
        ({"anti-csrftoken-a2z": "first", "ANTI-CSRFTOKEN-A2Z": "second"},
         {"anti-csrftoken-a2z": "second", "content-type": "application/json"}),
        ({}, {"content-type": "application/json"}),
        ({"x-amz-is-papyrus": 1}, {"x-amz-is-papyrus": 1, "content-type": "application/json"}),
    ],
)
def test_build_replay_headers(service, captured, expected):
    headers = service._build_replay_headers(captured)
    assert headers == expected
    assert list(headers) == list(expected)


def test_header_allowlist_is_read_through_the_instance(service):
    seed_headers = {"Cookie": "c", "Anti-CSRFToken-A2Z": "x"}
    service.REPLAY_HEADER_ALLOWLIST = {"cookie"}
    assert service._build_replay_headers(seed_headers) == {"cookie": "c", "content-type": "application/json"}

    class WithAccept(RufusReplayService):
        REPLAY_HEADER_ALLOWLIST = ("accept",)

    assert WithAccept()._build_replay_headers({"Accept": "*/*"}) == {"accept": "*/*", "content-type": "application/json"}


# ---- argument checking -----------------------------------------------------------

SEED = SeedRequestRecord(request_url="https://www.amazon.com/r")


class Text(str):
    pass


NOTE = ". Subclasses of built-in types are not accepted, pass an exact instance."


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda s: s.build_payload(None, "Q"), "Argument 'seed_body' has incorrect type (expected str, got NoneType)"),
        (lambda s: s.build_payload("{}", 3), "Argument 'question' has incorrect type (expected str, got int)"),
        (lambda s: s.build_payload("{}", "Q", 5), "Argument 'thread_id' has incorrect type (expected str, got int)"),
        (lambda s: s.build_payload("{}", "Q", None, b"B0"), "Argument 'asin' has incorrect type (expected str, got bytes)"),
        (lambda s: s.build_payload(Text("{}"), "Q"), "Argument 'seed_body' has incorrect type (expected str, got Text)" + NOTE),
        (lambda s: s.build_payload("{}"), "build_payload() takes at least 3 positional arguments (2 given)"),
        (lambda s: s.build_payload("{}", "Q", None, None, 1), "build_payload() takes at most 5 positional arguments (6 given)"),
        (lambda s: s.build_payload("{}", "Q", question="Q"), "build_payload() got multiple values for keyword argument 'question'"),
        (lambda s: s.build_payload("{}", "Q", tread_id="t"), "build_payload() got an unexpected keyword argument 'tread_id'"),
        (lambda s: s.replay(SEED, ("a",)), "Argument 'questions' has incorrect type (expected list, got tuple)"),
        (lambda s: s.replay(SEED), "replay() takes exactly 3 positional arguments (2 given)"),
        (lambda s: s.replay_with_page(None, SEED, None), "Argument 'questions' has incorrect type (expected list, got NoneType)"),
        (lambda s: s.build_replay_url(), "build_replay_url() takes exactly 2 positional arguments (1 given)"),
        (lambda s: s._build_replay_headers([("a", "b")]),
         "Argument 'request_headers' has incorrect type (expected dict, got list)"),
        (lambda s: s._upsert_asin_metadata(None, "k", "A"),
         "Argument 'page_context' has incorrect type (expected dict, got NoneType)"),
        (lambda s: s._upsert_asin_metadata({}, 1, "A"), "Argument 'key' has incorrect type (expected str, got int)"),
        (lambda s: s._upsert_asin_metadata({}, "k", None), "Argument 'asin' has incorrect type (expected str, got NoneType)"),
        (lambda s: RufusReplayService(None, None), "__init__() takes at most 2 positional arguments (3 given)"),
    ],
)
def test_argument_errors(service, call, message):
    with pytest.raises(TypeError) as info:
        call(service)
    assert str(info.value) == message


def test_replay_is_a_placeholder(service):
    page_free = service.replay(object(), ["a", "b"])
    assert page_free == [] and type(page_free) is list
    assert service.replay(SEED, []) == []


# ---- replay_with_page --------------------------------------------------------------

@dataclass
class Seed:
    """A seed record of another shape: any object with the five attributes."""

    request_url: str = "https://www.amazon.com/rufus/cl/streaming?tabId=1"
    request_headers: Any = field(default_factory=lambda: {"Anti-CSRFToken-A2Z": "tok", "Cookie": "c"})
    request_body: Any = '{"historyThreadContext": {"threadId": "seed", "threadState": "ACTIVE"}}'
    tab_id: Any = 9
    asin: Any = " b0abc "


def test_replay_with_page_chains_threads_and_sends_the_exact_script(service):
    page = CannedPage([answer_text("t1", "a1"), answer_text(None, "a2"), answer_text("t3", "a3")])
    answers = service.replay_with_page(page, Seed(), ["q1", "q2", "q3"])

    assert [a.text for a in answers] == ["a1", "a2", "a3"]
    assert [a.thread_id for a in answers] == ["t1", None, "t3"]
    assert all(type(a) is AnswerData for a in answers)
    assert len(FETCH_SCRIPT) == 323
    url = "https://www.amazon.com/rufus/cl/streaming?tabId=9&programId=NILE_CLASSIC%3Adesktop-cl&ref=nl_cl_dsk_csq"
    headers = {"anti-csrftoken-a2z": "tok", "content-type": "application/json"}
    sent_threads = []
    for (script, argument), question in zip(page.calls, ["q1", "q2", "q3"]):
        assert script == FETCH_SCRIPT
        assert list(argument) == ["url", "body", "headers"]
        assert argument["url"] == url and argument["headers"] == headers
        body = argument["body"]
        assert body["queryContext"]["query"] == question
        assert body["pageContext"]["targetPageMetadata"] == asin_meta("B0ABC")
        sent_threads.append(body["historyThreadContext"])
    assert sent_threads == [
        {"threadId": "seed", "threadState": "ACTIVE"},
        {"threadId": "t1", "threadState": "ACTIVE"},
        {"threadId": "t1", "threadState": "ACTIVE"},
    ]


def test_replay_with_page_threads_none_t1_t1_from_a_threadless_seed(service):
    page = CannedPage([answer_text("t1"), answer_text(None), answer_text("t3")])
    service.replay_with_page(page, Seed(request_body=""), ["q1", "q2", "q3"])
    sent = [call[1]["body"].get("historyThreadContext", {}).get("threadId") for call in page.calls]
    assert sent == [None, "t1", "t1"]


def test_replay_with_page_reuses_the_same_url_and_headers(service):
    page = CannedPage([answer_text(None)] * 2)
    service.replay_with_page(page, Seed(), ["q1", "q2"])
    assert page.calls[0][1]["url"] == page.calls[1][1]["url"]


def test_replay_with_page_goes_through_the_instance():
    events = []

    class Traced(RufusReplayService):
        def _build_replay_headers(self, request_headers):
            events.append("headers")
            return {"x": "y"}

        def build_replay_url(self, seed):
            events.append("url")
            return "U"

        def build_payload(self, seed_body, question, thread_id=None, asin=None):
            events.append(("payload", seed_body, question, thread_id, asin))
            return {"q": question}

    page = CannedPage([answer_text("t1"), answer_text("t2")])
    Traced(EchoParserThread()).replay_with_page(page, Seed(request_body="B", asin="a"), ["q1", "q2"])
    assert events == ["headers", "url", ("payload", "B", "q1", None, "a"), ("payload", "B", "q2", "t1", "a")]
    assert [c[1] for c in page.calls] == [{"url": "U", "body": {"q": "q1"}, "headers": {"x": "y"}},
                                          {"url": "U", "body": {"q": "q2"}, "headers": {"x": "y"}}]


class EchoParserThread:
    """Takes the thread id straight from a JSON document."""

    def parse(self, raw_text):
        return AnswerData(raw_text=raw_text, thread_id=json.loads(raw_text).get("conversation", {}).get("threadId"))


def test_replay_with_page_empty_questions_still_reads_the_seed(service):
    assert service.replay_with_page(CannedPage([]), Seed(), []) == []
    with pytest.raises(TypeError, match="Argument 'request_headers' has incorrect type"):
        service.replay_with_page(CannedPage([]), Seed(request_headers=[("a", "b")]), [])
    with pytest.raises(AttributeError):
        service.replay_with_page(CannedPage([]), object(), [])


@pytest.mark.parametrize(
    "seed, questions, error, message",
    [
        (Seed(request_body="not json"), ["q"], RufusReplayError, "seed request body 不是合法 JSON"),
        (Seed(request_body=b"{}"), ["q"], TypeError, "Argument 'seed_body' has incorrect type (expected str, got bytes)"),
        (Seed(asin=7), ["q"], TypeError, "Argument 'asin' has incorrect type (expected str, got int)"),
        (Seed(), [None], TypeError, "Argument 'question' has incorrect type (expected str, got NoneType)"),
    ],
)
def test_replay_with_page_bad_seed_sends_nothing(service, seed, questions, error, message):
    page = CannedPage([answer_text("t1")])
    with pytest.raises(error) as info:
        service.replay_with_page(page, seed, questions)
    assert str(info.value) == message
    assert page.calls == []


def test_replay_with_page_stops_at_the_first_failure(service):
    class Failing(CannedPage):
        def evaluate(self, script, argument):
            if len(self.calls) == 1:
                raise ConnectionError("page closed")
            return super().evaluate(script, argument)

    page = Failing([answer_text("t1"), answer_text("t2")])
    with pytest.raises(ConnectionError, match="page closed") as info:
        service.replay_with_page(page, Seed(), ["q1", "q2", "q3"])
    assert len(page.calls) == 1
    names = [frame.f_code.co_name for frame, _ in traceback.walk_tb(info.value.__traceback__)]
    assert "tarnix.amazon_rufus.services.replay.RufusReplayService.replay_with_page" in names

    class BrokenParser:
        def parse(self, raw_text):
            raise KeyError(raw_text)

    page = CannedPage([answer_text("t1")])
    with pytest.raises(KeyError):
        RufusReplayService(BrokenParser()).replay_with_page(page, Seed(), ["q1", "q2"])
    assert len(page.calls) == 1


@pytest.mark.parametrize("thread_id, type_name", [(5, "int"), (Text("t"), "Text"), (["t"], "list")])
def test_replay_with_page_rejects_a_non_str_thread(thread_id, type_name):
    class Odd:
        def parse(self, raw_text):
            return AnswerData(raw_text=raw_text, thread_id=thread_id)

    page = CannedPage([answer_text(None)] * 2)
    with pytest.raises(TypeError) as info:
        RufusReplayService(Odd()).replay_with_page(page, Seed(), ["q1", "q2"])
    assert str(info.value) == f"Expected str, got {type_name}"
    assert len(page.calls) == 1


@pytest.mark.parametrize("falsy", ["", 0, None, []])
def test_replay_with_page_keeps_the_thread_on_falsy_answers(falsy):
    threads = iter(["t1", falsy, "t3"])

    class Parser:
        def parse(self, raw_text):
            return AnswerData(raw_text=raw_text, thread_id=next(threads))

    page = CannedPage([answer_text(None)] * 3)
    answers = RufusReplayService(Parser()).replay_with_page(page, Seed(request_body=""), ["q1", "q2", "q3"])
    assert answers[1].thread_id == falsy
    assert [call[1]["body"].get("historyThreadContext", {}).get("threadId") for call in page.calls] == [None, "t1", "t1"]


# ---- leak checks ----------------------------------------------------------------

class QuietPage:
    """Answers one canned text and keeps nothing (for the leak check)."""

    def __init__(self, text: str) -> None:
        self.text = text

    def evaluate(self, script, argument):
        return self.text


BODY = json.dumps({"queryContext": {"locale": "en"}, "pageContext": {"targetPageMetadata": [{"type": "ASIN", "value": "O"}]},
                   "historyThreadContext": {"threadId": "t0", "threadState": "ACTIVE"}})


def fresh(text: str) -> str:
    """A str object of its own, so that only the leak check's arguments hold it."""
    return "".join([text[:1], text[1:]]) if len(text) > 1 else text


NEW_ASIN = fresh("B0NEWASIN1")


@pytest.mark.parametrize(
    "method, args, raises",
    [
        ("build_payload", (fresh(BODY), fresh("question"), fresh("thread-1"), fresh(" b0abc ")), None),
        ("build_payload", (fresh("not json"), fresh("question")), RufusReplayError),
        ("build_payload", (fresh(BODY), 3), TypeError),
        ("build_replay_url", (SeedRequestRecord("https://h/p?a=1&a=2&tabId=x", tab_id=3),), None),
        ("build_replay_url", (object(),), AttributeError),
        ("_build_replay_headers", ({"Anti-CSRFToken-A2Z": "x", "Cookie": "c"},), None),
        ("_build_replay_headers", ({1: "x"},), AttributeError),
        ("_upsert_asin_metadata", ({"meta": [{"type": "ASIN", "value": NEW_ASIN}]}, fresh("meta"), NEW_ASIN), None),
        ("_upsert_asin_metadata", ({}, fresh("meta"), object()), TypeError),
        ("replay", (SEED, ["q"]), None),
        ("replay", (SEED, None), TypeError),
        ("replay_with_page", (QuietPage(answer_text("t1")), Seed(request_body=BODY), ["q1", "q2"]), None),
        ("replay_with_page", (QuietPage(answer_text("t1")), Seed(request_body="nope"), ["q1"]), RufusReplayError),
        ("replay_with_page", (QuietPage("plain"), Seed(), [None]), TypeError),
    ],
)
def test_no_leaks(method, args, raises):
    assert_no_leak(getattr(RufusReplayService(), method), *args, raises=raises)


def test_no_leaks_constructor():
    assert_no_leak(RufusReplayService)
    assert_no_leak(RufusReplayService, EchoParser())
    assert_no_leak(RufusReplayService, 1, 2, raises=TypeError)
