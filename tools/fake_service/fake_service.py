#!/usr/bin/env python3
"""A stand-in for the maker's HTTPS service, for tests and development.

It serves, below /v1:
  GET  /v1/catalog               the catalogue (from --catalog, or made from --files)
  POST /v1/downloads/authorise   a download authorisation for a catalogue product
  GET  /v1/downloads/<id>/<file> the installer, for the bearer token issued for it
  GET  /v1/blob/<n>              n bytes of a fixed pattern, for streaming tests

A test switches the behaviour per request through the address: a base address
of the form https://127.0.0.1:<port>/t/<options>/v1 applies the options to
every request below it. <options> is a comma-separated list of items
"[endpoint.]name[=value]"; an item with an endpoint (catalog, authorise,
download, blob) applies to that endpoint only. Byte values are base64url
without padding.

  status=N      reply with status N (a body given or the endpoint's own)
  body=B        reply with these bytes
  path=B        (authorise) the downloadPath to hand out
  late=MS       wait MS milliseconds before sending the head
  trickle=MS    send the body one byte every MS milliseconds
  drop=N        declare the whole length but close after N bytes of the body
  length=N      declare N as Content-Length (sending at most N bytes)
  chunked       send the body in chunks without a declared length
  corrupt       change the first byte of the body (same length)
  extra=N       append N bytes to the body
  overrun=N     declare the body's length but send N bytes more after it
  cut=N         leave out the last N bytes of the body
  redirect=same answer 307 to the same address without this item
  redirect=host the same on the other loopback name (127.0.0.1 <-> localhost)
  location=B    answer 307 with this Location
  hops=N        redirect N times before answering
  gate=NAME     hold the reply until the control command "release NAME"

Start: fake_service.py --cert PEM --key PEM [--port 0] [--files DIR]
[--catalog FILE] [--control]. It prints "port N" on standard output once it
listens. With --control it then answers control commands read from standard
input, one line each, with one line of JSON, and ends when standard input
closes; without, it runs until interrupted. The commands:
  stats             {"connections": N, "requests": [...]} (requests as seen)
  await-gate NAME   waits until a request has reached the gate
  release NAME      lets the requests at that gate go on
  await-stall       waits until the body being sent has ended or stopped
                    moving: {"sent": N, "total": N, "finished": bool}

By hand, with a debug build (whose client trusts the test CA and takes the
service's address from ZELVO_TEST_SERVICE_URL):
  tools/fake_service/fake_service.py --port 8443 --files tools/fake_installer/files \
      --cert build/debug/test_tls/test_server.pem --key build/debug/test_tls/test_server.key
  ZELVO_TEST_SERVICE_URL=https://127.0.0.1:8443/v1 build/debug/src/app/zelvo-dock
"""

import argparse
import base64
import hashlib
import json
import os
import secrets
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ENDPOINTS = ("catalog", "authorise", "download", "blob")
GATE_FALLBACK_SECONDS = 10
STALL_SECONDS = 0.3
PATTERN = bytes((i * 7 + (i >> 8)) & 0xFF for i in range(1 << 16))


def b64(value):
    return base64.urlsafe_b64decode(value + "=" * (-len(value) % 4))


def envelope(code, message):
    return json.dumps({"error": {"code": code, "message": message}}).encode()


class Options:
    """The behaviour items of one request, by name."""

    def __init__(self, spec, endpoint):
        self.items = []  # (endpoint or None, name, value) as given, for redirects
        self.values = {}
        for item in filter(None, spec.split(",")):
            name, _, value = item.partition("=")
            target, _, bare = name.rpartition(".")
            self.items.append((target or None, bare, value if "=" in item else None))
            if not target or target == endpoint:
                self.values[bare] = value if "=" in item else ""

    def has(self, name):
        return name in self.values

    def int(self, name, default=0):
        return int(self.values[name]) if name in self.values else default

    def spec_without(self, name, replacement=None):
        items = []
        for target, bare, value in self.items:
            if bare == name:
                if replacement is None:
                    continue
                value = replacement
            text = (target + "." if target else "") + bare
            items.append(text if value is None else text + "=" + value)
        return ",".join(items)


