"""A local usage service over HTTPS, with a certificate authority made for
the test by the openssl command line, for runs of the program to report to.

Each request is recorded (method, path, headers, body); what the service
answers is up to the test: `answer(request) -> (status, headers, body)` or
the default, which registers runs and accepts reports.
"""
from __future__ import annotations

import json
import socket
import ssl
import subprocess
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Callable, Dict, List, Optional, Tuple

OPENSSL = "/usr/bin/openssl"


def make_authority(folder: Path, host: str = "127.0.0.1") -> Dict[str, Path]:
    """A test CA and a server certificate for `host` that it signed."""
    folder.mkdir(parents=True, exist_ok=True)
    ca_key, ca_cert = folder / "ca.key", folder / "ca.pem"
    key, csr, cert, ext = folder / "server.key", folder / "server.csr", folder / "server.pem", folder / "ext.cnf"

    def run(*args):
        subprocess.run([OPENSSL, *args], check=True, capture_output=True)

    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(ca_key), "-out", str(ca_cert),
        "-days", "2", "-subj", "/CN=Quillon test authority",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out", str(csr), "-subj", f"/CN={host}")
    ext.write_text(f"subjectAltName=IP:{host},DNS:localhost\nbasicConstraints=CA:FALSE\n"
                   "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", str(csr), "-CA", str(ca_cert), "-CAkey", str(ca_key), "-CAcreateserial",
        "-out", str(cert), "-days", "2", "-extfile", str(ext))
    return {"ca": ca_cert, "cert": cert, "key": key}


@dataclass
class Request:
    method: str
    path: str
    headers: Dict[str, str]
    body: bytes

    @property
    def json(self):
        return json.loads(self.body)


Answer = Tuple[int, Dict[str, str], bytes]


@dataclass
class UsageService:
    certs: Dict[str, Path]
    user_uuid: str = "5d1e5a8e-0f7a-4c39-9b8a-3f1f6a2c4b10"
    msg: Optional[str] = None
    answer: Optional[Callable[[Request], Optional[Answer]]] = None
    requests: List[Request] = field(default_factory=list)
    # Set: registrations wait until it is; a test holds the reply back with it.
    release: threading.Event = field(default_factory=threading.Event)

    def __post_init__(self):
        self.release.set()
        self._cond = threading.Condition()
        service = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _any(self):
                length = int(self.headers.get("content-length") or 0)
                request = Request(self.command, self.path, {k.lower(): v for k, v in self.headers.items()},
                                  self.rfile.read(length))
                with service._cond:
                    service.requests.append(request)
                    service._cond.notify_all()
                if request.path.endswith("/run/"):
                    service.release.wait(60)
                answer = service.answer(request) if service.answer else None
                if answer is None:
                    answer = service.default(request)
                if answer == "silent":
                    time.sleep(60)
                    return
                status, headers, body = answer
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("content-length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_GET = do_POST = do_PUT = do_PATCH = _any

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.certs["cert"], self.certs["key"])
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def default(self, request: Request) -> Answer:
        if request.path.endswith("/run/"):
            body = json.dumps({"msg": self.msg, "user_uuid": self.user_uuid}).encode()
        else:
            body = b"{}"
        return 200, {"content-type": "application/json"}, body

    @property
    def url(self) -> str:
        return f"https://127.0.0.1:{self.server.server_address[1]}/api"

    def settings(self, **more) -> dict:
        """The runtime settings that point a run at this service."""
        return {"usage_service_url": self.url, "usage_service_ca": str(self.certs["ca"]), **more}

    def paths(self) -> List[str]:
        with self._cond:
            return [r.path for r in self.requests]

    def wait_for(self, test: Callable[[List[Request]], bool], timeout: float = 30.0) -> List[Request]:
        deadline = time.monotonic() + timeout
        with self._cond:
            while not test(self.requests):
                left = deadline - time.monotonic()
                assert left > 0, f"the service did not see it; it saw {[r.path for r in self.requests]}"
                self._cond.wait(left)
            return list(self.requests)

    def ending(self, tail: str) -> List[Request]:
        with self._cond:
            return [r for r in self.requests if r.path.endswith(tail)]

    def close(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


def free_port_refusing() -> int:
    """A port on which nothing listens."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port
