"""Module globals rebound from outside to something unexpected: each call fails as the module's
Python form would (the interpreter's own error), never with a crash or a SystemError."""

from __future__ import annotations

import base64
import binascii
import importlib
import json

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


REGION = "tarnix.amazon_rufus.runtime.region_lookup"
REPLAY = "tarnix.amazon_rufus.services.replay"
LOGINS = "tarnix.shared.linked_logins"
CATEGORIES = "tarnix.seller_sprite.api.categories"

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
