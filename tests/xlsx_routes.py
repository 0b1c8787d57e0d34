"""The export's two routes, side by side: forcing the openpyxl route, telling
which route ran, and comparing two workbooks part by part."""

from __future__ import annotations

import re
import sys
import zipfile
from contextlib import contextmanager
from pathlib import Path
from xml.etree.ElementTree import canonicalize

import openpyxl
from openpyxl.workbook.workbook import Workbook

# openpyxl's and lxml's own caches keep turning over for a few hundred
# workbooks (several allocator blocks per workbook at first, fewer than one
# after a hundred or so), so the leak checks of whole exports warm up longer
# and allow this many blocks per call: still far below one object per cell (a
# call writes 25 rows of 4 or 5 cells, plus the words sheet). Smaller
# functions get the strict default.
WORKBOOK_SLACK = 4
WORKBOOK_WARMUP = 120

# The creation and save times of the document properties differ between
# any two saves; everything else must not.
_TIMES = re.compile(rb"<dcterms:(created|modified)[^>]*>[^<]*</dcterms:\1>")


class StandInWorkbook(Workbook):
    """A plain subclass: not openpyxl's own class, so the export takes the openpyxl route."""


@contextmanager
def openpyxl_route():
    """Runs the exports inside on the openpyxl route (a stand-in Workbook)."""
    own = openpyxl.Workbook
    openpyxl.Workbook = StandInWorkbook
    try:
        yield
    finally:
        openpyxl.Workbook = own


@contextmanager
def calls_of(function):
    """The calls of a Python function made inside (as the names of their first argument's type), seen by a
    profile hook: nothing is rebound, so the export keeps using the parts it kept from openpyxl as it is."""
    code, seen, outer = function.__code__, [], sys.getprofile()

    def hook(frame, event, arg):
        if event == "call" and frame.f_code is code:
            seen.append(type(frame.f_locals.get(code.co_varnames[0])).__name__)
        if outer is not None:
            outer(frame, event, arg)

    sys.setprofile(hook)
    try:
        yield seen
    finally:
        sys.setprofile(outer)


def counting_saves():
    """Counts openpyxl saves: the openpyxl route saves through openpyxl, the native route never does."""
    return calls_of(Workbook.save)


def made_workbooks():
    """Counts the openpyxl workbooks made: the native route makes one only where openpyxl must serialise
    something it has not kept."""
    return calls_of(Workbook.__init__)


def parts(path: str | Path) -> dict[str, str]:
    """Every part of a workbook, canonical XML, document times removed."""
    with zipfile.ZipFile(path) as z:
        return {name: canonicalize(_TIMES.sub(b"", z.read(name)).decode("utf-8")) for name in z.namelist()}


# A sheet's cells, between the bytes around them.
_CELLS = re.compile(rb"<sheetData>.*</sheetData>|<sheetData/>", re.S)


def around_cells(path: str | Path) -> dict[str, bytes]:
    """Every part's bytes as stored, document times and the sheets' cells removed: what the export writes
    around the cells is openpyxl's own serialisation, byte for byte, on both routes."""
    with zipfile.ZipFile(path) as z:
        return {name: _CELLS.sub(b"<sheetData/>", _TIMES.sub(b"", z.read(name))) for name in z.namelist()}


def assert_same_parts(native: str | Path, reference: str | Path) -> None:
    a, b = parts(native), parts(reference)
    assert sorted(a) == sorted(b)
    for name in b:
        assert a[name] == b[name], name
    assert around_cells(native) == around_cells(reference)
