"""Integration accounts: the client against a loopback ops system, field decryption, records and errors."""

from __future__ import annotations

import base64
import binascii
import dataclasses
import hashlib
import json
import os
import threading
import types
from http.cookies import SimpleCookie
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

import httpx
import pytest
from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from leakcheck import assert_no_leak
from tarnix import cli
from tarnix.auth import AuthClient
from tarnix.commands import accounts as accounts_command
from tarnix.mcp.context import mcp_request_context
from tarnix.shared import linked_logins as ll
from tarnix.shared.exceptions import RemoteError

KEY = "bXktZGVwbG95bWVudC1rZXktZm9yLXRlc3RzLW9ubHk="  # key text of the tests' ops system
FIXED_IV = bytes(range(16))
SUBCLASS_NOTE = ". Subclasses of built-in types are not accepted, pass an exact instance."


def aes_key(key_text: str) -> bytes:
    return hashlib.sha256(key_text.encode("utf-8")).digest()


def encrypt_raw(data: bytes, key: bytes, iv: bytes = FIXED_IV) -> str:
    """IV + AES-256-CBC of `data` (already a whole number of blocks), Base64."""
    encryptor = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return base64.b64encode(iv + encryptor.update(data) + encryptor.finalize()).decode("ascii")


def encrypt(plain: str, key_text: str = KEY, iv: bytes | None = None) -> str:
    padder = padding.PKCS7(128).padder()
    data = padder.update(plain.encode("utf-8")) + padder.finalize()
    return encrypt_raw(data, aes_key(key_text), os.urandom(16) if iv is None else iv)


# ---- a loopback ops system ---------------------------------------------------------------


class OpsServer:
    """Answers GET requests with `reply(path, query) -> (status, body)` and records them."""

    def __init__(self, reply):
        self.requests: list[dict] = []
        self.reply = reply
        outer = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                parts = urlsplit(self.path)
                query = parse_qs(parts.query)
                cookie = SimpleCookie(self.headers.get("Cookie", ""))
                outer.requests.append({
                    "path": parts.path,
                    "query": query,
                    "headers": dict(self.headers),
                    "cookies": {name: morsel.value for name, morsel in cookie.items()},
                })
                status, body = outer.reply(parts.path, query)
                raw = body if isinstance(body, bytes) else json.dumps(body).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(raw)))
                self.end_headers()
                self.wfile.write(raw)

            def log_message(self, *args):
                pass

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, args=(0.05,), daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join()


def envelope(data):
    return 200, {"code": 0, "message": "ok", "data": data}


@pytest.fixture
def clean_env(monkeypatch):
    for name in ("TARNIX_OPS_TOKEN", "TARNIX_OPS_SESSION_ID", "TARNIX_MCP_AGENT_ID", "TARNIX_MCP_CLIENT",
                 "INTEGRATION_ACCOUNT_ENCRYPT_KEY", "TARNIX_OPS_BASE_URL"):
        monkeypatch.delenv(name, raising=False)
    return monkeypatch


@pytest.fixture
def ops(clean_env):
    """A loopback ops system serving `ops.data` as the envelope's data; the host points at it."""
    state = types.SimpleNamespace(data=None, reply=None)

    def reply(path, query):
        if state.reply is not None:
            return state.reply(path, query)
        return envelope(state.data)

    with OpsServer(reply) as server:
        clean_env.setenv("TARNIX_OPS_BASE_URL", server.url)
        clean_env.setenv("TARNIX_OPS_TOKEN", "tok-env")
        state.server = server
        yield state


class RecordingAuth:
    """An authentication client that records its calls and answers from a script."""

    def __init__(self, auth=("client-way",), token="tok-session"):
        self.calls = []
        self.auth = ({"Authorization": "Bearer tok-client"}, {"c": "1"}) if auth == ("client-way",) else auth
        self.token = token

    def get_token_by_session(self, *args, **kwargs):
        self.calls.append(("get_token_by_session", args, kwargs))
        return self.token

    def build_request_auth(self, *args, **kwargs):
        self.calls.append(("build_request_auth", args, kwargs))
        return self.auth


# ---- module surface ------------------------------------------------------------------------------


