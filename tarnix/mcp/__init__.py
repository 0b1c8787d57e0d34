"""Model Context Protocol integration for agents driving the tool."""
