"""An IDE stand-in for the debugger tests: a local socket server that a real
pydevd connects to, speaking either pydevd's legacy line protocol (as
PyCharm does) or the debug adapter protocol (as VS Code does through
debugpy). Standard library only.

Both classes listen before the program starts (`port`), accept pydevd's
connection (`accept`) and read on a thread of their own; every message
received is kept, and the `wait_*` methods wait for the next one that
matches, so a test reads the debugger's answers in order.
"""
from __future__ import annotations

import itertools
import json
import socket
import threading
import time
import xml.etree.ElementTree as ET
from dataclasses import dataclass, field
from typing import Callable, Dict, List, Optional
from urllib.parse import unquote

# pydevd's command ids (the legacy protocol).
RUN, LIST_THREADS, THREAD_CREATE, THREAD_KILL, THREAD_SUSPEND, THREAD_RUN = 101, 102, 103, 104, 105, 106
STEP_INTO, STEP_OVER, STEP_RETURN = 107, 108, 109
GET_VARIABLE, SET_BREAK, REMOVE_BREAK, EVALUATE, GET_FRAME = 110, 111, 112, 113, 114
SET_NEXT_STATEMENT = 127
RETURN, ERROR, VERSION = 502, 901, 501

TIMEOUT = 30.0


class IdeError(AssertionError):
    pass


@dataclass
class Message:
    id: int
    seq: int
    text: str


@dataclass
class Frame:
    id: str
    name: str
    file: str
    line: int


@dataclass
class Stop:
    thread_id: str
    reason: int
    frames: List[Frame] = field(default_factory=list)

    @property
    def top(self) -> Frame:
        return self.frames[0]


