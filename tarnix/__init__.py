"""tarnix: command-line operations tool for Amazon sellers."""

__version__ = "0.1.0"
