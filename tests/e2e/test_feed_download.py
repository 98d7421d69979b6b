"""Feed download against a real HTTPS server on 127.0.0.1, started by the tests with a test CA
made at run time and trusted through SSL_CERT_FILE."""
import datetime as dt
import http.server
import ipaddress
import json
import ssl
import threading

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

import feedutil as fu

KEY_ID = "test-key"
LIMIT = 2097152


def make_ca(tmp, name):
    key = ec.generate_private_key(ec.SECP256R1())
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    now = dt.datetime.now(dt.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(now - dt.timedelta(days=1))
            .not_valid_after(now + dt.timedelta(days=2))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                         content_commitment=False, key_encipherment=False, data_encipherment=False,
                                         key_agreement=False, encipher_only=False, decipher_only=False), critical=True)
            .sign(key, hashes.SHA256()))
    path = tmp / f"{name}.pem"
    path.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    return key, cert, path


def make_server_cert(tmp, ca_key, ca_cert):
    key = ec.generate_private_key(ec.SECP256R1())
    now = dt.datetime.now(dt.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")]))
            .issuer_name(ca_cert.subject).public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - dt.timedelta(days=1)).not_valid_after(now + dt.timedelta(days=2))
            .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                           critical=False)
            .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .sign(ca_key, hashes.SHA256()))
    cert_path, key_path = tmp / "server.pem", tmp / "server.key"
    cert_path.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    key_path.write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    return cert_path, key_path


class Site:
    """Routes of the test server: path -> (status, headers, body); requests are recorded."""

    def __init__(self):
        self.routes = {}
        self.requests = []


def start_server(site, context=None):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"  # keep-alive: the client must not wait for a close

        def do_GET(self):
            site.requests.append((self.path, dict(self.headers)))
            route = site.routes.get(self.path.split("?")[0], (404, {}, b"not here"))
            status, headers, body = route
            self.send_response(status)
            if "Content-Length" not in headers and status < 300 and headers.get("_close"):
                self.close_connection = True
            else:
                headers = {"Content-Length": str(len(body)), **headers}
            for name, value in headers.items():
                if not name.startswith("_"):
                    self.send_header(name, value)
            self.end_headers()
            try:
                if not headers.get("_headers_only"):
                    self.wfile.write(body)
                if headers.get("_stall"):
                    self.wfile.flush()
                    threading.Event().wait(headers["_stall"])
            except OSError:
                pass

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if context:
        server.socket = context.wrap_socket(server.socket, server_side=True)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    return server


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("pki")
    ca_key, ca_cert, ca_path = make_ca(tmp, "test-ca")
    _, _, other_ca_path = make_ca(tmp, "other-ca")
    cert_path, key_path = make_server_cert(tmp, ca_key, ca_cert)
    return ca_path, other_ca_path, cert_path, key_path


@pytest.fixture(scope="module")
def https(pki):
    _, _, cert_path, key_path = pki
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert_path, key_path)
    site = Site()
    server = start_server(site, context)
    site.base = f"https://127.0.0.1:{server.server_address[1]}"
    plain_site = Site()
    plain = start_server(plain_site)
    site.plain_base = f"http://127.0.0.1:{plain.server_address[1]}"
    site.plain = plain_site
    yield site
    server.shutdown()
    plain.shutdown()


@pytest.fixture
def feed_setup(tmp_path, https):
    key = fu.new_key()
    keyring_path = tmp_path / "keys.json"
    fu.write_json(keyring_path, fu.keyring(fu.key_record(KEY_ID, key)))
    body = fu.payload(4)
    document = json.dumps(fu.envelope(key, KEY_ID, body)).encode()
    https.requests.clear()
    https.plain.requests.clear()
    https.routes.clear()
    https.routes["/feed.json"] = (200, {"Content-Type": "application/json"}, document)
    https.routes["/dir/feed.json"] = (200, {}, document)
    return keyring_path, body, document


@pytest.fixture
def download(run, state_dir, pki, feed_setup):
    ca_path = pki[0]
    keyring_path = feed_setup[0]
    no_proxy = {name: None for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                                        "ALL_PROXY")}

    def _download(url, *extra, ca=None):
        return run("--state-dir", state_dir, "--keyring", keyring_path, "update", "--url", url, "--timeout", "10",
                   *extra, extra_env={**no_proxy, "SSL_CERT_FILE": str(ca or ca_path), "SSL_CERT_DIR": None},
                   timeout=60)
    return _download


def test_download_installs_with_headers_and_source_as_typed(https, download, feed_setup):
    _, body, _ = feed_setup
    url = https.base.replace("https", "HTTPS") + "/feed.json?v=1&x=2"
    result = download(url, "--json")
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    assert report["source"] == url
    assert report["outcome"] == "installed" and report["sequence"] == 4
    path, headers = https.requests[-1]
    assert path == "/feed.json?v=1&x=2"
    assert headers["Accept"] == "application/json"
    assert headers["User-Agent"] == "Pellor-Tessel/0.1"
    assert "Authorization" not in headers and "Cookie" not in headers
    assert headers.get("Accept-Encoding", "identity") == "identity"


