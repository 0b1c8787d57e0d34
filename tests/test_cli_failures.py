"""Every failure of the real `tarnix` command: one line in the user's terms, an exit code that tells
the truth, and no earlier file damaged."""

from __future__ import annotations

import json
import os
import platform
import pty
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import openpyxl
import pytest

from clirun import COMMAND, one_line, spawn, tarnix
from tarnix.commands import accounts

SAMPLES = Path(__file__).resolve().parents[1] / "tarnix" / "samples"
EARLIER = b"an earlier workbook the user wants to keep"


@pytest.fixture(scope="module")
def ports(refused_port, silent_port):
    """A port that refuses connections, and one that accepts them but never answers."""
    return {"refused": refused_port, "silent": silent_port}


@pytest.fixture
def work(tmp_path):
    shutil.copy(SAMPLES / "seller_sprite_keyword_miner.json", tmp_path / "rows.json")
    shutil.copy(SAMPLES / "niche_scan.html", tmp_path / "page.html")
    shutil.copy(SAMPLES / "rufus_seed.json", tmp_path / "seed.json")
    shutil.copy(SAMPLES / "rufus_result.json", tmp_path / "result.json")
    (tmp_path / "rate.json").write_text(json.dumps([{"keyword": "a", "purchaseRate": 0.1},
                                                    {"keyword": "b", "purchaseRate": "7%"}]), encoding="utf-8")
    (tmp_path / "binary.json").write_bytes(b'[{"a": "\xf7\x00"}]')
    (tmp_path / "empty.html").write_bytes(b"")
    (tmp_path / "no-table.html").write_text("<html><body><p>Sign in</p></body></html>", encoding="utf-8")
    # Values no workbook cell can hold: beyond a double's range, longer than the interpreter reads, NaN.
    (tmp_path / "beyond.json").write_text('[{"keyword": "a", "searches": 1}, {"keyword": "b", "searches": 1'
                                          + "0" * 400 + "}]", encoding="utf-8")
    (tmp_path / "digits.json").write_text('[{"keyword": "a"}, {"keyword": "b", "extra": {"sizes": [1, '
                                          + "9" * 5000 + "]}}]", encoding="utf-8")
    (tmp_path / "nan.json").write_text('[{"keyword": "a", "searches": NaN}]', encoding="utf-8")
    (tmp_path / "words.json").write_text('[{"word": "mat", "frequency": 3}, {"word": "yoga", "frequency": '
                                         '-Infinity}]', encoding="utf-8")
    (tmp_path / "deep.json").write_text("[" * 100_000 + "]" * 100_000, encoding="utf-8")
    (tmp_path / "list.json").write_text('[{"request_url": "https://www.amazon.com/rufus"}]', encoding="utf-8")
    (tmp_path / "earlier.xlsx").write_bytes(EARLIER)
    (tmp_path / "blocker").write_text("a file, not a folder", encoding="utf-8")
    return tmp_path


