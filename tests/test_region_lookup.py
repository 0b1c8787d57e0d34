"""Marketplace lookup: country codes to marketplaces and product page URLs."""

from __future__ import annotations

import subprocess
import sys
import traceback

import pytest

from leakcheck import assert_no_leak
from tarnix.amazon_rufus.domain.exceptions import UnsupportedMarketplaceError
from tarnix.amazon_rufus.domain.models import Marketplace
from tarnix.amazon_rufus.runtime import region_lookup as rl

ORIGINS = {"US": "https://www.amazon.com", "UK": "https://www.amazon.co.uk",
           "DE": "https://www.amazon.de", "JP": "https://www.amazon.co.jp"}


def test_surface():
    assert rl.__doc__ == "Amazon 国家站点固定映射。"
    assert list(rl._MARKETPLACES) == ["US", "UK", "DE", "JP"]
    assert rl._MARKETPLACES == {k: Marketplace(country=k, base_url=v) for k, v in ORIGINS.items()}
    assert rl.resolve_marketplace.__annotations__ == {"country": "str", "return": "Marketplace"}
    assert rl.build_product_url.__annotations__ == {"asin": "str", "country": "str", "return": "str"}
    assert rl.resolve_marketplace.__doc__ == "按国家名解析 Amazon 站点。"
    assert rl.build_product_url.__doc__ == "构造商品详情页 URL。"
    assert rl.Marketplace is Marketplace and rl.UnsupportedMarketplaceError is UnsupportedMarketplaceError


@pytest.mark.parametrize("code, key", [("us", "US"), (" Us ", "US"), ("US\n", "US"), ("\u3000jp\t", "JP"),
                                       ("uk", "UK"), ("De", "DE")])
def test_resolve(code, key):
    assert rl.resolve_marketplace(code) is rl._MARKETPLACES[key]
    assert rl.resolve_marketplace(country=code) is rl.resolve_marketplace(code)


@pytest.mark.parametrize("code", ["GB", "", " fr ", "u s", "ＵＳ"])
def test_unsupported(code):
    with pytest.raises(UnsupportedMarketplaceError) as info:
        rl.resolve_marketplace(code)
    assert str(info.value) == f"不支持的国家: {code}，支持: DE, JP, UK, US"
    assert type(info.value.__cause__) is KeyError and info.value.__suppress_context__
    entry = traceback.extract_tb(info.value.__traceback__)[-1]
    assert (entry.name, entry.filename) == ("tarnix.amazon_rufus.runtime.region_lookup.resolve_marketplace",
                                            "tarnix/amazon_rufus/runtime/region_lookup.py")


@pytest.mark.parametrize("asin, country, url", [
    (" b0abc12345 ", "jp", "https://www.amazon.co.jp/dp/B0ABC12345"),
    ("B0X", "US", "https://www.amazon.com/dp/B0X"),
    ("", "de", "https://www.amazon.de/dp/"),
    ("a/b?c", "uk", "https://www.amazon.co.uk/dp/A/B?C"),  # no validation or escaping
])
def test_product_url(asin, country, url):
    assert rl.build_product_url(asin, country) == url


def test_product_url_unsupported_passes_error_through():
    with pytest.raises(UnsupportedMarketplaceError) as info:
        rl.build_product_url("x", "fr")
    names = [e.name for e in traceback.extract_tb(info.value.__traceback__)][-2:]
    assert names == ["tarnix.amazon_rufus.runtime.region_lookup.build_product_url",
                     "tarnix.amazon_rufus.runtime.region_lookup.resolve_marketplace"]


def test_globals_rebound_from_outside(monkeypatch):
    class Odd:
        def __format__(self, spec):
            return "https://odd.example"
    monkeypatch.setitem(rl._MARKETPLACES, "XX", Marketplace(country="XX", base_url=Odd()))
    assert rl.build_product_url("a", "xx") == "https://odd.example/dp/A"
    with pytest.raises(UnsupportedMarketplaceError) as info:
        rl.resolve_marketplace("fr")
    assert str(info.value).endswith("支持: DE, JP, UK, US, XX")
    monkeypatch.setattr(rl, "resolve_marketplace", lambda c: Marketplace(country=c, base_url="https://x.test"))
    assert rl.build_product_url("a", "zz") == "https://x.test/dp/A"
    monkeypatch.delattr(rl, "_MARKETPLACES")
    monkeypatch.undo()
    monkeypatch.delattr(rl, "_MARKETPLACES")
    with pytest.raises(NameError) as info:
        rl.resolve_marketplace("us")
    assert str(info.value) == "name '_MARKETPLACES' is not defined"


@pytest.mark.parametrize("call, text", [
    (lambda: rl.resolve_marketplace(None), "Argument 'country' has incorrect type (expected str, got NoneType)"),
    (lambda: rl.build_product_url(b"x", "us"), "Argument 'asin' has incorrect type (expected str, got bytes)"),
    (lambda: rl.build_product_url("x", 1), "Argument 'country' has incorrect type (expected str, got int)"),
    (lambda: rl.build_product_url("x"), "build_product_url() takes exactly 2 positional arguments (1 given)"),
    (lambda: rl.resolve_marketplace(), "resolve_marketplace() takes exactly 1 positional argument (0 given)"),
    (lambda: rl.resolve_marketplace("us", "x"), "resolve_marketplace() takes exactly 1 positional argument (2 given)"),
    (lambda: rl.resolve_marketplace(code="us"), "resolve_marketplace() takes exactly 1 positional argument (0 given)"),
])
def test_argument_errors(call, text):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == text


def test_no_leaks():
    assert_no_leak(rl.resolve_marketplace, " us ")
    assert_no_leak(rl.resolve_marketplace, "fr", raises=UnsupportedMarketplaceError)
    assert_no_leak(rl.build_product_url, " b0abc ", "jp")
    assert_no_leak(rl.build_product_url, "b0abc", "zz", raises=UnsupportedMarketplaceError)
    assert_no_leak(rl.build_product_url, "b0abc", 5, raises=TypeError)


def test_the_hosts_marketplace_is_a_frozen_record():
    """The stand-in host record the table is made of: equal and hashed by its fields, refusing assignment,
    printed and copied like the dataclass records of the host."""
    import copy
    import pickle

    us = rl._MARKETPLACES["US"]
    assert us == Marketplace("US", ORIGINS["US"]) and hash(us) == hash(Marketplace("US", ORIGINS["US"]))
    assert us != Marketplace("UK", ORIGINS["US"]) and us != ("US", ORIGINS["US"])
    assert repr(us) == "Marketplace(country='US', base_url='https://www.amazon.com')"
    for change in (lambda: setattr(us, "country", "UK"), lambda: delattr(us, "base_url")):
        with pytest.raises(AttributeError, match="field"):
            change()
    assert copy.deepcopy(us) == us == pickle.loads(pickle.dumps(us)) and us.country == "US"


def test_the_hosts_replay_records_are_made_when_first_named():
    code = ("import sys; import tarnix.amazon_rufus.domain.models as m; print('dataclasses' in sys.modules); "
            "from tarnix.amazon_rufus.domain.models import AnswerData, SeedRequestRecord; "
            "print(AnswerData is m.RufusAnswer, AnswerData().to_record()['isSuccess'], 'dataclasses' in sys.modules);"
            "m.Missing")
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert run.stdout.split() == ["False", "True", "True", "True"]
    assert run.stderr.splitlines()[-1] == ("AttributeError: module 'tarnix.amazon_rufus.domain.models' has no "
                                           "attribute 'Missing'")