def test_module_surface():
    assert ll.__doc__ == "集成账号远端获取与客户端解密。"
    assert ll.ENV_INTEGRATION_ACCOUNT_ENCRYPT_KEY == "INTEGRATION_ACCOUNT_ENCRYPT_KEY"
    assert type(ll.DEFAULT_INTEGRATION_ACCOUNT_ENCRYPT_KEY) is str
    names = [n for n in vars(ll) if not n.startswith("__")]
    public = ["ENV_INTEGRATION_ACCOUNT_ENCRYPT_KEY", "DEFAULT_INTEGRATION_ACCOUNT_ENCRYPT_KEY",
              "IntegrationAccountError", "IntegrationAccountHttpError", "IntegrationAccountBusinessError",
              "IntegrationAccountBadJsonError", "IntegrationAccountRecord", "IntegrationAccountBundle"]
    assert [n for n in names if n in public] == public
    for imported in ("base64", "hashlib", "os", "httpx", "padding", "Cipher", "algorithms", "modes", "AuthClient",
                     "get_ops_system_url", "get_mcp_request_headers", "RemoteError", "parse_remote_response"):
        assert imported in names
    assert ll.__test__ == {}

    errors = [
        (ll.IntegrationAccountError, RemoteError, "INTEGRATION_ACCOUNT_ERROR", "集成账号接口错误。"),
        (ll.IntegrationAccountHttpError, ll.IntegrationAccountError, "INTEGRATION_ACCOUNT_HTTP_ERROR",
         "集成账号 HTTP 错误。"),
        (ll.IntegrationAccountBusinessError, ll.IntegrationAccountError, "INTEGRATION_ACCOUNT_BUSINESS_ERROR",
         "集成账号业务错误。"),
        (ll.IntegrationAccountBadJsonError, ll.IntegrationAccountError, "INTEGRATION_ACCOUNT_BAD_JSON",
         "集成账号响应结构错误。"),
    ]
    for cls, base, code, doc in errors:
        assert cls.__bases__ == (base,) and cls.code == code and cls.__doc__ == doc
        assert cls.__module__ == "tarnix.shared.linked_logins"
    assert ll.IntegrationAccountHttpError.__init__.__annotations__ == {"status_code": "int", "message": "str"}
    assert ll.IntegrationAccountBusinessError.__init__.__annotations__ == {"business_code": "int | str",
                                                                           "message": "str"}

    client = ll.IntegrationAccountClient
    assert client.__bases__ == (object,) and client.__doc__ == "统一拉取并解密各平台集成账号。"
    assert client.__init__.__doc__ is None and client._get_auth.__doc__ is None
    assert client.get_accounts.__doc__ == "拉取指定平台账号并解密。"
    assert client.__init__.__annotations__ == {"auth_client": "AuthClient | None", "jwt": "str | None",
                                               "session_id": "str | None", "encrypt_key": "str | None",
                                               "return": "None"}
    assert client._get_auth.__annotations__ == {"alias": "str", "return": "tuple[dict[str, str], dict[str, str]]"}
    assert client.get_accounts.__annotations__ == {"platform": "str", "return": "IntegrationAccountBundle"}
    assert client.__init__.__defaults__ == (None, None, None, None) and client._get_auth.__defaults__ == ("ops",)
    decrypt = ll.decrypt_integration_account_value
    assert decrypt.__doc__ == "解密集成账号字段。"
    assert decrypt.__annotations__ == {"encrypted_b64": "str", "raw_key": "str", "return": "str"}


def test_records_are_frozen_and_keep_the_password_out_of_repr():
    Record, Bundle = ll.IntegrationAccountRecord, ll.IntegrationAccountBundle
    assert Record.__doc__ == "单个集成账号。" and Bundle.__doc__ == "平台账号集合。"
    assert Record.__bases__ == (object,) and Bundle.__bases__ == (object,)
    assert Record.__annotations__ == {"name": "str", "username": "str", "password": "str"}
    assert Bundle.__annotations__ == {"platform": "str", "default_account": "str | None",
                                      "accounts": "tuple[IntegrationAccountRecord, ...]"}
    assert [f.name for f in dataclasses.fields(Record)] == ["name", "username", "password"]
    assert [f.name for f in dataclasses.fields(Bundle)] == ["platform", "default_account", "accounts"]

    record = Record("main", "seller@example.com", "s3cret-pw")
    assert record == Record(name="main", username="seller@example.com", password="s3cret-pw")
    assert hash(record) == hash(Record("main", "seller@example.com", "s3cret-pw"))
    assert record != Record("main", "seller@example.com", "other")
    assert record.password == "s3cret-pw"
    with pytest.raises(dataclasses.FrozenInstanceError):
        record.password = "x"
    bundle = Bundle("erp", None, (record,))
    with pytest.raises(dataclasses.FrozenInstanceError):
        bundle.accounts = ()
    assert repr(record) == "IntegrationAccountRecord(name='main', username='seller@example.com')"
    assert "s3cret-pw" not in repr(bundle) and "s3cret-pw" not in str(bundle)
    assert repr(bundle).startswith("IntegrationAccountBundle(platform='erp', default_account=None, accounts=(")


@pytest.mark.parametrize("status, stored", [(404, 404), (404.0, 404), (502.9, 502), (True, True), (-2**63, -2**63),
                                            (-1, -1), (0, 0), (2**63 - 1, 2**63 - 1), (2**80, 2**80),
                                            (1e20, 10**20)])
