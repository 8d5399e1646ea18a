#!/usr/bin/env python3
"""A scripted FTP server for the failures real servers seldom show on demand.

Usage: ftpfake.py SCRIPT.json JOURNAL

It listens on a free port of 127.0.0.1 and prints the port on the first line of its
standard output. It serves one in-memory folder tree with the FTP commands a client
needs, and behaves as the script asks (all keys optional):

  "feat": ["MLST type*;size*;modify*;", "UTF8", ...]  lines of the FEAT reply;
          null answers "500 Unknown command"
  "opts": "200 OK"            the reply to OPTS
  "ccc": "500 Unknown command" the reply to CCC
  "pwd": "/home/u"           the folder PWD reports (and the start folder)
  "epsv": false               EPSV is refused (500): the client must use PASV
  "pasv_host": "10.255.255.1" the address the PASV reply names (the port is ours)
  "fail": {"RETR": "421 Service not available"}  a command answered so; a 421 also
          closes the connection
  "cut_data": ["RETR", "LIST", "MLSD", "STOR"]  the data connection is closed after
          half the data (STOR: reset after the first bytes), then "426"
  "stall": ["RETR"]           the data connection opens and nothing more comes
  "intruder_from": "127.0.0.2" in active mode, a connection from that address comes
          first with data of its own
  "after_data": {"STOR": "452 Insufficient storage"}  the final reply after a transfer
  "close_after": "LIST"       after that command's final reply, "421 Timeout." and close
  "list": ["raw LIST line", ...]  LIST lines sent as they are, instead of the tree's
  "mlsd": ["raw MLSD line", ...]  MLSD lines likewise
  "mlst": {"/path": "facts name"}  the fact line of MLST for a path (else 550)
  "files": {"/path": "content"}  the tree at start (folders are made as needed)
  "trickle": 0.5              after the sign-in (its PWD), every reply goes one byte at a time,
          this many seconds apart
  "trickle_data": 0.5         every data connection sends one byte at a time likewise
  "silent_file": "/path"      while that file exists, commands get no reply and a new
          connection gets no greeting: a server that accepts and never answers

The journal gets every command line received, as bytes written in hex after the text
(one line each: "TEXT<TAB>HEX"), and "CONNECT" at each new connection. A test reads it
to see what was sent.
"""
import json
import os
import socket
import sys
import threading
import time

script = json.load(open(sys.argv[1]))
journal_path = sys.argv[2]
journal_lock = threading.Lock()


def journal(text, raw=b""):
    with journal_lock:
        with open(journal_path, "ab") as f:
            f.write(text.encode("utf-8", "replace") + b"\t" + raw.hex().encode() + b"\n")


files = {}
folders = {"/"}


def norm(path, cwd):
    if not path.startswith("/"):
        path = cwd.rstrip("/") + "/" + path
    parts = []
    for p in path.split("/"):
        if p in ("", "."):
            continue
        if p == "..":
            if parts:
                parts.pop()
            continue
        parts.append(p)
    return "/" + "/".join(parts)


def add_folders(path):
    while path != "/":
        path = path.rsplit("/", 1)[0] or "/"
        folders.add(path)


for name, content in script.get("files", {}).items():
    files[name] = content.encode("utf-8", "surrogateescape")
    add_folders(name)
home = script.get("pwd", "/")
folders.add(home)
add_folders(home)


def children(folder):
    out = []
    prefix = folder.rstrip("/") + "/"
    for f in sorted(folders):
        if f != folder and f.startswith(prefix) and "/" not in f[len(prefix):]:
            out.append((f[len(prefix):], True, 0))
    for f in sorted(files):
        if f.startswith(prefix) and "/" not in f[len(prefix):]:
            out.append((f[len(prefix):], False, len(files[f])))
    return out


