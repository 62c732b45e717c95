"""Framework-specific integrations. None ship with this build."""

__all__: list = []
