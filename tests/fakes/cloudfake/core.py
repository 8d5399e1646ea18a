"""Shared core of the fake cloud services used by the tests.

One process serves three listeners on 127.0.0.1: "api" (TLS) for the service's API,
upload and token endpoints, "content" (TLS, another origin) for redirect and download
targets, and "control" (plain HTTP) for the test. Each service module supplies a Service
subclass that answers the API; this core keeps the store, the journal, the faults, the
tokens and the OAuth endpoints. Standard library only.
"""

import base64
import hashlib
import json
import os
import re
import secrets
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Item:
    def __init__(self, item_id, name, folder, parent, data=b"", created=None, modified=None):
        self.id = item_id
        self.name = name
        self.folder = folder
        self.parent = parent
        self.data = data
        self.created = created or time.time()
        self.modified = modified or self.created
        self.trashed = False


class Store:
    """An id-keyed tree; names compare without regard to case. Callers hold store.lock."""

    def __init__(self, root_id):
        self.lock = threading.RLock()
        self.root_id = root_id
        self.counter = 0
        self.items = {}
        self.reset()

    def reset(self):
        self.items = {self.root_id: Item(self.root_id, "", True, None)}

    def new_id(self):
        self.counter += 1
        return "%s%d" % ("i", 1000 + self.counter)

    def children(self, folder_id, trashed=False):
        return sorted((i for i in self.items.values() if i.parent == folder_id and i.trashed == trashed),
                      key=lambda i: i.name.lower())

    def child_named(self, folder_id, name):
        for item in self.children(folder_id):
            if item.name.lower() == name.lower():
                return item
        return None

    def add(self, parent_id, name, folder, data=b"", item_id=None, created=None, modified=None):
        item = Item(item_id or self.new_id(), name, folder, parent_id, data, created, modified)
        self.items[item.id] = item
        return item

    def by_path(self, path):
        item = self.items[self.root_id]
        for part in [p for p in path.split("/") if p]:
            item = self.child_named(item.id, part)
            if item is None:
                return None
        return item

    def path_of(self, item):
        parts = []
        while item is not None and item.id != self.root_id:
            parts.append(item.name)
            item = self.items.get(item.parent)
        return "/" + "/".join(reversed(parts))

    def seed(self, tree, parent_id=None):
        """tree: {"name": {...} for a folder, "name": "text" or {"data": "...", "id": ..., "attrs": {...}}
        for a file}."""
        parent_id = parent_id or self.root_id
        for name, value in tree.items():
            if isinstance(value, str):
                self.add(parent_id, name, False, value.encode())
            elif isinstance(value, dict) and ("data" in value or "file" in value):
                item = self.add(parent_id, name, False, value.get("data", "").encode(), value.get("id"))
                item.trashed = bool(value.get("trashed"))
                for attr, attr_value in value.get("attrs", {}).items():  # a service's own fields
                    setattr(item, attr, attr_value)
            else:
                value = dict(value or {})
                item_id = value.pop("@id", None)
                item = self.add(parent_id, name, True, item_id=item_id)
                self.seed(value, item.id)

    def tree(self, folder_id=None):
        folder_id = folder_id or self.root_id
        out = {}
        for item in self.children(folder_id) + self.children(folder_id, trashed=True):
            key = item.name + (" (trashed)" if item.trashed else "")
            if item.folder:
                out[key] = {"@id": item.id, "children": self.tree(item.id)}
            else:
                out[key] = {"@id": item.id, "size": len(item.data), "data": item.data.decode("utf-8", "replace")}
        return out


class Fault:
    def __init__(self, spec):
        self.method = spec.get("method", ".*")
        self.path = re.compile(spec.get("path", ".*"))
        self.origin = spec.get("origin", "api")
        self.count = int(spec.get("count", 1))
        self.skip = int(spec.get("skip", 0))
        self.status = spec.get("status")
        self.headers = spec.get("headers", {})
        self.body = spec.get("body")
        self.kind = spec.get("kind", "status")  # status, cut_body, delay, drop_before_body
        self.delay = float(spec.get("delay", 0))

    def matches(self, origin, method, path):
        return (origin == self.origin and re.fullmatch(self.method, method) is not None
                and self.path.search(path) is not None)


