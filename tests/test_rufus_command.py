"""The rufus-replay command: seed files, dry runs and the messages users see."""

from __future__ import annotations

import json

import pytest

from tarnix.cli import main
from tarnix.commands import rufus

SAMPLE = str(rufus.SAMPLE_SEED)


def test_dry_run_prints_what_would_be_sent(capsys):
    assert main(["rufus-replay", SAMPLE, "-q", "Is it safe?", "-q", "How big?", "--dry-run"]) == 0
    plan = json.loads(capsys.readouterr().out)
    assert plan["url"] == ("https://www.amazon.com/rufus/cl/streaming?tabId=12&programId=NILE_CLASSIC%3Adesktop-cl"
                           "&clientId=nile-desktop&q=old+question&ref=nl_cl_dsk_csq")
    assert plan["headers"] == {"anti-csrftoken-a2z": "hFAKEtokenForTheSampleOnly", "content-type": "application/json",
                               "x-amz-is-papyrus": "true"}
    assert [p["queryContext"]["query"] for p in plan["payloads"]] == ["Is it safe?", "How big?"]
    assert plan["payloads"][0]["pageContext"]["originPageMetadata"] == [{"type": "ASIN", "value": "B0DEMO0001"}]
    assert plan["payloads"][0]["historyThreadContext"]["threadId"] == "seed-thread"


@pytest.mark.parametrize(
    "seed, extra, code, message",
    [
        ({"request_url": "https://h/r"}, [], 2,
         "tarnix: error: give at least one question (--question or --questions-file)"),
        ({"request_url": "https://h/r"}, ["-q", " "], 2,
         "tarnix: error: give at least one question (--question or --questions-file)"),
        ([1, 2], ["-q", "x"], 1, 'tarnix: error: seed file {seed} must be a JSON object with a "request_url" text'),
        ({"request_url": "https://h/r", "request_headers": ["a"]}, ["-q", "x"], 1,
         'tarnix: error: seed file {seed}: "request_headers" must be a JSON object'),
        ({"request_url": "https://h/r", "request_body": "{oops"}, ["-q", "x", "--dry-run"], 1,
         "tarnix: error: seed file {seed} cannot be replayed: seed request body 不是合法 JSON"),
        ({"request_url": "https://h/r"}, ["-q", "x", "--chromium", "/nonexistent/chromium"], 1,
         "tarnix: error: cannot start the browser: chromium executable '/nonexistent/chromium' not found"),
        ({"request_url": "https://h/r"}, ["-q", "x", "--dry-run", "--report"], 2,
         "tarnix: error: --report needs answers; it cannot be used with --dry-run"),
    ],
)
def test_command_errors(tmp_path, capsys, seed, extra, code, message):
    seed_file = tmp_path / "seed.json"
    seed_file.write_text(json.dumps(seed), encoding="utf-8")
    assert main(["rufus-replay", str(seed_file), *extra]) == code
    assert capsys.readouterr().err.strip() == message.format(seed=seed_file)


def test_unreadable_seed_files(tmp_path, capsys):
    assert main(["rufus-replay", str(tmp_path / "missing.json"), "-q", "x"]) == 1
    assert capsys.readouterr().err == f"tarnix: error: cannot read seed file {tmp_path / 'missing.json'}: No such file or directory\n"
    broken = tmp_path / "broken.json"
    broken.write_text("{", encoding="utf-8")
    assert main(["rufus-replay", str(broken), "-q", "x"]) == 1
    assert capsys.readouterr().err == (f"tarnix: error: seed file {broken} is not valid JSON: Expecting property name "
                                       "enclosed in double quotes at line 1, column 2\n")


def test_demo_without_a_browser_writes_the_plan(tmp_path, monkeypatch):
    monkeypatch.setenv("TARNIX_CHROMIUM", str(tmp_path / "no-chromium"))
    lines: list[str] = []
    rufus.demo(tmp_path, lines.append)
    plan = json.loads((tmp_path / "rufus" / "replay-plan.json").read_text(encoding="utf-8"))
    assert len(plan["payloads"]) == 3
    assert "browser run skipped (no chromium executable found" in lines[-1]