class Session:
    def __init__(self, conn):
        self.c = conn
        self.cwd = home
        self.listener = None
        self.active = None
        self.rnfr = None
        self.buf = b""
        self.signed_in = False

    def reply(self, text):
        self.send(text.encode("latin-1", "replace") + b"\r\n")

    def send(self, raw):
        delay = script.get("trickle") if self.signed_in else None
        if not delay:
            self.c.sendall(raw)
            return
        for i in range(len(raw)):
            self.c.sendall(raw[i:i + 1])
            time.sleep(delay)

    def send_payload(self, d, payload):
        delay = script.get("trickle_data")
        if not delay:
            d.sendall(payload)
            return
        for i in range(len(payload)):
            d.sendall(payload[i:i + 1])
            time.sleep(delay)

    def readline(self):
        while b"\n" not in self.buf:
            chunk = self.c.recv(65536)
            if not chunk:
                return None
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line.rstrip(b"\r")

    def data_conn(self):
        if self.listener is not None:
            self.listener.settimeout(10)
            d, _ = self.listener.accept()
            self.listener.close()
            self.listener = None
            return d
        if self.active is not None:
            intruder = script.get("intruder_from")
            if intruder:
                # Another address of this machine connects first, with data of its own.
                try:
                    x = socket.create_connection(self.active, timeout=10, source_address=(intruder, 0))
                    x.sendall(b"intruder data")
                    x.close()
                except OSError:
                    pass
            d = socket.create_connection(self.active, timeout=10)
            self.active = None
            return d
        return None

    def send_data(self, verb, payload):
        self.reply("150 Opening data connection")
        d = self.data_conn()
        if d is None:
            self.reply("425 No data connection")
            return
        if verb in script.get("stall", []):
            # Neither data nor a reply: the client waits until it gives up.
            self.stalled = d
            return
        if verb in script.get("cut_data", []):
            d.sendall(payload[: len(payload) // 2])
            d.close()
            self.reply("426 Connection closed; transfer aborted")
            return
        self.send_payload(d, payload)
        d.close()
        self.reply(script.get("after_data", {}).get(verb, "226 Transfer complete"))

    def silent(self):
        path = script.get("silent_file")
        return bool(path) and os.path.exists(path)

    def run(self):
        journal("CONNECT")
        if not self.silent():
            self.reply("220 ftpfake ready")
        while True:
            raw = self.readline()
            if raw is None:
                return
            text = raw.decode("latin-1")
            journal(text, raw)
            if self.silent():
                continue
            verb, _, arg = text.partition(" ")
            verb = verb.upper()
            fail = script.get("fail", {}).get(verb)
            if fail:
                self.reply(fail)
                if fail.startswith("421"):
                    self.c.close()
                    return
                continue
            result = self.handle(verb, arg)
            if result == "quit":
                self.c.close()
                return
            if script.get("close_after") == verb:
                self.reply("421 Timeout.")
                self.c.close()
                return

    def handle(self, verb, arg):
        cwd = self.cwd
        if verb == "USER":
            self.reply("331 Password required")
        elif verb == "PASS":
            self.reply("230 Logged in")
        elif verb == "QUIT":
            self.reply("221 Bye")
            return "quit"
        elif verb == "FEAT":
            feat = script.get("feat", [])
            if feat is None:
                self.reply("500 Unknown command")
            else:
                self.send(b"211-Features:\r\n" + b"".join(b" " + f.encode() + b"\r\n" for f in feat)
                               + b"211 End\r\n")
        elif verb == "OPTS":
            self.reply(script.get("opts", "200 OK"))
        elif verb == "CCC":
            self.reply(script.get("ccc", "500 Unknown command"))
        elif verb == "PWD":
            self.reply('257 "%s" is the current directory' % self.cwd.replace('"', '""'))
            self.signed_in = True  # the sign-in's last command
        elif verb == "CWD":
            p = norm(arg, cwd)
            if p in folders:
                self.cwd = p
                self.reply("250 OK")
            else:
                self.reply("550 No such folder")
        elif verb == "TYPE":
            self.reply("200 Type set")
        elif verb == "EPSV":
            if not script.get("epsv", True):
                self.reply("500 Unknown command")
                return
            self.listener = socket.socket()
            self.listener.bind(("127.0.0.1", 0))
            self.listener.listen(1)
            self.reply("229 Entering Extended Passive Mode (|||%d|)" % self.listener.getsockname()[1])
        elif verb == "PASV":
            self.listener = socket.socket()
            self.listener.bind(("127.0.0.1", 0))
            self.listener.listen(1)
            port = self.listener.getsockname()[1]
            host = script.get("pasv_host", "127.0.0.1").replace(".", ",")
            self.reply("227 Entering Passive Mode (%s,%d,%d)" % (host, port // 256, port % 256))
        elif verb == "EPRT":
            parts = arg.split(arg[0])
            self.active = (parts[2], int(parts[3]))
            self.reply("200 OK")
        elif verb == "PORT":
            n = arg.split(",")
            self.active = (".".join(n[:4]), int(n[4]) * 256 + int(n[5]))
            self.reply("200 OK")
        elif verb == "LIST":
            if "list" in script:
                lines = script["list"]
            else:
                lines = []
                for name, is_dir, size in children(norm(arg if arg and not arg.startswith("-") else ".", cwd)):
                    lines.append("%s 1 0 0 %d Jan 02  2015 %s" % ("drwxr-xr-x" if is_dir else "-rw-r--r--",
                                                                  size, name))
            payload = b"".join(l.encode("utf-8", "surrogateescape") + b"\r\n" for l in lines)
            return self.send_data("LIST", payload)
        elif verb == "MLSD":
            if "mlsd" in script:
                lines = script["mlsd"]
            else:
                lines = ["type=%s;size=%d;modify=20150102030405; %s" % ("dir" if d else "file", s, n)
                         for n, d, s in children(norm(arg or ".", cwd))]
            payload = b"".join(l.encode("utf-8", "surrogateescape") + b"\r\n" for l in lines)
            return self.send_data("MLSD", payload)
        elif verb == "MLST":
            facts = script.get("mlst", {}).get(norm(arg, cwd))
            if facts is None:
                self.reply("550 '%s' cannot be listed" % arg)
            else:
                self.send(("250- Listing %s\r\n %s\r\n250 End\r\n" % (arg, facts)).encode("utf-8", "surrogateescape"))
        elif verb == "RETR":
            p = norm(arg, cwd)
            if p not in files:
                self.reply("550 No such file")
                return
            return self.send_data("RETR", files[p])
        elif verb == "STOR":
            self.reply("150 Ready")
            d = self.data_conn()
            data = b""
            if "STOR" in script.get("cut_data", []):
                d.recv(1024)
                d.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                d.close()
                self.reply("426 Connection closed; transfer aborted")
                return
            while True:
                chunk = d.recv(65536)
                if not chunk:
                    break
                data += chunk
            d.close()
            after = script.get("after_data", {}).get("STOR", "226 Transfer complete")
            if after.startswith("2"):
                files[norm(arg, cwd)] = data
            self.reply(after)
        elif verb == "SIZE":
            p = norm(arg, cwd)
            self.reply("213 %d" % len(files[p]) if p in files else "550 No such file")
        elif verb in ("MFMT", "MDTM"):
            self.reply("213 Modify=" + arg.split(" ")[0] if " " in arg else "550 No such file")
        elif verb == "DELE":
            p = norm(arg, cwd)
            if p in files:
                del files[p]
                self.reply("250 Deleted")
            else:
                self.reply("550 No such file")
        elif verb == "MKD":
            folders.add(norm(arg, cwd))
            self.reply('257 "%s" created' % arg)
        elif verb == "RMD":
            folders.discard(norm(arg, cwd))
            self.reply("250 Removed")
        elif verb == "RNFR":
            self.rnfr = norm(arg, cwd)
            self.reply("350 Ready")
        elif verb == "RNTO":
            if self.rnfr in files:
                files[norm(arg, cwd)] = files.pop(self.rnfr)
            self.reply("250 Renamed")
        else:
            self.reply("502 Not implemented")


def serve(conn):
    try:
        Session(conn).run()
    except OSError:
        pass
    finally:
        conn.close()


server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", 0))
server.listen(16)
print(server.getsockname()[1], flush=True)
while True:
    c, _ = server.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
