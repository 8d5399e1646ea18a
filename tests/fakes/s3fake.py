#!/usr/bin/env python3
"""A fake Amazon S3 service for tests, written from the S3 REST documentation.

    python3 s3fake.py DIR PORT [KEY CERT]    prints "S3fake listening on 127.0.0.1:PORT"

Serves 127.0.0.1 only, path-style and virtual-host addressing (<bucket>.s3.localhost), the
bucket vantora-test, and the key pair VANTORA-TEST-KEY with its secret. Every request must
carry a valid Signature Version 4 header (the path as sent, sorted query, signed headers)
and a body whose SHA-256 matches x-amz-content-sha256. Listings are ListObjects version 1
with S3's semantics: keys in UTF-8 byte order, prefix, delimiter (common prefixes counted
once), marker, max-keys, NextMarker only with a delimiter, encoding-type=url.

Control requests (POST /__control, JSON, unsigned, not journalled):
  {"op": "plan", "rules": [RULE, ...]}   replaces the failure plan
  {"op": "journal"}                      -> {"lines": ["METHOD HOST PATH?QUERY STATUS", ...]}
  {"op": "clear"}                        empties the journal
  {"op": "put", "bucket": B, "key": K, "data": BASE64}
  {"op": "objects", "bucket": B}         -> {"objects": [[KEY, BASE64], ...]} in key order
  {"op": "uploads"}                      -> {"count": N} multipart uploads still open
  {"op": "arrivals"}                     -> {"lines": ["METHOD PATH?QUERY", ...]} in the order the
                                            requests arrived (emptied by "clear" too)
  {"op": "hold", "query": Q, "count": N, "let": L}
                                         holds the requests whose query contains Q, their bodies
                                            read, until N of them wait; then answers L of them (all
                                            when not given), the last arrived first, one at a time;
                                            the others wait for "release". N = 0 holds every such
                                            request until "release". A request held for 60 s lets
                                            every held one go. Once requests are let go, no more
                                            are held.
  {"op": "release"}                      lets every held request go (last arrived first)
  {"op": "held"}                         -> {"held": N, "gathered": BOOL} requests held and not yet
                                            answered, and whether the last hold of N > 0 filled up

A RULE matches a request by "method", "path" (exact path as sent), "query" (a substring of
the query) and "host" (a substring of Host); it lets "skip" matching requests pass first
(default 0) and then acts "times" times (default 1; -1: always). Its "kind":
  "status"   (default) answer "status" (default 500) with the error "code"
  "error200" answer 200 with an <Error> body
  "nomarker" serve the listing without <NextMarker>
  "stuck"    serve the listing's first page, truncated, whatever the marker
  "repeatprefixes" list the common prefixes before the marker again on every page
  "region"   answer 301 PermanentRedirect naming the region "region"
Ends when standard input closes.
"""

import base64
import datetime
import email.utils
import hashlib
import hmac
import json
import os
import ssl
import sys
import threading
import time
import urllib.parse
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

KEYS = {"VANTORA-TEST-KEY": "vantora/Test+Secret/0123456789abcdefghijklm"}
REGION = "us-east-1"
VHOST_SUFFIX = ".s3.localhost"

lock = threading.Lock()
changed = threading.Condition(lock)
buckets = {}   # name -> {"created": iso, "objects": {key: {"data", "mtime", "etag", "type"}}}
uploads = {}   # id -> {"bucket", "key", "parts": {n: (data, etag)}}
journal = []
plan = []      # [{"rule": RULE, "seen": n, "done": n}]
arrivals = []
HOLD_LIMIT = 60
# The requests held and not yet answered ("held", in arrival order) and those let go, in the
# order they are answered ("turns").
holding = {"query": None, "left": 0, "let": None, "held": [], "turns": [], "gathered": False}


def now_iso():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.000Z")


def http_date(iso):
    t = datetime.datetime.strptime(iso, "%Y-%m-%dT%H:%M:%S.000Z").replace(tzinfo=datetime.timezone.utc)
    return email.utils.format_datetime(t, usegmt=True)


def enc(text, keep_slash):
    safe = "-_.~" + ("/" if keep_slash else "")
    return urllib.parse.quote(text, safe=safe)


