"""Saving the workbook on every kind of target, on both routes: what a plain
openpyxl save would keep is kept (links, hard links, devices, refusals), any
name openpyxl can save is saved, every error names the target the same way on
both routes, and nothing is left behind anywhere."""

from __future__ import annotations

import io
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import textwrap
import threading
import zipfile
from contextlib import nullcontext
from pathlib import Path

import openpyxl
import pytest

import leakcheck
from leakcheck import assert_no_leak
from tarnix.seller_sprite.export import xlsx
from tarnix.seller_sprite.export.columns import ExportColumn
from xlsx_routes import WORKBOOK_SLACK, WORKBOOK_WARMUP, openpyxl_route

ROUTES = ["native", "openpyxl"]
EARLIER = b"an earlier workbook"


def export(route: str, target, value=2, **kw):
    with openpyxl_route() if route == "openpyxl" else nullcontext():
        return xlsx.export_rows_to_xlsx(rows=[{"a": value}], output_path=Path(target), scenario="s", **kw)


def cell_a2(path) -> object:
    return openpyxl.load_workbook(path).active["A2"].value


def helpers_env(**extra: str) -> dict[str, str]:
    """The environment of a child process that imports the tests' own helpers."""
    path = os.pathsep.join([os.environ["PYTHONPATH"], str(Path(__file__).parent)])
    return dict(os.environ, PYTHONPATH=path, **extra)


def failure(call) -> str:
    try:
        call()
    except Exception as exc:
        return f"{type(exc).__name__}: {exc}"
    return "saved"


@pytest.fixture
def scratch(tmp_path, monkeypatch):
    """The interpreter's temporary folder, private to the test: whatever is left in it was left by the save."""
    folder = tmp_path / "temp"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    return folder


# ---- links, hard links, pipes and devices ----------------------------------------------------------

# (name: the links to make, as (link, what it points to), relative to the test folder; the path to export to;
# the file that must get the workbook)
LINKS = {
    "a link to a workbook": ([("book.xlsx", "kept/real.xlsx")], "book.xlsx", "kept/real.xlsx"),
    "a link to a file not yet made": ([("book.xlsx", "kept/new.xlsx")], "book.xlsx", "kept/new.xlsx"),
    "a chain of relative links": ([("kept/step.xlsx", "real.xlsx"), ("book.xlsx", "kept/step.xlsx")], "book.xlsx",
                                  "kept/real.xlsx"),
}


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("case", list(LINKS))
def test_a_symlink_is_written_through(tmp_path, scratch, route, case):
    links, given, real = LINKS[case]
    (tmp_path / "kept").mkdir()
    (tmp_path / "kept" / "real.xlsx").write_bytes(EARLIER)
    (tmp_path / "kept" / "real.xlsx").chmod(0o640)
    for link, to in links:
        (tmp_path / link).symlink_to(to)
    before = {p.name for p in tmp_path.iterdir()}, {p.name for p in (tmp_path / "kept").iterdir()}
    result = export(route, tmp_path / given)
    for link, to in links:
        assert os.readlink(tmp_path / link) == to
    assert cell_a2(tmp_path / real) == 2 and result.path == str(tmp_path / real)
    if real.endswith("real.xlsx"):
        assert stat.S_IMODE((tmp_path / real).stat().st_mode) == 0o640
    after = {p.name for p in tmp_path.iterdir()}, {p.name for p in (tmp_path / "kept").iterdir()}
    assert after[0] == before[0] and after[1] == before[1] | {Path(real).name}
    assert os.listdir(scratch) == []


@pytest.mark.parametrize("route", ROUTES)
def test_every_hard_link_sees_the_new_workbook(tmp_path, scratch, route):
    book, other = tmp_path / "book.xlsx", tmp_path / "other" / "same.xlsx"
    other.parent.mkdir()
    book.write_bytes(EARLIER * 1000)  # longer than the workbook: the rest must go
    os.link(book, other)
    export(route, book)
    assert os.path.samefile(book, other) and book.stat().st_nlink == 2
    assert cell_a2(other) == 2 and zipfile.ZipFile(other).testzip() is None
    assert sorted(os.listdir(tmp_path)) == ["book.xlsx", "other", "temp"]
    assert os.listdir(other.parent) == ["same.xlsx"] and os.listdir(scratch) == []


