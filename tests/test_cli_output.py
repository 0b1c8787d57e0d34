"""What the real `tarnix` command writes, and how it ends, when its output goes somewhere careless: a
reader that goes away (`| head`), a terminal that would obey what a server or a file put in the text, an
encoding that cannot hold Chinese."""

from __future__ import annotations

import fcntl
import json
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from clirun import COMMAND, on_terminal, one_line, tarnix

SAMPLES = Path(__file__).resolve().parents[1] / "tarnix" / "samples"
PAGE = SAMPLES / "niche_scan.html"


def markets_page(markets: int, first: int = 1) -> str:
    """The sample page with `markets` markets of their own (names, node paths, ranks from `first`)."""
    text = PAGE.read_text(encoding="utf-8")
    head, rest = text.split("<tbody>\n", 1)
    body, tail = rest.split("</tbody>", 1)
    groups = re.findall(r'<tr class="market-row".*?(?=<tr class="market-row"|\Z)', body, re.S)
    out = []
    for number in range(first, first + markets):
        group = groups[number % len(groups)]
        group = re.sub(r'<span class="badge">\d+</span>', f'<span class="badge">{number}</span>', group)
        group = re.sub(r"nodeIdPath=(\d)", rf"nodeIdPath=9{number}\1", group)
        group = re.sub(r'(target="_blank">)([^<]*)', rf"\g<1>\g<2> {number}", group)
        out.append(group)
    return head + "<tbody>\n" + "".join(out) + "</tbody>" + tail


@pytest.fixture(scope="module")
def work(tmp_path_factory):
    folder = tmp_path_factory.mktemp("output")
    shutil.copy(PAGE, folder / "page.html")
    (folder / "many.html").write_text(markets_page(300), encoding="utf-8")
    result = json.loads((SAMPLES / "rufus_result.json").read_text(encoding="utf-8"))
    (folder / "result.json").write_text(json.dumps(result), encoding="utf-8")
    (folder / "long-result.json").write_text(json.dumps({"questions": result["questions"] * 40,
                                                         "answers": result["answers"] * 40}), encoding="utf-8")
    rows = [{"keyword": f"yoga mat {i}", "searches": i, "purchaseRate": 0.1} for i in range(5_000)]
    (folder / "rows.json").write_text(json.dumps(rows), encoding="utf-8")
    shutil.copy(SAMPLES / "seller_sprite_keyword_miner.json", folder / "few-rows.json")
    return folder


# ---- a reader that goes away ------------------------------------------------------------------------------

F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)
SMALLEST_PIPE = 4096


def into_a_pipe(args: list[str], work: Path, *, reader: str, unbuffered: bool) -> tuple[int, bytes]:
    """Runs tarnix into a pipe whose reader
    - "gone": has closed before the command starts;
    - "reads": reads the first byte the command writes, then closes: with the pipe at its smallest (one
      page), an output of a few pages cannot all be written before that;
    - "after": closes, unread, once the command has ended.
    Returns the exit status and what the command wrote on stderr."""
    read_end, write_end = os.pipe()
    if reader != "after":  # else the pipe must hold the whole output
        fcntl.fcntl(write_end, F_SETPIPE_SZ, SMALLEST_PIPE)
    environ = dict(os.environ, TARNIX_CONFIG_DIR=str(work / "config"))
    environ.pop("TARNIX_DEBUG", None)
    environ.pop("PYTHONUNBUFFERED", None)
    if unbuffered:  # python -u: stdout writes straight to the pipe, with no buffer of its own
        environ["PYTHONUNBUFFERED"] = "1"
    if reader == "gone":
        os.close(read_end)
    try:
        process = subprocess.Popen([*COMMAND, *args], cwd=work, env=environ, stdin=subprocess.DEVNULL,
                                   stdout=write_end, stderr=subprocess.PIPE)
    finally:
        os.close(write_end)
    if reader == "reads":
        assert os.read(read_end, 1)
        os.close(read_end)
    err = process.stderr.read()
    code = process.wait(timeout=300)
    process.stderr.close()
    if reader == "after":
        os.close(read_end)
    return code, err


# Output forms larger than many pipe pages: the reader goes away part-way through.
LONG = {
    "niche-scan table": ["niche-scan", "many.html"],
    "niche-scan --json": ["niche-scan", "many.html", "--json"],
    "rufus-report": ["rufus-report", "long-result.json"],
    "rufus-replay --dry-run": ["rufus-replay", str(SAMPLES / "rufus_seed.json"), "--dry-run",
                               *(f"-q=question {i}" for i in range(100))],
    "export --out -": ["export", "rows.json", "--scenario", "keyword-miner", "--out", "-"],
}
# Every command's output that fits in the pipe.
SHORT = {
    "niche-scan table": ["niche-scan", "page.html"],
    "niche-scan --json": ["niche-scan", "page.html", "--json"],
    "rufus-report": ["rufus-report", "result.json"],
    "export": ["export", "few-rows.json", "--scenario", "keyword-miner", "--out", "out.xlsx"],
    "resolve-category": ["resolve-category", "1:2", "--samples"],
    "product-url --json": ["product-url", "B0ABC12345", "--country", "us", "--json"],
    "product-url": ["product-url", "B0ABC12345", "--country", "us"],
    "machine-tag": ["machine-tag"],
    "help": ["niche-scan", "--help"],
    "completion": ["completion", "bash"],
}
BUFFERING = {"buffered": False, "unbuffered": True}


@pytest.mark.parametrize("buffering", BUFFERING)
@pytest.mark.parametrize("form", LONG)
def test_a_reader_that_goes_away_part_way_ends_the_command_as_such(work, form, buffering):
    code, err = into_a_pipe(LONG[form], work, reader="reads", unbuffered=BUFFERING[buffering])
    assert (code, err) == (141, b"")


