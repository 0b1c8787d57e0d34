"""Commands of the Rufus replay: re-send a captured Rufus request once per question."""

from __future__ import annotations

import argparse
import json
from pathlib import Path
from typing import Any
from urllib.parse import urlsplit, urlunsplit

from tarnix.amazon_rufus.domain.models import SeedRequestRecord
from tarnix.amazon_rufus.runtime.browser import BrowserUnavailable, browser_unavailable_reason, chromium_page
from tarnix.amazon_rufus.runtime.loopback import LoopbackRufus
from tarnix.amazon_rufus.services.replay import RufusReplayService
from tarnix.cli import CommandError

SAMPLE_SEED = Path(__file__).resolve().parents[1] / "samples" / "rufus_seed.json"


def seed_from_json(data: Any) -> SeedRequestRecord:
    """A seed record from its JSON form (snake_case field names; the body as text or as JSON)."""
    if not isinstance(data, dict) or not isinstance(data.get("request_url"), str):
        raise CommandError("seed must be a JSON object with a \"request_url\" text")
    headers = data.get("request_headers") or {}
    if not isinstance(headers, dict):
        raise CommandError("seed \"request_headers\" must be a JSON object")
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


def load_seed(path: Path) -> SeedRequestRecord:
    try:
        data = json.loads(path.read_text(encoding="utf-8"))
    except OSError as exc:
        raise CommandError(f"cannot read seed file {path}: {exc.strerror or exc}") from exc
    except ValueError as exc:
        raise CommandError(f"seed file {path} is not valid JSON: {exc}") from exc
    return seed_from_json(data)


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
                      executable: str | None = None, user_data_dir: str | None = None) -> list[Any]:
    with chromium_page(executable, user_data_dir) as page:
        page.goto(page_url)
        return RufusReplayService().replay_with_page(page, seed, questions)


def _origin_page(url: str) -> str:
    parts = urlsplit(url)
    return urlunsplit((parts.scheme, parts.netloc, "/", "", ""))


def _questions(args: argparse.Namespace) -> list[str]:
    questions = list(args.question or [])
    if args.questions_file:
        try:
            text = Path(args.questions_file).read_text(encoding="utf-8")
        except OSError as exc:
            raise CommandError(f"cannot read questions file {args.questions_file}: {exc.strerror or exc}") from exc
        questions += [line.strip() for line in text.splitlines() if line.strip()]
    if not questions:
        raise CommandError("give at least one question (--question or --questions-file)")
    return questions


def _rufus_replay(args: argparse.Namespace) -> int:
    seed = load_seed(Path(args.seed))
    questions = _questions(args)
    if args.dry_run:
        result: Any = dry_run(RufusReplayService(), seed, questions)
    else:
        try:
            answers = replay_in_browser(seed, questions, args.page_url or _origin_page(seed.request_url),
                                        args.chromium, args.user_data_dir)
        except BrowserUnavailable as exc:
            raise CommandError(f"cannot start the browser: {exc}") from exc
        result = answer_records(seed, questions, answers)
    print(json.dumps(result, ensure_ascii=False, indent=2))
    return 0


def add_commands(sub) -> None:
    p = sub.add_parser(
        "rufus-replay",
        help="re-send a captured Rufus request once per question from a headless Chromium page",
        description="Replays a captured Rufus seed request (JSON: request_url, request_headers, request_body, "
                    "tab_id, asin) once per question, from inside a page of the system Chromium, chaining the "
                    "conversation thread, and prints the answers as JSON.",
    )
    p.add_argument("seed", help="seed request JSON file")
    p.add_argument("-q", "--question", action="append", help="a question (repeat for several, asked in order)")
    p.add_argument("--questions-file", help="text file with one question per line")
    p.add_argument("--dry-run", action="store_true",
                   help="print the replay URL, headers and payloads instead of sending anything")
    p.add_argument("--page-url", help="page to open before replaying (default: the seed URL's origin)")
    p.add_argument("--chromium", help="Chromium executable (default: chromium on PATH, or TARNIX_CHROMIUM)")
    p.add_argument("--user-data-dir", help="browser profile folder to use (default: a fresh temporary one)")
    p.set_defaults(run=_rufus_replay)


def demo(out: Path, say) -> None:
    folder = out / "rufus"
    folder.mkdir(parents=True, exist_ok=True)
    questions = ["Is it dishwasher safe?", "What sizes does it come in?", "Compare it with similar products"]
    seed = sample_seed()
    service = RufusReplayService()
    plan = dry_run(service, seed, questions)
    (folder / "replay-plan.json").write_text(json.dumps(plan, ensure_ascii=False, indent=2), encoding="utf-8")
    say(f"  rufus-replay: replay URL {plan['url']}")
    say(f"  rufus-replay: replay headers {plan['headers']}")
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
    (folder / "answers.json").write_text(json.dumps(records, ensure_ascii=False, indent=2), encoding="utf-8")
    for record, payload in zip(records, sent):
        say(f"  rufus-replay: sent thread {payload.get('historyThreadContext', {}).get('threadId')!r}, "
            f"answer thread {record['threadId']!r}: {record['text']}")
    say(f"  rufus-replay: {len(records)} answers from headless chromium via {origin} -> {folder / 'answers.json'}")
