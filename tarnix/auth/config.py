"""Stand-in for the host tool's authentication settings.

Environment: TARNIX_OPS_BASE_URL (read at call time).
"""

from __future__ import annotations

from tarnix import config


def get_ops_system_url() -> str:
    """ops 系统基础 URL（无结尾 "/"）。"""
    return config.ops_base_url()
