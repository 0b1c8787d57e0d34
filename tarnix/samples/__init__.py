"""Sample data bundled with tarnix (used by the demo)."""
