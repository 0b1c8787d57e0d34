"""Amazon 国家站点固定映射。"""

from tarnix.amazon_rufus.domain.exceptions import UnsupportedMarketplaceError as UnsupportedMarketplaceError
from tarnix.amazon_rufus.domain.models import Marketplace as Marketplace

_MARKETPLACES: dict[str, Marketplace]

def resolve_marketplace(country: str) -> Marketplace:
    """按国家名解析 Amazon 站点。"""

def build_product_url(asin: str, country: str) -> str:
    """构造商品详情页 URL。"""