# (args, exit code, the line on stderr (a regular expression), files that must stay as they were)
CASES = {
    "export of a binary rows file": (
        ["export", "binary.json", "--scenario", "keyword-miner", "--out", "earlier.xlsx"], 1,
        r"rows file binary\.json is not UTF-8 text: byte 0xf7 at line 1, column 9", ["earlier.xlsx"]),
    "export to a full disk": (
        ["export", "rows.json", "--scenario", "keyword-miner", "--out", "/dev/full"], 1,
        r"cannot write /dev/full: No space left on device", []),
    "export below a file": (
        ["export", "rows.json", "--scenario", "keyword-miner", "--out", "blocker/x.xlsx"], 1,
        r"cannot create folder blocker: blocker is a file, not a folder", ["blocker"]),
    "export of a percentage written as text": (
        ["export", "rate.json", "--scenario", "keyword-miner", "--out", "earlier.xlsx"], 1,
        r'rows file rate\.json: row 2, column purchaseRate \("购买率"\): "7%" is not a number', ["earlier.xlsx"]),
    "export of an integer beyond a double's range": (
        ["export", "beyond.json", "--scenario", "keyword-miner", "--out", "earlier.xlsx"], 1,
        r'rows file beyond\.json: row 2, column searches \("月搜索量"\): an integer of 401 digits is too large for a '
        r"workbook cell", ["earlier.xlsx"]),
    "export of an integer beyond a double's range, every field": (
        ["export", "beyond.json", "--scenario", "product-research", "--out", "earlier.xlsx"], 1,
        r"rows file beyond\.json: row 2, column searches: an integer of 401 digits is too large", ["earlier.xlsx"]),
    "export of an integer of 5,000 digits": (
        ["export", "digits.json", "--scenario", "keyword-miner", "--out", "earlier.xlsx"], 1,
        r"rows file digits\.json: row 2, field extra\.sizes\[1\]: an integer of 5,000 digits is too long to read "
        r"\(the limit is 4,300 digits\)", ["earlier.xlsx"]),
    "export of NaN": (
        ["export", "nan.json", "--scenario", "keyword-miner", "--out", "earlier.xlsx"], 1,
        r"rows file nan\.json: row 1, field searches: NaN is not a number a workbook can hold \(JSON has no NaN or "
        r"Infinity\)", ["earlier.xlsx"]),
    "export of words with -Infinity": (
        ["export", "rows.json", "--scenario", "keyword-miner", "--words", "words.json", "--out", "earlier.xlsx"], 1,
        r"words file words\.json: row 2, field frequency: -Infinity is not a number a workbook can hold",
        ["earlier.xlsx"]),
    "export to an empty path": (
        ["export", "rows.json", "--scenario", "keyword-miner", "--out", ""], 2,
        r"--out is an empty path; give a file name to write \('-' for stdout\)", []),
    "niche-scan to an empty chart path": (
        ["niche-scan", "page.html", "--chart", ""], 2, r"--chart is an empty path; give a file name to write", []),
    "export of rows that are not a list": (
        ["export", "seed.json", "--scenario", "keyword-miner", "--out", "earlier.xlsx"], 1,
        r"rows file seed\.json must hold a JSON list of objects, not a single value", ["earlier.xlsx"]),
    "export of a missing rows file": (
        ["export", "missing.json", "--scenario", "keyword-miner", "--out", "earlier.xlsx"], 1,
        r"cannot read rows file missing\.json: No such file or directory", ["earlier.xlsx"]),
    "export over its own rows file": (
        ["export", "rows.json", "--scenario", "keyword-miner", "--out", "./rows.json"], 2,
        r"--out \./rows\.json is also an input; write to another file", ["rows.json"]),
    "export to a folder": (
        ["export", "rows.json", "--scenario", "keyword-miner", "--out", "."], 2,
        r"\. is a folder; give a file name to write", []),
    "export with an unknown site": (
        ["export", "rows.json", "--scenario", "keyword-miner", "--site", "ZZ", "--out", "earlier.xlsx"], 2,
        r"argument --site: unknown site 'ZZ'; known sites: US, CA, MX, BR, UK, GB, DE, FR, IT, ES, NL, JP, IN, AU, "
        r"AE, SA, SE, PL \(see 'tarnix export --help'\)", ["earlier.xlsx"]),
    "export with a period that is none": (
        ["export", "rows.json", "--scenario", "keyword-miner", "--period", "banana", "--out", "earlier.xlsx"], 2,
        r"argument --period: 'banana' is not a period; give 30d \(the latest 30 days\) or a month such as 2024-05",
        ["earlier.xlsx"]),
    "export with a month 13": (
        ["export", "rows.json", "--scenario", "keyword-miner", "--period", "2024-13", "--out", "earlier.xlsx"], 2,
        r"argument --period: '2024-13' is not a period", ["earlier.xlsx"]),
    "export with params that are not an object": (
        ["export", "rows.json", "--scenario", "keyword-miner", "--params", "[1]", "--out", "earlier.xlsx"], 2,
        r"--params must be a JSON object", ["earlier.xlsx"]),
    "export without --out": (
        ["export", "rows.json", "--scenario", "keyword-miner"], 2,
        r"the following arguments are required: --out \(see 'tarnix export --help'\)", []),
    "niche-scan of an empty file": (
        ["niche-scan", "empty.html", "--xlsx", "earlier.xlsx"], 1,
        r"no niche-scan result table in empty\.html", ["earlier.xlsx"]),
    "niche-scan of a page without the table": (
        ["niche-scan", "page.html", "no-table.html"], 1, r"no niche-scan result table in no-table\.html", []),
    "niche-scan to a workbook that cannot be written": (
        ["niche-scan", "page.html", "--xlsx", "blocker/m.xlsx"], 1,
        r"cannot create folder blocker: blocker is a file, not a folder", ["blocker"]),
    "niche-scan with an unknown site": (
        ["niche-scan", "page.html", "--site", "mars"], 2, r"argument --site: unknown site 'mars'", []),
    "resolve-category with an unknown site": (
        ["resolve-category", "Kitchen", "--samples", "--site", "ZZ"], 2,
        r"argument --site: unknown site 'ZZ'; known sites: US, UK, DE, FR, JP, CA, IT, ES, IN", []),
    "resolve-category with a month that is none": (
        ["resolve-category", "Kitchen", "--samples", "--month", "banana"], 2,
        r"argument --month: 'banana' is not a month; give it as YYYY-MM, e.g\. 2024-05", []),
    "resolve-category with ambiguous text": (
        ["resolve-category", "Knife", "--samples"], 1,
        r'"Knife" matches 3 categories; give the full label path or a nodeIdPath \(the candidates are listed '
        r"on stdout\)", []),
    "resolve-category against a refused port": (
        ["resolve-category", "Kitchen", "--base-url", "http://127.0.0.1:{refused}"], 1,
        r"cannot connect to the category API at http://127\.0\.0\.1:\d+: connection refused", []),
    "resolve-category against a silent server": (
        ["resolve-category", "Kitchen", "--base-url", "http://127.0.0.1:{silent}", "--timeout", "0.5"], 1,
        r"no answer from the category API at http://127\.0\.0\.1:\d+ within 0\.5 s \(--timeout\)", []),
    "resolve-category with a timeout that is none": (
        ["resolve-category", "Kitchen", "--samples", "--timeout", "-1"], 2,
        r"argument --timeout: '-1': give a number of seconds above 0", []),
    "rufus-report of a seed file": (
        ["rufus-report", "seed.json", "--out", "earlier.xlsx"], 1,
        r'seed\.json is not the result of a Rufus run \(expected an object with an "answers" list, or the answers '
        r"rufus-replay prints\)", ["earlier.xlsx"]),
    "rufus-report of a file nested too deeply": (["rufus-report", "deep.json"], 1, r"deep\.json is nested too deeply",
                                                 []),
    "rufus-replay of a seed nested too deeply": (
        ["rufus-replay", "deep.json", "-q", "Is it safe?"], 1, r"seed file deep\.json is nested too deeply", []),
    "rufus-replay of a list as seed": (
        ["rufus-replay", "list.json", "-q", "Is it safe?"], 1,
        r'seed file list\.json must be a JSON object with a "request_url" text', []),
    "rufus-report over its own input": (
        ["rufus-report", "result.json", "--out", "result.json"], 2,
        r"--out result\.json is also an input; write to another file", ["result.json"]),
    "rufus-replay without a question": (["rufus-replay", "seed.json", "-q", ""], 2,
                                        r"give at least one question \(--question or --questions-file\)", []),
    "product-url of a path, not an ASIN": (
        ["product-url", "B0 DEMO/../x?y#z", "--country", "DE"], 2,
        r"argument ASIN: 'B0 DEMO/\.\./x\?y#z' is not an ASIN \(ten letters or digits, e\.g\. B0ABC12345\)", []),
    "product-url of an empty ASIN": (["product-url", "", "--country", "DE"], 2, r"argument ASIN: '' is not an ASIN",
                                     []),
    "product-url of an unknown marketplace": (
        ["product-url", "B0ABC12345", "--country", "FR"], 2,
        r"argument --country: unknown marketplace 'FR'; known: US, UK, DE, JP \(GB is taken as UK\)", []),
    "credential-dir of an empty key": (["credential-dir", "", "--root", "creds"], 2,
                                       r"argument API_KEY: the API key is empty", []),
    "accounts of an empty platform": (["accounts", " "], 2, r"argument PLATFORM: the platform is empty", []),
    "an unknown command": (["exprot"], 2, r"argument COMMAND: invalid choice: 'exprot'", []),
}


