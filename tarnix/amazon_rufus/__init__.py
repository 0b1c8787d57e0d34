"""Amazon Rufus shopping-assistant automation."""
