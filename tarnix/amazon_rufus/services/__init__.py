"""Amazon Rufus services: parsing, replay and reporting."""
