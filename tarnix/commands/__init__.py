"""Subcommands of the tarnix command line, one module per area."""