@pytest.mark.parametrize("case", list(CASES))
def test_failures_are_one_honest_line(work, ports, case):
    args, code, message, kept = CASES[case]
    before = {name: (work / name).read_bytes() for name in kept}
    run = tarnix(*(arg.format(**ports) for arg in args), cwd=work)
    assert run.returncode == code, run.stderr
    assert re.fullmatch(f"tarnix: error: {message}.*", one_line(run.stderr)), run.stderr
    if "ambiguous" not in case:  # only the candidates of ambiguous text go to stdout
        assert run.stdout == ""
    assert {name: (work / name).read_bytes() for name in kept} == before
    assert not list(work.rglob("*.part")), "a temporary file was left behind"


def test_debug_shows_the_traceback(work):
    for before, after, env in ((["--debug"], [], {}), ([], ["--debug"], {}), ([], [], {"TARNIX_DEBUG": "1"})):
        run = tarnix(*before, "export", "binary.json", "--scenario", "x", "--out", "o.xlsx", *after, cwd=work,
                     env=env)
        assert run.returncode == 1
        assert run.stderr.startswith("Traceback (most recent call last):")
        assert "UnicodeDecodeError" in run.stderr
        assert run.stderr.splitlines()[-1].startswith("tarnix: error: rows file binary.json is not UTF-8 text")


