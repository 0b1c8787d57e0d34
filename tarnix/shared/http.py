"""Stand-in for the host tool's shared HTTP response handling.

Ops-system envelope: a JSON object {"code": 0, "message": "...", "data": ...};
"code" 0 or 200 (int or text) means success, and "success": false is always a failure.
"""

from __future__ import annotations

from typing import Any

from tarnix.shared.exceptions import RemoteBadJsonError, RemoteBusinessError, RemoteHttpError

SUCCESS_CODES = frozenset({"0", "200"})


def _detail(body: Any, response: Any) -> str:
    if isinstance(body, dict):
        for key in ("message", "msg", "error", "detail"):
            value = body.get(key)
            if value:
                return str(value)
    text = str(getattr(response, "text", "") or "").strip()
    if text:
        return text[:200]
    return str(getattr(response, "reason_phrase", "") or "")


def is_success_code(code: Any) -> bool:
    if isinstance(code, bool) or code is None:
        return False
    return str(code).strip() in SUCCESS_CODES


def parse_remote_response(
    response: Any,
    *,
    http_error_cls: type[Exception] = RemoteHttpError,
    business_error_cls: type[Exception] = RemoteBusinessError,
    bad_json_error_cls: type[Exception] = RemoteBadJsonError,
) -> dict[str, Any]:
    """检查 HTTP 状态与 ops 响应信封，成功时返回解码后的响应体。

    http_error_cls(status_code, message), business_error_cls(business_code, message)
    and bad_json_error_cls(message) are raised for the three kinds of failure.
    """
    status = int(response.status_code)
    try:
        body: Any = response.json()
        decoded = True
    except ValueError:
        body, decoded = None, False

    if not 200 <= status < 300:
        raise http_error_cls(status, f"远端接口 HTTP {status}：{_detail(body, response)}")
    if not decoded:
        raise bad_json_error_cls("远端接口返回的不是合法 JSON")
    if not isinstance(body, dict):
        raise bad_json_error_cls("远端接口返回结构错误：应为 JSON 对象")

    message = str(body.get("message") or body.get("msg") or "")
    if body.get("success") is False:
        code = body.get("code")
        raise business_error_cls(code, message or f"远端接口业务失败（code={code}）")
    if "code" not in body:
        if body.get("success") is True:
            return body
        raise bad_json_error_cls("远端接口返回缺少 code 字段")
    code = body.get("code")
    if not is_success_code(code):
        raise business_error_cls(code, message or f"远端接口业务失败（code={code}）")
    return body
