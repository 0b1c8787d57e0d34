"""Stand-in for the host tool's Seller Sprite export column catalogue."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any


@dataclass(frozen=True)
class ExportColumn:
    """导出表的一列：表头、取值路径、备用路径与取值转换名。"""

    title: str
    source: str | None
    fallback: str | None = None
    transform: str | None = None


def _col(title: str, source: str | None, transform: str | None = None, *, fallback: str | None = None) -> ExportColumn:
    return ExportColumn(title, source, fallback, transform)


# Keys of the market records produced by the niche scan page parser.
NICHE_SCAN_COLUMNS: tuple[ExportColumn, ...] = (
    _col("排名", "rank"),
    _col("细分市场", "market"),
    _col("细分市场(中文)", "marketCn"),
    _col("类目路径", "marketPath"),
    _col("类目路径(中文)", "marketPathCn"),
    _col("类目节点ID", "nodeIdPath"),
    _col("样本数量", "sampleQuantity"),
    _col("样本商品数", "sampleProducts"),
    _col("样本品牌数", "sampleBrands"),
    _col("样本卖家数", "sampleSellers"),
    _col("月总销量", "totalSales"),
    _col("平均月销量", "avgSales"),
    _col("头部商品平均月销量", "headListingAvgSales"),
    _col("头部商品垄断系数", "monopoly"),
    _col("平均月销售额", "avgRevenue", "currency"),
    _col("头部商品平均月销售额", "headListingAvgRevenue", "currency"),
    _col("平均评分数", "avgReviews"),
    _col("平均星级", "avgRating"),
    _col("平均BSR", "avgBsr"),
    _col("头部商品平均BSR", "headListingAvgBsr"),
    _col("平均卖家数", "avgSellers"),
    _col("平均价格", "avgPrice", "currency"),
    _col("卖家类型分布", "sellerTypes"),
    _col("FBA占比", "fbaRatio", "percentSuffix"),
    _col("AMZ占比", "amzRatio", "percentSuffix"),
    _col("FBM占比", "fbmRatio", "percentSuffix"),
    _col("商品集中度", "productConcentration", "percentSuffix"),
    _col("品牌集中度", "brandConcentration", "percentSuffix"),
    _col("卖家集中度", "sellerConcentration", "percentSuffix"),
    _col("新品数量", "newCount"),
    _col("新品占比", "newRatio", "percentSuffix"),
    _col("商品总数", "totalProducts"),
    _col("退货率", "returnRate"),
    _col("同类目退货率", "categoryReturnRate"),
    _col("搜索购买比", "searchPurchaseRatio"),
    _col("同类目搜索购买比", "categorySearchPurchaseRatio"),
    _col("A+数量占比", "ebcRatio", "percentSuffix"),
    _col("新品平均评分数", "newAvgReviews"),
    _col("新品平均价格", "newAvgPrice", "currency"),
    _col("新品平均星级", "newAvgRating"),
    _col("新品月均销量", "newAvgSales"),
    _col("新品月均销售额", "newAvgRevenue", "currency"),
    _col("平均重量", "avgWeight"),
    _col("平均体积", "avgVolume"),
    _col("平均毛利率", "avgProfit", "percentSuffix"),
    _col("卖家所属地", "sellerNation", "sellerNation"),
)

# Rows of the keyword research (keyword mining) query, keyed by Seller Sprite's field names.
KEYWORD_MINER_COLUMNS: tuple[ExportColumn, ...] = (
    _col("关键词", "keyword"),
    _col("关键词翻译", "keywordCn", fallback="keywordJp"),
    _col("所属类目", "departments", "departmentsJoin"),
    _col("月搜索量", "searches"),
    _col("月购买量", "purchases"),
    _col("购买率", "purchaseRate", "percentage"),
    _col("点击量", "clicks"),
    _col("SPR", "spr"),
    _col("标题密度", "titleDensity"),
    _col("商品数", "products"),
    _col("供需比", "supplyDemandRatio"),
    _col("广告竞品数", "adProducts"),
    _col("点击总占比", "monopolyClickRate", "percentage"),
    _col("PPC竞价", "bidMin", "bidRange"),
    _col("建议竞价", "bid", "currency"),
    _col("平均价格", "avgPrice", "currency"),
    _col("平均评分数", "avgRatings"),
    _col("平均星级", "avgRating"),
    _col("流量词类型", "badges", "badgeLabels"),
    _col("Amazon's Choice", "amazonChoice", "amazonChoiceKeyword"),
    _col("ABA周排名", "searchRank", "emptyIfNegative"),
    _col("更新时间", "updatedTime", "dateMillis"),
)

_CATALOGUE: dict[str, tuple[ExportColumn, ...]] = {
    "niche-scan": NICHE_SCAN_COLUMNS,
    "keyword-miner": KEYWORD_MINER_COLUMNS,
}

CURRENCY_LABELS: dict[str, str] = {
    "US": "$",
    "CA": "C$",
    "MX": "MX$",
    "BR": "R$",
    "UK": "£",
    "GB": "£",
    "DE": "€",
    "FR": "€",
    "IT": "€",
    "ES": "€",
    "NL": "€",
    "JP": "¥",
    "IN": "₹",
    "AU": "A$",
    "AE": "AED ",
    "SA": "SAR ",
    "SE": "SEK ",
    "PL": "zł",
}

DEFAULT_CURRENCY_LABEL = "$"


def columns_for_scenario(scenario: str, site: str) -> list[ExportColumn]:
    """场景的导出列（按顺序）；未登记的场景返回空列表。"""
    return list(_CATALOGUE.get(scenario, ()))


def currency_label(site: Any) -> str:
    """站点金额前缀，例如 US 为 "$"；未知站点使用站点代码加空格。"""
    code = str(site or "").strip().upper()
    if not code:
        return DEFAULT_CURRENCY_LABEL
    return CURRENCY_LABELS.get(code, f"{code} ")
