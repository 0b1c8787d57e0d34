"""Reading the command line's inputs and writing its outputs.

Every file a command writes goes through ``atomic_output``: the content goes
to a temporary file in the target's own folder, is flushed to disk, and only
then renamed over the target, so a failure or Ctrl-C part-way leaves an
earlier file as it was; a writer that saves so itself gets the target through
``save_target``. "-" names stdout for outputs and stdin for inputs.
"""

from __future__ import annotations

import errno
import os
import shutil
import stat
import sys
import tempfile
from contextlib import contextmanager
from pathlib import Path
from typing import Iterable, Iterator

from tarnix.cli import CommandError, UsageError

STDIO = "-"


def _why(exc: OSError) -> str:
    return exc.strerror or " ".join(str(exc).split())


def make_folder(folder: Path) -> None:
    """Creates a folder and its parents, or says in one line why it cannot."""
    try:
        folder.mkdir(parents=True, exist_ok=True)
    except FileExistsError as exc:
        raise CommandError(f"cannot create folder {folder}: {exc.filename or folder} is a file, not a folder") \
            from exc
    except NotADirectoryError as exc:
        blocker = next((p for p in [folder, *folder.parents] if p.exists() and not p.is_dir()), folder)
        raise CommandError(f"cannot create folder {folder}: {blocker} is a file, not a folder") from exc
    except OSError as exc:
        raise CommandError(f"cannot create folder {folder}: {_why(exc)}") from exc


