"""Stand-in for the host tool's Amazon Rufus domain models."""

from __future__ import annotations

# The records of a replay run are dataclasses, and the dataclasses module (with inspect, ast, dis and
# tokenize) costs more than the interpreter's own start: they are made the first time one is asked for,
# so that the marketplace lookup, which imports this module for Marketplace alone, starts without them.
_RECORDS = ("SeedRequestRecord", "AnswerData", "RufusAnswer")


class Marketplace:
    """一个 Amazon 国家站点：国家代码与站点源（scheme + host，无结尾 "/"）。

    A frozen record: made with its two fields, compared and hashed by them, refusing assignment.
    """

    country: str
    base_url: str

    def __init__(self, country: str, base_url: str) -> None:
        object.__setattr__(self, "country", country)
        object.__setattr__(self, "base_url", base_url)

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError(f"cannot assign to field {name!r}")

    def __delattr__(self, name: str) -> None:
        raise AttributeError(f"cannot delete field {name!r}")

    def __eq__(self, other: object) -> bool:
        if other.__class__ is not self.__class__:
            return NotImplemented
        return (self.country, self.base_url) == (other.country, other.base_url)

    def __hash__(self) -> int:
        return hash((self.country, self.base_url))

    def __repr__(self) -> str:
        return f"{self.__class__.__qualname__}(country={self.country!r}, base_url={self.base_url!r})"


def __getattr__(name: str):
    if name not in _RECORDS:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    from tarnix.amazon_rufus.domain import _records

    for record in _RECORDS:
        globals()[record] = getattr(_records, record)
    return globals()[name]


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(_RECORDS))
