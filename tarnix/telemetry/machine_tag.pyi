"""机器唯一标识管理。

在 ~/.config/tarnix/machine_tag 文件中持久化 UUID v4，
首次运行时自动生成，后续复用（内存缓存 + 文件持久化双层）。
"""

import uuid as uuid
from pathlib import Path as Path

CONFIG_DIR: Path
_MACHINE_TAG_FILE: Path
_cached: str | None

def get_machine_tag() -> str:
    """获取本机唯一标识。"""
