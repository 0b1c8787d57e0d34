"""Local telemetry helpers."""
