"""Commands of the integration accounts: a platform's accounts from the ops system."""

from __future__ import annotations

import argparse
import base64
import hashlib
import io
import json
import os
import secrets
import sys
import threading
from contextlib import contextmanager
from pathlib import Path
from typing import Any, Iterator
from urllib.parse import parse_qs, urlsplit

import httpx

from tarnix import config
from tarnix.cli import CommandError, UsageError, command_parser, network_reason
from tarnix.commands._checks import TIMEOUT_ENV, add_timeout, http_timeout, http_url, not_blank, waited
from tarnix.commands._files import write_text
from tarnix.commands._terminal import Column, print_json, print_table, say
from tarnix.shared import linked_logins
from tarnix.shared.exceptions import AuthError

PASSWORD_MASK = "********"
SAMPLES = Path(__file__).resolve().parent.parent / "samples" / "linked_logins.json"


ENV_KEY = linked_logins.ENV_INTEGRATION_ACCOUNT_ENCRYPT_KEY
COLUMNS = (Column(""), Column("name"), Column("user name"), Column("password"))


def _rows(bundle: Any, show_passwords: bool) -> list[list[str]]:
    return [["*" if account.name == bundle.default_account else "", account.name, account.username,
             account.password if show_passwords else PASSWORD_MASK] for account in bundle.accounts]


def format_bundle(bundle: Any, show_passwords: bool = False) -> list[str]:
    """The lines `tarnix accounts` prints for one bundle (plain text); passwords masked unless asked for."""
    lines = [f"platform: {bundle.platform}", f"default account: {bundle.default_account or '-'}"]
    if not bundle.accounts:
        lines.append("(no accounts)")
        return lines
    out = io.StringIO()
    print_table(COLUMNS, _rows(bundle, show_passwords), stream=out)
    lines += out.getvalue().splitlines()
    return lines


def bundle_record(bundle: Any, show_passwords: bool) -> dict[str, Any]:
    return {"platform": bundle.platform, "defaultAccount": bundle.default_account,
            "accounts": [{"name": a.name, "username": a.username,
                          "password": a.password if show_passwords else PASSWORD_MASK} for a in bundle.accounts]}


class _TimedHttp:
    """httpx as the accounts client sees it, waiting the command's timeout instead of its fixed 20 s.

    The client looks its ``httpx`` global up at each call; it is rebound to
    this for the one request and put back after.
    """

    def __init__(self, seconds: float) -> None:
        self._seconds = seconds

    def get(self, *args: Any, **kwargs: Any) -> Any:
        kwargs["timeout"] = self._seconds
        return httpx.get(*args, **kwargs)

    def __getattr__(self, name: str) -> Any:
        return getattr(httpx, name)


@contextmanager
def _rebound(name: str, value: Any) -> Iterator[None]:
    """The client's global ``name`` is ``value`` within the block (it looks its globals up at each call)."""
    saved = getattr(linked_logins, name)
    setattr(linked_logins, name, value)
    try:
        yield
    finally:
        setattr(linked_logins, name, saved)


def _waiting(seconds: float):
    return _rebound("httpx", _TimedHttp(seconds))


@contextmanager
def _served() -> Iterator[list[Any]]:
    """The ops system's answers (parsed) to the requests made in the block.

    The client leaves out accounts without a password and says nothing of
    them; the command counts them from what was served.
    """
    parse = linked_logins.parse_remote_response
    answers: list[Any] = []

    def keep(*args: Any, **kwargs: Any) -> Any:
        answers.append(parse(*args, **kwargs))
        return answers[-1]

    with _rebound("parse_remote_response", keep):
        yield answers


def _without_password(answers: list[Any]) -> int:
    left_out = 0
    for answer in answers:
        data = answer.get("data") if isinstance(answer, dict) else None
        for item in (data.get("accounts") if isinstance(data, dict) else None) or []:
            if isinstance(item, dict) and not item.get("password"):
                left_out += 1
    return left_out


def _undecryptable(platform: str) -> str:
    return f"cannot decrypt the accounts of {platform}: wrong key in {ENV_KEY}, or a damaged field"