class Tokens:
    """Access and refresh tokens the fake has issued, and its OAuth behaviour."""

    def __init__(self, rotate, omit_refresh):
        self.lock = threading.Lock()
        self.access = set()
        self.refresh = set()
        self.codes = {}
        self.rotate = rotate
        self.omit_refresh = omit_refresh

    def issue_access(self):
        token = "at-" + secrets.token_urlsafe(12)
        self.access.add(token)
        return token


class Service:
    """Base of each service module. Subclasses set the names and answer handle_api."""

    name = "generic"
    root_id = "root"
    rotate_refresh_tokens = False
    omit_refresh_token = False
    token_path = "/oauth2/token"
    authorize_path = "/oauth2/authorize"

    def __init__(self, core):
        self.core = core

    @property
    def store(self):
        return self.core.store

    def error_body(self, status, message):
        """The service's error reply: (content type, body bytes)."""
        return "application/json", json.dumps({"error": {"code": status, "message": message}}).encode()

    def refuse_token_request(self, form):
        """(status, payload) when the service refuses the token request's form, else None."""
        return None

    def handle_api(self, request):
        """Answers one API request (already authorised); returns (status, headers, body)."""
        return 404, {}, b""

    def handle_content(self, request):
        return 404, {}, b""


class Request:
    def __init__(self, handler, origin, method, target, headers, body):
        self.handler = handler
        self.origin = origin
        self.method = method
        self.target = target
        parsed = urllib.parse.urlsplit(target)
        self.path = urllib.parse.unquote(parsed.path)
        self.raw_path = parsed.path
        self.query = {k: v[0] for k, v in urllib.parse.parse_qs(parsed.query, keep_blank_values=True).items()}
        self.headers = headers
        self.body = body

    def json(self):
        try:
            return json.loads(self.body.decode() or "null")
        except ValueError:
            return None

    def form(self):
        return {k: v[0] for k, v in urllib.parse.parse_qs(self.body.decode("latin-1"), keep_blank_values=True).items()}

    def bearer(self):
        value = self.headers.get("Authorization", "")
        return value[7:] if value.startswith("Bearer ") else None


