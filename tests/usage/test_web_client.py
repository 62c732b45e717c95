"""The JSON client over HTTPS against a local service: what it sends, what
it repeats and what it refuses."""
import json
import urllib.error

import pytest

from quillon.tarvine import runtime_config
from quillon.tarvine.utils import common
from quillon.tarvine.web_services import tls
from quillon.tarvine.web_services.web_client import ApiClient
from quillon.tarvine.web_services.usage_api import api, records
from tests.usage.service import free_port_refusing


@pytest.fixture
def pauses(monkeypatch):
    seen = []
    monkeypatch.setattr(common, "pause", seen.append)
    return seen


@pytest.fixture
def trusted(service):
    token = runtime_config.override(test_settings=service.settings())
    yield service
    token.restore()


def test_a_post_sends_one_json_body_and_reads_the_reply(trusted, pauses):
    record = records.ReloadRecord(datetime="2025-01-02 03:04:05+00:00", actions=["Update x"], path="dé/a.py",
                                  module="a")
    reply = ApiClient().post(trusted.url + "/x/", [record, {"plain": None}])
    [request] = trusted.requests
    assert (request.method, request.path, request.headers["content-type"]) == ("POST", "/api/x/", "application/json")
    # Keys in field order, separators and escapes as json.dumps writes them.
    assert request.body == (b'[{"datetime": "2025-01-02 03:04:05+00:00", "actions": ["Update x"], '
                            b'"path": "d\\u00e9/a.py", "module": "a"}, {"plain": null}]')
    assert (reply.status_code, reply.payload) == (200, {})
    assert pauses == []


def reply_of(status, body=b"{}", headers=None):
    return lambda request: (status, headers or {}, body)


@pytest.mark.parametrize("answer, requests, waits, error", [
    # The service failed: asked again, after 1 s and 1.5 s.
    (reply_of(500), 3, [1.0, 1.5], urllib.error.HTTPError),
    (reply_of(503), 3, [1.0, 1.5], urllib.error.HTTPError),
    (reply_of(429), 3, [1.0, 1.5], urllib.error.HTTPError),
    # The request was wrong: asking again would be wrong again.
    (reply_of(400), 1, [], urllib.error.HTTPError),
    (reply_of(404), 1, [], urllib.error.HTTPError),
    # A redirect is not followed (it would turn the post into a bodiless get).
    (reply_of(302, headers={"location": "/elsewhere/"}), 1, [], urllib.error.HTTPError),
    (reply_of(200, b"not json"), 1, [], json.JSONDecodeError),
], ids=["500", "503", "429", "400", "404", "302", "not-json"])
def test_what_is_repeated_and_what_is_not(trusted, pauses, answer, requests, waits, error):
    trusted.answer = answer
    with pytest.raises(error):
        ApiClient().post(trusted.url + "/public/user/", {"a": 1})
    assert trusted.paths() == ["/api/public/user/"] * requests
    assert pauses == waits


def test_an_oversized_reply_is_refused_past_its_cap(trusted, pauses):
    # Valid JSON, only too much of it: read up to the cap, then refused.
    trusted.answer = reply_of(200, b'"' + b"x" * (2 << 20) + b'"')
    with pytest.raises(ValueError, match="reply larger than 1048576 bytes"):
        ApiClient().post(trusted.url + "/big/", {})
    assert len(trusted.requests) == 1 and pauses == []


def test_a_success_without_a_body_is_a_success(trusted, pauses):
    trusted.answer = reply_of(204, b"")
    reply = ApiClient().post(trusted.url + "/r/", {})
    assert (reply.status_code, reply.payload, len(trusted.requests)) == (204, None, 1)


def test_the_pinned_root_refuses_before_anything_is_sent(trusted, pauses):
    # The first context trusts only the pinned root, which did not sign the
    # test certificate: the handshake fails, the second context sends once.
    assert tls.ssl_contexts[0] is tls.pinned_context and "ISRG Root X1" in tls.root_cert_pem
    ApiClient().post(trusted.url + "/once/", {})
    assert trusted.paths() == ["/api/once/"]


def test_an_untrusted_certificate_is_refused_and_not_retried(service, pauses):
    with pytest.raises(urllib.error.URLError) as caught:
        ApiClient().post(service.url + "/x/", {})
    assert "CERTIFICATE_VERIFY_FAILED" in str(caught.value)
    assert service.requests == [] and pauses == []