def _fetch(platform: str, args: argparse.Namespace) -> Any:
    if not (os.environ.get(ENV_KEY) or linked_logins.DEFAULT_INTEGRATION_ACCOUNT_ENCRYPT_KEY):
        raise UsageError(f"no decryption key: set {ENV_KEY} to the ops system's key text")
    given = (os.environ.get(config.ENV_OPS_BASE_URL) or "").strip()
    if given:
        try:
            http_url(given)
        except ValueError as exc:
            raise UsageError(f"{config.ENV_OPS_BASE_URL}: {exc}") from None
    if not (config.auth_token("ops") or config.auth_session_id("ops")):
        raise UsageError(f"no credentials for the ops system: set {config.token_env_name('ops')} or "
                         f"{config.session_env_name('ops')}")
    timeout = http_timeout(args)
    base = config.ops_base_url()
    where = f"the ops system at {base}"
    if not given:
        where += f" (the default; set {config.ENV_OPS_BASE_URL})"
    try:
        with _waiting(timeout):
            return linked_logins.IntegrationAccountClient().get_accounts(platform)
    except AuthError as exc:
        raise CommandError(f"cannot authenticate with the ops system at {base}: {exc}") from exc
    except UnicodeDecodeError as exc:
        # A wrong key mostly fails the padding check (below); now and then it
        # passes it and leaves bytes that are not text: the same cause.
        raise CommandError(_undecryptable(platform)) from exc
    except linked_logins.IntegrationAccountBadJsonError as exc:
        text = str(exc)
        if "解密" in text or "密文" in text or "base64" in text:
            raise CommandError(_undecryptable(platform)) from exc
        raise CommandError(f"{where} answered something that is not an accounts list: {text}") from exc
    except linked_logins.IntegrationAccountHttpError as exc:
        hint = " (check TARNIX_OPS_TOKEN or TARNIX_OPS_SESSION_ID)" if exc.status_code in (401, 403) else ""
        raise CommandError(f"{where} refused the request with HTTP {exc.status_code}{hint}") from exc
    except linked_logins.IntegrationAccountBusinessError as exc:
        raise CommandError(f"{where} refused the request: {exc}") from exc
    except httpx.TimeoutException as exc:
        raise CommandError(f"no answer from {where} {waited(args, timeout)}") from exc
    except httpx.TransportError as exc:
        raise CommandError(f"cannot connect to {where}: {network_reason(exc)}") from exc


def _accounts(args: argparse.Namespace) -> int:
    with _served() as answers:
        bundle = _fetch(args.platform, args)
    left_out = _without_password(answers)
    if left_out:
        print(f"tarnix: warning: {left_out} account(s) of {args.platform} left out: no password", file=sys.stderr)
    if args.json:
        print_json(bundle_record(bundle, args.show_passwords))
        return 0
    say(f"platform: {bundle.platform}")
    say(f"default account: {bundle.default_account or '-'}")
    if not bundle.accounts:
        print("(no accounts)")
        return 0
    print_table(COLUMNS, _rows(bundle, args.show_passwords))
    return 0


def add_commands(sub) -> None:
    p = command_parser(
        sub, "accounts",
        description="Fetches the platform's accounts from the ops system and decrypts their user names and "
                    "passwords; the default account is marked *, passwords show as ******** unless asked for.",
        examples=["TARNIX_OPS_BASE_URL=https://ops.example TARNIX_OPS_TOKEN=... tarnix accounts amazon",
                  "tarnix accounts amazon --json --show-passwords"],
        env={config.ENV_OPS_BASE_URL: f"{config.DEFAULT_OPS_BASE_URL}; the ops system",
             "TARNIX_OPS_TOKEN": "unset; bearer token for the ops system",
             "TARNIX_OPS_SESSION_ID": "unset; login session id, used when no token is set",
             ENV_KEY: "the key text built in (TARNIX_INTEGRATION_ACCOUNT_ENCRYPT_KEY at build time), "
                      "else none; the decryption key text",
             **TIMEOUT_ENV})
    p.add_argument("platform", metavar="PLATFORM", type=not_blank("platform"))
    p.add_argument("--show-passwords", action="store_true", help="print the passwords instead of masking them")
    p.add_argument("--json", action="store_true", help="print the bundle as JSON")
    add_timeout(p)
    p.set_defaults(run=_accounts)


