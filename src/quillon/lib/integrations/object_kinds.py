"""Extension object of the outside package.

The Core creates one with itself and tells it of reloads, errors and other
modified files. Each module update of a reload runs inside its `update_context()`.
"""
import contextlib
from typing import Any


class Extensions:
    def __init__(self, core: Any) -> None:
        self.core = core

    def on_before_reload(self, path: Any) -> None:
        pass

    def on_after_reload(self, path: Any, actions: Any) -> None:
        pass

    def other_file_modified(self, path: Any) -> None:
        pass

    def on_error(self, exception: BaseException) -> None:
        pass

    def update_context(self) -> Any:
        """The context each module update of a reload runs in."""
        return contextlib.nullcontext()
