"""Amazon Rufus runtime helpers."""