def test_unknown_scenario_warns_and_exports_every_field(work):
    run = tarnix("export", "rate.json", "--scenario", "keyword-minor", "--out", "out/any.xlsx", cwd=work)
    assert run.returncode == 0
    assert one_line(run.stderr) == ("tarnix: warning: unknown scenario 'keyword-minor' (known: competitor-lookup, "
                                    "keyword-miner, keyword-reverse, niche-scan, product-research); exporting "
                                    "every field")
    sheet = openpyxl.load_workbook(work / "out" / "any.xlsx").worksheets[0]
    assert [cell.value for cell in sheet[1]] == ["keyword", "purchaseRate"]
    assert run.stdout == f"2 rows × 2 columns → {(work / 'out' / 'any.xlsx').resolve()}\n"


def test_a_scenario_whose_columns_match_no_field_warns(work):
    rows = [{"asin": f"B0{i:08d}", "title": "Yoga mat", "price": 19.99, "brand": "Acme", "bsr": i, "sales": 3}
            for i in range(3)]
    (work / "products.json").write_text(json.dumps(rows), encoding="utf-8")
    run = tarnix("export", "products.json", "--scenario", "keyword-miner", "--out", "kw.xlsx", cwd=work)
    assert run.returncode == 0
    assert one_line(run.stderr) == ("tarnix: warning: the rows have none of the fields of scenario 'keyword-miner' "
                                    "(they have: asin, title, price, brand, bsr, ...); its 22 columns will be empty")
    sheet = openpyxl.load_workbook(work / "kw.xlsx").worksheets[0]
    assert sheet.max_row == 4 and sheet.max_column == 22


def test_dash_means_stdout_and_stdin(work):
    rows = (work / "rows.json").read_bytes()
    run = tarnix("export", "-", "--scenario", "keyword-miner", "--out", "-", cwd=work, stdin=rows, text=False)
    assert (run.returncode, run.stderr) == (0, b"")
    assert run.stdout[:2] == b"PK" and not (work / "-").exists()
    (work / "from-stdout.xlsx").write_bytes(run.stdout)
    assert openpyxl.load_workbook(work / "from-stdout.xlsx").worksheets[0].max_row == len(json.loads(rows)) + 1
    run = tarnix("niche-scan", "-", "--json", cwd=work, stdin=(work / "page.html").read_bytes(), text=False)
    assert run.returncode == 0 and len(json.loads(run.stdout)) == 6