def test_a_refused_connection_is_tried_three_times(pauses):
    with pytest.raises(urllib.error.URLError):
        ApiClient().post(f"https://127.0.0.1:{free_port_refusing()}/api/", {})
    assert pauses == [1.0, 1.5]


def test_a_silent_service_times_out_once(service, pauses):
    token = runtime_config.override(test_settings=service.settings(usage_service_timeout=0.3))
    service.answer = lambda request: "silent"
    try:
        with pytest.raises(TimeoutError):
            ApiClient().post(service.url + "/x/", {})
    finally:
        token.restore()
    # Maybe received: never sent again.
    assert len(service.requests) == 1 and pauses == []


@pytest.mark.parametrize("plain_switch, refused", [(None, True), (True, False)])
def test_plain_http_only_behind_the_test_switch(plain_switch, refused, pauses):
    url = f"http://127.0.0.1:{free_port_refusing()}/api/"
    token = runtime_config.override(test_settings={"usage_service_plain_http": plain_switch})
    try:
        with pytest.raises(ValueError if refused else urllib.error.URLError):
            ApiClient().post(url, {})
        assert api.PublicEndpoint(base_url=url[:-1]).url_for("user")  # builds either way
    finally:
        token.restore()


@pytest.mark.parametrize("user_id, run_id, path", [
    ("u1", "r1", "/api/public/user/u1/run/r1/log/"),
    ("../..", "x/y", "/api/public/user/..%2F../run/x%2Fy/log/"),
    ("..", "a?b#c", "/api/public/user/%2E%2E/run/a%3Fb%23c/log/"),
])
def test_every_id_stays_one_path_segment(trusted, pauses, user_id, run_id, path):
    root = api.PublicEndpoint(base_url=trusted.url)
    root.user(user_id).run(run_id).post_logs([])
    assert trusted.paths() == [path] and trusted.requests[0].body == b"[]"


def test_an_extension_is_reported_once_per_run(trusted, pauses):
    root = api.PublicEndpoint(base_url=trusted.url)
    run = root.user("u").run("r")
    for name in ("a", "a", "b"):
        run.post_extension_use(records.ExtensionUseRecord(run="r", name=name))
    root.user("u").run("r").post_extension_use(records.ExtensionUseRecord(run="r", name="a"))
    assert [r.json["name"] for r in trusted.requests] == ["a", "b", "a"]


@pytest.mark.parametrize("url, usable", [
    ("https://usage.quillon.invalid/api", False), ("", False), (None, False),
    ("http://example.com/api", False), ("ftp://example.com/api", False), ("https://example.com/api", True),
])
def test_only_a_real_https_address_turns_reporting_on(url, usable, tmp_path):
    # Nothing starts for an address that reaches no service: no thread.
    import threading
    from quillon.tarvine import telemetry
    from quillon.tarvine.user_db import UserDb
    token = runtime_config.override(home_override=str(tmp_path), test_settings={"create_run_delay": 30})
    try:
        before = set(threading.enumerate())
        telemetry.User(usage_endpoint=api.PublicEndpoint(base_url=url), user_db=UserDb(), core=None)
        started = [t.name for t in set(threading.enumerate()) - before if t.name != "quillon-internal"]
    finally:
        token.restore()
    assert started == (["quillon-usage"] if usable else [])


def test_the_pinned_root_is_isrg_root_x1():
    import hashlib
    import ssl
    pem = tls.root_cert_pem[tls.root_cert_pem.index("-----BEGIN CERTIFICATE-----"):]
    der = ssl.PEM_cert_to_DER_cert(pem)
    assert hashlib.sha256(der).hexdigest() == "96bcec06264976f37460779acf28c5a7cfe8a3c0aae11a8ffcee05c0bddf08c6"
    [subject] = [s for s in tls.pinned_context.get_ca_certs()]
    assert dict(x[0] for x in subject["subject"])["commonName"] == "ISRG Root X1"
    assert tls.pinned_context.verify_mode == ssl.CERT_REQUIRED and tls.pinned_context.check_hostname
    assert tls.ssl_contexts == [tls.pinned_context, tls.default_context]
