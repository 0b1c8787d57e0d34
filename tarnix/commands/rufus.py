"""Commands of the Rufus replay: re-send a captured Rufus request once per question."""

from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path
from typing import Any
from urllib.parse import urlsplit, urlunsplit

from tarnix.amazon_rufus.domain.exceptions import RufusReplayError
from tarnix.amazon_rufus.domain.models import SeedRequestRecord
from tarnix.amazon_rufus.runtime.browser import BrowserUnavailable, browser_unavailable_reason, chromium_page
from tarnix.amazon_rufus.services.replay import RufusReplayService
from tarnix.cli import EXIT_PARTLY, CommandError, UsageError, command_parser
from tarnix.commands import _json
from tarnix.commands._checks import TIMEOUT_ENV, add_timeout, http_timeout, waited
from tarnix.commands._files import STDIO, read_text, refuse_overwriting_inputs, write_text
from tarnix.commands._replay_page import WatchedPage, judge_answers, open_page
from tarnix.commands._terminal import print_json, progress
from tarnix.config import DEFAULT_HTTP_TIMEOUT
from tarnix.commands.rufus_report import render, result_of

SAMPLE_SEED = Path(__file__).resolve().parents[1] / "samples" / "rufus_seed.json"


def seed_from_json(data: Any, named: str = "seed") -> SeedRequestRecord:
    """A seed record from its JSON form (snake_case field names; the body as text or as JSON)."""
    if not isinstance(data, dict) or not isinstance(data.get("request_url"), str):
        raise CommandError(f"{named} must be a JSON object with a \"request_url\" text")
    headers = data.get("request_headers") or {}
    if not isinstance(headers, dict):
        raise CommandError(f"{named}: \"request_headers\" must be a JSON object")
    body = data.get("request_body")
    if body is None:
        body = ""
    elif not isinstance(body, str):
        body = json.dumps(body, ensure_ascii=False)
    asin = data.get("asin")
    return SeedRequestRecord(
        request_url=data["request_url"],
        request_headers={str(k): str(v) for k, v in headers.items()},
        request_body=body,
        tab_id=data.get("tab_id"),
        asin=None if asin is None else str(asin),
    )


def _seed_name(source: str | Path) -> str:
    return f"seed file {'stdin' if str(source) == STDIO else source}"


def load_seed(path: str | Path) -> SeedRequestRecord:
    named = _seed_name(path)
    return seed_from_json(_json.parse(read_text(str(path), "seed file"), named), named)


def sample_seed() -> SeedRequestRecord:
    return load_seed(SAMPLE_SEED)


def dry_run(service: RufusReplayService, seed: SeedRequestRecord, questions: list[str]) -> dict[str, Any]:
    """What a run would send before any answer arrives (every payload still on the seed's own thread)."""
    return {
        "url": service.build_replay_url(seed),
        "headers": service._build_replay_headers(seed.request_headers),
        "payloads": [service.build_payload(seed.request_body, q, None, seed.asin) for q in questions],
    }


def answer_records(seed: SeedRequestRecord, questions: list[str], answers: list[Any]) -> list[dict[str, Any]]:
    """The answers as report records, with the question and product they belong to."""
    asin = (seed.asin or "").strip().upper() or None
    records = []
    for question, answer in zip(questions, answers):
        record = answer.to_record()
        record["question"] = question
        record["asin"] = record.get("asin") or asin
        records.append(record)
    return records


def replay_in_browser(seed: SeedRequestRecord, questions: list[str], page_url: str,
                      executable: str | None = None, user_data_dir: str | None = None, *,
                      timeout: float = DEFAULT_HTTP_TIMEOUT, limit: str | None = None) -> list[Any]:
    """The answers, each failed one with its reason; ``timeout`` is the longest wait for the server."""
    limit = limit or f"within {timeout:g} s"
    service = RufusReplayService()
    with chromium_page(executable, user_data_dir) as page, progress(len(questions), "asking Rufus") as bar:
        open_page(page, page_url, timeout, limit)
        watched = WatchedPage(page, timeout, limit, bar.advance)
        answers = service.replay_with_page(watched, seed, questions)
    judge_answers(answers, watched.outcomes, service.build_replay_url(seed))
    return answers


def _browser_errors() -> tuple[type[BaseException], ...]:
    """Playwright's error class, once a browser run has loaded Playwright (before that none can be raised).

    Looked up rather than imported: loading Playwright takes longer than most
    commands run, and only a browser run needs it.
    """
    loaded = sys.modules.get("playwright.sync_api")
    return (loaded.Error,) if loaded is not None else ()


def _origin_page(url: str) -> str:
    parts = urlsplit(url)
    return urlunsplit((parts.scheme, parts.netloc, "/", "", ""))


def _questions(args: argparse.Namespace) -> list[str]:
    questions = [q.strip() for q in args.question or [] if q.strip()]
    if args.questions_file:
        text = read_text(args.questions_file, "questions file")
        questions += [line.strip() for line in text.splitlines() if line.strip()]
    if not questions:
        raise UsageError("give at least one question (--question or --questions-file)")
    return questions