class Core:
    def __init__(self, service_class, args):
        self.args = args
        self.service = service_class(self)
        self.store = Store(self.service.root_id)
        self.journal = []
        self.journal_lock = threading.Lock()
        self.faults = []
        self.fault_lock = threading.Lock()
        self.tokens = Tokens(self.service.rotate_refresh_tokens, self.service.omit_refresh_token)
        self.deny = args.get("deny", False)
        self.ports = {}

    # ---- journal and faults

    def record(self, entry):
        with self.journal_lock:
            self.journal.append(entry)

    def take_fault(self, origin, method, path):
        with self.fault_lock:
            for fault in self.faults:
                if fault.count > 0 and fault.matches(origin, method, path):
                    if fault.skip > 0:
                        fault.skip -= 1
                        continue
                    fault.count -= 1
                    return fault
        return None

    def url(self, origin, path):
        return "https://127.0.0.1:%d%s" % (self.ports[origin], path)

    # ---- dispatch

    def dispatch(self, request):
        if request.origin == "control":
            return self.control(request)
        fault = self.take_fault(request.origin, request.method, request.target)
        if fault is not None:
            if fault.kind == "delay":
                time.sleep(fault.delay)
            elif fault.kind in ("cut_body", "drop_before_body"):
                status, headers, body = self.route(request)
                return ("fault", fault, status, headers, body)
            else:
                content_type, body = self.service.error_body(fault.status, "injected fault")
                if fault.body is not None:
                    body = fault.body.encode() if isinstance(fault.body, str) else json.dumps(fault.body).encode()
                headers = {"Content-Type": content_type}
                headers.update(fault.headers)
                return fault.status, headers, body
        return self.route(request)

    def route(self, request):
        if request.origin == "api" and request.path == self.service.token_path:
            return self.token_endpoint(request)
        if request.origin == "api" and request.path == self.service.authorize_path:
            return self.authorize_endpoint(request)
        if request.origin == "content":
            with self.store.lock:
                return self.service.handle_content(request)
        token = request.bearer() or request.query.get("access_token")
        with self.tokens.lock:
            valid = token in self.tokens.access
        if not valid:
            content_type, body = self.service.error_body(401, "invalid or expired access token")
            return 401, {"Content-Type": content_type, "WWW-Authenticate": 'Bearer error="invalid_token"'}, body

        with self.store.lock:
            return self.service.handle_api(request)

    # ---- OAuth

    def token_reply(self, status, payload):
        return status, {"Content-Type": "application/json", "Cache-Control": "no-store"}, json.dumps(payload).encode()

    def token_endpoint(self, request):
        if request.method != "POST":
            return self.token_reply(405, {"error": "invalid_request"})
        form = request.form()
        refused = self.service.refuse_token_request(form)
        if refused is not None:
            return self.token_reply(*refused)
        grant = form.get("grant_type")
        with self.tokens.lock:
            if grant == "refresh_token":
                refresh = form.get("refresh_token", "")
                if refresh not in self.tokens.refresh:
                    return self.token_reply(400, {"error": "invalid_grant", "error_description": "unknown refresh token"})
                reply = {"access_token": self.tokens.issue_access(), "token_type": "bearer", "expires_in": 3600}
                if self.tokens.rotate:
                    self.tokens.refresh.discard(refresh)
                    new = "rt-" + secrets.token_urlsafe(12)
                    self.tokens.refresh.add(new)
                    reply["refresh_token"] = new
                elif not self.tokens.omit_refresh:
                    reply["refresh_token"] = refresh
                return self.token_reply(200, reply)
            if grant == "authorization_code":
                code = self.tokens.codes.pop(form.get("code", ""), None)
                if code is None:
                    return self.token_reply(400, {"error": "invalid_grant", "error_description": "unknown code"})
                if "client_id" in form and form["client_id"] != code["client_id"]:
                    return self.token_reply(400, {"error": "invalid_grant", "error_description": "client_id"})
                if form.get("redirect_uri") != code["redirect_uri"]:
                    return self.token_reply(400, {"error": "invalid_grant", "error_description": "redirect_uri"})
                verifier = form.get("code_verifier", "")
                digest = base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()
                if digest != code["challenge"]:
                    return self.token_reply(400, {"error": "invalid_grant", "error_description": "code_verifier"})
                refresh = "rt-" + secrets.token_urlsafe(12)
                self.tokens.refresh.add(refresh)
                return self.token_reply(200, {"access_token": self.tokens.issue_access(), "refresh_token": refresh,
                                              "token_type": "bearer", "expires_in": 3600})
        return self.token_reply(400, {"error": "unsupported_grant_type"})

    def authorize_endpoint(self, request):
        q = request.query
        redirect = q.get("redirect_uri", "")
        target = urllib.parse.urlsplit(redirect)
        if target.scheme != "http" or target.hostname not in ("127.0.0.1", "localhost", "::1"):
            return 400, {"Content-Type": "text/plain"}, b"redirect_uri must be a loopback address"
        if q.get("code_challenge_method") != "S256" or not q.get("code_challenge"):
            return 400, {"Content-Type": "text/plain"}, b"PKCE S256 is required"
        if q.get("response_type", "code") != "code":
            return 400, {"Content-Type": "text/plain"}, b"only response_type=code is served"
        if not q.get("state"):
            return 400, {"Content-Type": "text/plain"}, b"a state is required"
        params = {"state": q["state"]}
        if self.deny:
            params["error"] = "access_denied"
            params["error_description"] = "The user denied access"
        else:
            code = "code-" + secrets.token_urlsafe(12)
            with self.tokens.lock:
                self.tokens.codes[code] = {"redirect_uri": redirect, "challenge": q["code_challenge"],
                                           "client_id": q.get("client_id", "")}
            params["code"] = code
        sep = "&" if target.query else "?"
        return 302, {"Location": redirect + sep + urllib.parse.urlencode(params)}, b""

    # ---- control

    def control(self, request):
        def ok(payload=None):
            return 200, {"Content-Type": "application/json"}, json.dumps(payload if payload is not None else {}).encode()

        path, body = request.path, request.json()
        if path == "/seed" and request.method == "POST":
            with self.store.lock:
                if (body or {}).get("reset", True):
                    self.store.reset()
                self.store.seed((body or {}).get("tree", {}))
                return ok(self.store.tree())
        if path == "/tree":
            with self.store.lock:
                return ok(self.store.tree())
        if path == "/stat" and request.method == "POST":
            # One item without its content: {"path", "digest": true} answers its id and size
            # (and SHA-256), or for a folder the live files below it and the names that
            # occur more than once among its children.
            with self.store.lock:
                item = self.store.by_path(body["path"])
                if item is None:
                    return 404, {}, b""
                out = {"id": item.id, "folder": item.folder}
                if item.folder:
                    inside = {}
                    for other in self.store.items.values():
                        if not other.trashed:
                            inside.setdefault(other.parent, []).append(other)
                    below, folders = 0, [item.id]
                    while folders:
                        for child in inside.get(folders.pop(), []):
                            if child.folder:
                                folders.append(child.id)
                            else:
                                below += 1
                    names = [c.name.lower() for c in inside.get(item.id, [])]
                    out["files"] = below
                    out["repeated"] = sorted({n for n in names if names.count(n) > 1})
                else:
                    out["size"] = len(item.data)
                    if body.get("digest"):
                        out["sha256"] = hashlib.sha256(item.data).hexdigest()
                return ok(out)
        if path == "/remove" and request.method == "POST":
            with self.store.lock:
                item = self.store.by_path(body["path"])
                if item is None:
                    return 404, {}, b""
                if body.get("trash"):
                    item.trashed = True
                else:
                    for other in list(self.store.items.values()):
                        p = other
                        while p is not None and p.id != item.id:
                            p = self.store.items.get(p.parent)
                        if p is not None:
                            del self.store.items[other.id]
                return ok({"id": item.id})
        if path == "/fault" and request.method == "POST":
            with self.fault_lock:
                for spec in body if isinstance(body, list) else [body]:
                    self.faults.append(Fault(spec))
            return ok()
        if path == "/tokens" and request.method == "POST":
            with self.tokens.lock:
                for t in body.get("access", []):
                    self.tokens.access.add(t)
                for t in body.get("refresh", []):
                    self.tokens.refresh.add(t)
                if "rotate" in body:
                    self.tokens.rotate = bool(body["rotate"])
                if "omit_refresh_token" in body:
                    self.tokens.omit_refresh = bool(body["omit_refresh_token"])
            return ok()
        if path == "/oauth" and request.method == "POST":
            # {"deny": true}: the authorization endpoint refuses as a user who denies access.
            if "deny" in (body or {}):
                self.deny = bool(body["deny"])
            return ok()
        if path == "/tokens/expire" and request.method == "POST":
            with self.tokens.lock:
                self.tokens.access.clear()
                if (body or {}).get("refresh"):
                    self.tokens.refresh.clear()
            return ok()
        if path == "/journal":
            with self.journal_lock:
                return ok(self.journal)
        if path == "/journal/clear":
            with self.journal_lock:
                self.journal.clear()
            return ok()
        return 404, {}, b""


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "CloudFake/1"

    def log_message(self, *args):
        pass

    def setup(self):
        # A reply's header and body leave in two writes: without TCP_NODELAY the body would
        # wait for the client's delayed acknowledgement on a kept connection.
        try:
            self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError:
            pass
        # TLS handshakes run here, in the request's own thread.
        if self.server.tls_context is not None:
            try:
                self.request = self.server.tls_context.wrap_socket(self.request, server_side=True)
            except (ssl.SSLError, OSError) as e:
                self.server.core.record({"origin": self.server.origin, "tls_refused": str(e)})
                self.request.close()
                raise
        super().setup()

    def handle(self):
        try:
            super().handle()
        except (ConnectionError, ssl.SSLError, OSError):
            pass

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            pieces = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(pieces), True
                pieces.append(self.rfile.read(size))
                self.rfile.readline()
        length = int(self.headers.get("Content-Length", "0") or 0)
        return (self.rfile.read(length) if length else b""), False

    def dispatch(self):
        core = self.server.core
        started = time.time()
        body, chunked = self.read_body()
        headers = {k: v for k, v in self.headers.items()}
        request = Request(self, self.server.origin, self.command, self.path, headers, body)
        try:
            answer = core.dispatch(request)
        except Exception as e:  # a fault in the fake answers 500 and is journalled
            answer = (500, {"Content-Type": "text/plain"}, ("fake error: %r" % e).encode())
        fault = None
        if answer[0] == "fault":
            _, fault, status, reply_headers, reply_body = answer
        else:
            status, reply_headers, reply_body = answer
        entry = {"origin": self.server.origin, "method": self.command, "path": self.path,
                 "headers": headers, "chunked": chunked, "status": status, "time": started,
                 "seconds": time.time() - started}
        content_type = headers.get("Content-Type", "")
        if content_type.startswith(("application/json", "application/x-www-form-urlencoded")):
            entry["body"] = body.decode("utf-8", "replace")
        elif content_type.startswith("multipart/form-data"):
            entry["body_size"] = len(body)
        else:
            entry["body_size"] = len(body)
        if self.server.origin != "control":
            core.record(entry)
        self.send_response(status)
        for name, value in reply_headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(reply_body)))
        self.end_headers()
        if fault is not None and fault.kind == "drop_before_body":
            self.close_connection = True
            self.wfile.flush()
            self.request.shutdown(socket.SHUT_RDWR)
            return
        if fault is not None and fault.kind == "cut_body":
            self.wfile.write(reply_body[: max(1, len(reply_body) // 2)])
            self.wfile.flush()
            self.close_connection = True
            self.request.shutdown(socket.SHUT_RDWR)
            return
        if self.command != "HEAD":
            self.wfile.write(reply_body)

    def __getattr__(self, name):
        # Every method (MOVE, COPY, PATCH, ...) goes to the one dispatcher.
        if name.startswith("do_"):
            return self.dispatch
        raise AttributeError(name)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, core, origin, tls_context):
        super().__init__(("127.0.0.1", 0), Handler)
        self.core = core
        self.origin = origin
        self.tls_context = tls_context

    def handle_error(self, request, client_address):
        pass


def tls_context(cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert, key)
    context.set_alpn_protocols(["http/1.1"])
    return context


def run(service_class, argv):
    """Starts the three listeners, prints READY and serves until standard input ends or
    SIGTERM arrives."""
    import argparse
    import signal

    parser = argparse.ArgumentParser()
    parser.add_argument("--service", default="generic")
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--deny", action="store_true")
    args = parser.parse_args(argv)
    core = Core(service_class, {"deny": args.deny})
    context = tls_context(args.cert, args.key)
    servers = {"api": Server(core, "api", context), "content": Server(core, "content", context),
               "control": Server(core, "control", None)}
    for origin, server in servers.items():
        core.ports[origin] = server.server_address[1]
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print("READY api=%d content=%d control=%d" % (core.ports["api"], core.ports["content"], core.ports["control"]),
          flush=True)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    # The lifeline: the fixture holds the other end of standard input.
    while sys.stdin.buffer.read(4096):
        pass
    os._exit(0)