# ---- demo: a loopback ops system serving the bundled sample accounts ----------


def encrypt_field(plain: str, key_text: str) -> str:
    """Encrypts a field the way the ops system does: Base64(IV + AES-256-CBC(PKCS#7(UTF-8)))."""
    from cryptography.hazmat.primitives import padding
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

    key = hashlib.sha256(key_text.encode("utf-8")).digest()
    iv = os.urandom(16)
    padder = padding.PKCS7(algorithms.AES.block_size).padder()
    data = padder.update(plain.encode("utf-8")) + padder.finalize()
    encryptor = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return base64.b64encode(iv + encryptor.update(data) + encryptor.finalize()).decode("ascii")


def encrypted_payloads(samples: dict[str, Any], key_text: str) -> dict[str, dict[str, Any]]:
    """The ops system's "data" object per platform, user names and passwords encrypted."""
    payloads = {}
    for platform, entry in samples.items():
        accounts = []
        for account in entry.get("accounts") or []:
            accounts.append({
                "name": account["name"],
                "username": encrypt_field(account["username"], key_text) if account["username"] else "",
                "password": encrypt_field(account["password"], key_text) if account["password"] else "",
            })
        payloads[platform] = {"platform": platform, "default_account": entry.get("default_account"),
                              "accounts": accounts}
    return payloads


class DemoOpsServer:
    """A loopback stand-in of the ops system's linked-logins endpoint, for one bearer token."""

    def __init__(self, payloads: dict[str, dict[str, Any]], token: str) -> None:
        from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

        outer = self
        self.payloads = payloads

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self) -> None:
                parts = urlsplit(self.path)
                platform = (parse_qs(parts.query).get("platform") or [""])[0]
                if parts.path != "/api/v1/linked-logins":
                    status, body = 404, {"code": 404, "message": "not found"}
                elif self.headers.get("Authorization") != f"Bearer {token}":
                    status, body = 401, {"code": 401, "message": "unauthorized"}
                else:
                    data = outer.payloads.get(platform) or {"platform": platform, "accounts": []}
                    status, body = 200, {"code": 0, "message": "ok", "data": data}
                raw = json.dumps(body, ensure_ascii=False).encode("utf-8")
                self.send_response(status)
                self.send_header("Content-Type", "application/json; charset=utf-8")
                self.send_header("Content-Length", str(len(raw)))
                self.end_headers()
                self.wfile.write(raw)

            def log_message(self, *args: Any) -> None:
                pass

        self._httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self._httpd.server_address[1]}"
        self._thread = threading.Thread(target=self._httpd.serve_forever, args=(0.05,), daemon=True)

    def __enter__(self) -> "DemoOpsServer":
        self._thread.start()
        return self

    def __exit__(self, *exc: Any) -> None:
        self._httpd.shutdown()
        self._httpd.server_close()
        self._thread.join()


@contextmanager
def _environment(**values: str) -> Iterator[None]:
    saved = {name: os.environ.get(name) for name in values}
    os.environ.update(values)
    try:
        yield
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


def demo(out: Path, say) -> None:
    samples = json.loads(SAMPLES.read_text(encoding="utf-8"))
    key_text = base64.b64encode(secrets.token_bytes(32)).decode("ascii")  # a fresh demo key per run
    token = secrets.token_urlsafe(16)
    folder = out / "accounts"
    payloads = encrypted_payloads(samples, key_text)
    with DemoOpsServer(payloads, token) as server:
        env = {"TARNIX_OPS_BASE_URL": server.url + "/", "TARNIX_OPS_TOKEN": token,
               linked_logins.ENV_INTEGRATION_ACCOUNT_ENCRYPT_KEY: key_text}
        with _environment(**env):
            client = linked_logins.IntegrationAccountClient()
            for platform in samples:
                served = folder / f"ops-response-{platform}.json"
                write_text(served, json.dumps(payloads[platform], ensure_ascii=False, indent=2) + "\n")
                bundle = client.get_accounts(platform)
                say(f"  accounts {platform}: {len(bundle.accounts)} decrypted from {server.url} "
                    f"(encrypted fields as served: {served})")
                for line in format_bundle(bundle):
                    say(f"    {line}")
