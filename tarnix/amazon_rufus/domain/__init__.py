"""Amazon Rufus domain models and errors."""