def test_http_error_constructor(status, stored):
    error = ll.IntegrationAccountHttpError(status, "远端接口 HTTP 404")
    assert error.status_code == stored and type(error.status_code) is type(stored)
    assert error.args == ("远端接口 HTTP 404",) and str(error) == "远端接口 HTTP 404"
    assert error.message == "远端接口 HTTP 404" and isinstance(error, RemoteError)
    error = ll.IntegrationAccountHttpError(status_code=status, message="m")
    assert error.status_code == stored


@pytest.mark.parametrize("business_code", [4001, "E_PLATFORM", None, 1.5])
def test_business_error_constructor(business_code):
    error = ll.IntegrationAccountBusinessError(business_code, "平台不存在")
    assert error.business_code is business_code and error.args == ("平台不存在",)
    assert error.code == "INTEGRATION_ACCOUNT_BUSINESS_ERROR"


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: ll.IntegrationAccountHttpError("404", "m"),
         "Argument 'status_code' has incorrect type (expected int, got str)"),
        (lambda: ll.IntegrationAccountHttpError(404, None),
         "Argument 'message' has incorrect type (expected str, got NoneType)"),
        (lambda: ll.IntegrationAccountHttpError(404), "__init__() takes exactly 3 positional arguments (2 given)"),
        (lambda: ll.IntegrationAccountHttpError(404, "m", "x"),
         "__init__() takes exactly 3 positional arguments (4 given)"),
        (lambda: ll.IntegrationAccountBusinessError(1, b"m"),
         "Argument 'message' has incorrect type (expected str, got bytes)"),
        (lambda: ll.IntegrationAccountBusinessError(code=1, message="m"),
         "__init__() takes exactly 3 positional arguments (1 given)"),
        (lambda: ll.IntegrationAccountError("a", "b"), None),
    ],
)
def test_error_constructor_argument_errors(make, message):
    if message is None:  # the base keeps the host's constructor: one message argument
        with pytest.raises(TypeError):
            make()
        return
    with pytest.raises(TypeError) as info:
        make()
    assert str(info.value) == message


# ---- field decryption ------------------------------------------------------------------------------


@pytest.mark.parametrize("plain", ["", "a", "x" * 15, "y" * 16, "z" * 17, "pässwörd 密码 🔑", "p" * 1000])
def test_decrypt_round_trip(plain):
    field = encrypt(plain)
    assert ll.decrypt_integration_account_value(field, KEY) == plain
    assert ll.decrypt_integration_account_value(encrypted_b64=field, raw_key=KEY) == plain


def test_decrypt_base64_rules_and_key_handling():
    field = encrypt("seller-password")
    spaced = field[:10] + "\n" + field[10:20] + "  " + field[20:] + "\r\n"
    assert ll.decrypt_integration_account_value(spaced, KEY) == "seller-password"
    assert len(encrypt("")) == 44  # IV + one block of padding, 32 bytes
    # The key text is hashed as is: never trimmed, never Base64-decoded first.
    decoded_key = base64.b64decode(KEY)
    assert len(decoded_key) == 32
    with pytest.raises(ll.IntegrationAccountBadJsonError):
        ll.decrypt_integration_account_value(encrypt_raw(b"seller-password\x01", decoded_key), KEY)
    with pytest.raises(ll.IntegrationAccountBadJsonError, match="解密失败"):
        ll.decrypt_integration_account_value(encrypt("seller-password", iv=FIXED_IV), KEY + " ")


BAD_B64 = "集成账号字段不是有效的 base64"
BAD_LENGTH = "集成账号字段密文长度非法"
BAD_DECRYPT = "集成账号字段解密失败，请检查密钥或密文"


@pytest.mark.parametrize(
    "field, key, message, cause",
    [
        (encrypt("pw")[:-1], KEY, BAD_B64, binascii.Error),  # a missing "=" pad
        ("QUJD", KEY, BAD_LENGTH, None),  # 3 bytes
        (encrypt("pw") + "é", KEY, BAD_B64, ValueError),  # non-ASCII
        ("", KEY, BAD_LENGTH, None),
        (base64.b64encode(FIXED_IV).decode(), KEY, BAD_LENGTH, None),  # an IV alone
        (encrypt("seller-password", iv=FIXED_IV), "another key", BAD_DECRYPT, ValueError),
        (encrypt_raw(b"\x00" * 32, aes_key(KEY)), KEY, BAD_DECRYPT, ValueError),  # padding byte 0
        (encrypt_raw(b"abcdefghijklm\x05\x04\x03", aes_key(KEY)), KEY, BAD_DECRYPT, ValueError),  # wrong pad bytes
    ],
    ids=["missing-pad", "short", "non-ascii", "empty", "iv-only", "wrong-key", "pad-zero", "pad-mixed"],
)
def test_decrypt_failures_are_bad_json_errors(field, key, message, cause):
    with pytest.raises(ll.IntegrationAccountBadJsonError) as info:
        ll.decrypt_integration_account_value(field, key)
    error = info.value
    assert str(error) == message and error.code == "INTEGRATION_ACCOUNT_BAD_JSON"
    if cause is None:
        assert error.__cause__ is None and error.__context__ is None
    else:
        assert isinstance(error.__cause__, cause) and error.__suppress_context__
    assert key not in str(error) and key not in repr(error)
    last = info.traceback[-1]
    assert last.name == "tarnix.shared.linked_logins.decrypt_integration_account_value"
    assert str(last.path).endswith("tarnix/shared/linked_logins.py")