def test_status_outside_2xx_fails_with_its_code(https, download):
    result = download(https.base + "/missing")
    assert result.returncode == 2
    assert result.stderr.startswith("error: feed download failed: ") and "404" in result.stderr


def test_three_redirects_pass_and_a_fourth_fails(https, download):
    https.routes["/r1"] = (302, {"Location": https.base + "/r2"}, b"")
    https.routes["/r2"] = (301, {"Location": https.base + "/r3"}, b"")
    https.routes["/r3"] = (307, {"Location": https.base + "/feed.json"}, b"")
    https.routes["/r0"] = (308, {"Location": https.base + "/r1"}, b"")
    assert download(https.base + "/r1").returncode == 0
    result = download(https.base + "/r0")
    assert result.stderr == "error: feed download exceeded the redirect limit\n"


def test_redirect_to_http_is_refused_before_it_is_followed(https, download):
    https.routes["/to-http"] = (302, {"Location": https.plain_base + "/feed.json"}, b"")
    https.routes["/to-credentials"] = (303, {"Location": "https://user:pw@127.0.0.1/feed.json"}, b"")
    for route in ("/to-http", "/to-credentials"):
        result = download(https.base + route)
        assert result.stderr == "error: feed redirects must remain credential-free HTTPS URLs\n", route
    assert https.plain.requests == []


def test_relative_location_is_resolved_against_the_redirected_url(https, download):
    https.routes["/dir/start"] = (302, {"Location": "feed.json"}, b"")
    result = download(https.base + "/dir/start")
    assert result.returncode == 0, result.stderr
    assert [path for path, _ in https.requests] == ["/dir/start", "/dir/feed.json"]


def test_content_length_bounds(https, download, feed_setup):
    https.routes["/big"] = (200, {"Content-Length": str(LIMIT + 1), "_headers_only": True}, b"")
    https.routes["/bad"] = (200, {"Content-Length": "12abc"}, b"{}")
    assert download(https.base + "/big").stderr == "error: remote feed exceeds the size limit\n"
    assert download(https.base + "/bad").stderr == "error: remote feed has an invalid Content-Length\n"


def test_body_bound_without_content_length(https, download, feed_setup):
    _, _, document = feed_setup
    https.routes["/over"] = (200, {"_close": True}, b" " * (LIMIT + 1))
    https.routes["/exact"] = (200, {"_close": True}, document + b" " * (LIMIT - len(document)))
    assert download(https.base + "/over").stderr == "error: remote feed exceeds the size limit\n"
    result = download(https.base + "/exact")
    assert result.returncode == 0, result.stderr


def test_untrusted_certificate_and_plain_urls_fail(https, download, pki):
    result = download(https.base + "/feed.json", ca=pki[1])
    assert result.returncode == 2
    assert result.stderr.startswith("error: feed download failed: ") and "certificate" in result.stderr.lower()
    mismatch = download(https.base.replace("127.0.0.1", "localhost") + "/feed.json")
    assert mismatch.stderr.startswith("error: feed download failed: ") and "localhost" in mismatch.stderr
    assert download(https.plain_base + "/feed.json").stderr == \
        "error: remote feeds require a credential-free HTTPS URL without a fragment\n"
    assert https.plain.requests == []


def test_silent_server_times_out_instead_of_hanging(run, state_dir, feed_setup, pki):
    import socket
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)  # accepts the connection in the kernel, never answers the handshake
    try:
        result = run("--state-dir", state_dir, "--keyring", feed_setup[0], "update", "--url",
                     f"https://127.0.0.1:{listener.getsockname()[1]}/feed.json", "--timeout", "1",
                     extra_env={"SSL_CERT_FILE": str(pki[0]), "https_proxy": None, "HTTPS_PROXY": None}, timeout=30)
    finally:
        listener.close()
    assert result.returncode == 2
    assert result.stderr.startswith("error: feed download failed: ") and "timeout" in result.stderr.lower().replace("timed out", "timeout")


def test_stalled_body_times_out_per_wait(https, run, state_dir, feed_setup, pki):
    https.routes["/stall"] = (200, {"Content-Length": "100", "_stall": 8}, b'{"schema"')
    result = run("--state-dir", state_dir, "--keyring", feed_setup[0], "update", "--url", https.base + "/stall",
                 "--timeout", "1", extra_env={"SSL_CERT_FILE": str(pki[0]), "https_proxy": None, "HTTPS_PROXY": None},
                 timeout=30)
    assert result.returncode == 2
    assert result.stderr.startswith("error: feed download failed: ")
