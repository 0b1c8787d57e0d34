"""Seller Sprite API access: payload helpers, clients and page parsers."""