@pytest.mark.parametrize(
    "field, error",
    [
        (base64.b64encode(FIXED_IV + b"\x01").decode(), ValueError),  # 17 bytes: no whole block after the IV
        (base64.b64encode(FIXED_IV + b"\x01" * 20).decode(), ValueError),
    ],
)
def test_decrypt_passes_block_errors_through(field, error):
    with pytest.raises(error) as info:
        ll.decrypt_integration_account_value(field, KEY)
    assert not isinstance(info.value, ll.IntegrationAccountError)
    assert str(info.value) == "The length of the provided data is not a multiple of the block length."


def test_decrypt_text_errors_do_not_carry_the_plain_text():
    secret = "Pässwort-9".encode("latin-1")  # a password the ops system stored in another encoding
    field = encrypt_raw(secret + b"\x06" * 6, aes_key(KEY))
    with pytest.raises(UnicodeDecodeError) as info:
        ll.decrypt_integration_account_value(field, KEY)
    error = info.value
    assert (error.encoding, error.start, error.end, error.reason) == ("utf-8", 1, 2, "invalid continuation byte")
    assert error.object == b"" and error.__context__ is None and error.__cause__ is None
    assert "Pässwort" not in repr(error) and b"P\xe4ss" not in repr(error).encode()
    assert info.traceback[-1].name == "tarnix.shared.linked_logins.decrypt_integration_account_value"


class Text(str):
    pass


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((None, KEY), {}, "Argument 'encrypted_b64' has incorrect type (expected str, got NoneType)"),
        ((b"QUJD", KEY), {}, "Argument 'encrypted_b64' has incorrect type (expected str, got bytes)"),
        (("QUJD", Text(KEY)), {}, "Argument 'raw_key' has incorrect type (expected str, got Text)" + SUBCLASS_NOTE),
        (("QUJD",), {}, "decrypt_integration_account_value() takes exactly 2 positional arguments (1 given)"),
        (("QUJD", KEY), {"key": 1}, "decrypt_integration_account_value() got an unexpected keyword argument 'key'"),
    ],
)
def test_decrypt_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        ll.decrypt_integration_account_value(*args, **kwargs)
    assert str(info.value) == message


# ---- the client: construction and authentication -----------------------------------------------------


@pytest.mark.parametrize(
    "argument, env, expected",
    [
        ("arg-key", "env-key", "arg-key"),
        ("", "env-key", "env-key"),
        (None, "env-key", "env-key"),
        ("", "", "default-key"),
        (None, None, "default-key"),
        ("arg-key", None, "arg-key"),
    ],
)
def test_client_key_precedence(clean_env, argument, env, expected):
    clean_env.setattr(ll, "DEFAULT_INTEGRATION_ACCOUNT_ENCRYPT_KEY", "default-key")
    if env is not None:
        clean_env.setenv("INTEGRATION_ACCOUNT_ENCRYPT_KEY", env)
    client = ll.IntegrationAccountClient(RecordingAuth(), encrypt_key=argument)
    assert client.encrypt_key == expected
    clean_env.setenv("INTEGRATION_ACCOUNT_ENCRYPT_KEY", "later")  # read at construction only
    assert client.encrypt_key == expected


def test_client_default_key_is_the_build_setting(clean_env):
    client = ll.IntegrationAccountClient(RecordingAuth(), encrypt_key="")
    assert client.encrypt_key == ll.DEFAULT_INTEGRATION_ACCOUNT_ENCRYPT_KEY