def _sync_folder(folder: Path) -> None:
    try:
        fd = os.open(folder, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def _fsync_file(path: Path) -> None:
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _new_file_mode(target: Path) -> int:
    try:
        return stat.S_IMODE(target.stat().st_mode)
    except OSError:
        umask = os.umask(0)
        os.umask(umask)
        return 0o666 & ~umask


@contextmanager
def _named_as(shown: str | Path, temp: Path) -> Iterator[None]:
    """An error of the writer in writing the output (naming its temporary file, or a full disk) names the target."""
    try:
        yield
    except OSError as exc:
        named = {os.fspath(name) for name in (exc.filename, exc.filename2) if isinstance(name, (str, os.PathLike))}
        if str(temp) not in named and exc.errno not in (errno.ENOSPC, errno.EFBIG, errno.EDQUOT):
            raise
        raise CommandError(f"cannot write {shown}: {_why(exc)}") from exc


def _copy_to_stream(source: Path, stream) -> None:
    with open(source, "rb") as fh:
        shutil.copyfileobj(fh, stream)
    stream.flush()


# Longest target name whose temporary name (".NAME.XXXXXXXX.part") stays
# within the 255 bytes a file name may have.
_NAMED_TEMP_LIMIT = 255 - len(".") - len(".XXXXXXXX.part")


@contextmanager
def atomic_output(target: str | os.PathLike[str], *, suffix: str = "") -> Iterator[Path]:
    """A temporary path to write into; on success it becomes ``target``.

    ``target`` "-" sends the bytes to stdout; an existing device or pipe
    (/dev/null, /dev/stdout, a FIFO) is written through, not replaced.
    """
    name = os.fspath(target)
    path = Path(name)
    if name == STDIO or (path.exists() and not path.is_file() and not path.is_dir()):
        # No rename is possible: make the whole content first, then stream it.
        with tempfile.TemporaryDirectory(prefix="tarnix-") as scratch:
            temp = Path(scratch) / f"output{suffix or path.suffix}"
            with _named_as("stdout" if name == STDIO else path, temp):
                yield temp
            try:
                if name == STDIO:
                    sys.stdout.flush()
                    _copy_to_stream(temp, sys.stdout.buffer)
                else:
                    with open(path, "wb") as sink:
                        _copy_to_stream(temp, sink)
            except BrokenPipeError:
                raise
            except OSError as exc:
                raise CommandError(f"cannot write {'stdout' if name == STDIO else path}: {_why(exc)}") from exc
        return
    if path.is_symlink():
        path = Path(os.path.realpath(path))  # replace the file the link points to, keep the link
    if path.is_dir():
        raise UsageError(f"{path} is a folder; give a file name to write")
    folder = path.parent if str(path.parent) else Path(".")
    make_folder(folder)
    try:
        # The temporary name carries the target's where it fits, so a stray one
        # says whose it was; a name near the file system's limit gets a short one.
        prefix = f".{path.name}." if len(os.fsencode(path.name)) <= _NAMED_TEMP_LIMIT else ".tarnix-"
        fd, temp_name = tempfile.mkstemp(prefix=prefix, suffix=".part", dir=folder)
    except OSError as exc:
        raise CommandError(f"cannot write {path}: {_why(exc)} (in folder {folder})") from exc
    os.close(fd)
    temp = Path(temp_name)
    try:
        with _named_as(path, temp):
            yield temp
        try:
            os.chmod(temp, _new_file_mode(path))
            _fsync_file(temp)
            os.replace(temp, path)
        except OSError as exc:
            raise CommandError(f"cannot write {path}: {_why(exc)}") from exc
        _sync_folder(folder)
    finally:
        # Gone after a successful rename; otherwise the half-written file goes.
        try:
            temp.unlink()
        except FileNotFoundError:
            pass
        except OSError:
            pass


def _saved_in_place(path: Path) -> bool:
    """Whether a writer that saves atomically itself can be given ``path``: a new name, or a regular file
    of one name, in an existing folder the user may write; every other target goes through atomic_output,
    which has the words for it."""
    try:
        st = path.stat()
    except FileNotFoundError:
        st = None
    except OSError:
        return False
    if st is not None and not (stat.S_ISREG(st.st_mode) and st.st_nlink == 1 and os.access(path, os.W_OK)):
        return False
    folder = path.parent if str(path.parent) else Path(".")
    return folder.is_dir() and os.access(folder, os.W_OK | os.X_OK)


@contextmanager
def save_target(target: str | os.PathLike[str], *, suffix: str = "") -> Iterator[Path]:
    """The path to give a writer whose own save is atomic (a temporary file beside the target, renamed
    over it once complete, as the workbook export saves).

    Where the writer can save into the target itself, that is the path, and
    the file is written and flushed to disk once; otherwise (stdout, devices,
    pipes, a folder still to be made, a target the user may not replace in
    place) it is atomic_output's temporary path. Errors read as atomic_output's.
    """
    name = os.fspath(target)
    path = Path(name)
    shown = Path(os.path.realpath(path)) if name != STDIO and path.is_symlink() else path
    if name == STDIO or not _saved_in_place(shown):
        with atomic_output(target, suffix=suffix) as temp:
            yield temp
        return
    with _named_as(shown, path):
        yield path


def write_text(target: str | os.PathLike[str], text: str) -> None:
    """Writes UTF-8 text atomically ("-": stdout)."""
    with atomic_output(target) as temp:
        try:
            temp.write_text(text, encoding="utf-8")
        except OSError as exc:
            raise CommandError(f"cannot write {target}: {_why(exc)}") from exc


def read_bytes(source: str, what: str) -> bytes:
    """The bytes of an input file ("-": stdin), or one line saying why not."""
    if source == STDIO:
        return sys.stdin.buffer.read()
    try:
        return Path(source).read_bytes()
    except IsADirectoryError as exc:
        raise CommandError(f"cannot read {what} {source}: it is a folder") from exc
    except OSError as exc:
        raise CommandError(f"cannot read {what} {source}: {_why(exc)}") from exc


def decode_utf8(raw: bytes, source: str, what: str) -> str:
    """UTF-8 text (a byte-order mark is dropped); bad bytes are named by line and column."""
    try:
        return raw.decode("utf-8-sig")
    except UnicodeDecodeError as exc:
        start = exc.start
        line = raw.count(b"\n", 0, start) + 1
        column = start - (raw.rfind(b"\n", 0, start) + 1) + 1
        name = "stdin" if source == STDIO else source
        raise CommandError(f"{what} {name} is not UTF-8 text: byte 0x{raw[start]:02x} at line {line}, "
                           f"column {column}") from exc


def read_text(source: str, what: str) -> str:
    return decode_utf8(read_bytes(source, what), source, what)


def same_file(a: str, b: str) -> bool:
    if STDIO in (a, b):
        return False
    try:
        return os.path.samefile(a, b)
    except OSError:
        return os.path.abspath(a) == os.path.abspath(b)


def refuse_overwriting_inputs(output: str | None, inputs: Iterable[str | None], option: str) -> None:
    """An output that would replace one of the command's own inputs is refused before any work."""
    if output is None:
        return
    if not output:
        raise UsageError(f"{option} is an empty path; give a file name to write ('-' for stdout)")
    for source in inputs:
        if source is not None and same_file(output, source):
            raise UsageError(f"{option} {output} is also an input; write to another file")