@pytest.mark.skipif(os.geteuid() != 0, reason="only root can give a file to another user")
@pytest.mark.parametrize("route", ROUTES)
def test_the_owner_and_mode_of_the_file_are_kept(tmp_path, route):
    book = tmp_path / "book.xlsx"
    book.write_bytes(EARLIER)
    os.chown(book, 65534, 65534)
    book.chmod(0o604)
    export(route, book)
    kept = book.stat()
    assert (kept.st_uid, kept.st_gid, stat.S_IMODE(kept.st_mode)) == (65534, 65534, 0o604) and cell_a2(book) == 2


@pytest.mark.parametrize("umask", [0o022, 0o077, 0o002], ids=oct)
@pytest.mark.parametrize("route", ROUTES)
def test_a_new_file_gets_the_mode_a_plain_save_gives(tmp_path, route, umask):
    previous = os.umask(umask)
    try:
        openpyxl.Workbook().save(tmp_path / "plain.xlsx")
        export(route, tmp_path / "book.xlsx")
    finally:
        os.umask(previous)
    modes = {name: stat.S_IMODE((tmp_path / name).stat().st_mode) for name in ("plain.xlsx", "book.xlsx")}
    assert modes == {"plain.xlsx": 0o666 & ~umask, "book.xlsx": 0o666 & ~umask}


@pytest.mark.parametrize("route", ROUTES)
def test_a_pipe_is_written_into(tmp_path, scratch, route):
    pipe = tmp_path / "pipe.xlsx"
    os.mkfifo(pipe)
    held = os.open(pipe, os.O_RDWR)  # the pipe's end stays open: the reader sees all the export wrote, then the end
    got = []
    # The read end is open before the export starts, whenever the thread gets to run: a reader
    # opening after every writer had gone would wait for a writer forever.
    source = open(os.open(pipe, os.O_RDONLY), "rb")
    reader = threading.Thread(target=lambda: got.append(source.read()))
    reader.start()
    try:
        export(route, pipe)
    finally:
        os.close(held)
        reader.join()
        source.close()
    assert stat.S_ISFIFO(os.lstat(pipe).st_mode) and sorted(os.listdir(tmp_path)) == ["pipe.xlsx", "temp"]
    assert openpyxl.load_workbook(io.BytesIO(got[0])).active["A2"].value == 2
    assert os.listdir(scratch) == []


@pytest.fixture
def full_device(tmp_path):
    """A device of the test's own that takes no data (the kernel's /dev/full, made again beside the test)."""
    device = tmp_path / "full.xlsx"
    try:
        os.mknod(device, stat.S_IFCHR | 0o666, os.makedev(1, 7))
        with open(device, "wb") as fh:
            fh.write(b"x")
            fh.flush()
    except PermissionError:
        pytest.skip("no device can be made here")
    except OSError:
        pass  # it is the full device
    return device


def test_a_full_device_fails_alike_on_both_routes_naming_the_target(tmp_path, scratch, full_device):
    errors = {route: failure(lambda route=route: export(route, full_device)) for route in ROUTES}
    assert errors["native"] == errors["openpyxl"] == f"OSError: [Errno 28] No space left on device: '{full_device}'"
    assert stat.S_ISCHR(os.lstat(full_device).st_mode)
    assert sorted(os.listdir(tmp_path)) == ["full.xlsx", "temp"] and os.listdir(scratch) == []


# ---- names and errors ------------------------------------------------------------------------------

@pytest.mark.parametrize("route", ROUTES)
def test_a_name_as_long_as_openpyxl_saves_is_saved(tmp_path, route):
    name = "长" * 80 + "x" * 5 + ".xlsx"  # 250 bytes, near the file system's 255
    assert len(os.fsencode(name)) == 250
    openpyxl.Workbook().save(tmp_path / "own.xlsx")  # what openpyxl itself saves
    (tmp_path / name).write_bytes(EARLIER)
    export(route, tmp_path / name)
    assert cell_a2(tmp_path / name) == 2 and sorted(os.listdir(tmp_path)) == sorted([name, "own.xlsx"])


def test_a_folder_removed_during_the_export_is_named_as_the_target(tmp_path, scratch, monkeypatch):
    folder = tmp_path / "gone"
    calls = []

    def currency_label(site):  # the folder goes while the rows are being written
        calls.append(site)
        if len(calls) == 2:
            shutil.rmtree(folder)
        return "$"

    monkeypatch.setattr(xlsx, "currency_label", currency_label)
    monkeypatch.setattr(xlsx, "columns_for_scenario", lambda s, site: [ExportColumn("价格", "p", None, "currency")])
    errors = {}
    for route in ROUTES:
        calls.clear()
        with openpyxl_route() if route == "openpyxl" else nullcontext():
            errors[route] = failure(lambda: xlsx.export_rows_to_xlsx(
                rows=[{"p": 1}, {"p": 2}, {"p": 3}], output_path=folder / "book.xlsx", scenario="s"))
    target = folder / "book.xlsx"
    assert errors["native"] == errors["openpyxl"] == f"FileNotFoundError: [Errno 2] No such file or directory: " \
                                                     f"'{target}'"
    assert os.listdir(scratch) == []


