"""A fake IDE plugin: the local JSON-lines server a program under `quillon
run` connects to when VD_IDE_SERVER_PORT is set. It checks that the first
line is the handshake, records every object the runtime sends, and sends
commands (whole, split or merged on purpose) as the plugin would."""
from __future__ import annotations

import json
import socket
import threading
import time
from typing import Any, Callable, Dict, List, Optional

HANDSHAKE = {"ID": "Handshake", "version": "1.5.1"}
PLUGIN_VERSION = "1.5.1"


class FakePlugin:
    def __init__(self) -> None:
        self.server = socket.create_server(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]
        self.conn: Optional[socket.socket] = None
        self.raw: List[bytes] = []  # every line as received, newline cut
        self.messages: List[Dict[str, Any]] = []
        self.ended = False  # the runtime closed the link
        self._cond = threading.Condition()
        self._reader: Optional[threading.Thread] = None

    def env(self, **extra: str) -> Dict[str, str]:
        return {"VD_IDE_SERVER_PORT": str(self.port), "VD_IDE_PLUGIN_VERSION": PLUGIN_VERSION, **extra}

    def accept(self, timeout: float = 20.0) -> None:
        self.server.settimeout(timeout)
        self.conn, _ = self.server.accept()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self) -> None:
        assert self.conn is not None
        buffer = b""
        while True:
            try:
                chunk = self.conn.recv(65536)
            except OSError:  # ECONNRESET when the runtime exits with unread bytes
                chunk = b""
            if not chunk:
                with self._cond:
                    self.ended = True
                    self._cond.notify_all()
                return
            buffer += chunk
            *lines, buffer = buffer.split(b"\n")
            with self._cond:
                for line in lines:
                    self.raw.append(line)
                    self.messages.append(json.loads(line))
                self._cond.notify_all()

    # ---- waiting

    def wait_until(self, test: Callable[[List[Dict[str, Any]]], Any], timeout: float = 20.0, what: str = "") -> Any:
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = test(self.messages)
                if found:
                    return found
                left = deadline - time.monotonic()
                if left <= 0 or self.ended:
                    raise AssertionError(f"{what or test} not received; got {self.ids()}")
                self._cond.wait(min(left, 0.1))

    def wait_for(self, id_: str, count: int = 1, timeout: float = 20.0) -> List[Dict[str, Any]]:
        return self.wait_until(lambda ms: (lambda got: got if len(got) >= count else None)(
            [m for m in ms if m["ID"] == id_]), timeout, f"{count} x {id_}")

    def wait_ended(self, timeout: float = 20.0) -> None:
        deadline = time.monotonic() + timeout
        with self._cond:
            while not self.ended:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("the runtime kept the link open")
                self._cond.wait(min(left, 0.1))

    def ids(self) -> List[str]:
        with self._cond:
            return [m["ID"] for m in self.messages]

    def since(self, mark: int) -> List[Dict[str, Any]]:
        with self._cond:
            return list(self.messages[mark:])

    def mark(self) -> int:
        with self._cond:
            return len(self.messages)

    # ---- sending

    def send_raw(self, data: bytes) -> None:
        assert self.conn is not None
        self.conn.sendall(data)

    def send(self, *commands: Dict[str, Any]) -> None:
        """All commands in one write: several lines may arrive in one read."""
        self.send_raw(b"".join(json.dumps(c).encode() + b"\n" for c in commands))

    def send_split(self, command: Dict[str, Any], cut: int) -> None:
        """One line over two writes, cut at byte `cut` (which may split a
        multi-byte character)."""
        line = json.dumps(command, ensure_ascii=False).encode("utf-8") + b"\n"
        self.send_raw(line[:cut])
        time.sleep(0.05)  # let the runtime read the first part alone
        self.send_raw(line[cut:])

    def close(self) -> None:
        for s in (self.conn, self.server):
            if s is not None:
                try:
                    s.close()
                except OSError:
                    pass