def test_a_terminal_that_cannot_show_chinese_gets_replacements(work):
    run = tarnix("niche-scan", "page.html", cwd=work, env={"PYTHONIOENCODING": "ascii"})
    assert (run.returncode, run.stderr) == (0, "")
    assert "Kitchen Knives       ????" in run.stdout and run.stdout.rstrip().endswith("Bibs & Burp Cloths")


def test_a_written_file_replaces_the_earlier_one_whole(work):
    run = tarnix("export", "rows.json", "--scenario", "keyword-miner", "--out", "earlier.xlsx", cwd=work)
    assert run.returncode == 0, run.stderr
    assert openpyxl.load_workbook(work / "earlier.xlsx").worksheets[0].max_row > 1
    run = tarnix("rufus-report", "result.json", "--out", "new/folder/report.md", cwd=work)
    assert run.returncode == 0 and (work / "new" / "folder" / "report.md").read_text(encoding="utf-8")
    assert not list(work.rglob("*.part"))


SIZE_LIMITED = """
import os, resource, sys
limit = int(sys.argv[1])
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
os.execv(sys.argv[2], sys.argv[2:])
"""


@pytest.mark.parametrize("out, said", [("earlier.xlsx", "earlier.xlsx"), ("-", "stdout")])
def test_a_full_disk_names_the_target(work, out, said):
    """A file-size limit stands in for a full disk: the export's own temporary files are never named."""
    rows = [{"keyword": f"{i:x}" * 9, "searches": i} for i in range(5000)]
    (work / "big.json").write_text(json.dumps(rows), encoding="utf-8")
    temp = work / "temp"
    temp.mkdir()
    with open(work / "stdout.xlsx", "wb") as sink:
        run = subprocess.run([sys.executable, "-c", SIZE_LIMITED, str(64 * 1024), *COMMAND, "export", "big.json",
                              "--scenario", "keyword-miner", "--out", out], cwd=work, stdout=sink,
                             stderr=subprocess.PIPE, text=True, timeout=300, env=dict(os.environ, TMPDIR=str(temp)))
    assert (run.returncode, one_line(run.stderr)) == (1, f"tarnix: error: cannot write {said}: File too large")
    assert (work / "earlier.xlsx").read_bytes() == EARLIER and (work / "stdout.xlsx").read_bytes() == b""
    assert not list(work.glob(".*")) and os.listdir(temp) == []


def _blocked_writing_stderr(pid: int) -> bool:
    """Whether the process sits in write(2, ...), from the kernel's own account of it."""
    try:
        call = Path(f"/proc/{pid}/syscall").read_text().split()
    except OSError:
        return False
    return call[:2] == ["1", "0x2"]  # x86-64's write, on fd 2


@pytest.mark.skipif(platform.machine() != "x86_64", reason="reads the x86-64 system call number")
@pytest.mark.parametrize("signum, code, said", [
    (signal.SIGINT, 130, "interrupted"),  # Ctrl-C
    (signal.SIGTERM, 143, "terminated"),  # kill, a service manager
    (signal.SIGHUP, 129, "hung up (the terminal closed)"),
], ids=["SIGINT", "SIGTERM", "SIGHUP"])
def test_a_signal_during_an_export_leaves_the_earlier_workbook(work, signum, code, said):
    """Ctrl-C, kill or a closing terminal while a long export shows its progress on a paused terminal (Ctrl-S).

    Nothing here is timed: with the terminal's output stopped, the export stops
    at its first progress line, well inside the export (the temporary file is
    open, the earlier workbook not yet replaced), and cannot finish; the signal
    is sent once it sits there.
    """
    rows = [{"keyword": f"yoga mat {i}", "searches": i, "purchaseRate": 0.1, "keywordCn": "瑜伽垫"}
            for i in range(12_000)]
    (work / "big.json").write_text(json.dumps(rows), encoding="utf-8")
    master, slave = pty.openpty()
    os.write(master, b"\x13")  # Ctrl-S: the terminal stops taking output
    try:
        process = spawn("export", "big.json", "--scenario", "keyword-miner", "--out", "earlier.xlsx", cwd=work,
                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=slave)
    finally:
        os.close(slave)
    try:
        while not _blocked_writing_stderr(process.pid):
            assert process.poll() is None, "the export ended although its terminal took no output"
            time.sleep(0.01)
        assert (work / "earlier.xlsx").read_bytes() == EARLIER, "the earlier workbook stays until the new one is whole"
        process.send_signal(signum)
        os.write(master, b"\x11")  # Ctrl-Q: output goes on, the command can say what happened
        shown = b""
        while chunk := _read_terminal(master):
            shown += chunk
        out = process.stdout.read()
        ended = process.wait(timeout=120)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        process.stdout.close()
        os.close(master)
    assert (ended, out) == (code, b"")
    text = shown.decode()
    assert re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", text).replace("\r\n", "\n") == f"tarnix: error: {said}\n", text
    assert text.rfind("\x1b[?25l") <= text.rfind("\x1b[?25h"), "the cursor is left hidden"
    assert (work / "earlier.xlsx").read_bytes() == EARLIER
    assert not list(work.glob("*.part")) and not list(work.glob(".*"))