class State:
    def __init__(self, files_dir, catalog_bytes):
        self.lock = threading.Lock()
        self.connections = 0
        self.requests = []
        self.tokens = {}  # token -> download path
        self.gates = {}  # name -> (release event, arrival event)
        self.progress = {"sent": 0, "total": 0, "finished": True, "moved": time.monotonic()}
        self.files_dir = files_dir
        self.catalog_bytes = catalog_bytes
        try:
            self.catalog = json.loads(catalog_bytes)
        except ValueError:
            self.catalog = {}  # served as it is; nothing can be authorised from it

    def gate(self, name):
        with self.lock:
            return self.gates.setdefault(name, (threading.Event(), threading.Event()))


def derived_catalog(files_dir):
    """A catalogue with one product per Windows installer in the folder."""
    products = []
    for name in sorted(os.listdir(files_dir)) if files_dir else []:
        path = os.path.join(files_dir, name)
        if not name.endswith("_Windows.exe") or not os.path.isfile(path):
            continue
        stem, version = name[: -len("_Windows.exe")].rsplit("_", 1) if name.count("_") >= 2 else (name, "1.0.0")
        data = open(path, "rb").read()
        product_id = "zelvo." + stem.lower()
        products.append({
            "id": product_id, "name": stem, "category": "effect", "functionalType": "Effect",
            "tagline": "A plug-in.", "shortDescription": "A plug-in for tests.",
            "artworkUrl": "https://zelvoaudio.com/art/%s.png" % stem.lower(),
            "productPageUrl": "https://zelvoaudio.com/%s" % stem.lower(),
            "purchaseUrl": "https://zelvoaudio.com/%s/buy" % stem.lower(),
            "price": {"amount": 0.0, "currency": "EUR"}, "visibility": "public",
            "releaseChannel": "stable", "version": version,
            "releaseNotesUrl": "https://zelvoaudio.com/%s/notes" % stem.lower(),
            "platforms": {"windows-x64": {
                "version": version, "releaseDate": "2024-01-01", "releaseSummary": "A release.",
                "releaseNotesUrl": "https://zelvoaudio.com/%s/notes" % stem.lower(), "filename": name,
                "contentType": "application/vnd.microsoft.portable-executable",
                "size": len(data), "sha256": hashlib.sha256(data).hexdigest()}},
        })
    return json.dumps({"schema": 1, "products": products}, separators=(",", ":")).encode()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def version_string(self):
        return "FakeService"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.route("GET")

    def do_POST(self):
        self.route("POST")

    # ------------------------------------------------------------ routing

    def route(self, method):
        state = self.server.state
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with state.lock:
            state.requests.append({
                "method": method, "path": self.path, "version": self.request_version,
                "host": self.headers.get("Host", ""),
                "headers": [[k.lower(), v] for k, v in self.headers.items()],
                "body": body.decode("utf-8", "replace")})

        # Routed as a server reads the target: percent-encoded bytes decoded,
        # so a download path handed out with a blank matches its request.
        path, spec = urllib.parse.unquote(self.path.split("?")[0]), ""
        if path.startswith("/t/"):
            spec, _, rest = path[3:].partition("/")
            path = "/" + rest
        endpoint, status, reply = self.answer(method, path, body, spec)
        options = Options(spec, endpoint)

        if options.has("gate"):
            release, arrival = state.gate(options.values["gate"])
            arrival.set()
            release.wait(GATE_FALLBACK_SECONDS)
        if options.has("late"):
            time.sleep(options.int("late") / 1000)

        if options.has("location"):
            self.send_response(307)
            self.send_header("Location", b64(options.values["location"]).decode())
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        for name in ("hops", "redirect"):
            if options.has(name) and (name != "hops" or options.int(name) > 0):
                return self.redirect(options, name, path)

        if options.has("status"):
            status = options.int("status")
        if options.has("body"):
            reply = b64(options.values["body"])
        self.send_body(endpoint, status, reply, options)

    def answer(self, method, path, body, spec):
        """The endpoint's name, status and body before any behaviour item."""
        state = self.server.state
        if path == "/v1/catalog":
            return ("catalog",) + self.only(method, "GET", 200, state.catalog_bytes)
        if path == "/v1/downloads/authorise":
            if method != "POST":
                return ("authorise", 405, envelope("method_not_allowed", "Use POST."))
            return ("authorise",) + self.authorise(body, spec)
        if path.startswith("/v1/downloads/"):
            return ("download",) + self.only(method, "GET", *self.download(path))
        if path.startswith("/v1/blob/") and path[len("/v1/blob/"):].isdigit():
            size = int(path[len("/v1/blob/"):])
            data = (PATTERN * (size // len(PATTERN) + 1))[:size]
            return ("blob",) + self.only(method, "GET", 200, data)
        return (None, 404, envelope("not_found", "No such endpoint."))

    @staticmethod
    def only(method, allowed, status, body):
        if method != allowed:
            return 405, envelope("method_not_allowed", "Use %s." % allowed)
        return status, body

    def authorise(self, body, spec):
        state = self.server.state
        if self.headers.get("Content-Type") != "application/json":
            return 415, envelope("invalid_request", "The body must be JSON.")
        try:
            pairs = json.loads(body, object_pairs_hook=lambda p: p)
        except ValueError:
            return 400, envelope("invalid_request", "The body is not JSON.")
        if not isinstance(pairs, list) or [k for k, _ in pairs] != ["platform", "product", "schema"]:
            return 400, envelope("invalid_request", "Expected the keys platform, product and schema.")
        request = dict(pairs)
        if request["platform"] != "windows-x64" or not isinstance(request["product"], str) \
                or type(request["schema"]) is not int or request["schema"] != 1:
            return 400, envelope("invalid_request", "Unexpected values.")
        products = state.catalog.get("products", []) if isinstance(state.catalog, dict) else []
        for product in products:
            release = product.get("platforms", {}).get("windows-x64")
            if product.get("id") == request["product"] and release:
                download_path = "/downloads/%s/%s" % (product["id"], release["filename"])
                token = secrets.token_urlsafe(24)
                with state.lock:
                    state.tokens[token] = download_path
                options = Options(spec, "authorise")
                if options.has("path"):
                    download_path = b64(options.values["path"]).decode()
                return 200, json.dumps({"token": token, "downloadPath": download_path}).encode()
        return 404, envelope("product_not_found", "This product is not available.")

    def download(self, path):
        state = self.server.state
        authorization = self.headers.get("Authorization", "")
        token = authorization[len("Bearer "):] if authorization.startswith("Bearer ") else None
        with state.lock:
            allowed = token is not None and state.tokens.get(token) == path[len("/v1"):]
        if not allowed:
            return 401, envelope("unauthorised", "The download authorisation is missing or invalid.")
        name = os.path.basename(path)
        file_path = os.path.join(state.files_dir or "", name)
        if not state.files_dir or not os.path.isfile(file_path):
            return 404, envelope("not_found", "No such installer.")
        with open(file_path, "rb") as f:
            return 200, f.read()

    # ------------------------------------------------------------ replies

    def redirect(self, options, name, path):
        if name == "hops":
            spec = options.spec_without("hops", str(options.int("hops") - 1))
        else:
            spec = options.spec_without("redirect")
        host = self.headers.get("Host", "127.0.0.1")
        if name == "redirect" and options.values["redirect"] == "host":
            hostname, _, port = host.rpartition(":")
            host = ("localhost" if hostname == "127.0.0.1" else "127.0.0.1") + ":" + port
        target = "https://%s%s%s" % (host, "/t/" + spec if spec else "", path)
        self.send_response(307)
        self.send_header("Location", target)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def send_body(self, endpoint, status, body, options):
        if options.has("corrupt") and body:
            body = bytes([body[0] ^ 0xFF]) + body[1:]
        body = body + b"x" * options.int("extra")
        if options.has("cut"):
            body = body[: max(0, len(body) - options.int("cut"))]

        self.send_response(status)
        binary = endpoint in ("download", "blob") and status == 200
        self.send_header("Content-Type", "application/octet-stream" if binary else "application/json")
        chunked = options.has("chunked")
        if status in (204, 304):
            body, chunked = b"", False
        elif chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            declared = options.int("length", len(body))
            self.send_header("Content-Length", str(declared))
            body = body[:declared] + b"x" * options.int("overrun")
        if options.has("drop"):
            body = body[: options.int("drop")]
            self.close_connection = True
        self.end_headers()
        self.wfile.flush()
        self.write_body(body, chunked, options.int("trickle"))
        if chunked:
            self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()
        if options.has("drop") or options.has("length"):
            self.close_connection = True

    def write_body(self, body, chunked, trickle_ms):
        state = self.server.state
        with state.lock:
            state.progress = {"sent": 0, "total": len(body), "finished": False, "moved": time.monotonic()}
        step = 1 if trickle_ms else 64 * 1024
        for start in range(0, len(body), step):
            piece = body[start:start + step]
            if chunked:
                piece = b"%x\r\n" % len(piece) + piece + b"\r\n"
            self.wfile.write(piece)
            self.wfile.flush()
            with state.lock:
                state.progress["sent"] = start + len(body[start:start + step])
                state.progress["moved"] = time.monotonic()
            if trickle_ms:
                time.sleep(trickle_ms / 1000)
        with state.lock:
            state.progress["finished"] = True


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, tls, state):
        super().__init__(address, Handler)
        self.tls = tls
        self.state = state

    def get_request(self):
        request, address = super().get_request()
        with self.state.lock:
            self.state.connections += 1
        return request, address

    def finish_request(self, request, client_address):
        # The handshake runs here, on the connection's own thread, so a slow
        # or refused handshake holds up no other connection.
        try:
            connection = self.tls.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            self.RequestHandlerClass(connection, client_address, self)
        except (ConnectionError, ssl.SSLError, OSError):
            pass
        finally:
            try:
                connection.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        pass


def control(state):
    for line in sys.stdin:
        command, _, argument = line.strip().partition(" ")
        if command == "stats":
            with state.lock:
                reply = {"connections": state.connections, "requests": list(state.requests)}
        elif command == "await-gate":
            arrival = state.gate(argument)[1]
            reply = {"ok": arrival.wait(GATE_FALLBACK_SECONDS)}
        elif command == "release":
            state.gate(argument)[0].set()
            reply = {"ok": True}
        elif command == "await-stall":
            deadline = time.monotonic() + GATE_FALLBACK_SECONDS
            while True:
                with state.lock:
                    progress = dict(state.progress)
                now = time.monotonic()
                if progress["finished"] or now - progress["moved"] >= STALL_SECONDS or now > deadline:
                    break
                time.sleep(0.05)
            reply = {"sent": progress["sent"], "total": progress["total"], "finished": progress["finished"]}
        else:
            reply = {"error": "unknown command"}
        sys.stdout.write(json.dumps(reply) + "\n")
        sys.stdout.flush()
    os._exit(0)


def main():
    parser = argparse.ArgumentParser(description="A local stand-in for the maker's HTTPS service.")
    parser.add_argument("--cert", required=True, help="the server certificate (PEM)")
    parser.add_argument("--key", required=True, help="its private key (PEM)")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--files", help="the folder of installer files to serve")
    parser.add_argument("--catalog", help="a catalogue file to serve as it is")
    parser.add_argument("--control", action="store_true", help="take control commands on standard input")
    args = parser.parse_args()

    catalog_bytes = open(args.catalog, "rb").read() if args.catalog else derived_catalog(args.files)
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(args.cert, args.key)
    state = State(args.files, catalog_bytes)
    server = Server((args.host, args.port), tls, state)
    sys.stdout.write("port %d\n" % server.server_address[1])
    sys.stdout.flush()
    if args.control:
        threading.Thread(target=control, args=(state,), daemon=True).start()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
