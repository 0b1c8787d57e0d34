"""MCP 凭证目录隔离模块。"""

import hashlib as hashlib
from pathlib import Path

def get_credential_dir_for_key(api_key: str, base_root: Path, agent_name: str | None = None) -> Path:
    """将 API Key（+ 可选 agent_name）映射为固定长度的目录名。"""
