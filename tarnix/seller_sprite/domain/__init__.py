"""Seller Sprite domain models and errors."""