def xml_escape(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;"))


def new_bucket():
    return {"created": now_iso(), "objects": {}}


buckets["vantora-test"] = new_bucket()


def release_held(count=None):
    """Lets count held requests go (None: all), the last arrived first; holds no more. Needs
    the lock."""
    waiting = [t for t in reversed(holding["held"]) if t not in holding["turns"]]
    holding["turns"] += waiting if count is None else waiting[:count]
    holding["query"] = None
    changed.notify_all()


class S3Error(Exception):
    def __init__(self, status, code, message="", extra=""):
        super().__init__(code)
        self.status, self.code, self.message, self.extra = status, code, message or code, extra


def error_xml(code, message, extra=""):
    return ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>%s</Code><Message>%s</Message>%s"
            "<RequestId>fake</RequestId></Error>" % (code, xml_escape(message), extra)).encode()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self): self.handle_any()
    def do_HEAD(self): self.handle_any()
    def do_PUT(self): self.handle_any()
    def do_POST(self): self.handle_any()
    def do_DELETE(self): self.handle_any()

    def reply(self, status, body=b"", headers=None, content_type="application/xml"):
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        if body or self.command != "HEAD":
            if content_type and "Content-Type" not in (headers or {}):
                self.send_header("Content-Type", content_type)
        if "Content-Length" not in (headers or {}):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD" and body:
            self.wfile.write(body)
        self.status = status

    def handle_any(self):
        self.status = 0
        raw_path, _, raw_query = self.path.partition("?")
        if raw_path != "/__control":
            with lock:
                arrivals.append("%s %s" % (self.command, self.path))
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if raw_path == "/__control" and self.command == "POST":
            self.control(json.loads(body.decode() or "{}"))
            return
        host = self.headers.get("Host", "")
        ticket = self.wait_if_held(raw_query)
        try:
            try:
                with lock:
                    self.serve(raw_path, raw_query, host, body)
            except S3Error as e:
                self.reply(e.status, error_xml(e.code, e.message, e.extra) if self.command != "HEAD" else b"")
            except Exception as e:  # a fault of the fake itself
                self.reply(500, error_xml("InternalError", "fake: %r" % e))
            with lock:
                journal.append("%s %s %s %d" % (self.command, host, self.path, self.status))
        finally:
            if ticket is not None:
                with changed:
                    holding["turns"].remove(ticket)
                    holding["held"].remove(ticket)
                    changed.notify_all()

    def wait_if_held(self, raw_query):
        """Holds a request that the hold names; answers its ticket once it is its turn."""
        with changed:
            q = holding["query"]
            if q is None or q not in raw_query:
                return None
            ticket = object()
            holding["held"].append(ticket)
            if holding["left"] > 0:
                holding["left"] -= 1
                if holding["left"] == 0:
                    holding["gathered"] = True
                    release_held(holding["let"])
            until = time.monotonic() + HOLD_LIMIT
            while not (holding["turns"] and holding["turns"][0] is ticket):
                if ticket not in holding["turns"] and time.monotonic() >= until:
                    release_held()
                    continue
                changed.wait(1)
            return ticket

    # ---- control ----
    def control(self, cmd):
        out = {}
        with lock:
            op = cmd.get("op")
            if op == "plan":
                plan[:] = [{"rule": r, "seen": 0, "done": 0} for r in cmd.get("rules", [])]
            elif op == "journal":
                out["lines"] = list(journal)
            elif op == "clear":
                journal.clear()
                arrivals.clear()
            elif op == "arrivals":
                out["lines"] = list(arrivals)
            elif op == "hold":
                holding.update(query=cmd["query"], left=int(cmd.get("count", 0)), let=cmd.get("let"),
                               gathered=False)
            elif op == "release":
                release_held()
            elif op == "held":
                out["held"] = len(holding["held"])
                out["gathered"] = holding["gathered"]
            elif op == "put":
                b = buckets.setdefault(cmd["bucket"], new_bucket())
                data = base64.b64decode(cmd.get("data", ""))
                b["objects"][cmd["key"]] = {"data": data, "mtime": now_iso(),
                                            "etag": '"%s"' % hashlib.md5(data).hexdigest(), "type": ""}
            elif op == "objects":
                objs = buckets.get(cmd["bucket"], {"objects": {}})["objects"]
                out["objects"] = [[k, base64.b64encode(objs[k]["data"]).decode()]
                                  for k in sorted(objs, key=lambda k: k.encode())]
            elif op == "uploads":
                out["count"] = len(uploads)
        data = json.dumps(out).encode()
        self.reply(200, data, content_type="application/json")

    def planned(self, raw_path, raw_query, host):
        for entry in plan:
            r = entry["rule"]
            if "method" in r and r["method"] != self.command:
                continue
            if "path" in r and r["path"] != raw_path:
                continue
            if "query" in r and r["query"] not in raw_query:
                continue
            if "host" in r and r["host"] not in host:
                continue
            entry["seen"] += 1
            if entry["seen"] <= r.get("skip", 0):
                continue
            times = r.get("times", 1)
            if times != -1 and entry["done"] >= times:
                continue
            entry["done"] += 1
            return r
        return None

    # ---- signature ----
    def check_signature(self, raw_path, raw_query, body):
        auth = self.headers.get("Authorization", "")
        if not auth.startswith("AWS4-HMAC-SHA256 "):
            raise S3Error(403, "AccessDenied", "Anonymous access is not allowed")
        parts = {}
        for item in auth[len("AWS4-HMAC-SHA256 "):].split(","):
            k, _, v = item.strip().partition("=")
            parts[k] = v
        try:
            access_key, date, region, service, term = parts["Credential"].split("/")
            signed = parts["SignedHeaders"].split(";")
            given = parts["Signature"]
        except (KeyError, ValueError):
            raise S3Error(400, "AuthorizationHeaderMalformed", "The authorization header is malformed")
        if access_key not in KEYS:
            raise S3Error(403, "InvalidAccessKeyId", "The AWS Access Key Id you provided does not exist")
        if region != REGION:
            raise S3Error(400, "AuthorizationHeaderMalformed", "Wrong region",
                          "<Region>%s</Region>" % REGION)
        for needed in ("host", "x-amz-date", "x-amz-content-sha256"):
            if needed not in signed:
                raise S3Error(403, "AccessDenied", "%s must be signed" % needed)
        amz_date = self.headers.get("x-amz-date", "")
        payload = self.headers.get("x-amz-content-sha256", "")
        path = "/".join(enc(urllib.parse.unquote(s), False) for s in raw_path.split("/"))
        pairs = []
        for item in raw_query.split("&") if raw_query else []:
            k, _, v = item.partition("=")
            pairs.append((enc(urllib.parse.unquote(k), False), enc(urllib.parse.unquote(v), False)))
        query = "&".join("%s=%s" % p for p in sorted(pairs))
        headers = ""
        for name in signed:
            values = self.headers.get_all(name) or []
            headers += "%s:%s\n" % (name, ",".join(" ".join(v.split()) for v in values))
        canonical = "\n".join([self.command, path, query, headers, ";".join(signed), payload])
        scope = "%s/%s/%s/%s" % (date, region, service, term)
        to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope, hashlib.sha256(canonical.encode()).hexdigest()])
        key = ("AWS4" + KEYS[access_key]).encode()
        for step in (date, region, service, term):
            key = hmac.new(key, step.encode(), hashlib.sha256).digest()
        wanted = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
        if not hmac.compare_digest(wanted, given):
            raise S3Error(403, "SignatureDoesNotMatch", "The request signature we calculated does not match")
        if payload != "UNSIGNED-PAYLOAD" and hashlib.sha256(body).hexdigest() != payload:
            raise S3Error(400, "XAmzContentSHA256Mismatch", "The provided x-amz-content-sha256 does not match")

    # ---- requests ----
    def serve(self, raw_path, raw_query, host, body):
        rule = self.planned(raw_path, raw_query, host)
        kind = rule.get("kind", "status") if rule else None
        if kind == "status":
            raise S3Error(rule.get("status", 500), rule.get("code", "InternalError"), "Planned failure")
        if kind == "region":
            region = rule.get("region", "eu-west-1")
            raise S3Error(301, "PermanentRedirect", "Use the bucket's region",
                          "<Region>%s</Region>" % region)
        self.check_signature(raw_path, raw_query, body)
        if kind == "error200":
            self.reply(200, error_xml(rule.get("code", "InternalError"), "Planned failure"))
            return
        query = dict(urllib.parse.parse_qsl(raw_query, keep_blank_values=True))
        hostname = host.rsplit(":", 1)[0] if not host.startswith("[") else host
        path = urllib.parse.unquote(raw_path)
        if hostname.endswith(VHOST_SUFFIX):
            bucket = hostname[:-len(VHOST_SUFFIX)]
            key = path[1:]
        else:
            rest = path[1:]
            bucket, _, key = rest.partition("/")
        if not bucket:
            return self.list_buckets()
        if not key:
            return self.bucket_request(bucket, query, body, kind)
        return self.object_request(bucket, key, query, body)

    def list_buckets(self):
        if self.command != "GET":
            raise S3Error(405, "MethodNotAllowed")
        items = "".join("<Bucket><Name>%s</Name><CreationDate>%s</CreationDate></Bucket>"
                        % (xml_escape(n), buckets[n]["created"]) for n in sorted(buckets))
        self.reply(200, ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListAllMyBucketsResult><Owner><ID>fake</ID>"
                         "<DisplayName>fake</DisplayName></Owner><Buckets>%s</Buckets></ListAllMyBucketsResult>"
                         % items).encode())

    def bucket_request(self, bucket, query, body, kind):
        if self.command == "PUT":
            if bucket in buckets:
                raise S3Error(409, "BucketAlreadyOwnedByYou")
            buckets[bucket] = new_bucket()
            return self.reply(200)
        if bucket not in buckets:
            raise S3Error(404, "NoSuchBucket")
        if self.command == "HEAD":
            return self.reply(200)
        if self.command == "DELETE":
            if buckets[bucket]["objects"]:
                raise S3Error(409, "BucketNotEmpty")
            del buckets[bucket]
            return self.reply(204)
        if self.command != "GET":
            raise S3Error(405, "MethodNotAllowed")
        self.list_objects(bucket, query, kind)

    def list_objects(self, bucket, query, kind):
        prefix = query.get("prefix", "")
        delimiter = query.get("delimiter", "")
        marker = "" if kind == "stuck" else query.get("marker", "")
        max_keys = int(query.get("max-keys", "1000"))
        url = query.get("encoding-type") == "url"
        objs = buckets[bucket]["objects"]
        entries = []  # ("key", key) or ("prefix", prefix)

        def counted(listed):
            return sum(1 for what, name in listed if what == "key" or name.encode() > marker.encode())

        truncated = False
        last_prefix = None
        for key in sorted(objs, key=lambda k: k.encode()):
            if key.encode() <= marker.encode() or not key.startswith(prefix):
                continue
            if delimiter and delimiter in key[len(prefix):]:
                common = key[:len(prefix) + key[len(prefix):].index(delimiter) + len(delimiter)]
                if common == last_prefix:
                    continue
                if common.encode() <= marker.encode():
                    if kind == "repeatprefixes" and common not in [n for w, n in entries]:
                        entries.append(("prefix", common))  # not counted, as some servers do
                    continue
                if counted(entries) == max_keys:
                    truncated = True
                    break
                entries.append(("prefix", common))
                last_prefix = common
                continue
            if counted(entries) == max_keys:
                truncated = True
                break
            entries.append(("key", key))
        if kind == "stuck":
            truncated = True

        def e(text):
            return xml_escape(urllib.parse.quote_plus(text, safe="/") if url else text)

        out = ["<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult><Name>%s</Name>" % xml_escape(bucket),
               "<Prefix>%s</Prefix><Marker>%s</Marker><MaxKeys>%d</MaxKeys>" % (e(prefix), e(marker), max_keys)]
        if delimiter:
            out.append("<Delimiter>%s</Delimiter>" % e(delimiter))
        if url:
            out.append("<EncodingType>url</EncodingType>")
        out.append("<IsTruncated>%s</IsTruncated>" % ("true" if truncated else "false"))
        if truncated and delimiter and entries and kind not in ("nomarker", "stuck"):
            out.append("<NextMarker>%s</NextMarker>" % e(max((n for w, n in entries), key=lambda n: n.encode())))
        for what, name in entries:
            if what == "key":
                o = objs[name]
                out.append("<Contents><Key>%s</Key><LastModified>%s</LastModified><ETag>%s</ETag>"
                           "<Size>%d</Size><StorageClass>STANDARD</StorageClass></Contents>"
                           % (e(name), o["mtime"], xml_escape(o["etag"]), len(o["data"])))
        for what, name in entries:
            if what == "prefix":
                out.append("<CommonPrefixes><Prefix>%s</Prefix></CommonPrefixes>" % e(name))
        out.append("</ListBucketResult>")
        self.reply(200, "".join(out).encode())

    def object_request(self, bucket, key, query, body):
        if bucket not in buckets:
            raise S3Error(404, "NoSuchBucket")
        objs = buckets[bucket]["objects"]
        source = self.headers.get("x-amz-copy-source")
        if self.command == "POST" and "uploads" in query:
            upload = uuid.uuid4().hex
            uploads[upload] = {"bucket": bucket, "key": key, "parts": {},
                               "type": self.headers.get("Content-Type", "")}
            return self.reply(200, ("<InitiateMultipartUploadResult><Bucket>%s</Bucket><Key>%s</Key>"
                                    "<UploadId>%s</UploadId></InitiateMultipartUploadResult>"
                                    % (xml_escape(bucket), xml_escape(key), upload)).encode())
        if "uploadId" in query:
            upload = uploads.get(query["uploadId"])
            if not upload or upload["bucket"] != bucket or upload["key"] != key:
                raise S3Error(404, "NoSuchUpload")
            if self.command == "PUT":
                if source:
                    data = self.copy_source_data(source)
                    rng = self.headers.get("x-amz-copy-source-range")
                    if rng:
                        first, last = rng.split("=", 1)[1].split("-")
                        data = data[int(first):int(last) + 1]
                else:
                    data = body
                etag = '"%s"' % hashlib.md5(data).hexdigest()
                upload["parts"][int(query["partNumber"])] = (data, etag)
                if source:
                    return self.reply(200, ("<CopyPartResult><ETag>%s</ETag></CopyPartResult>"
                                            % xml_escape(etag)).encode())
                return self.reply(200, headers={"ETag": etag})
            if self.command == "DELETE":
                del uploads[query["uploadId"]]
                return self.reply(204)
            if self.command == "POST":
                import xml.etree.ElementTree as ET
                root = ET.fromstring(body)
                data = b""
                last = 0
                for part in root.iter():
                    if part.tag.endswith("Part"):
                        number = int(part.find("{*}PartNumber").text if part.find("{*}PartNumber") is not None
                                     else part.find("PartNumber").text)
                        etag = (part.find("{*}ETag") if part.find("{*}ETag") is not None else part.find("ETag")).text
                        if number <= last:
                            raise S3Error(400, "InvalidPartOrder",
                                          "The list of parts was not in ascending order")
                        last = number
                        if number not in upload["parts"] or upload["parts"][number][1] != etag:
                            raise S3Error(400, "InvalidPart")
                        data += upload["parts"][number][0]
                del uploads[query["uploadId"]]
                objs[key] = {"data": data, "mtime": now_iso(), "etag": '"%s-x"' % hashlib.md5(data).hexdigest(),
                             "type": upload["type"]}
                return self.reply(200, ("<CompleteMultipartUploadResult><Key>%s</Key></CompleteMultipartUploadResult>"
                                        % xml_escape(key)).encode())
        if self.command == "PUT":
            if source:
                data = self.copy_source_data(source)
                src_bucket, _, src_key = urllib.parse.unquote(source).lstrip("/").partition("/")
                replace = self.headers.get("x-amz-metadata-directive") == "REPLACE"
                if (src_bucket, src_key) == (bucket, key) and not replace:
                    raise S3Error(400, "InvalidRequest", "This copy request is illegal because it is trying to "
                                  "copy an object to itself without changing the object's metadata")
                ctype = self.headers.get("Content-Type", "") if replace else \
                    buckets[src_bucket]["objects"][src_key]["type"]
                objs[key] = {"data": data, "mtime": now_iso(), "etag": '"%s"' % hashlib.md5(data).hexdigest(),
                             "type": ctype}
                return self.reply(200, ("<CopyObjectResult><LastModified>%s</LastModified><ETag>%s</ETag>"
                                        "</CopyObjectResult>" % (objs[key]["mtime"], xml_escape(objs[key]["etag"])))
                                  .encode())
            objs[key] = {"data": body, "mtime": now_iso(), "etag": '"%s"' % hashlib.md5(body).hexdigest(),
                         "type": self.headers.get("Content-Type", "")}
            return self.reply(200, headers={"ETag": objs[key]["etag"]})
        if self.command == "DELETE":
            objs.pop(key, None)
            return self.reply(204)
        if key not in objs:
            raise S3Error(404, "NoSuchKey")
        o = objs[key]
        headers = {"ETag": o["etag"], "Last-Modified": http_date(o["mtime"]), "Content-Length": str(len(o["data"]))}
        if o["type"]:
            headers["Content-Type"] = o["type"]
        if self.command == "HEAD":
            return self.reply(200, headers=headers, content_type=None)
        if self.command == "GET":
            self.send_response(200)
            for name, value in headers.items():
                self.send_header(name, value)
            self.end_headers()
            self.wfile.write(o["data"])
            self.status = 200
            return
        raise S3Error(405, "MethodNotAllowed")

    def copy_source_data(self, source):
        src_bucket, _, src_key = urllib.parse.unquote(source).lstrip("/").partition("/")
        if src_bucket not in buckets or src_key not in buckets[src_bucket]["objects"]:
            raise S3Error(404, "NoSuchKey")
        return buckets[src_bucket]["objects"][src_key]["data"]


def main():
    directory, port = sys.argv[1], int(sys.argv[2])
    os.makedirs(directory, exist_ok=True)
    server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    if len(sys.argv) >= 5:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[4], sys.argv[3])
        server.socket = context.wrap_socket(server.socket, server_side=True)

    def lifeline():
        while sys.stdin.buffer.read(4096):
            pass
        os._exit(0)

    threading.Thread(target=lifeline, daemon=True).start()
    print("S3fake listening on 127.0.0.1:%d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