def _rufus_replay(args: argparse.Namespace) -> int:
    refuse_overwriting_inputs(args.out, [args.seed, args.questions_file], "--out")
    if args.dry_run and args.report:
        raise UsageError("--report needs answers; it cannot be used with --dry-run")
    seed = load_seed(args.seed)
    questions = _questions(args)
    try:
        if args.dry_run:
            plan = dry_run(RufusReplayService(), seed, questions)
            _emit_json(plan, args.out)
            return 0
        timeout = http_timeout(args)
        answers = replay_in_browser(seed, questions, args.page_url or _origin_page(seed.request_url),
                                    args.chromium, args.user_data_dir, timeout=timeout,
                                    limit=waited(args, timeout))
    except RufusReplayError as exc:  # the replay's own (Chinese) reason, led in English
        raise CommandError(f"{_seed_name(args.seed)} cannot be replayed: {exc}") from exc
    except BrowserUnavailable as exc:
        raise CommandError(f"cannot start the browser: {exc}") from exc
    except _browser_errors() as exc:
        # The browser's first line; the rest is its call log (--debug shows it).
        first = (str(exc).strip().splitlines() or ["no reason given"])[0]
        raise CommandError(f"the browser failed: {first}") from exc
    records = answer_records(seed, questions, answers)
    if args.report:
        render(result_of(records, "the replay"), args.out)
    else:
        _emit_json(records, args.out)
    failed = [(index, record) for index, record in enumerate(records, 1) if not record["isSuccess"]]
    if failed:
        index, record = failed[0]
        raise CommandError(f"{len(failed)} of {len(records)} answers failed; question {index}: "
                           f"{record['error'] or 'no answer text'}", exit_code=EXIT_PARTLY)
    return 0


def _emit_json(value: Any, out: str | None) -> None:
    """The answers as JSON: on stdout as the other commands print it (escaped where stdout
    cannot take the text, control characters a terminal would obey escaped), or into a file."""
    if out is None or out == STDIO:
        print_json(value)
    else:
        write_text(out, json.dumps(value, ensure_ascii=False, indent=2) + "\n")


def add_commands(sub) -> None:
    p = command_parser(
        sub, "rufus-replay",
        description="Replays a captured Rufus seed request (JSON: request_url, request_headers, request_body, "
                    "tab_id, asin) once per question, from inside a page of the system Chromium, chaining the "
                    "conversation thread, and prints the answers as JSON (or, with --report, their report). "
                    "An answer whose request fails (refused, closed, no answer within the timeout) or whose "
                    "reply is an HTTP error, empty or not a Rufus answer stream is marked failed (isSuccess "
                    "false, the URL and reason in error), the run goes on, and the command exits with status 3.",
        examples=["tarnix rufus-replay tarnix/samples/rufus_seed.json -q 'Is it dishwasher safe?' --dry-run",
                  "tarnix rufus-replay seed.json --questions-file questions.txt --user-data-dir ~/.rufus-profile "
                  "--out out/answers.json",
                  "tarnix rufus-replay seed.json -q 'What sizes are there?' --report"],
        env={"TARNIX_CHROMIUM": "unset; the Chromium executable to run (default: chromium on PATH)", **TIMEOUT_ENV})
    p.add_argument("seed", help="seed request JSON file ('-' reads stdin)")
    p.add_argument("-q", "--question", action="append", help="a question (repeat for several, asked in order)")
    p.add_argument("--questions-file", help="text file with one question per line")
    p.add_argument("--dry-run", action="store_true",
                   help="print the replay URL, headers and payloads instead of sending anything")
    p.add_argument("--report", action="store_true",
                   help="print the report of the answers (as rufus-report does) instead of their JSON")
    p.add_argument("--out", default=None, help="write the JSON (or report) to this file instead of stdout")
    p.add_argument("--page-url", help="page to open before replaying (default: the seed URL's origin)")
    p.add_argument("--chromium", help="Chromium executable (default: TARNIX_CHROMIUM, or chromium on PATH)")
    p.add_argument("--user-data-dir", help="browser profile folder to use (default: a fresh temporary one)")
    add_timeout(p)
    p.set_defaults(run=_rufus_replay)


def demo(out: Path, say) -> None:
    from tarnix.amazon_rufus.runtime.loopback import LoopbackRufus

    folder = out / "rufus"
    questions = ["Is it dishwasher safe?", "What sizes does it come in?", "Compare it with similar products"]
    seed = sample_seed()
    service = RufusReplayService()
    plan = dry_run(service, seed, questions)
    write_text(folder / "replay-plan.json", json.dumps(plan, ensure_ascii=False, indent=2) + "\n")
    say(f"  rufus-replay: replay URL {plan['url']}")
    say(f"  rufus-replay: replay headers {', '.join(f'{k}: {v}' for k, v in plan['headers'].items())}")
    reason = browser_unavailable_reason()
    if reason:
        say(f"  rufus-replay: browser run skipped ({reason}); plan written to {folder / 'replay-plan.json'}")
        return
    with LoopbackRufus() as stage:
        # The sample seed, pointed at the loopback stand-in instead of the storefront.
        parts = urlsplit(seed.request_url)
        seed.request_url = urlunsplit(urlsplit(stage.rufus_url)[:3] + (parts.query, parts.fragment))
        answers = replay_in_browser(seed, questions, stage.page_url)
        sent = [json.loads(r.body) for r in stage.requests]
        origin = stage.origin
    records = answer_records(seed, questions, answers)
    write_text(folder / "answers.json", json.dumps(records, ensure_ascii=False, indent=2) + "\n")
    for record, payload in zip(records, sent):
        say(f"  rufus-replay: sent on thread {payload.get('historyThreadContext', {}).get('threadId') or '-'}, "
            f"answered on {record['threadId'] or '-'}: {record['text']}")
    say(f"  rufus-replay: {len(records)} answers from headless chromium via {origin} -> {folder / 'answers.json'}")
