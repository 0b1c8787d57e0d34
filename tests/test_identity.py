"""The machine identifier and the per-key credential directories."""

from __future__ import annotations

import hashlib
import os
import re
import stat
import subprocess
import sys
import traceback
import uuid
from pathlib import Path

import pytest

from leakcheck import assert_no_leak
from tarnix.mcp import digest_dirs
from tarnix.telemetry import machine_tag

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


@pytest.fixture
def tag_file(tmp_path, monkeypatch) -> Path:
    path = tmp_path / "cfg" / "machine_tag"
    monkeypatch.setattr(machine_tag, "_MACHINE_TAG_FILE", path)
    monkeypatch.setattr(machine_tag, "_cached", None)
    return path


def test_machine_tag_module_surface():
    m = machine_tag
    assert m.__doc__ == "机器唯一标识管理。\n\n在 ~/.config/tarnix/machine_tag 文件中持久化 UUID v4，\n首次运行时自动生成，后续复用（内存缓存 + 文件持久化双层）。\n"
    f = m.get_machine_tag
    assert f.__doc__ == "获取本机唯一标识。\n\n    优先返回内存缓存，其次读取文件，首次运行时生成并持久化。\n\n    Returns:\n        UUID v4 格式的机器唯一标识字符串\n    "
    assert f.__annotations__ == {"return": "str"}
    assert m.uuid is uuid and m.Path is Path
    from tarnix.config import CONFIG_DIR
    assert m.CONFIG_DIR is CONFIG_DIR
    names = [n for n in vars(m) if not n.startswith("__")]
    assert names == ["uuid", "Path", "CONFIG_DIR", "_MACHINE_TAG_FILE", "_cached", "get_machine_tag"]


def test_first_call_creates_file_then_uses_cache(tag_file):
    tag = machine_tag.get_machine_tag()
    assert UUID4.match(tag) and len(tag) == 36
    assert tag_file.read_bytes() == tag.encode()
    tag_file.write_text("changed", encoding="utf-8")
    assert machine_tag.get_machine_tag() is tag  # the cache, not the file
    assert machine_tag._cached is tag


@pytest.mark.parametrize("content, expected", [
    ("0f0e0d0c-0000-4000-8000-000000000001\n  ", "0f0e0d0c-0000-4000-8000-000000000001"),
    ("not-a-uuid", "not-a-uuid"),
    ("\u3000标识\u3000", "标识"),
])
def test_existing_file_is_used_stripped_and_left_alone(tag_file, content, expected):
    tag_file.parent.mkdir(parents=True)
    tag_file.write_text(content, encoding="utf-8")
    assert machine_tag.get_machine_tag() == expected
    assert tag_file.read_text(encoding="utf-8") == content


def test_blank_file_is_replaced(tag_file):
    tag_file.parent.mkdir(parents=True)
    tag_file.write_text(" \n\t", encoding="utf-8")
    tag = machine_tag.get_machine_tag()
    assert UUID4.match(tag) and tag_file.read_text(encoding="utf-8") == tag


def test_unwritable_directory_still_gives_a_stable_tag(monkeypatch):
    # Nobody, root included, can make directories under /proc.
    monkeypatch.setattr(machine_tag, "_MACHINE_TAG_FILE", Path("/proc/tarnix-test/machine_tag"))
    monkeypatch.setattr(machine_tag, "_cached", None)
    tag = machine_tag.get_machine_tag()
    assert UUID4.match(tag) and machine_tag.get_machine_tag() is tag


def test_write_failure_is_ignored(tmp_path, monkeypatch):
    # A file where the directory should be: mkdir raises FileExistsError (an OSError).
    blocker = tmp_path / "blocker"
    blocker.write_text("x")
    monkeypatch.setattr(machine_tag, "_MACHINE_TAG_FILE", blocker / "machine_tag")
    monkeypatch.setattr(machine_tag, "_cached", None)
    tag = machine_tag.get_machine_tag()
    assert UUID4.match(tag) and machine_tag.get_machine_tag() is tag


def test_read_errors_propagate_and_leave_cache(tag_file):
    tag_file.parent.mkdir(parents=True)
    tag_file.write_bytes(b"\xff\xfe bad")
    with pytest.raises(UnicodeDecodeError) as info:
        machine_tag.get_machine_tag()
    assert machine_tag._cached is None
    assert traceback.extract_tb(info.value.__traceback__)[-1].name != "tarnix.telemetry.machine_tag.get_machine_tag"
    assert "tarnix.telemetry.machine_tag.get_machine_tag" in [e.name for e in traceback.extract_tb(info.value.__traceback__)]
    tag_file.unlink()
    tag_file.mkdir()
    with pytest.raises(IsADirectoryError):
        machine_tag.get_machine_tag()


@pytest.mark.parametrize("cached, text", [(5, "Expected str, got int"), ([1], "Expected str, got list")])
def test_non_str_cache_is_refused(monkeypatch, cached, text):
    monkeypatch.setattr(machine_tag, "_cached", cached)
    with pytest.raises(TypeError) as info:
        machine_tag.get_machine_tag()
    assert str(info.value) == text
    entry = traceback.extract_tb(info.value.__traceback__)[-1]
    assert (entry.name, entry.filename) == ("tarnix.telemetry.machine_tag.get_machine_tag", "tarnix/telemetry/machine_tag.py")


@pytest.mark.parametrize("call, text", [
    (lambda: machine_tag.get_machine_tag(1), "get_machine_tag() takes no arguments (1 given)"),
    (lambda: machine_tag.get_machine_tag(x=1), "get_machine_tag() takes no keyword arguments"),
    (lambda: machine_tag.get_machine_tag(1, x=1), "get_machine_tag() takes no keyword arguments"),
])
def test_machine_tag_takes_no_arguments(call, text):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == text