class _Inbox:
    """Messages in arrival order, awaited with a condition."""

    def __init__(self) -> None:
        self.items: list = []
        self.cond = threading.Condition()
        self.closed = False

    def put(self, item) -> None:
        with self.cond:
            self.items.append(item)
            self.cond.notify_all()

    def close(self) -> None:
        with self.cond:
            self.closed = True
            self.cond.notify_all()

    def wait(self, match: Callable, start: int, what: str, timeout: float):
        """The first item at or after `start` for which `match` holds, and
        its index."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for i in range(start, len(self.items)):
                    if match(self.items[i]):
                        return i, self.items[i]
                left = deadline - time.monotonic()
                if left <= 0 or self.closed:
                    seen = "\n".join(repr(m)[:400] for m in self.items[-30:])
                    state = "connection closed" if self.closed else f"nothing within {timeout}s"
                    raise IdeError(f"{what}: {state}; last messages:\n{seen}")
                self.cond.wait(min(left, 0.2))


class _Server:
    def __init__(self) -> None:
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.conn: Optional[socket.socket] = None
        self.inbox = _Inbox()
        self._send_lock = threading.Lock()
        self._reader: Optional[threading.Thread] = None
        # Where the next `wait_*` of each kind starts looking.
        self._cursor: Dict[str, int] = {}

    def accept(self, timeout: float = TIMEOUT, alive: Callable[[], bool] = lambda: True) -> None:
        """Waits for pydevd's connection; `alive` says whether the program
        still runs, so that an early end fails at once."""
        deadline = time.monotonic() + timeout
        self.listener.settimeout(0.2)
        while True:
            try:
                self.conn, _ = self.listener.accept()
                break
            except socket.timeout:
                if time.monotonic() > deadline or not alive():
                    raise IdeError("pydevd never connected to the IDE")
        self.conn.settimeout(None)
        self._reader = threading.Thread(target=self._read, daemon=True, name="ide-reader")
        self._reader.start()

    def _read(self) -> None:
        try:
            self._read_messages()
        except OSError:
            pass
        finally:
            self.inbox.close()

    def _read_messages(self) -> None:
        raise NotImplementedError

    def _send(self, data: bytes) -> None:
        with self._send_lock:
            self.conn.sendall(data)

    def _wait(self, kind: str, match: Callable, what: str, timeout: float, consume: bool = True):
        start = self._cursor.get(kind, 0)
        i, item = self.inbox.wait(match, start, what, timeout)
        if consume:
            self._cursor[kind] = i + 1
        return item

    @property
    def closed(self) -> bool:
        return self.inbox.closed

    def wait_closed(self, timeout: float = TIMEOUT) -> None:
        deadline = time.monotonic() + timeout
        with self.inbox.cond:
            while not self.inbox.closed:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise IdeError("pydevd's connection stayed open")
                self.inbox.cond.wait(min(left, 0.2))

    def close(self) -> None:
        for s in (self.conn, self.listener):
            if s is not None:
                try:
                    s.close()
                except OSError:
                    pass


def _xml(text: str) -> ET.Element:
    try:
        return ET.fromstring(text)
    except ET.ParseError as e:
        raise IdeError(f"not XML ({e}): {text[:500]}") from None


def _frames(thread: ET.Element) -> List[Frame]:
    return [Frame(f.get("id"), f.get("name"), unquote(f.get("file", "")), int(f.get("line")))
            for f in thread.iter("frame")]


class LegacyIde(_Server):
    """The line protocol: `<id>\\t<seq>\\t<text>\\n`, the texts URL-quoted by
    pydevd. The IDE's sequence numbers are odd, pydevd's even; a reply carries
    the seq of its request."""

    def __init__(self, mode: str = "LINE") -> None:
        super().__init__()
        assert mode in ("LINE", "ID")
        self.mode = mode
        self._seq = itertools.count(1, 2)
        self._ids = itertools.count(1)
        # What the IDE set: id -> (file, line).
        self.breakpoints: Dict[int, tuple] = {}

    def _read_messages(self) -> None:
        buf = b""
        while True:
            data = self.conn.recv(65536)
            if not data:
                return
            buf += data
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                parts = line.decode("utf-8", "replace").split("\t", 2)
                if len(parts) < 2:
                    continue
                cmd_id, seq = int(parts[0]), int(parts[1])
                text = unquote(parts[2]) if len(parts) > 2 else ""
                self.inbox.put(Message(cmd_id, seq, text))

    # -- sending
    def send(self, cmd_id: int, text: str = "") -> int:
        seq = next(self._seq)
        self._send(f"{cmd_id}\t{seq}\t{text}\n".encode("utf-8"))
        return seq

    def request(self, cmd_id: int, text: str = "", timeout: float = TIMEOUT) -> Message:
        """Sends and waits for the reply with the same seq (102 is answered by
        502, so the id cannot match replies); an error reply raises."""
        seq = self.send(cmd_id, text)
        reply = self.inbox.wait(lambda m: m.seq == seq, 0, f"reply to {cmd_id} (seq {seq})", timeout)[1]
        if reply.id == ERROR:
            raise IdeError(f"pydevd refused {cmd_id}: {reply.text}")
        return reply

    # -- the session
    def version(self) -> Message:
        return self.request(VERSION, f"1.1\tUNIX\t{self.mode}")

    def add_breakpoint(self, file, line: int, func: Optional[str] = None, condition: Optional[str] = None,
                       expression: Optional[str] = None, policy: str = "NONE") -> int:
        """Sets a line breakpoint in the form of the session's mode; returns
        its id (the line in LINE mode)."""
        file = str(file)
        esc = lambda s: "None" if s is None else s.replace("\n", "@_@NEW_LINE_CHAR@_@").replace("\t", "@_@TAB_CHAR@_@")
        if self.mode == "ID":
            bp_id = next(self._ids)
            text = "\t".join([str(bp_id), "python-line", file, str(line), func or "None", esc(condition),
                              esc(expression), "None", "False", policy])
        else:
            bp_id = line
            text = "\t".join(["python-line", file, str(line), func or "None", policy, esc(condition),
                              esc(expression)])
        self.breakpoints[bp_id] = (file, line)
        self.send(SET_BREAK, text)
        return bp_id

    def remove_breakpoint(self, bp_id: int) -> None:
        file, _ = self.breakpoints.pop(bp_id)
        self.send(REMOVE_BREAK, f"python-line\t{file}\t{bp_id}")

    def run(self) -> None:
        self.send(RUN)

    def start(self, breakpoints=()) -> None:
        """Version, breakpoints ((file, line) or (file, line, {options})), run."""
        self.version()
        for bp in breakpoints:
            self.add_breakpoint(*bp[:2], **(bp[2] if len(bp) > 2 else {}))
        self.run()

    def wait_stop(self, where: Optional[Callable[[Stop], bool]] = None, timeout: float = TIMEOUT) -> Stop:
        """The next 105 notice (a thread suspended), parsed; `where` picks one."""
        def match(m):
            return m.id == THREAD_SUSPEND and (where is None or where(self._stop(m)))
        return self._stop(self._wait("stop", match, "a thread to stop", timeout))

    @staticmethod
    def _stop(m: Message) -> Stop:
        root = _xml(m.text)
        thread = root.find("thread")
        return Stop(thread.get("id"), int(thread.get("stop_reason") or 0), _frames(thread))

    def wait_message(self, cmd_id: int, where: Optional[Callable[[Message], bool]] = None,
                     timeout: float = TIMEOUT) -> Message:
        return self._wait(f"id{cmd_id}", lambda m: m.id == cmd_id and (where is None or where(m)),
                          f"a {cmd_id} message", timeout)

    def messages(self, cmd_id: int) -> List[Message]:
        with self.inbox.cond:
            return [m for m in self.inbox.items if isinstance(m, Message) and m.id == cmd_id]

    def threads(self) -> List[Dict[str, str]]:
        root = _xml(self.request(LIST_THREADS).text)
        return [dict(t.attrib) for t in root.iter("thread")]

    def announced_threads(self) -> List[Dict[str, str]]:
        """Every thread that pydevd announced (103) so far."""
        return [dict(t.attrib) for m in self.messages(THREAD_CREATE) for t in _xml(m.text).iter("thread")]

    @staticmethod
    def _vars(text: str) -> Dict[str, Dict[str, str]]:
        out = {}
        for v in _xml(text).iter("var"):
            attrs = {k: unquote(val) for k, val in v.attrib.items()}
            out[unquote(v.get("name"))] = attrs
        return out

    def frame_variables(self, thread_id: str, frame_id: str) -> Dict[str, str]:
        """{name: value text} of a suspended frame's variables."""
        got = self._vars(self.request(GET_FRAME, f"{thread_id}\t{frame_id}\tFRAME\t0").text)
        return {name: _value(attrs) for name, attrs in got.items()}

    def evaluate(self, thread_id: str, frame_id: str, expression: str) -> str:
        got = self._vars(self.request(EVALUATE, f"{thread_id}\t{frame_id}\tFRAME\t{expression}\t1").text)
        (attrs,) = got.values()
        return _value(attrs)

    def step_into(self, thread_id: str) -> None:
        self.send(STEP_INTO, thread_id)

    def step_over(self, thread_id: str) -> None:
        self.send(STEP_OVER, thread_id)

    def step_return(self, thread_id: str) -> None:
        self.send(STEP_RETURN, thread_id)

    def resume(self, thread_id: str = "*") -> None:
        self.send(THREAD_RUN, thread_id)

    def set_next(self, thread_id: str, line: int, func: Optional[str] = None) -> None:
        self.send(SET_NEXT_STATEMENT, f"{thread_id}\t{line}\t{func or 'None'}")


