"""What the lines that print and exit print, kept between runs: the main help and the completion scripts.

argparse (with re and gettext) costs about as much as the interpreter's own
start, argcomplete's completion script (its quoting needs re) more than half
of one, and what they print is the same text for as long as what it is made
from stays the same. An entry records all of that, and is used only while
every part still holds:

- the interpreter (version, executable, module path), the entry's name (the
  width the help is wrapped to, the shell) and the language settings gettext
  reads;
- every module file that was loaded when the text was made (argparse,
  gettext, textwrap, re, argcomplete's script, the command line's own
  files...), by modification time and size, the rule the interpreter keeps
  its own byte code by; a file changed shortly before or while the text was
  made is not trusted, and the text is not kept that time;
- where gettext took part, the translation files it looked for and did not
  find: one installed later would change the help.

An entry that does not match, cannot be read, is not whole or is not the
user's own file is not used: the text is made anew and the entry written
again, into a temporary file renamed over the old one, so that a reader
meets a whole entry or none. A cache folder that is missing is made; one that
cannot be written only means the text is not kept. Entries live in
$XDG_CACHE_HOME/tarnix (else ~/.cache/tarnix), one per name and interpreter.
"""

from __future__ import annotations

import os
import stat
import sys
import time

TYPE_CHECKING = False  # typing itself is not loaded at run time
if TYPE_CHECKING:
    from collections.abc import Iterable

_FORMAT = "tarnix kept text 1"
_LIMIT = 1 << 20  # far above any of the texts; a bigger file is not an entry
# A module file changed this close to the start of the run (or later) may be
# newer than what was loaded: the interpreter's start and the file system's
# time steps both fit in it.
_SETTLED_NS = 5 * 10**9
_STARTED_NS = time.time_ns()
_LANGUAGE = ("LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG")  # gettext's own order


def _folder() -> str | None:
    home = os.environ.get("XDG_CACHE_HOME") or ""
    if not os.path.isabs(home):  # a relative one is to be ignored
        home = os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(home, "tarnix") if os.path.isabs(home) else None


def _entry_path(name: str) -> str | None:
    folder, tag = _folder(), sys.implementation.cache_tag
    return None if folder is None or tag is None else os.path.join(folder, f"{name}.{tag}")


def _key(name: str) -> str:
    # repr keeps it one line whatever the parts hold.
    return repr((sys.version, sys.executable, sys.path, name, [os.environ.get(each) for each in _LANGUAGE]))


def _stamp(info: os.stat_result) -> str:
    return f"{info.st_mtime_ns} {info.st_size}"


def _read(path: str) -> bytes | None:
    try:
        # Not blocking: a pipe or a device in the entry's place is refused, not waited on.
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        info = os.fstat(fd)
        # Another user's file is not taken for ours (an XDG_CACHE_HOME others can write): its text would
        # reach the terminal as it is.
        if not stat.S_ISREG(info.st_mode) or info.st_uid != os.getuid() or info.st_size > _LIMIT:
            return None
        data = b""
        while len(data) <= _LIMIT and (chunk := os.read(fd, _LIMIT + 1 - len(data))):
            data += chunk
        return data if len(data) <= _LIMIT else None
    except OSError:
        return None
    finally:
        os.close(fd)


def kept(name: str) -> str | None:
    """The text kept under this name (e.g. "main-help-80"), or None when there is none that still holds."""
    path = _entry_path(name)
    data = None if path is None else _read(path)
    if data is None:
        return None
    head, marker, rest = data.partition(b"\ntext ")
    length, newline, body = rest.partition(b"\n")
    if not marker or not newline or length != str(len(body)).encode():
        return None  # not whole
    try:
        lines = head.decode("utf-8").split("\n")
        text = body.decode("utf-8")
    except UnicodeDecodeError:
        return None
    if lines[:2] != [_FORMAT, f"key {_key(name)}"] or not lines[2:]:
        return None
    for line in lines[2:]:
        kind, _, rest_of_line = line.partition(" ")
        if kind == "file":
            mtime, _, rest_of_line = rest_of_line.partition(" ")
            size, _, source = rest_of_line.partition(" ")
            try:
                if _stamp(os.stat(source)) != f"{mtime} {size}":
                    return None
            except (OSError, ValueError):  # ValueError: a name with a NUL
                return None
        elif kind != "absent" or os.path.exists(rest_of_line):
            return None
    return text


def keep(name: str, text: str, made_from: Iterable[str] = ()) -> None:
    """Keeps the text just made under this name; quietly nothing where it cannot be kept whole.

    ``made_from``: source files that made it besides the modules loaded (a module run outside the import
    system's registry).
    """
    path = _entry_path(name)
    lines = None if path is None else _sources(made_from)
    translations = [] if "gettext" not in sys.modules else _untranslated()
    if lines is None or translations is None:
        return
    body = text.encode("utf-8")
    head = "\n".join([_FORMAT, f"key {_key(name)}", *lines, *translations, f"text {len(body)}"])
    _write(path, head.encode("utf-8") + b"\n" + body)


def _sources(made_from: Iterable[str]) -> list[str] | None:
    """A "file" line for every module file loaded; None when one cannot be recorded or is not settled."""
    names = {getattr(module, "__file__", None) for module in list(sys.modules.values())}
    names.update(made_from, [sys.executable])
    lines = []
    for name in sorted(name for name in names if isinstance(name, str)):
        if not os.path.isabs(name) or "\n" in name:
            return None
        try:
            info = os.stat(name)
        except OSError:
            return None
        if info.st_mtime_ns > _STARTED_NS - _SETTLED_NS:
            return None
        lines.append(f"file {_stamp(info)} {name}")
    return lines


def _untranslated() -> list[str] | None:
    """An "absent" line for every translation file gettext looked for; None when one exists.

    The files are the ones gettext.find tries, in its order, up to the C locale.
    """
    import gettext

    expand = getattr(gettext, "_expand_lang", None)
    if expand is None:
        return None
    domain = gettext.textdomain()
    folder = gettext.bindtextdomain(domain)  # the folder, unchanged
    languages: list[str] = []
    for name in _LANGUAGE:
        if os.environ.get(name):
            languages = os.environ[name].split(":")
            break
    if "C" not in languages:
        languages.append("C")
    tried: list[str] = []
    for language in languages:
        for each in expand(language):
            if each not in tried:
                tried.append(each)
    lines = []
    for language in tried:
        if language == "C":
            break
        name = os.path.join(folder, language, "LC_MESSAGES", f"{domain}.mo")
        if os.path.exists(name) or "\n" in name:
            return None
        lines.append(f"absent {name}")
    return lines


def _write(path: str, entry: bytes) -> None:
    # A name of this process's own (tempfile would load shutil and random for it), made only if new.
    temp = os.path.join(os.path.dirname(path), f".{os.path.basename(path)}-{os.getpid()}-{time.time_ns()}.tmp")
    try:
        os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
        fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
    except OSError:
        return
    try:
        with open(fd, "wb") as out:
            out.write(entry)
        os.replace(temp, path)
        temp = None
    except OSError:
        pass
    finally:
        if temp is not None:  # also when interrupted: nothing of it is left behind
            try:
                os.unlink(temp)
            except OSError:
                pass