@pytest.mark.parametrize("route", ROUTES)
def test_an_interrupted_sheet_leaves_no_temporary_file_anywhere(tmp_path, scratch, monkeypatch, route):
    from openpyxl.worksheet._writer import ALL_TEMP_FILES, WorksheetWriter

    own = WorksheetWriter.write_rows

    def interrupted(self):  # openpyxl's own sheet file is made and half written
        own(self)
        raise KeyboardInterrupt

    monkeypatch.setattr(WorksheetWriter, "write_rows", interrupted)
    out = tmp_path / "book.xlsx"
    out.write_bytes(EARLIER)
    listed = list(ALL_TEMP_FILES)
    with pytest.raises(KeyboardInterrupt):
        export(route, out)
    assert sorted(os.listdir(tmp_path)) == ["book.xlsx", "temp"] and out.read_bytes() == EARLIER
    assert os.listdir(scratch) == []
    assert ALL_TEMP_FILES == listed  # openpyxl's list of files to remove at exit keeps no removed name


def threads() -> int:
    return len(os.listdir("/proc/self/task"))


@pytest.mark.parametrize("interrupted", [False, True], ids=["saved", "interrupted"])
def test_a_long_sheet_is_deflated_beside_the_export_and_its_thread_always_ends(tmp_path, scratch, monkeypatch,
                                                                               interrupted):
    """A sheet of a few megabytes of XML is deflated on a thread of its own while the rows are written: the
    workbook is the openpyxl route's part for part, and the thread is gone once the export returns or fails."""
    from xlsx_routes import assert_same_parts

    before, seen = threads(), []

    def currency_label(site):  # called once per row: sees the threads mid-export, and may stop it there
        seen.append(threads())
        if interrupted and len(seen) == 1200:
            raise KeyboardInterrupt
        return "$"

    columns = [ExportColumn("价格", "p", None, "currency")] + [ExportColumn(f"t{i}", f"t{i}") for i in range(20)]
    rows = [{"p": k, **{f"t{i}": f"row {k} column {i} {'长' * (k % 7)} & more" for i in range(20)}}
            for k in range(1500)]
    monkeypatch.setattr(xlsx, "currency_label", currency_label)
    monkeypatch.setattr(xlsx, "columns_for_scenario", lambda s, site: columns)
    out = tmp_path / "book.xlsx"
    out.write_bytes(EARLIER)
    if interrupted:
        with pytest.raises(KeyboardInterrupt):
            xlsx.export_rows_to_xlsx(rows=rows, output_path=out, scenario="s")
        assert out.read_bytes() == EARLIER
    else:
        xlsx.export_rows_to_xlsx(rows=rows, output_path=out, scenario="s")
        with openpyxl_route():
            xlsx.export_rows_to_xlsx(rows=rows, output_path=tmp_path / "reference.xlsx", scenario="s")
        assert_same_parts(out, tmp_path / "reference.xlsx")
    assert seen[1100] == before + 1  # the compressor's thread, running by then
    assert threads() == before and os.listdir(scratch) == []


SIZE_LIMITED = textwrap.dedent("""
    import json, random, resource, sys
    from contextlib import nullcontext
    from pathlib import Path
    from tarnix.seller_sprite.export import xlsx
    from xlsx_routes import WORKBOOK_SLACK, WORKBOOK_WARMUP, openpyxl_route
    # Text that hardly compresses: about 600 KB zipped, well past the limit on either route.
    rnd = random.Random(1)
    rows = [{f"c{i}": f"{rnd.getrandbits(96):024x}" for i in range(20)} for k in range(1500)]
    xlsx.export_rows_to_xlsx(rows=rows[:1], output_path=Path(sys.argv[2]), scenario="s")  # everything imported
    limit = 256 * 1024
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    errors = []
    for route in ("native", "openpyxl"):
        try:
            with openpyxl_route() if route == "openpyxl" else nullcontext():
                xlsx.export_rows_to_xlsx(rows=rows, output_path=Path(sys.argv[1]), scenario="s")
            errors.append("saved")
        except Exception as exc:
            errors.append([type(exc).__name__, str(exc), exc.filename if isinstance(exc, OSError) else None])
    print(json.dumps(errors))
""")


