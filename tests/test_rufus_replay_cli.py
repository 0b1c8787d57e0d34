"""rufus-replay as a user runs it: the real command, a headless chromium and a loopback Rufus that
sometimes answers with an error page."""

from __future__ import annotations

import json
import threading

import pytest

from clirun import on_terminal, one_line, require_chromium, tarnix
from tarnix.amazon_rufus.runtime.loopback import LoopbackRufus

SIGN_IN = "<!doctype html><html><body><form>Sign in</form></body></html>"


@pytest.fixture(scope="module")
def chromium() -> None:
    require_chromium()


def replay(tmp_path, replies, *extra):
    def respond(index, payload):
        reply = replies[index]
        return reply(index, payload) if callable(reply) else reply

    with LoopbackRufus(respond) as stage:
        seed = {"request_url": stage.rufus_url + "?tabId=1", "request_body": {"queryContext": {}}}
        (tmp_path / "seed.json").write_text(json.dumps(seed), encoding="utf-8")
        questions = [arg for i in range(len(replies)) for arg in ("-q", f"question {i + 1}")]
        run = tarnix("rufus-replay", "seed.json", *questions, "--page-url", stage.page_url, *extra, cwd=tmp_path)
        return run, stage.rufus_url + "?tabId=1&programId=NILE_CLASSIC%3Adesktop-cl&ref=nl_cl_dsk_csq"


ANSWER = json.dumps({"conversation": {"threadId": "t1"}, "answer": "It is."})


# (reply, the answer's error)
ERROR_REPLIES = [
    ((403, SIGN_IN), "HTTP 403 Forbidden from {url}"),
    ((500, ""), "HTTP 500 Internal Server Error from {url}"),
    ((200, SIGN_IN), "the reply from {url} is not a Rufus answer stream (application/json)"),
]


def test_an_error_reply_is_a_failed_answer(chromium, tmp_path):
    # One run asks a question per kind of error reply (a browser start each would cost more than the rest).
    run, url = replay(tmp_path, [ANSWER] + [reply for reply, _ in ERROR_REPLIES] + [ANSWER])
    assert run.returncode == 3
    records = json.loads(run.stdout)
    assert [r["isSuccess"] for r in records] == [True, False, False, False, True]
    assert records[0]["text"] == records[4]["text"] == "It is."
    assert [r["error"] for r in records[1:4]] == [error.format(url=url) for _, error in ERROR_REPLIES]
    assert one_line(run.stderr) == ("tarnix: error: 3 of 5 answers failed; question 2: "
                                    + ERROR_REPLIES[0][1].format(url=url))


def test_report_of_the_answers_and_out_file(chromium, tmp_path):
    run, _ = replay(tmp_path, [ANSWER], "--out", "runs/answers.json")
    assert (run.returncode, run.stdout, run.stderr) == (0, "", "")
    assert json.loads((tmp_path / "runs" / "answers.json").read_text(encoding="utf-8"))[0]["text"] == "It is."
    report = tarnix("rufus-report", "runs/answers.json", cwd=tmp_path)
    assert report.returncode == 0 and "question 1" in report.stdout and "It is." in report.stdout
    run, _ = replay(tmp_path, [ANSWER], "--report")
    assert (run.returncode, run.stderr) == (0, "")
    assert run.stdout == report.stdout


def test_progress_of_the_questions_on_a_terminal(chromium, tmp_path):
    with LoopbackRufus() as stage:
        seed = {"request_url": stage.rufus_url + "?tabId=1", "request_body": {"queryContext": {}}}
        (tmp_path / "seed.json").write_text(json.dumps(seed), encoding="utf-8")
        code, screen, out = on_terminal("rufus-replay", "seed.json", "-q", "one", "-q", "two", "--page-url",
                                        stage.page_url, stream="stderr", cwd=tmp_path)
    assert code == 0 and len(json.loads(out)) == 2
    assert "asking Rufus" in screen and "2/2" in screen


def test_a_failed_request_is_a_failed_answer_with_its_cause(chromium, tmp_path):
    # One run: a reply, a connection closed without one, a server that never
    # answers (given up on after --timeout), an empty reply, a reply without
    # answer text, and a reply again: the run goes on after each failure.
    never = threading.Event()

    def silent(index, payload):
        never.wait()
        return None

    replies = [ANSWER, None, silent, "", json.dumps({"conversation": {"threadId": "t1"}}), ANSWER]
    try:
        run, url = replay(tmp_path, replies, "--timeout", "0.5")
    finally:
        never.set()
    records = json.loads(run.stdout)
    assert [r["isSuccess"] for r in records] == [True, False, False, False, False, True]
    assert [r["error"] for r in records[1:5]] == [
        f"the request to {url} failed: the server closed the connection without a reply",
        f"no answer from {url} within 0.5 s (--timeout)",
        f"the reply from {url} is empty",
        f"the reply from {url} holds no answer text",
    ]
    assert run.returncode == 3
    assert one_line(run.stderr) == ("tarnix: error: 4 of 6 answers failed; question 2: the request to "
                                    f"{url} failed: the server closed the connection without a reply")


def test_a_refused_connection_names_the_url(chromium, tmp_path, refused_port):
    with LoopbackRufus() as stage:
        seed = {"request_url": f"http://127.0.0.1:{refused_port}/rufus", "request_body": {}}
        (tmp_path / "seed.json").write_text(json.dumps(seed), encoding="utf-8")
        run = tarnix("rufus-replay", "seed.json", "-q", "Is it safe?", "--page-url", stage.page_url, cwd=tmp_path)
    url = f"http://127.0.0.1:{refused_port}/rufus?programId=NILE_CLASSIC%3Adesktop-cl&ref=nl_cl_dsk_csq"
    assert run.returncode == 3
    assert json.loads(run.stdout)[0]["error"] == f"cannot connect to {url}: connection refused"
    assert one_line(run.stderr) == (f"tarnix: error: 1 of 1 answers failed; question 1: cannot connect to {url}: "
                                    "connection refused")


@pytest.mark.parametrize("port, message", [
    ("refused_port", "cannot connect to {page}: connection refused"),
    ("silent_port", "no answer from {page} within 0.5 s (TARNIX_HTTP_TIMEOUT)"),
])
def test_a_page_that_cannot_be_opened_is_one_line(chromium, tmp_path, request, port, message):
    page = f"http://127.0.0.1:{request.getfixturevalue(port)}/"
    (tmp_path / "seed.json").write_text(json.dumps({"request_url": page + "rufus"}), encoding="utf-8")
    run = tarnix("rufus-replay", "seed.json", "-q", "Is it safe?", cwd=tmp_path, env={"TARNIX_HTTP_TIMEOUT": "0.5"})
    assert (run.returncode, run.stdout) == (1, "")
    assert one_line(run.stderr) == "tarnix: error: " + message.format(page=page)
