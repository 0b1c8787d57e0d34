"""Stand-in for the host tool's Seller Sprite domain models."""

from __future__ import annotations

from dataclasses import asdict, dataclass


@dataclass(frozen=True)
class SellerSpriteExportResult:
    """一次 XLSX 导出的结果：文件绝对路径、文件名与 file URI。"""

    path: str
    filename: str
    url: str

    def to_dict(self) -> dict[str, str]:
        return asdict(self)
