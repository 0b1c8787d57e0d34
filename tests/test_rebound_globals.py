"""Module globals rebound from outside to something unexpected: each call fails as the module's
Python form would (the interpreter's own error), never with a crash or a SystemError."""

from __future__ import annotations

import base64
import binascii
import importlib
import json
from pathlib import Path
from types import SimpleNamespace

import pytest

from leakcheck import assert_no_leak

NOT_EXCEPTION = (TypeError, "exceptions must derive from BaseException")
EIGHT_BYTES = base64.b64encode(b"0" * 8).decode()


def _resolve(m):
    return m.resolve_marketplace("fr")


def _payload(m):
    return m.RufusReplayService().build_payload("{not json", "q")


def _decrypt_bad_base64(m):
    return m.decrypt_integration_account_value("!!!not base64!!!", "k")


def _decrypt_short(m):
    return m.decrypt_integration_account_value(EIGHT_BYTES, "k")


def _no_match(m):
    return m._raise_match_error("x", [], scope="s")


def _decrypt_blocks(m):
    return m.decrypt_integration_account_value(base64.b64encode(b"0" * 32).decode(), "k")


def _product_url(m):
    return m.build_product_url("a", "us")


def _category_key(m):
    return m._category_key({})


def _credential_dir(m):
    return m.get_credential_dir_for_key("k", Path("/nonexistent-root"))


def _machine_tag(m):
    return m.get_machine_tag()


def _hash_giving(value):
    return SimpleNamespace(sha256=lambda data: SimpleNamespace(digest=lambda: value, hexdigest=lambda: value))


REGION = "tarnix.amazon_rufus.runtime.region_lookup"
REPLAY = "tarnix.amazon_rufus.services.replay"
LOGINS = "tarnix.shared.linked_logins"
CATEGORIES = "tarnix.seller_sprite.api.categories"
DIGEST_DIRS = "tarnix.mcp.digest_dirs"
MACHINE_TAG = "tarnix.telemetry.machine_tag"
CANNOT_CATCH = (TypeError, "catching classes that do not inherit from BaseException is not allowed")
NOT_SUBSCRIPTABLE = (TypeError, "'int' object is not subscriptable")

# (module, global, replacement, call, expected type and message, the exception's context type)
CASES = [
    (REGION, "UnsupportedMarketplaceError", str, _resolve, NOT_EXCEPTION, KeyError),
    (REGION, "UnsupportedMarketplaceError", lambda *a: None, _resolve, NOT_EXCEPTION, KeyError),
    (REGION, "UnsupportedMarketplaceError", lambda *a: LookupError, _resolve, (LookupError, ""), KeyError),
    (REGION, "UnsupportedMarketplaceError", int, _resolve,
     (ValueError, "invalid literal for int() with base 10: '不支持的国家: fr，支持: DE, JP, UK, US'"), KeyError),
    (REPLAY, "RufusReplayError", str, _payload, NOT_EXCEPTION, json.JSONDecodeError),
    (REPLAY, "RufusReplayError", lambda *a: None, _payload, NOT_EXCEPTION, json.JSONDecodeError),
    (LOGINS, "IntegrationAccountBadJsonError", str, _decrypt_bad_base64, NOT_EXCEPTION, binascii.Error),
    (LOGINS, "IntegrationAccountBadJsonError", lambda *a: None, _decrypt_bad_base64, NOT_EXCEPTION, binascii.Error),
    (LOGINS, "IntegrationAccountBadJsonError", str, _decrypt_short, NOT_EXCEPTION, None),
    (LOGINS, "IntegrationAccountBadJsonError", lambda *a: ValueError("made"), _decrypt_short, (ValueError, "made"),
     None),
    (CATEGORIES, "SellerSpriteConfigError", str, _no_match, NOT_EXCEPTION, None),
    (CATEGORIES, "SellerSpriteConfigError", lambda *a: KeyError, _no_match, (KeyError, ""), None),
    # `except json.JSONDecodeError` with a class that is no exception
    (REPLAY, "json", SimpleNamespace(loads=json.loads, JSONDecodeError=str), _payload, CANNOT_CATCH,
     json.JSONDecodeError),
    (REPLAY, "json", SimpleNamespace(loads=json.loads, JSONDecodeError=(ValueError, 5)), _payload, CANNOT_CATCH,
     json.JSONDecodeError),
    # other rebound globals giving values of the wrong kind
    (REGION, "_MARKETPLACES", {1: "x"}, _resolve, (TypeError, "sequence item 0: expected str instance, int found"),
     KeyError),
    (REGION, "resolve_marketplace", lambda country: 5, _product_url,
     (AttributeError, "'int' object has no attribute 'base_url'"), None),
    (LOGINS, "base64", SimpleNamespace(b64decode=lambda text: 5), _decrypt_short,
     (TypeError, "object of type 'int' has no len()"), None),
    (LOGINS, "hashlib", _hash_giving(5), _decrypt_blocks, NOT_SUBSCRIPTABLE, None),
    (CATEGORIES, "CATEGORY_KEYS", 5, _category_key, (TypeError, "'int' object is not iterable"), None),
    (DIGEST_DIRS, "hashlib", _hash_giving(5), _credential_dir, NOT_SUBSCRIPTABLE, None),
    (MACHINE_TAG, "_cached", 5, _machine_tag, (TypeError, "Expected str, got int"), None),
]


@pytest.mark.parametrize("module, name, replacement, call, expected, context", CASES)
def test_rebound_global_fails_as_the_interpreter_would(monkeypatch, module, name, replacement, call, expected,
                                                       context):
    m = importlib.import_module(module)
    monkeypatch.setattr(m, name, replacement)
    with pytest.raises(expected[0]) as info:
        call(m)
    assert type(info.value) is expected[0] and str(info.value) == expected[1]
    assert type(info.value.__context__) is (context or type(None))


@pytest.mark.parametrize("module, name, replacement, call, expected, context", CASES[::3])
def test_rebound_global_failures_do_not_leak(monkeypatch, module, name, replacement, call, expected, context):
    m = importlib.import_module(module)
    monkeypatch.setattr(m, name, replacement)
    assert_no_leak(call, m, raises=expected[0])


def test_instance_and_subclass_overrides_of_own_methods_take_effect():
    from tarnix.amazon_rufus.services.replay import RufusReplayService

    seen = []
    service = RufusReplayService()
    service._upsert_asin_metadata = lambda context, key, asin: seen.append((key, asin))
    payload = service.build_payload("{}", "q", asin=" b0 ")
    assert seen == [("targetPageMetadata", "B0"), ("originPageMetadata", "B0")]
    assert "targetPageMetadata" not in payload["pageContext"]

    class Quiet(RufusReplayService):
        def _upsert_asin_metadata(self, page_context, key, asin):
            seen.append(key)

    seen.clear()
    Quiet().build_payload("{}", "q", asin="b0")
    assert seen == ["targetPageMetadata", "originPageMetadata"]
    assert "targetPageMetadata" in RufusReplayService().build_payload("{}", "q", asin="b0")["pageContext"]