def test_a_size_limit_fails_alike_on_both_routes_naming_the_target(tmp_path):
    out = tmp_path / "book.xlsx"
    export("native", out, value=1)
    earlier = out.read_bytes()
    temp = tmp_path / "temp"
    temp.mkdir()
    env = helpers_env(TMPDIR=str(temp))
    run = subprocess.run([sys.executable, "-c", SIZE_LIMITED, str(out), str(temp / "warm.xlsx")], capture_output=True,
                         text=True, timeout=600, env=env)
    assert run.returncode == 0 and run.stderr == "", run.stderr
    native, reference = json.loads(run.stdout)
    assert native == reference == ["OSError", f"[Errno 27] File too large: '{out}'", str(out)]
    assert sorted(os.listdir(tmp_path)) == ["book.xlsx", "temp"] and out.read_bytes() == earlier
    assert os.listdir(temp) == ["warm.xlsx"]


# ---- another user's files ---------------------------------------------------------------------------

AS_ANOTHER_USER = textwrap.dedent("""
    import json, os, sys
    from contextlib import nullcontext
    from pathlib import Path
    import openpyxl
    from tarnix.seller_sprite.export import xlsx
    from xlsx_routes import WORKBOOK_SLACK, WORKBOOK_WARMUP, openpyxl_route
    target, warm = Path(sys.argv[1]), Path(sys.argv[2])
    # Everything an export reads is imported while the interpreter's own files can still be read.
    xlsx.export_rows_to_xlsx(rows=[{"a": 1}], output_path=warm / "n.xlsx", scenario="s")
    with openpyxl_route():
        xlsx.export_rows_to_xlsx(rows=[{"a": 1}], output_path=warm / "o.xlsx", scenario="s")
    if os.geteuid() == 0:
        os.setgroups([])
        os.setgid(65534)
        os.setuid(65534)
    results = []
    for route in ("openpyxl itself", "native", "openpyxl"):
        try:
            if route == "openpyxl itself":
                openpyxl.Workbook().save(target)
            else:
                with openpyxl_route() if route == "openpyxl" else nullcontext():
                    xlsx.export_rows_to_xlsx(rows=[{"a": 2}], output_path=target, scenario="s")
            results.append("saved")
        except Exception as exc:
            results.append(f"{type(exc).__name__}: {exc}")
    print(json.dumps(results))
""")

# (folder mode, the file's mode or None for no file, what all three saves give: "saved" or the error's text)
OTHER_USERS = {
    "a read-only file in a shared folder": (0o777, 0o444, "PermissionError: [Errno 13] Permission denied: '{}'"),
    "a new file in a folder of another user": (0o755, None, "PermissionError: [Errno 13] Permission denied: '{}'"),
    "a writable file in a folder of another user": (0o755, 0o666, "saved"),
    "a writable file of another user in a shared folder with the sticky bit": (0o1777, 0o666, "saved"),
}


@pytest.fixture
def shared_folder(tmp_path):
    """A folder under the system's temporary folder, reachable by every user (tmp_path's parents are not)."""
    folder = Path(tempfile.mkdtemp(prefix="tarnix-shared-", dir="/tmp"))
    folder.chmod(0o755)
    try:
        yield folder
    finally:
        for path in [folder, *folder.rglob("*")]:
            path.chmod(0o777)
        shutil.rmtree(folder)


@pytest.mark.parametrize("case", list(OTHER_USERS))
def test_another_users_files_are_refused_or_written_as_openpyxl_would(tmp_path, shared_folder, case):
    folder_mode, file_mode, expected = OTHER_USERS[case]
    if os.geteuid() != 0 and folder_mode & 0o777 != 0o777:
        pytest.skip("needs a folder of another user: the suite runs as that user only when run as root")
    folder, temp = shared_folder / "folder", shared_folder / "temp"
    folder.mkdir()
    temp.mkdir()
    temp.chmod(0o777)
    target = folder / "book.xlsx"
    if file_mode is not None:
        target.write_bytes(EARLIER)
        target.chmod(file_mode)
    folder.chmod(folder_mode)
    run = subprocess.run([sys.executable, "-c", AS_ANOTHER_USER, str(target), str(tmp_path)], capture_output=True,
                         text=True, timeout=300, env=helpers_env(TMPDIR=str(temp)))
    assert run.returncode == 0 and run.stderr == "", run.stderr
    assert json.loads(run.stdout) == [expected.format(target)] * 3
    if expected == "saved":
        assert cell_a2(target) == 2
    elif file_mode is not None:
        assert target.read_bytes() == EARLIER
    assert os.listdir(folder) == ([] if file_mode is None else ["book.xlsx"]) and os.listdir(temp) == []