def test_ctrl_c_that_a_library_turns_into_another_error_still_ends_as_interrupted(work, monkeypatch, capsys):
    from tarnix import cli
    from tarnix.commands import sprite_export

    def export_swallowing_ctrl_c(*args, **kwargs):
        try:
            os.kill(os.getpid(), signal.SIGINT)
            signal.pthread_sigmask(signal.SIG_SETMASK, [])  # the handler runs by the next line at the latest
            raise AssertionError("Ctrl-C was not delivered")
        except:  # noqa: E722 -- as openpyxl's value conversion does
            raise TypeError("expected <class 'int'>")

    cli.build_parser()  # every command module imported first, so none keeps the stand-in
    monkeypatch.setattr(sprite_export, "export_workbook", export_swallowing_ctrl_c)
    monkeypatch.chdir(work)
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        code = cli.main(["export", "rows.json", "--scenario", "keyword-miner", "--out", "x.xlsx"])
    finally:
        signal.signal(signal.SIGINT, previous)
    assert (code, capsys.readouterr().err) == (130, "tarnix: error: interrupted\n")
    assert not (work / "x.xlsx").exists() and not list(work.glob(".*.part"))


def _read_terminal(master: int) -> bytes:
    try:
        return os.read(master, 65536)
    except OSError:  # the terminal closed with the process
        return b""