@pytest.mark.parametrize("buffering", BUFFERING)
@pytest.mark.parametrize("form", SHORT)
def test_a_reader_gone_before_any_output_ends_every_command_as_such(work, form, buffering):
    code, err = into_a_pipe(SHORT[form], work, reader="gone", unbuffered=BUFFERING[buffering])
    assert (code, err) == (141, b"")


@pytest.mark.parametrize("buffering", BUFFERING)
def test_output_written_whole_before_the_reader_goes_is_done(work, buffering):
    # Everything went into the pipe: what the reader then does with it is its own affair (as with `yes | head`).
    code, err = into_a_pipe(SHORT["niche-scan --json"], work, reader="after", unbuffered=BUFFERING[buffering])
    assert (code, err) == (0, b"")


# ---- text from a server or a file on a terminal -------------------------------------------------------------

# What a reply could hold to recolour, retitle, clear or ring the user's terminal, each beside the text that
# must still be shown.
HOSTILE = "Red\x1b[31m \x1b]0;owned\x07title \x1b]8;;https://evil.example\x1b\\link\x1b]8;;\x1b\\ bell\x07 \x9b2Jclear"
SEEN = "Red title link bell clear"
OBEYED = ("\x1b[31m", "\x1b]", "\x07", "\x9b", "owned", "evil.example")


@pytest.mark.parametrize("text, seen", [
    (HOSTILE, SEEN),
    ("keep\ttabs\nand lines, 中文 too", "keep\ttabs\nand lines, 中文 too"),
    ("\x1bP1$r0m\x1b\\device string, \x1b_app\x1b\\command", "device string, command"),
    ("over\rwritten, back\bspaced", "overwritten, backspaced"),
    ("\x1b]0;never ended title", "0;never ended title"),  # only the introducer could do harm
    ("\x1bc reset, \x1b(B charset, \x7fdelete \x00nul, a lone \x1b", " reset,  charset, delete nul, a lone "),
])
def test_shown_text_keeps_what_is_read_and_drops_what_a_terminal_would_obey(text, seen):
    from tarnix.commands._terminal import shown

    assert shown(text) == seen


def test_rufus_report_shows_answers_and_questions_without_their_escapes(work):
    result = {"questions": [f"Q1 {HOSTILE}"], "answers": [{"isSuccess": True, "text": f"A1 {HOSTILE}\n\n- item",
                                                           "summaryText": f"S1 {HOSTILE}"}]}
    (work / "hostile.json").write_text(json.dumps(result), encoding="utf-8")
    code, screen, err = on_terminal("rufus-report", "hostile.json", cwd=work)
    assert (code, err) == (0, "")
    assert "\x1b" not in screen and "\x07" not in screen and "\x9b" not in screen
    assert f"A1 {SEEN}" in screen and f"Q1 {SEEN}" in screen
    # The report file holds what the screen shows.
    run = tarnix("rufus-report", "hostile.json", "--out", "hostile.md", cwd=work)
    assert run.returncode == 0
    report = (work / "hostile.md").read_text(encoding="utf-8")
    assert not any(sequence in report for sequence in OBEYED) and f"A1 {SEEN}" in report


def test_niche_scan_table_shows_market_names_without_their_escapes(work):
    page = PAGE.read_text(encoding="utf-8").replace(">Kitchen Knives<", f">Kitchen {HOSTILE}<", 1)
    (work / "hostile.html").write_text(page, encoding="utf-8")
    code, screen, err = on_terminal("niche-scan", "hostile.html", cwd=work)
    assert (code, err) == (0, "")
    assert not any(sequence in screen for sequence in OBEYED) and "Kitchen Red title link" in screen
    run = tarnix("niche-scan", "hostile.html", cwd=work)
    assert "\x1b" not in run.stdout and "Kitchen Red title link" in run.stdout
    # JSON keeps the text as it came, escaped as JSON escapes it.
    run = tarnix("niche-scan", "hostile.html", "--json", cwd=work)
    assert "\x1b" not in run.stdout and "\x9b" not in run.stdout and "\x07" not in run.stdout
    assert json.loads(run.stdout)[0]["market"].startswith("Kitchen Red\x1b[31m")


def test_account_fields_and_error_lines_show_without_their_escapes(work):
    from tarnix.commands import accounts

    samples = {"erp": {"default_account": f"main {HOSTILE}", "accounts": [
        {"name": f"main {HOSTILE}", "username": f"user {HOSTILE}", "password": "p1"}]}}
    with accounts.DemoOpsServer(accounts.encrypted_payloads(samples, "k"), "tok") as server:
        env = {"INTEGRATION_ACCOUNT_ENCRYPT_KEY": "k", "TARNIX_OPS_BASE_URL": server.url, "TARNIX_OPS_TOKEN": "tok"}
        code, screen, err = on_terminal("accounts", "erp", cwd=work, env=env)
        as_json = tarnix("accounts", "erp", "--json", cwd=work, env=env)
    assert (code, err) == (0, "")
    assert not any(sequence in screen for sequence in OBEYED)
    assert f"default account: main {SEEN}" in screen and f"user {SEEN}" in screen
    assert json.loads(as_json.stdout)["accounts"][0]["username"] == f"user {HOSTILE}"
    # A file name quoted in a failure is shown the same way.
    code, screen, _ = on_terminal("niche-scan", f"{HOSTILE}*.html", stream="stderr", cwd=work)
    assert code == 1 and not any(sequence in screen for sequence in OBEYED)
    assert screen.strip() == f"tarnix: error: no page matches {SEEN}*.html"
