"""Remote test-execution server for the runtime's own test runs.

A test run that asks for it gets a server inside the program under test: a
client on the same machine sends Python source to run there and reads back
the outcome. Running what the client sends is the job, so the server binds
the loopback address only and serves a client only after it has presented
the run's token.

Wire: JSON objects, one per line. The client's first line is
``{"token": "<token>"}``; each later line ``{"code": "<source>"}`` is
executed in one namespace kept for the connection, and answered with
``{"ok": true}`` or ``{"ok": false, "error": "<type>: <message>"}``.
"""
from __future__ import annotations

import hmac
import json
import os
import secrets
import socket
import threading
from pathlib import Path
from typing import Any, Dict, Optional

LOOPBACK = "127.0.0.1"
TOKEN_VARIABLE = "VD_TEST_SERVER_TOKEN"


class Server:
    def __init__(self, project_root: Optional[Path] = None, port: Optional[int] = None,
                 timeout: Optional[float] = None) -> None:
        self.project_root = project_root
        self.timeout = timeout
        # The client learns the token from the environment it started us with;
        # without one, a fresh token is made (readable as `server.token`).
        self.token = os.environ.get(TOKEN_VARIABLE) or secrets.token_hex(16)
        self._socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._socket.bind((LOOPBACK, port or 0))
        self.port: int = self._socket.getsockname()[1]
        self._thread: Optional[threading.Thread] = None

    def start(self) -> None:
        self._socket.listen()
        self._thread = threading.Thread(target=self._serve, name="quillon-test-server", daemon=True)
        self._thread.start()

    def _serve(self) -> None:
        while True:
            try:
                conn, _ = self._socket.accept()
            except OSError:
                return
            threading.Thread(target=self._handle, args=(conn,), name="quillon-test-client",
                             daemon=True).start()

    def _handle(self, conn: socket.socket) -> None:
        with conn:
            conn.settimeout(self.timeout)
            stream = conn.makefile("rwb")
            try:
                if not self._authenticated(stream.readline()):
                    self._reply(stream, {"ok": False, "error": "not authorised"})
                    return
                self._reply(stream, {"ok": True})
                namespace: Dict[str, Any] = {"__name__": "__quillon_test__"}
                for line in stream:
                    self._reply(stream, self._execute(line, namespace))
            except (OSError, ValueError):
                return

    def _authenticated(self, line: bytes) -> bool:
        try:
            token = json.loads(line).get("token", "")
        except (ValueError, AttributeError):
            return False
        return isinstance(token, str) and hmac.compare_digest(token, self.token)

    @staticmethod
    def _execute(line: bytes, namespace: Dict[str, Any]) -> Dict[str, Any]:
        try:
            request = json.loads(line)
            exec(compile(request["code"], "<quillon-test>", "exec"), namespace)
        except Exception as exc:  # the client is told; the program goes on
            return {"ok": False, "error": f"{type(exc).__name__}: {exc}"}
        return {"ok": True}

    @staticmethod
    def _reply(stream, message: Dict[str, Any]) -> None:
        stream.write(json.dumps(message).encode() + b"\n")
        stream.flush()
