"""A fake Kayako help desk for the tests (Python standard library only).

  /usr/bin/python3 helpdeskfake.py --dir DIR --api-key KEY --secret SECRET \
      [--password PASSWORD] [--mode MODE] [--sevenzip PATH]

Listens on a free port of 127.0.0.1 (plain HTTP) and prints "READY port=P". Ends when
standard input reaches its end or on SIGTERM.

Every POST to /api/index.php is a form whose field "e" names the route. The fake checks
what the help desk checks, and what our client promises besides, and writes one JSON
line per request to DIR/journal.jsonl:
  route, apikey_ok (the key), salt, salt_ok (1 to 5 digits, no leading zero),
  signature_ok (the raw field is the percent-escaped Base64 of HMAC-SHA256(secret, salt)),
  encoding_ok (each encoded field holds only A-Z a-z 0-9 * - . @ _ and %XX with upper-case
  digits), fields (decoded; for an attachment without "contents"), problems (texts).
A request that fails the key or the signature gets 401 "Failed to authenticate".

/Tickets/Ticket/ answers by MODE:
  ok          the ticket XML (ticket 1042, post 2301)
  noticketid  the ticket XML without "ticketid" (post 2301)
  malformed   a reply that is not XML
  empty       200 with an empty body
  error       500 with a text body
  drop        closes the connection without a reply
/Tickets/TicketAttachment/ decodes the contents (percent escapes, then Base64 in lines of
at most 72 characters separated by CR LF), saves the archive as DIR/archive-N.zip and
records "archive": lines_ok, the entries as Python's zipfile reads their headers (name,
compress_type, encrypted, ae: the WinZip AES extra field as [vendor version, vendor id,
strength, method]), and what the 7-Zip program says of it: test_ok (with --password, or
without one for an archive that is not encrypted), wrong_refused (tested with another
password), and the sha256 of each entry that it extracted.
"""

import base64
import hashlib
import hmac
import json
import os
import re
import struct
import subprocess
import sys
import threading
import urllib.parse
import zipfile
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ENCODED_FIELDS = {"subject", "fullname", "email", "contents"}
KIT_ENCODED = re.compile(r"^(?:[A-Za-z0-9*\-.@_]|%[0-9A-F]{2})*$")
SALT = re.compile(r"^(?:0|[1-9][0-9]{0,4})$")

TICKET_XML = """<?xml version="1.0" encoding="UTF-8"?>
<tickets>
  <ticket id="1042" flagtype="0">
    <id>1042</id>
    <displayid>VTR-381-20714</displayid>
    <departmentid>{department}</departmentid>
    <statusid>4</statusid>
    <priorityid>8</priorityid>
    <typeid>1</typeid>
    <subject><![CDATA[{subject}]]></subject>
    <posts>
      <post>
        <id>2301</id>
        <ticketpostid>2301</ticketpostid>
        {ticketid}
        <fullname><![CDATA[{fullname}]]></fullname>
        <email>{email}</email>
        <contents><![CDATA[{contents}]]></contents>
      </post>
    </posts>
  </ticket>
</tickets>
"""


