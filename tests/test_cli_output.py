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


# ---- smaller things ------------------------------------------------------------------------------------------

@pytest.mark.parametrize("args, option", [
    (["export", "few-rows.json", "--scenario", "keyword-miner", "--out", "-"], "--out"),
    (["niche-scan", "page.html", "--xlsx", "-"], "--xlsx"),
    (["niche-scan", "page.html", "--chart", "-"], "--chart"),
])
def test_file_bytes_are_refused_on_a_terminal(work, args, option):
    code, screen, err = on_terminal(*args, cwd=work)
    assert (code, screen) == (2, "")
    assert one_line(err).startswith(f"tarnix: error: {option} - writes the ")
    assert "stdout, which is a terminal; redirect it" in err


def test_chart_on_stdout_is_a_png(work):
    from PIL import Image

    run = tarnix("niche-scan", "page.html", "--chart", "-", cwd=work, text=False)
    assert (run.returncode, run.stderr) == (0, b"")
    (work / "stdout.png").write_bytes(run.stdout)
    with Image.open(work / "stdout.png") as image:
        image.load()
        assert image.format == "PNG" and image.size[0] > 500


def test_merged_pages_number_their_markets_once_and_json_keeps_each_pages_rank(work):
    (work / "first.html").write_text(markets_page(3), encoding="utf-8")
    (work / "second.html").write_text(markets_page(3, first=4).replace("nodeIdPath=9", "nodeIdPath=8"),
                                      encoding="utf-8")
    (work / "again.html").write_text(markets_page(3), encoding="utf-8")  # ranks 1-3 again, other markets
    page = (work / "again.html").read_text(encoding="utf-8")
    (work / "again.html").write_text(page.replace("nodeIdPath=9", "nodeIdPath=7").replace('target="_blank">',
                                                                                        'target="_blank">Other '),
                                     encoding="utf-8")
    run = tarnix("niche-scan", "first.html", "again.html", cwd=work)
    assert run.returncode == 0, run.stderr
    ranks = [line.split()[0] for line in run.stdout.splitlines()[4:]]
    assert ranks == ["1", "2", "3", "4", "5", "6"]
    run = tarnix("niche-scan", "first.html", "again.html", "--json", cwd=work)
    assert [record["rank"] for record in json.loads(run.stdout)] == [1, 2, 3, 1, 2, 3]


def _svg_labels(svg: str) -> list[tuple[float, float, str]]:
    found = re.findall(r'(?:translate\(([\d.]+) ([\d.]+)\)|x="([\d.]+)" y="([\d.]+)")[^>]*>(#[^<]*)<', svg)
    return [(float(a or c), float(b or d), text) for a, b, c, d, text in found]


def test_chart_starts_at_zero_and_keeps_labels_apart(work):
    # The same markets on two pages sit on one spot; a market of few sales sits near the bottom.
    page = markets_page(6).replace("<td>72,496</td>", "<td>12</td>", 1)
    (work / "low.html").write_text(page, encoding="utf-8")
    (work / "copy.html").write_text(page.replace("nodeIdPath=9", "nodeIdPath=8"), encoding="utf-8")
    run = tarnix("niche-scan", "low.html", "copy.html", "--chart", "merged.svg", cwd=work)
    assert run.returncode == 0, run.stderr
    svg = (work / "merged.svg").read_text(encoding="utf-8")
    bottom = float(re.search(r'<g id="patch_2">\s*<path d="M [\d.]+ ([\d.]+)', svg).group(1))
    first_tick = re.search(r'<g id="ytick_1">.*?<path d="M [\d.]+ ([\d.]+).*?<text [^>]*>([^<]*)<', svg, re.S)
    assert first_tick.group(2) == "0" and abs(float(first_tick.group(1)) - bottom) < 0.01, "sales start at 0"
    labels = _svg_labels(svg)
    assert len(labels) == 11  # the market without a node path is the same market on both pages
    for i, (x, y, text) in enumerate(labels):
        for other_x, other_y, other in labels[i + 1:]:
            assert abs(x - other_x) > 120 or abs(y - other_y) >= 9, f"{text!r} covers {other!r}"


def test_rufus_report_refuses_answers_that_are_not_objects(work):
    (work / "odd.json").write_text('{"answers": [{"isSuccess": true, "text": "ok"}, "x", null]}', encoding="utf-8")
    run = tarnix("rufus-report", "odd.json", cwd=work)
    assert (run.returncode, run.stdout) == (1, "")
    assert one_line(run.stderr) == ("tarnix: error: odd.json is not the result of a Rufus run: answer 2 is text, not "
                                    "an object")


@pytest.mark.parametrize("agent", [" ", ""])
def test_credential_dir_refuses_an_empty_agent(work, agent):
    run = tarnix("credential-dir", "key", "--root", "creds", "--agent", agent, cwd=work)
    assert (run.returncode, run.stdout) == (2, "")
    assert one_line(run.stderr).startswith("tarnix: error: argument --agent: the agent name is empty")
    assert not (work / "creds").exists()


def test_json_on_a_stdout_that_cannot_hold_chinese_escapes_it(work):
    run = tarnix("niche-scan", "page.html", "--json", cwd=work, env={"PYTHONIOENCODING": "latin-1"})
    assert (run.returncode, run.stderr) == (0, "")
    assert "?" not in run.stdout and "\\u53a8\\u623f\\u5200\\u5177" in run.stdout
    assert json.loads(run.stdout)[0]["marketCn"] == "厨房刀具"


def test_replay_plan_on_stdout_is_escaped_like_every_json_output(work):
    # The question is the user's, but the plan also carries the seed file's text.
    question = "刀具\x9b31m"
    run = tarnix("rufus-replay", str(SAMPLES / "rufus_seed.json"), "--dry-run", "-q", question, cwd=work,
                 env={"PYTHONIOENCODING": "latin-1"})
    assert (run.returncode, run.stderr) == (0, "")
    assert "\x9b" not in run.stdout and "\\u5200\\u5177\\u009b31m" in run.stdout
    assert json.loads(run.stdout)["payloads"][0]["queryContext"]["query"] == question


def test_accounts_say_how_many_were_left_out_for_want_of_a_password(work):
    from tarnix.commands import accounts

    samples = {"erp": {"accounts": [{"name": "kept", "username": "u", "password": "p"},
                                    {"name": "no password", "username": "u", "password": ""},
                                    {"name": "nor this", "username": "v", "password": ""}]}}
    with accounts.DemoOpsServer(accounts.encrypted_payloads(samples, "k"), "tok") as server:
        env = {"INTEGRATION_ACCOUNT_ENCRYPT_KEY": "k", "TARNIX_OPS_BASE_URL": server.url, "TARNIX_OPS_TOKEN": "tok"}
        runs = [tarnix("accounts", "erp", *extra, cwd=work, env=env) for extra in ([], ["--json"])]
    for run in runs:
        assert run.returncode == 0
        assert one_line(run.stderr) == "tarnix: warning: 2 account(s) of erp left out: no password"
    assert [a["name"] for a in json.loads(runs[1].stdout)["accounts"]] == ["kept"]

