"""The routes every niche scan test runs through, as a pytest fixture.

`parse_niche_scan_html` has a fast route (the native page reader building
the records natively) and the interpreter's route, taken whenever the
objects the fast route stands in for have been rebound. Like CPython's
test_json, which runs each case against the C and the Python
implementation, each test here runs once per route:

- "fast": the module as imported;
- "helpers": `_number` rebound to a pass-through wrapper, so the records are
  built by `_parse_main_row`/`_merge_detail_row` calling the helpers
  (the page is still tokenized natively);
- "parser": `_NicheScanTableParser` rebound to a pass-through subclass, so
  the page goes through the interpreter's HTMLParser and the parser class.

Use it with `from niche_routes import route  # noqa: F401` (autouse).
"""

from __future__ import annotations

import functools

import pytest

from tarnix.seller_sprite.api import niche_scan as ns

ROUTES = ["fast", "helpers", "parser"]
PARSER_CLASS = ns._NicheScanTableParser  # the module's own class, whatever a route rebinds
NUMBER = ns._number


def _pass_through_number():
    @functools.wraps(NUMBER)
    def _number(*args, **kwargs):
        return NUMBER(*args, **kwargs)

    return _number


class _PassThroughParser(PARSER_CLASS):
    def handle_data(self, data):
        super().handle_data(data)


@pytest.fixture(autouse=True, params=ROUTES)
def route(request):
    """The route under test, by name; the module is put back afterwards."""
    with pytest.MonkeyPatch.context() as patch:
        if request.param == "helpers":
            patch.setattr(ns, "_number", _pass_through_number())
        elif request.param == "parser":
            patch.setattr(ns, "_NicheScanTableParser", _PassThroughParser)
        yield request.param
