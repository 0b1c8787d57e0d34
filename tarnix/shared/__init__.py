"""Helpers shared across the tool's areas."""