def test_client_attributes_and_base_url(clean_env):
    auth = RecordingAuth()
    clean_env.setattr(ll, "get_ops_system_url", lambda: "http://ops.example//")
    client = ll.IntegrationAccountClient(auth, "j", "s", "k")
    assert (client.auth_client, client.jwt, client.session_id, client.encrypt_key, client.ops_system_url) == (
        auth, "j", "s", "k", "http://ops.example")
    assert auth.calls == []
    for falsy in (None, 0, "", []):
        assert type(ll.IntegrationAccountClient(falsy).auth_client) is AuthClient
    clean_env.setattr(ll, "AuthClient", lambda: "made-here")
    assert ll.IntegrationAccountClient().auth_client == "made-here"


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((None, 5), {}, "Argument 'jwt' has incorrect type (expected str, got int)"),
        ((), {"session_id": Text("s")}, "Argument 'session_id' has incorrect type (expected str, got Text)"
                                        + SUBCLASS_NOTE),
        ((), {"encrypt_key": b"k"}, "Argument 'encrypt_key' has incorrect type (expected str, got bytes)"),
        ((1, 2, 3, 4, 5), {}, "__init__() takes at most 5 positional arguments (6 given)"),
        ((None,), {"auth_client": 1}, "__init__() got multiple values for keyword argument 'auth_client'"),
        ((), {"token": "t"}, "__init__() got an unexpected keyword argument 'token'"),
    ],
)
def test_client_argument_errors(clean_env, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        ll.IntegrationAccountClient(*args, **kwargs)
    assert str(info.value) == message


def test_session_way_with_jwt_never_calls_the_auth_client(clean_env):
    clean_env.setenv("TARNIX_MCP_AGENT_ID", "agent-7")
    auth = RecordingAuth()
    client = ll.IntegrationAccountClient(auth, jwt="tok-given", session_id="sess-1")
    headers, cookies = client._get_auth()
    assert headers == {"Authorization": "Bearer tok-given", "X-Tarnix-Agent-Id": "agent-7"}
    assert cookies == {"corvaleUserToken": "sess-1"}
    with mcp_request_context({"Authorization": "Bearer agent", "X-Trace": "t"}):
        headers, _ = client._get_auth("erp")
    assert headers["Authorization"] == "Bearer agent" and headers["X-Trace"] == "t"
    assert auth.calls == []


def test_session_way_fetches_a_token_each_time(clean_env):
    auth = RecordingAuth(token=12345)
    client = ll.IntegrationAccountClient(auth, session_id="sess-1")
    assert client._get_auth(alias="erp") == ({"Authorization": "Bearer 12345"}, {"corvaleUserToken": "sess-1"})
    client._get_auth()
    assert auth.calls == [("get_token_by_session", ("sess-1", "erp"), {}),
                          ("get_token_by_session", ("sess-1", "ops"), {})]
    assert client.jwt is None


def test_client_way_updates_the_auth_clients_headers(clean_env):
    given_headers = {"Authorization": "Bearer tok-client", "X-Tarnix-Agent-Id": "old"}
    auth = RecordingAuth(auth=[given_headers, {"corvaleUserToken": "c"}])
    client = ll.IntegrationAccountClient(auth, jwt="ignored", session_id="")
    with mcp_request_context({"X-Tarnix-Agent-Id": "new"}):
        headers, cookies = client._get_auth()
    assert headers is given_headers and headers == {"Authorization": "Bearer tok-client", "X-Tarnix-Agent-Id": "new"}
    assert cookies == {"corvaleUserToken": "c"}
    assert auth.calls == [("build_request_auth", ("ops",), {})]


@pytest.mark.parametrize(
    "auth, error, message",
    [
        (({},), ValueError, "not enough values to unpack (expected 2, got 1)"),
        (({}, {}, {}), ValueError, "too many values to unpack (expected 2)"),
        (None, TypeError, "cannot unpack non-iterable NoneType object"),
        (({1: 2}.items(), {}), AttributeError, None),  # headers must support update
    ],
)
def test_client_way_unpacking_errors(clean_env, auth, error, message):
    client = ll.IntegrationAccountClient(RecordingAuth(auth=auth))
    with pytest.raises(error) as info:
        client._get_auth()
    if message:
        assert str(info.value) == message
    assert info.traceback[-1].name == "tarnix.shared.linked_logins.IntegrationAccountClient._get_auth"


def test_session_token_exchange_with_the_real_auth_client(ops):
    ops.reply = lambda path, query: (
        envelope({"token": "tok-exchanged"}) if path == "/api/v1/auth/session-token"
        else envelope({"platform": "erp", "accounts": [{"name": "a", "username": encrypt("u"),
                                                         "password": encrypt("p")}]}))
    client = ll.IntegrationAccountClient(session_id="sess-9", encrypt_key=KEY)
    bundle = client.get_accounts("erp")
    assert bundle.accounts == (ll.IntegrationAccountRecord("a", "u", "p"),)
    exchange, fetch = ops.server.requests
    assert exchange["path"] == "/api/v1/auth/session-token" and exchange["query"] == {"alias": ["ops"]}
    assert fetch["headers"]["Authorization"] == "Bearer tok-exchanged"
    assert fetch["cookies"] == {"corvaleUserToken": "sess-9"}


# ---- the client: fetching accounts ------------------------------------------------------------------


def test_get_accounts_against_the_ops_system(ops):
    ops.data = {
        "platform": "seller-sprite",
        "default_account": "main",
        "accounts": [
            {"name": "  main ", "username": encrypt("seller@example.com"), "password": encrypt("pw-1")},
            {"name": "backup", "username": encrypt("backup@example.com"), "password": encrypt("密码-2")},
        ],
    }
    sent = []

    def recording_get(*args, **kwargs):
        sent.append((args, list(kwargs.items())))
        return httpx.get(*args, **kwargs)

    ops_url = ops.server.url
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(ll, "httpx", types.SimpleNamespace(get=recording_get))
        patch.setattr(ll, "get_ops_system_url", lambda: ops_url + "//")
        client = ll.IntegrationAccountClient(encrypt_key=KEY)
        patch.setenv("TARNIX_MCP_CLIENT", "claude-code")
        bundle = client.get_accounts("seller-sprite")

    assert bundle == ll.IntegrationAccountBundle(
        platform="seller-sprite",
        default_account="main",
        accounts=(ll.IntegrationAccountRecord("main", "seller@example.com", "pw-1"),
                  ll.IntegrationAccountRecord("backup", "backup@example.com", "密码-2")),
    )
    assert type(bundle.accounts) is tuple
    (args, kwargs), = sent
    assert args == (ops_url + "/api/v1/linked-logins",)
    assert [name for name, _ in kwargs] == ["params", "headers", "cookies", "timeout"]
    assert dict(kwargs)["params"] == {"platform": "seller-sprite"} and dict(kwargs)["timeout"] == 20
    request, = ops.server.requests
    assert request["path"] == "/api/v1/linked-logins" and request["query"] == {"platform": ["seller-sprite"]}
    assert request["headers"]["Authorization"] == "Bearer tok-env"
    assert request["headers"]["X-Tarnix-Mcp-Client"] == "claude-code"


@pytest.mark.parametrize(
    "data, platform, default_account",
    [
        ({"platform": "erp", "accounts": None}, "erp", None),
        ({}, "erp", None),
        ({"accounts": []}, "erp", None),
        ({"platform": "   ", "default_account": "  main  "}, "erp", "main"),
        ({"platform": " ERP-2 ", "default_account": ""}, "ERP-2", None),
        ({"platform": 0, "default_account": None}, "erp", None),
        ({"platform": 7, "default_account": 12}, "7", "12"),
    ],
)
def test_get_accounts_data_shapes(ops, data, platform, default_account):
    ops.data = data
    bundle = ll.IntegrationAccountClient(encrypt_key=KEY).get_accounts("erp")
    assert (bundle.platform, bundle.default_account, bundle.accounts) == (platform, default_account, ())


def test_get_accounts_skips_unusable_entries_without_decrypting_them(ops):
    good = {"name": "ok", "username": encrypt("u1"), "password": encrypt("p1")}
    numbered = {"name": 12, "username": encrypt("u2"), "password": encrypt("p2")}
    ops.data = {"accounts": [
        ["list"], "text", 3, None,
        {"name": "no-user", "username": "", "password": encrypt("valid")},
        {"name": "blank-pw", "username": encrypt("u"), "password": "   "},
        {"name": 0, "username": encrypt("u"), "password": encrypt("p")},
        {"username": encrypt("u"), "password": encrypt("p")},
        {"name": "no-pw", "username": encrypt("u"), "password": None},
        good,
        dict(numbered, username=" " + numbered["username"] + "\n"),
    ]}
    calls = []
    real_decrypt = ll.decrypt_integration_account_value

    def recording_decrypt(field, key):
        calls.append(field)
        return real_decrypt(field, key)

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(ll, "decrypt_integration_account_value", recording_decrypt)
        bundle = ll.IntegrationAccountClient(encrypt_key=KEY).get_accounts("erp")
    assert bundle.accounts == (ll.IntegrationAccountRecord("ok", "u1", "p1"), ll.IntegrationAccountRecord("12", "u2", "p2"))
    assert calls == [good["username"], good["password"], numbered["username"], numbered["password"]]


@pytest.mark.parametrize("data", [None, [], ["accounts"], "data", 0])
def test_get_accounts_requires_a_data_object(ops, data):
    ops.data = data
    with pytest.raises(ll.IntegrationAccountBadJsonError) as info:
        ll.IntegrationAccountClient(encrypt_key=KEY).get_accounts("erp")
    assert str(info.value) == "集成账号接口返回缺少 data 对象"
    assert info.value.__cause__ is None and info.value.__context__ is None
    assert info.traceback[-1].name == "tarnix.shared.linked_logins.IntegrationAccountClient.get_accounts"


def test_get_accounts_data_missing_from_the_envelope(ops):
    ops.reply = lambda path, query: (200, {"code": 0, "message": "ok"})
    with pytest.raises(ll.IntegrationAccountBadJsonError, match="缺少 data 对象"):
        ll.IntegrationAccountClient(encrypt_key=KEY).get_accounts("erp")


@pytest.mark.parametrize(
    "reply, cls, attr",
    [
        ((500, {"message": "upstream down"}), ll.IntegrationAccountHttpError, ("status_code", 500)),
        ((401, b"unauthorized"), ll.IntegrationAccountHttpError, ("status_code", 401)),
        ((200, {"code": 4001, "message": "平台不存在"}), ll.IntegrationAccountBusinessError, ("business_code", 4001)),
        ((200, b"<html>"), ll.IntegrationAccountBadJsonError, None),
        ((200, {"data": {}}), ll.IntegrationAccountBadJsonError, None),
    ],
)
def test_get_accounts_envelope_errors(ops, reply, cls, attr):
    ops.reply = lambda path, query: reply
    with pytest.raises(cls) as info:
        ll.IntegrationAccountClient(encrypt_key=KEY).get_accounts("erp")
    if attr:
        assert getattr(info.value, attr[0]) == attr[1] and type(getattr(info.value, attr[0])) is int


def test_one_bad_account_fails_the_whole_call(ops):
    ops.data = {"accounts": [
        {"name": "ok", "username": encrypt("u1"), "password": encrypt("p1")},
        {"name": "bad", "username": encrypt("u2", key_text="rotated key", iv=FIXED_IV), "password": encrypt("p2")},
    ]}
    with pytest.raises(ll.IntegrationAccountBadJsonError) as info:
        ll.IntegrationAccountClient(encrypt_key=KEY).get_accounts("erp")
    assert str(info.value) == BAD_DECRYPT and isinstance(info.value.__cause__, ValueError)
    assert KEY not in str(info.value)


def test_get_accounts_transport_and_auth_failures_propagate(clean_env, refused_port):
    clean_env.setenv("TARNIX_OPS_BASE_URL", f"http://127.0.0.1:{refused_port}")
    with pytest.raises(httpx.ConnectError):
        ll.IntegrationAccountClient(RecordingAuth(), encrypt_key=KEY).get_accounts("erp")
    from tarnix.shared.exceptions import AuthError
    with pytest.raises(AuthError):
        ll.IntegrationAccountClient(encrypt_key=KEY).get_accounts("erp")


def _no_update_headers(client, patch):
    client.auth_client = RecordingAuth(auth=(("not", "a dict"), {}))
    patch.setattr(ll, "get_mcp_request_headers", lambda: pytest.fail("agent headers read before headers.update"))
    return client._get_auth


def _no_httpx_get(client, patch):
    del client.ops_system_url
    patch.setattr(ll, "httpx", types.SimpleNamespace())
    return lambda: client.get_accounts("erp")


@pytest.mark.parametrize(
    "make_call, message",
    [
        (_no_update_headers, "'tuple' object has no attribute 'update'"),
        (_no_httpx_get, "'types.SimpleNamespace' object has no attribute 'get'"),
    ],
)
def test_callees_are_looked_up_before_their_arguments_are_made(clean_env, make_call, message):
    client = ll.IntegrationAccountClient(RecordingAuth(), encrypt_key=KEY)
    with pytest.MonkeyPatch.context() as patch:
        call = make_call(client, patch)
        with pytest.raises(AttributeError) as info:
            call()
    assert str(info.value) == message


def test_get_accounts_uses_an_overridden_get_auth(ops):
    class Client(ll.IntegrationAccountClient):
        def _get_auth(self, alias="ops"):
            self.alias = alias
            return {"Authorization": "Bearer from-subclass"}, {"k": "v"}

    ops.data = {"accounts": []}
    client = Client(encrypt_key=KEY)
    client.get_accounts("erp")
    assert client.alias == "ops"
    request, = ops.server.requests
    assert request["headers"]["Authorization"] == "Bearer from-subclass" and request["cookies"] == {"k": "v"}


@pytest.mark.parametrize(
    "args, message",
    [
        ((None,), "Argument 'platform' has incorrect type (expected str, got NoneType)"),
        ((), "get_accounts() takes exactly 2 positional arguments (1 given)"),
        (("a", "b"), "get_accounts() takes exactly 2 positional arguments (3 given)"),
    ],
)
def test_get_accounts_argument_errors(clean_env, args, message):
    with pytest.raises(TypeError) as info:
        ll.IntegrationAccountClient(RecordingAuth()).get_accounts(*args)
    assert str(info.value) == message


# ---- command line and demo ---------------------------------------------------------------------------


def test_accounts_command(ops, clean_env, capsys):
    ops.data = {"platform": "erp", "default_account": "main", "accounts": [
        {"name": "main", "username": encrypt("seller@example.com"), "password": encrypt("pw-secret-1")},
        {"name": "spare", "username": encrypt("spare@example.com"), "password": encrypt("pw-secret-2")},
    ]}
    clean_env.setenv("INTEGRATION_ACCOUNT_ENCRYPT_KEY", KEY)
    assert cli.main(["accounts", "erp"]) == 0
    out = capsys.readouterr().out
    assert "platform: erp" in out and "default account: main" in out
    assert "seller@example.com" in out and "spare@example.com" in out
    assert "pw-secret" not in out and out.count("********") == 2
    assert cli.main(["accounts", "erp", "--show-passwords"]) == 0
    out = capsys.readouterr().out
    assert "pw-secret-1" in out and "pw-secret-2" in out

    clean_env.setenv("INTEGRATION_ACCOUNT_ENCRYPT_KEY", "wrong key")
    assert cli.main(["accounts", "erp"]) == 1
    err = capsys.readouterr().err
    assert err == ("tarnix: error: cannot decrypt the accounts of erp: wrong key in INTEGRATION_ACCOUNT_ENCRYPT_KEY, "
                   "or a damaged field\n")
    # Now and then a wrong key passes the padding check and leaves bytes that are not text: the same message.
    not_text = b"\xff\xfe" + bytes([14] * 14)  # well padded, not UTF-8
    ops.data["accounts"][0]["username"] = encrypt_raw(not_text, aes_key("wrong key"))
    assert cli.main(["accounts", "erp"]) == 1
    assert capsys.readouterr().err == err


def test_demo_decrypts_the_bundled_samples(tmp_path):
    lines = []
    before = dict(os.environ)
    accounts_command.demo(tmp_path, lines.append)
    assert dict(os.environ) == before
    text = "\n".join(lines)
    assert "research@demo-seller.example" in text and "ops@demo-seller.example" in text
    assert "demo-Pass" not in text and "draft@demo-seller.example" not in text
    served = json.loads((tmp_path / "accounts" / "ops-response-erp.json").read_text(encoding="utf-8"))
    assert served["accounts"][0]["name"] == "erp-ops"
    assert "ops@demo-seller.example" not in json.dumps(served)


# ---- leak checks ---------------------------------------------------------------------------------------


def test_no_leaks_in_decryption_and_errors():
    decrypt = ll.decrypt_integration_account_value
    assert_no_leak(decrypt, encrypt("seller-password"), KEY)
    assert_no_leak(decrypt, "QUJD=", KEY, raises=ll.IntegrationAccountBadJsonError)
    assert_no_leak(decrypt, "", KEY, raises=ll.IntegrationAccountBadJsonError)
    assert_no_leak(decrypt, encrypt("x", iv=FIXED_IV), "another key", raises=ll.IntegrationAccountBadJsonError)
    assert_no_leak(decrypt, None, KEY, raises=TypeError)
    assert_no_leak(decrypt, encrypt_raw(b"\xff" * 15 + b"\x01", aes_key(KEY)), KEY, raises=UnicodeDecodeError)
    assert_no_leak(ll.IntegrationAccountHttpError, 404.0, "m")
    assert_no_leak(ll.IntegrationAccountHttpError, "x", "m", raises=TypeError)
    assert_no_leak(ll.IntegrationAccountBusinessError, "E1", "m")


def test_no_leaks_in_the_client(clean_env):
    auth = RecordingAuth()
    auth.build_request_auth = lambda alias: ({"Authorization": "Bearer t"}, {})
    assert_no_leak(ll.IntegrationAccountClient, auth, None, None, KEY)
    assert_no_leak(ll.IntegrationAccountClient, auth, 5.5, raises=TypeError)
    client = ll.IntegrationAccountClient(auth, encrypt_key=KEY)
    assert_no_leak(client._get_auth, "ops")
    assert_no_leak(ll.IntegrationAccountClient(auth, "jwt", "sess")._get_auth)
    auth_bad = RecordingAuth()
    auth_bad.build_request_auth = lambda alias: ({},)
    assert_no_leak(ll.IntegrationAccountClient(auth_bad)._get_auth, raises=ValueError)

    data = {"platform": "erp", "default_account": "a",
            "accounts": [{"name": "a", "username": encrypt("u"), "password": encrypt("p")}, "skip"]}
    replies = {"erp": httpx.Response(200, json={"code": 0, "data": data}),
               "bad": httpx.Response(200, json={"code": 0, "data": []})}
    with pytest.MonkeyPatch.context() as patch:  # the same real responses, without a socket per call
        patch.setattr(ll, "httpx", types.SimpleNamespace(get=lambda url, params, **kw: replies[params["platform"]]))
        assert client.get_accounts("erp").accounts == (ll.IntegrationAccountRecord("a", "u", "p"),)
        assert_no_leak(client.get_accounts, "erp")
        assert_no_leak(client.get_accounts, "bad", raises=ll.IntegrationAccountBadJsonError)
        assert_no_leak(client.get_accounts, None, raises=TypeError)