def test_a_reader_that_goes_away_ends_quietly(work):
    process = subprocess.Popen([*COMMAND, "niche-scan", "page.html", "--json"], cwd=work, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    process.stdout.close()
    err = process.stderr.read()
    assert (process.wait(timeout=120), err) == (141, b"")


def test_a_link_keeps_pointing_at_the_new_file(work):
    (work / "kept").mkdir()
    (work / "link.md").symlink_to(work / "kept" / "report.md")
    run = tarnix("rufus-report", "result.json", "--out", "link.md", cwd=work)
    assert run.returncode == 0, run.stderr
    assert (work / "link.md").is_symlink() and (work / "kept" / "report.md").read_text(encoding="utf-8")


@pytest.mark.parametrize("length", [200, 255])
def test_any_name_the_file_system_takes_is_written(work, length):
    # A temporary name built from a long target's would pass the 255-byte limit.
    name = "報" * ((length - 5) // 3) + "r" * ((length - 5) % 3) + ".xlsx"
    assert len(name.encode()) == length
    run = tarnix("export", "rows.json", "--scenario", "keyword-miner", "--out", name, cwd=work)
    assert run.returncode == 0, run.stderr
    assert openpyxl.load_workbook(work / name).worksheets[0].max_row > 1
    assert not list(work.glob("*.part")) and not list(work.glob(".*.part"))
    (work / name).unlink()


def test_rufus_report_reads_what_rufus_replay_prints(work):
    records = [{"question": "Is it safe?", "asin": "B0DEMO0001", "threadId": "t", "isSuccess": True,
                "text": "Yes, it is.", "blocks": [], "productLinks": [], "recommendedAsins": [], "summaryText": "",
                "error": None}]
    (work / "answers.json").write_text(json.dumps(records), encoding="utf-8")
    run = tarnix("rufus-report", "answers.json", cwd=work)
    assert (run.returncode, run.stderr) == (0, "")
    assert "Is it safe?" in run.stdout and "Yes, it is." in run.stdout


def test_machine_tag_warns_when_it_cannot_be_stored(work):
    run = tarnix("machine-tag", cwd=work, env={"TARNIX_CONFIG_DIR": str(work / "blocker" / "config")})
    assert run.returncode == 0 and len(run.stdout.strip()) == 36
    assert one_line(run.stderr) == (f"tarnix: warning: could not store the identifier in "
                                    f"{work / 'blocker' / 'config' / 'machine_tag'}; the next run will make a new "
                                    "one (set TARNIX_CONFIG_DIR to a writable folder)")


@pytest.mark.parametrize("env, code, message", [
    ({}, 2, "no decryption key: set INTEGRATION_ACCOUNT_ENCRYPT_KEY to the ops system's key text"),
    ({"INTEGRATION_ACCOUNT_ENCRYPT_KEY": "not the key"}, 1,
     "cannot decrypt the accounts of erp: wrong key in INTEGRATION_ACCOUNT_ENCRYPT_KEY, or a damaged field"),
    ({"INTEGRATION_ACCOUNT_ENCRYPT_KEY": "the key", "TARNIX_OPS_TOKEN": "wrong"}, 1,
     "the ops system at {url} refused the request with HTTP 401 (check TARNIX_OPS_TOKEN or TARNIX_OPS_SESSION_ID)"),
    ({"INTEGRATION_ACCOUNT_ENCRYPT_KEY": "the key", "TARNIX_OPS_BASE_URL": "http://127.0.0.1:{refused}"}, 1,
     "cannot connect to the ops system at http://127.0.0.1:{refused}: connection refused"),
    # A missing setting is refused before any work, as the missing key is, and said in English.
    ({"INTEGRATION_ACCOUNT_ENCRYPT_KEY": "the key", "TARNIX_OPS_TOKEN": "", "TARNIX_OPS_SESSION_ID": ""}, 2,
     "no credentials for the ops system: set TARNIX_OPS_TOKEN or TARNIX_OPS_SESSION_ID"),
    ({"INTEGRATION_ACCOUNT_ENCRYPT_KEY": "the key", "TARNIX_OPS_BASE_URL": "http://127.0.0.1:{silent}",
      "TARNIX_HTTP_TIMEOUT": "0.5"}, 1,
     "no answer from the ops system at http://127.0.0.1:{silent} within 0.5 s (TARNIX_HTTP_TIMEOUT)"),
])
def test_accounts_failures_name_their_cause(work, ports, env, code, message):
    payloads = accounts.encrypted_payloads({"erp": {"accounts": [{"name": "n", "username": "u", "password": "p"}]}},
                                           "the key")
    with accounts.DemoOpsServer(payloads, "token") as server:
        environ = {"INTEGRATION_ACCOUNT_ENCRYPT_KEY": "", "TARNIX_OPS_BASE_URL": server.url,
                   "TARNIX_OPS_TOKEN": "token"}
        environ.update({k: v.format(**ports) for k, v in env.items()})
        run = tarnix("accounts", "erp", cwd=work, env=environ)
    assert run.returncode == code
    assert one_line(run.stderr) == "tarnix: error: " + message.format(url=server.url, **ports)


# Every command that talks to a server: (its arguments, the server it is pointed at (a format of {url}), the
# environment it needs, the message of a server that never answers (after "no answer from ")).
NETWORK_COMMANDS = {
    "accounts": (["accounts", "erp"], "http://127.0.0.1:{silent}",
                 {"TARNIX_OPS_BASE_URL": "{url}", "TARNIX_OPS_TOKEN": "t", "INTEGRATION_ACCOUNT_ENCRYPT_KEY": "k"},
                 "the ops system at {url}"),
    "resolve-category": (["resolve-category", "Kitchen", "--base-url", "{url}"], "http://127.0.0.1:{silent}", {},
                         "the category API at {url}"),
}


@pytest.mark.parametrize("command", list(NETWORK_COMMANDS))
@pytest.mark.parametrize("option, env, origin", [
    (["--timeout", "0.5"], {"TARNIX_HTTP_TIMEOUT": "600"}, "--timeout"),
    ([], {"TARNIX_HTTP_TIMEOUT": "0.5"}, "TARNIX_HTTP_TIMEOUT"),
])
def test_a_server_that_never_answers_is_given_up_on(work, ports, command, option, env, origin):
    args, url, needs, where = NETWORK_COMMANDS[command]
    url = url.format(**ports)
    environ = {key: value.format(url=url) for key, value in needs.items()}
    run = tarnix(*[arg.format(url=url) for arg in args], *option, cwd=work, env={**environ, **env})
    assert (run.returncode, run.stdout) == (1, "")
    assert one_line(run.stderr) == f"tarnix: error: no answer from {where.format(url=url)} within 0.5 s ({origin})"


@pytest.mark.parametrize("command", [*NETWORK_COMMANDS, "rufus-replay"])
@pytest.mark.parametrize("value", ["soon", "0"])
def test_a_timeout_setting_that_is_no_number_of_seconds_is_refused(work, ports, command, value):
    args, url, needs, _ = NETWORK_COMMANDS.get(command) or (["rufus-replay", "seed.json", "-q", "Is it safe?"],
                                                            "", {}, "")
    url = url.format(**ports)
    environ = {key: item.format(url=url) for key, item in needs.items()}
    run = tarnix(*[arg.format(url=url) for arg in args], cwd=work, env={**environ, "TARNIX_HTTP_TIMEOUT": value})
    assert (run.returncode, run.stdout) == (2, "")
    assert one_line(run.stderr).startswith(f"tarnix: error: TARNIX_HTTP_TIMEOUT: {value!r}")
    run = tarnix(*[arg.format(url=url) for arg in args], "--timeout", value, cwd=work, env=environ)
    assert (run.returncode, run.stdout) == (2, "")
    assert one_line(run.stderr).startswith(f"tarnix: error: argument --timeout: {value!r}")


def test_accounts_without_a_base_url_names_the_default(work):
    # The default address is a fixed port: held (bound, never listening) for
    # the run, it refuses the connection whatever else runs on this machine.
    held = socket.socket()
    try:
        held.bind(("127.0.0.1", 8000))
    except OSError as exc:
        held.close()
        pytest.skip(f"port 8000, the default address, is taken here: {exc.strerror}")
    with held:
        run = tarnix("accounts", "erp", cwd=work, env={"INTEGRATION_ACCOUNT_ENCRYPT_KEY": "k",
                                                      "TARNIX_OPS_TOKEN": "t", "TARNIX_OPS_BASE_URL": ""})
    assert run.returncode == 1
    assert one_line(run.stderr).startswith("tarnix: error: cannot connect to the ops system at "
                                           "http://127.0.0.1:8000 (the default; set TARNIX_OPS_BASE_URL)")


# A URL the HTTP client cannot use is refused before any work, as a wrong
# value (exit 2), rather than failing as a network error once connecting.
@pytest.mark.parametrize("url", ["notaurl", "ftp://files.example", "http://", "http://host:port", "//host.example"])
def test_a_base_url_that_is_not_http_is_refused_before_any_work(work, url):
    run = tarnix("resolve-category", "Knife Sharpeners", "--base-url", url, cwd=work)
    assert (run.returncode, run.stdout) == (2, ""), run.stderr
    assert f"argument --base-url: {url!r} is not an http(s) URL" in run.stderr
    run = tarnix("accounts", "amazon", cwd=work, env={"TARNIX_OPS_BASE_URL": url,
                                                      "INTEGRATION_ACCOUNT_ENCRYPT_KEY": "key text"})
    assert (run.returncode, run.stdout) == (2, ""), run.stderr
    assert one_line(run.stderr) == (f"tarnix: error: TARNIX_OPS_BASE_URL: {url!r} is not an http(s) URL; give it as "
                                    "https://host[:port], e.g. https://ops.example")
