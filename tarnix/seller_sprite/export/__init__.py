"""Seller Sprite result export."""