class Fake:
    def __init__(self, args):
        self.dir = args["dir"]
        self.api_key = args["api-key"]
        self.secret = args["secret"].encode()
        self.password = args.get("password", "")
        self.mode = args.get("mode", "ok")
        self.sevenzip = args.get("sevenzip", "/usr/bin/7zz")
        self.lock = threading.Lock()
        self.archives = 0

    def journal(self, entry):
        with self.lock:
            with open(os.path.join(self.dir, "journal.jsonl"), "a") as out:
                out.write(json.dumps(entry) + "\n")

    def next_archive(self):
        with self.lock:
            self.archives += 1
            return os.path.join(self.dir, "archive-%d.zip" % self.archives)

    # ---- checks

    def check(self, raw):
        """The journal entry of one form body (bytes)."""
        pairs = [p.split("=", 1) if "=" in p else [p, ""] for p in raw.decode("latin-1").split("&")]
        rawf = {k: v for k, v in pairs}
        entry = {"route": rawf.get("e", ""), "problems": []}
        entry["apikey_ok"] = rawf.get("apikey") == self.api_key
        salt = rawf.get("salt", "")
        entry["salt"] = salt
        entry["salt_ok"] = bool(SALT.match(salt))
        mac = base64.b64encode(hmac.new(self.secret, salt.encode(), hashlib.sha256).digest()).decode()
        escaped = mac.replace("+", "%2B").replace("/", "%2F").replace("=", "%3D")
        entry["signature_ok"] = rawf.get("signature") == escaped
        encoded_ok = True
        fields = {}
        for name, value in rawf.items():
            if name in ENCODED_FIELDS and not KIT_ENCODED.match(value):
                encoded_ok = False
                entry["problems"].append("field %s is not encoded as the help desk takes it" % name)
            fields[name] = urllib.parse.unquote_to_bytes(value).decode("utf-8", "replace")
        entry["encoding_ok"] = encoded_ok
        return entry, rawf, fields

    def check_archive(self, encoded):
        out = {}
        text = urllib.parse.unquote_to_bytes(encoded).decode("ascii", "replace")
        lines = text.split("\r\n")
        out["lines_ok"] = all(len(line) == 72 for line in lines[:-1]) and 0 < len(lines[-1]) <= 72 \
            and "\n" not in "".join(lines) and "\r" not in "".join(lines)
        data = base64.b64decode("".join(lines), validate=True)
        path = self.next_archive()
        with open(path, "wb") as f:
            f.write(data)
        out["saved"] = path
        entries = []
        with zipfile.ZipFile(path) as z:
            for info in z.infolist():
                e = {"name": info.filename, "compress_type": info.compress_type,
                     "encrypted": bool(info.flag_bits & 1), "crc": info.CRC}
                extra = info.extra
                while len(extra) >= 4:
                    hid, size = struct.unpack("<HH", extra[:4])
                    body = extra[4:4 + size]
                    if hid == 0x9901 and size == 7:
                        version, vendor, strength, method = struct.unpack("<H2sBH", body)
                        e["ae"] = [version, vendor.decode(), strength, method]
                    extra = extra[4 + size:]
                entries.append(e)
        out["entries"] = entries
        if entries:
            target = path + ".out"
            right = ["-p" + self.password] if self.password else ["-pnone"]
            out["test_ok"] = self.sevenzip_ok(["t", *right, path])
            out["wrong_refused"] = not self.sevenzip_ok(["t", "-p" + self.password + "x", path])
            if self.sevenzip_ok(["x", *right, "-y", "-o" + target, path]):
                digests = {}
                for root, _, files in os.walk(target):
                    for name in files:
                        full = os.path.join(root, name)
                        with open(full, "rb") as f:
                            digests[os.path.relpath(full, target)] = hashlib.sha256(f.read()).hexdigest()
                out["extracted"] = digests
        return out

    def sevenzip_ok(self, args):
        result = subprocess.run([self.sevenzip, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, timeout=60)
        return result.returncode == 0

    # ---- answers

    def answer(self, raw):
        """(status, body bytes) for one form body, or None to close without a reply."""
        entry, rawf, fields = self.check(raw)
        route = entry["route"]
        logged = {k: v for k, v in fields.items() if not (route == "/Tickets/TicketAttachment/" and k == "contents")}
        entry["fields"] = logged
        if not entry["apikey_ok"] or not entry["signature_ok"]:
            self.journal(entry)
            return 401, b"Failed to authenticate"
        if route == "/Tickets/Ticket/":
            self.journal(entry)
            if self.mode == "drop":
                return None
            if self.mode == "error":
                return 500, b"Ticket creation failed"
            if self.mode == "empty":
                return 200, b""
            if self.mode == "malformed":
                return 200, b"<tickets><ticket><posts><post><ticketid>17</post>"
            ticketid = "" if self.mode == "noticketid" else "<ticketid>1042</ticketid>"
            xml = TICKET_XML.format(department=fields.get("departmentid", ""), subject=fields.get("subject", ""),
                                    ticketid=ticketid, fullname=fields.get("fullname", ""),
                                    email=fields.get("email", ""), contents=fields.get("contents", ""))
            return 200, xml.encode()
        if route == "/Tickets/TicketAttachment/":
            try:
                entry["archive"] = self.check_archive(rawf.get("contents", ""))
            except Exception as e:  # a malformed attachment is what the test wants to see
                entry["problems"].append("attachment: %s" % e)
            self.journal(entry)
            return 200, ("<attachments><attachment><id>77</id><ticketid>%s</ticketid><ticketpostid>%s</ticketpostid>"
                         "<filename>%s</filename></attachment></attachments>"
                         % (fields.get("ticketid"), fields.get("ticketpostid"), fields.get("filename"))).encode()
        entry["problems"].append("unknown route")
        self.journal(entry)
        return 404, b"Unknown route"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "HelpDeskFake/1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        fake = self.server.fake
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        if self.path != "/api/index.php" or \
                self.headers.get("Content-Type", "") != "application/x-www-form-urlencoded":
            fake.journal({"route": "", "problems": ["bad request %s %s" % (self.path, self.headers.get("Content-Type"))]})
            self.reply(400, b"Bad request")
            return
        answer = fake.answer(body)
        if answer is None:
            self.close_connection = True
            return
        self.reply(*answer)

    def reply(self, status, body):
        self.send_response(status)
        self.send_header("Content-Type", "text/xml" if body.startswith(b"<") else "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def main(argv):
    args = {}
    for i in range(0, len(argv) - 1, 2):
        args[argv[i].lstrip("-")] = argv[i + 1]
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.fake = Fake(args)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("READY port=%d" % server.server_address[1], flush=True)
    # Standard input is the lifeline.
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main(sys.argv[1:])