# ---- zip64 -----------------------------------------------------------------------------------------

def _records(path: Path, zip64_at: int) -> tuple[bytes, dict[str, zipfile.ZipInfo]]:
    import random

    import zip_probe

    rnd = random.Random(7)
    parts = [("first.xml", b"<a/>" * 10), ("big.xml", rnd.randbytes(5000)), ("after.xml", b"<c>" + b"x" * 50 + b"</c>")]
    zip_probe.write_zip(str(path), parts, zip64_at)
    with zipfile.ZipFile(path) as z:
        assert z.testzip() is None
        assert {name: z.read(name) for name in z.namelist()} == dict(parts)
        return path.read_bytes(), {info.filename: info for info in z.infolist()}


def test_sizes_and_offsets_past_the_limit_get_zip64_records(tmp_path):
    """The writer's limit lowered to 1000 bytes stands in for 4 GiB: the big part is past it in both sizes, the
    part after it starts past it, and so does the central directory."""
    raw, infos = _records(tmp_path / "book.zip", 1000)
    big, after, first = infos["big.xml"], infos["after.xml"], infos["first.xml"]
    local = raw[big.header_offset:big.header_offset + 30]
    assert local[4:6] == (45).to_bytes(2, "little") and local[18:26] == b"\xff" * 8
    name_length, extra_length = int.from_bytes(local[26:28], "little"), int.from_bytes(local[28:30], "little")
    field = raw[big.header_offset + 30 + name_length:][:extra_length]
    assert field == b"\x01\x00\x10\x00" + big.file_size.to_bytes(8, "little") + big.compress_size.to_bytes(8, "little")
    # Central directory: a zip64 field with just the values too large for their own field.
    assert big.extract_version == 45 and len(big.extra) == 4 + 16  # both sizes; its offset is small
    assert after.header_offset > 1000 and len(after.extra) == 4 + 8 and after.extract_version == 45
    assert first.extra == b"" and first.extract_version == 20
    end = raw.rindex(b"PK\x05\x06")
    assert raw.rindex(b"PK\x06\x06") < raw.rindex(b"PK\x06\x07") < end
    assert raw[end + 16:end + 20] == b"\xff" * 4  # the directory's offset is in the zip64 record


def test_an_archive_within_the_limit_has_no_zip64_records(tmp_path):
    raw, infos = _records(tmp_path / "book.zip", 0xFFFFFFFF)
    assert all(info.extra == b"" and info.extract_version == 20 for info in infos.values())
    assert b"PK\x06\x06" not in raw and b"PK\x06\x07" not in raw


# ---- leaks ------------------------------------------------------------------------------------------

@pytest.mark.parametrize("route", ROUTES)
def test_saves_written_in_place_or_refused_do_not_leak(tmp_path, scratch, full_device, monkeypatch, route):
    from openpyxl.worksheet._writer import WorksheetWriter

    monkeypatch.setattr(leakcheck, "PER_CALL_SLACK", WORKBOOK_SLACK)  # openpyxl's and lxml's caches
    book = tmp_path / "book.xlsx"
    book.write_bytes(EARLIER)
    os.link(book, tmp_path / "same.xlsx")
    (tmp_path / "link.xlsx").symlink_to("book.xlsx")
    rows = [{"n": k, "t": f"t{k}"} for k in range(25)]
    with openpyxl_route() if route == "openpyxl" else nullcontext():
        for target in (tmp_path / "link.xlsx", full_device):
            assert_no_leak(xlsx.export_rows_to_xlsx, rows=rows, output_path=target, scenario="s", rounds=40,
                           warmup=WORKBOOK_WARMUP, raises=OSError if target == full_device else None)
        own = WorksheetWriter.write_rows

        def interrupted(self):
            own(self)
            raise KeyboardInterrupt

        monkeypatch.setattr(WorksheetWriter, "write_rows", interrupted)
        assert_no_leak(xlsx.export_rows_to_xlsx, rows=rows, output_path=book, scenario="s", rounds=40,
                       warmup=WORKBOOK_WARMUP, raises=KeyboardInterrupt)
    assert os.listdir(scratch) == [] and cell_a2(tmp_path / "same.xlsx") == 0
