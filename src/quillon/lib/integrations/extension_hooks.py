"""The operations the Core calls on the extension object, in the order of a reload."""

__all__ = ["HOOK_NAMES"]

HOOK_NAMES = ("on_before_reload", "on_after_reload", "other_file_modified", "on_error")