def _value(attrs: Dict[str, str]) -> str:
    # pydevd writes "type: value" for some builds and the bare value for others.
    value = attrs.get("value", "")
    kind = attrs.get("type", "")
    prefix = kind + ": "
    return value[len(prefix):] if kind and value.startswith(prefix) else value


class DapIde(_Server):
    """The debug adapter protocol, `Content-Length: N\\r\\n\\r\\n<json>`, as
    pydevd speaks it to an adapter that debugpy connects to."""

    def __init__(self) -> None:
        super().__init__()
        self._seq = itertools.count(1)

    def _read_messages(self) -> None:
        buf = b""
        while True:
            data = self.conn.recv(65536)
            if not data:
                return
            buf += data
            while True:
                head, sep, rest = buf.partition(b"\r\n\r\n")
                if not sep:
                    break
                length = None
                for line in head.split(b"\r\n"):
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value)
                if length is None:
                    raise IdeError(f"no Content-Length in {head!r}")
                if len(rest) < length:
                    break
                body, buf = rest[:length], rest[length:]
                self.inbox.put(json.loads(body.decode("utf-8")))

    def send(self, command: str, **arguments) -> int:
        seq = next(self._seq)
        body = json.dumps({"seq": seq, "type": "request", "command": command, "arguments": arguments}).encode()
        self._send(b"Content-Length: %d\r\n\r\n" % len(body) + body)
        return seq

    def request(self, command: str, timeout: float = TIMEOUT, **arguments) -> dict:
        """Sends a request and answers the body of its response; a failed
        response raises."""
        seq = self.send(command, **arguments)
        reply = self.inbox.wait(lambda m: m.get("type") == "response" and m.get("request_seq") == seq, 0,
                                f"response to {command}", timeout)[1]
        if not reply.get("success"):
            raise IdeError(f"{command} failed: {reply.get('message')} {reply.get('body')}")
        return reply.get("body") or {}

    def wait_event(self, name: str, where: Optional[Callable[[dict], bool]] = None,
                   timeout: float = TIMEOUT) -> dict:
        def match(m):
            return m.get("type") == "event" and m.get("event") == name and (where is None or where(m.get("body") or {}))
        return self._wait(f"event:{name}", match, f"a {name!r} event", timeout).get("body") or {}

    def events(self, name: str) -> List[dict]:
        with self.inbox.cond:
            return [m.get("body") or {} for m in self.inbox.items
                    if m.get("type") == "event" and m.get("event") == name]

    # -- the session
    def start(self, breakpoints: Dict[str, List[int]], just_my_code: bool = True,
              stop_all_threads: bool = True, **attach) -> None:
        """initialize, attach (both options given explicitly), one
        setBreakpoints per file, configurationDone."""
        self.request("initialize", clientID="quillon-tests", adapterID="python", pathFormat="path",
                     linesStartAt1=True, columnsStartAt1=True, supportsVariableType=True)
        self.request("attach", justMyCode=just_my_code, stopAllThreadsOnSuspend=stop_all_threads, **attach)
        for path, lines in breakpoints.items():
            self.set_breakpoints(path, lines)
        self.request("configurationDone")

    def set_breakpoints(self, path, lines: List[int]) -> List[dict]:
        body = self.request("setBreakpoints", source={"path": str(path)},
                            breakpoints=[{"line": n} for n in lines])
        return body.get("breakpoints", [])

    def wait_stop(self, timeout: float = TIMEOUT) -> dict:
        """The next `stopped` event's body (`threadId`, `reason`)."""
        return self.wait_event("stopped", timeout=timeout)

    def threads(self) -> List[dict]:
        return self.request("threads").get("threads", [])

    def stack(self, thread_id: int) -> List[dict]:
        return self.request("stackTrace", threadId=thread_id).get("stackFrames", [])

    def scopes(self, frame_id: int) -> List[dict]:
        return self.request("scopes", frameId=frame_id).get("scopes", [])

    def variables(self, reference: int) -> Dict[str, str]:
        got = self.request("variables", variablesReference=reference).get("variables", [])
        return {v["name"]: v["value"] for v in got}

    def locals(self, frame_id: int) -> Dict[str, str]:
        """The variables of a frame's first scope (its locals)."""
        return self.variables(self.scopes(frame_id)[0]["variablesReference"])

    def evaluate(self, expression: str, frame_id: int) -> str:
        return self.request("evaluate", expression=expression, frameId=frame_id, context="repl")["result"]

    def next(self, thread_id: int) -> None:
        self.request("next", threadId=thread_id)

    def step_in(self, thread_id: int) -> None:
        self.request("stepIn", threadId=thread_id)

    def step_out(self, thread_id: int) -> None:
        self.request("stepOut", threadId=thread_id)

    def continue_(self, thread_id: Optional[int] = None) -> None:
        self.request("continue", threadId=thread_id if thread_id is not None else 0)