def test_default_location_follows_config_dir(tmp_path):
    env = dict(os.environ, TARNIX_CONFIG_DIR=str(tmp_path / "conf"))
    code = "from tarnix.telemetry.machine_tag import get_machine_tag; print(get_machine_tag())"
    runs = [subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                           cwd=str(Path(sys.path[0])), timeout=60) for _ in range(2)]
    assert runs[0].returncode == 0, runs[0].stderr
    tag = runs[0].stdout.strip()
    assert runs[1].stdout.strip() == tag  # the next process reuses the file
    assert (tmp_path / "conf" / "machine_tag").read_text(encoding="utf-8") == tag


# ---- credential directories -------------------------------------------------------

def expected_name(key: str, agent: str | None = None) -> str:
    text = f"{key}::{agent}" if agent else key
    return hashlib.sha256(text.encode("utf-8")).hexdigest()[:16]


def test_digest_dirs_surface():
    m = digest_dirs
    assert m.__doc__ == "MCP 凭证目录隔离模块。\n\n提供基于 API Key 哈希的凭证存储目录映射，实现多用户场景下的\n凭证物理隔离。\n"
    f = m.get_credential_dir_for_key
    assert f.__annotations__ == {"api_key": "str", "base_root": "Path", "agent_name": "str | None", "return": "Path"}
    assert f.__defaults__ == (None,)
    assert f.__doc__.startswith("将 API Key（+ 可选 agent_name）映射为固定长度的目录名。\n\n    传入 agent_name")
    assert '分隔符 "::" 防止' in f.__doc__ and f.__doc__.endswith("        该 API Key + Agent 对应的凭证隔离目录路径\n    ")
    assert m.hashlib is hashlib and m.Path is Path


@pytest.mark.parametrize("key, agent", [
    ("sk-test", None), ("sk-test", ""), ("sk-test", "claude-code"), ("密钥🔑", "cursor"), ("", None), ("a" * 5000, "x"),
])
def test_directory_name_and_mode(tmp_path, key, agent):
    path = digest_dirs.get_credential_dir_for_key(key, tmp_path / "root", agent)
    assert path == tmp_path / "root" / expected_name(key, agent)
    assert re.fullmatch(r"[0-9a-f]{16}", path.name)
    assert path.is_dir() and stat.S_IMODE(path.stat().st_mode) == 0o700


def test_agents_separate_and_empty_agent_is_none(tmp_path):
    f = digest_dirs.get_credential_dir_for_key
    assert f("k", tmp_path) == f("k", tmp_path, "") == f(api_key="k", base_root=tmp_path, agent_name=None)
    assert len({f("k", tmp_path), f("k", tmp_path, "claude-code"), f("k", tmp_path, "cursor")}) == 3


def test_existing_directory_is_reset_to_private(tmp_path):
    path = digest_dirs.get_credential_dir_for_key("k", tmp_path)
    (path / "token").write_text("keep")
    path.chmod(0o777)
    assert digest_dirs.get_credential_dir_for_key("k", tmp_path) == path
    assert stat.S_IMODE(path.stat().st_mode) == 0o700 and (path / "token").read_text() == "keep"


def test_filesystem_errors_propagate(tmp_path):
    (tmp_path / "file").write_text("x")
    with pytest.raises(NotADirectoryError):
        digest_dirs.get_credential_dir_for_key("k", tmp_path / "file")


def test_base_root_without_slash_operator():
    with pytest.raises(TypeError) as info:
        digest_dirs.get_credential_dir_for_key("k", "/tmp/plain-str")
    assert "unsupported operand type(s) for /" in str(info.value)


@pytest.mark.parametrize("args, kwargs, text", [
    ((b"k", Path("/x")), {}, "Argument 'api_key' has incorrect type (expected str, got bytes)"),
    (("k", Path("/x"), 5), {}, "Argument 'agent_name' has incorrect type (expected str, got int)"),
    (("k",), {}, "get_credential_dir_for_key() takes at least 2 positional arguments (1 given)"),
    (("k", Path("/x"), None, 1), {}, "get_credential_dir_for_key() takes at most 3 positional arguments (4 given)"),
    (("k", Path("/x")), {"agent": "a"}, "get_credential_dir_for_key() got an unexpected keyword argument 'agent'"),
    (("k", Path("/x")), {"api_key": "a"}, "get_credential_dir_for_key() got multiple values for keyword argument 'api_key'"),
])
def test_digest_dirs_argument_errors(args, kwargs, text):
    with pytest.raises(TypeError) as info:
        digest_dirs.get_credential_dir_for_key(*args, **kwargs)
    assert str(info.value) == text
    assert traceback.extract_tb(info.value.__traceback__)[-1].name == "tarnix.mcp.digest_dirs.get_credential_dir_for_key"


def test_no_leaks(tmp_path, tag_file):
    assert_no_leak(machine_tag.get_machine_tag)  # the first call writes tag_file, the others use the cache
    assert_no_leak(machine_tag.get_machine_tag, 1, raises=TypeError)

    def uncached():
        machine_tag._cached = None
        return machine_tag.get_machine_tag()
    assert_no_leak(uncached)
    tag_file.unlink()
    assert_no_leak(uncached)  # the generating road (file written once, then read)
    assert_no_leak(digest_dirs.get_credential_dir_for_key, "k", tmp_path, "agent")
    assert_no_leak(digest_dirs.get_credential_dir_for_key, 1, tmp_path, raises=TypeError)
