"""Seller Sprite (卖家精灵) product-research integration."""
