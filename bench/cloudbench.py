#!/usr/bin/env python3
"""Times the cloud sites mounted by vantorafs against curl on the same service; started by
bench/run after the FTP rows.

Each service runs on the tests' fake (tests/fakes/cloudfake, TLS with a certificate
authority made here, tokens preset as after a sign-in). The programs a user would pick
instead (rclone) speak newer generations of these APIs than the fakes serve and cannot run
against them, so the comparison is curl making the same transfers straight on the fake's
API. Workloads: one big file written until the service holds it and read back cold, ls -l
of a folder of many files cold and warm, a tree of small files copied in until the service
holds every one, and editor saves (a temporary file renamed over the document) until the
service holds the last one. The fake journals every request; each row counts ours and
curl's (by User-Agent). Medians of RUNS runs; nothing here fails the build.

The helper trusts the fake's authority and finds the service addresses through the
system's CA bundle and the product's Info.plist, each covered for this process only by a
bind mount in a mount namespace of its own (unshare): nothing on the machine changes.

Adding a service: one CloudService entry in SERVICES (fake module, server type, the
profile's token fields, the Info.plist settings and curl's upload and download).
"""

import concurrent.futures
import hashlib
import http.client
import json
import os
import plistlib
import shutil
import signal
import subprocess
import sys
import tempfile
import urllib.parse
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench as B  # noqa: E402

SAVE_WAIT = 120  # seconds for the service to hold the last of the editor saves
CLOUD_SCALES = {
    "full": dict(big=1 << 30, listing=5000, tree=1000, folders=50, kib=16, saves=100),
    "small": dict(big=32 << 20, listing=500, tree=100, folders=10, kib=16, saves=20),
}
SYSTEM_CA = "/etc/ssl/certs/ca-certificates.crt"
AGENT = "Vantora/"
NAMESPACE_MARK = "VT_CLOUDBENCH_NAMESPACE"
ACCESS, REFRESH = "at-bench-0", "rt-bench-0"


def quote(text):
    return urllib.parse.quote(text, safe="")


def encrypt_password(password, guid):
    """The profile's stored form of a secret: AES-256-CBC, zero IV, keyed by the site id."""
    key = bytearray(32)
    for i, c in enumerate(guid.encode()[:32]):
        key[i] = c
    key[0] = 0
    r = subprocess.run(["openssl", "enc", "-aes-256-cbc", "-K", key.hex(), "-iv", "00" * 16],
                       input=password.encode(), stdout=subprocess.PIPE, check=True)
    return r.stdout


# ---- The services ----

class CloudService:
    """One service: how its profile holds the tokens, where the helper finds it, and how
    curl uploads and downloads a file on it. Paths are below the service's root."""
    key = label = module = server_type = ""

    def profile(self, fake, guid):
        """The profile's fields besides name, id and type."""
        return {}

    def settings(self, fake):
        """Info.plist keys that point the helper at the fake."""
        return {}

    def curl_upload(self, fake, curl, src, folder, name):
        """Commands (run in turn) that put the file src into folder as name."""
        raise NotImplementedError

    def curl_download(self, fake, curl, path):
        raise NotImplementedError

    @staticmethod
    def host_port(fake):
        return {"HostNameOrIP": "127.0.0.1", "Port": str(fake.ports["api"]), "UseDefaultPort": False}

    @classmethod
    def tokens_in_passwords(cls, fake, guid, user):
        """The fake's address, and the access and refresh tokens as the password and the
        certificate password."""
        out = cls.host_port(fake)
        out.update({"Username": user, "SiteProfileCreateTime": encrypt_password(ACCESS, guid),
                    "SaveCertPassword": True, "SiteProfileModifiedTime": encrypt_password(REFRESH, guid)})
        return out


class GoogleDrive(CloudService):
    key, label, module, server_type = "gdrive", "Google Drive (API v2)", "gdrive", "7"

    def profile(self, fake, guid):
        out = self.host_port(fake)
        out.update({"Username": encrypt_password(ACCESS + "|" + REFRESH, guid),
                    "SiteProfileCreateTime": encrypt_password("Bearer " + ACCESS, guid)})
        return out

    def settings(self, fake):
        return {"GDriveClientID": "gdrive-client", "GDriveClientSecret": "gdrive-secret",
                "GDriveTokenURL": fake.url("api", "/o/oauth2/token")}

    def curl_upload(self, fake, curl, src, folder, name):
        meta = json.dumps({"title": name, "parents": [{"id": fake.stat(folder)["id"]}]})
        session = curl + ["-D", "-", "-o", "/dev/null", "-H", "Content-Type: application/json", "-d", meta,
                          fake.url("api", "/upload/drive/v2/files?uploadType=resumable")]

        def put(headers):
            location = [line.split(":", 1)[1].strip() for line in headers.decode().splitlines()
                        if line.lower().startswith("location:")]
            if not location:
                raise B.Skip("the resumable upload answered no Location")
            return curl + ["-o", "/dev/null", "-T", src, location[0]]
        return [session, put]

    def curl_download(self, fake, curl, path):
        return curl + ["-o", "/dev/null", fake.url("api", "/drive/v2/files/%s?alt=media" % fake.stat(path)["id"])]


class Box(CloudService):
    key, label, module, server_type = "box", "Box (API 2.0)", "box", "12"

    def profile(self, fake, guid):
        return self.tokens_in_passwords(fake, guid, "Box")

    def settings(self, fake):
        return {"BoxClientID": "box-client", "BoxClientSecret": "box-secret",
                "BoxTokenURL": fake.url("api", "/api/oauth2/token"), "BoxUploadURL": fake.url("api", "")}

    def curl_upload(self, fake, curl, src, folder, name):
        attributes = json.dumps({"name": name, "parent": {"id": fake.stat(folder)["id"]}})
        return [curl + ["-o", "/dev/null", "-F", "attributes=" + attributes, "-F", "file=@" + src,
                        fake.url("api", "/api/2.0/files/content")]]

    def curl_download(self, fake, curl, path):
        return curl + ["-L", "-o", "/dev/null", fake.url("api", "/2.0/files/%s/content" % fake.stat(path)["id"])]


class Dropbox(CloudService):
    key, label, module, server_type = "dropbox", "Dropbox (Core API v1)", "dropbox", "9"

    def profile(self, fake, guid):
        return {"HostNameOrIP": "127.0.0.1", "HttpSslMode": 2,
                "Username": encrypt_password(ACCESS + "|" + REFRESH, guid),
                "SiteProfileCreateTime": encrypt_password("Bearer " + ACCESS, guid)}

    def settings(self, fake):
        return {"DropboxAPIURL": fake.url("api", ""), "DropboxContentURL": fake.url("content", ""),
                "DropboxTokenURL": fake.url("api", "/1/oauth2/token"), "DropboxClientID": "dbappkey0000001",
                "DropboxClientSecret": "dbappsecret0001"}

    def curl_upload(self, fake, curl, src, folder, name):
        return [curl + ["-o", "/dev/null", "-T", src, fake.url("content", "/1/files_put/dropbox%s/%s" % (folder, name))]]

    def curl_download(self, fake, curl, path):
        return curl + ["-o", "/dev/null", fake.url("content", "/1/files/dropbox" + path)]


class OneDrive(CloudService):
    key, label, module, server_type = "onedrive", "OneDrive (Live API 5.0)", "onedrive", "10"

    def profile(self, fake, guid):
        return self.tokens_in_passwords(fake, guid, "user")

    def settings(self, fake):
        return {"OneDriveClientID": "00000000480F1A2B", "OneDriveClientSecret": "onedrive+secret+0123456789abcdef",
                "OneDriveTokenURL": fake.url("api", "/oauth20_token.srf")}

    account = "8c8ce076ca27823f"  # the fake's account id, part of every item id it hands out

    def wire_id(self, fake, path):
        s = fake.stat(path)
        return quote(("folder." if s["folder"] else "file.") + self.account + "!" + s["id"])

    def curl_upload(self, fake, curl, src, folder, name):
        url = "/v5.0/%s/files/%s" % (self.wire_id(fake, folder), quote(name))
        return [curl + ["-o", "/dev/null", "-T", src, fake.url("api", url)]]

    def curl_download(self, fake, curl, path):
        return curl + ["-L", "-o", "/dev/null", fake.url("api", "/v5.0/%s/content" % self.wire_id(fake, path))]


class OneDriveBusiness(CloudService):
    key, label, module, server_type = "odb", "OneDrive for Business (Files API 1.0)", "onedrivebusiness", "11"
    api = "/_api/v1.0/me/Files/"

    def profile(self, fake, guid):
        return self.tokens_in_passwords(fake, guid, "OneDriveBusinessUser")

    def settings(self, fake):
        return {"OneDriveBusinessClientID": "5b3c2a1d-0e9f-4a8b-9c7d-6e5f4a3b2c1d",
                "OneDriveBusinessTokenURL": fake.url("api", "/common/oauth2/token")}

    def curl_upload(self, fake, curl, src, folder, name):
        url = self.api + "%s/children/%s/content?nameConflict=overwrite" % (quote(fake.stat(folder)["id"]), quote(name))
        return [curl + ["-o", "/dev/null", "-T", src, fake.url("api", url)]]

    def curl_download(self, fake, curl, path):
        return curl + ["-L", "-o", "/dev/null", fake.url("api", self.api + "%s/content" % quote(fake.stat(path)["id"]))]


SERVICES = [GoogleDrive(), Box(), Dropbox(), OneDrive(), OneDriveBusiness()]


# ---- The fake ----

class Fake:
    """tests/fakes/cloudfake/services.py for one service, with the bench's certificate."""

    def __init__(self, top, source, service, cert, key):
        self.dir = os.path.join(top, "fake-" + service.key)
        os.makedirs(self.dir)
        script = os.path.join(source, "tests", "fakes", "cloudfake", "services.py")
        self.out = open(os.path.join(self.dir, "console.log"), "w+")
        self.proc = subprocess.Popen(["/usr/bin/python3", "-u", script, "--service", service.module, "--cert", cert,
                                      "--key", key], stdin=subprocess.PIPE, stdout=self.out,
                                     stderr=subprocess.STDOUT, cwd=self.dir)
        self.ports = {}

        def ready():
            if self.proc.poll() is not None:
                raise B.MountFailed("the fake %s ended: %s" % (service.module, B.tail(self.out.name)))
            with open(self.out.name) as f:
                for word in f.read().split():
                    if "=" in word:
                        name, port = word.split("=", 1)
                        if port.isdigit():
                            self.ports[name] = int(port)
            return {"api", "content", "control"} <= set(self.ports)
        B.wait_until(ready, 60, "the fake %s to start" % service.module, B.MountFailed)
        self.control("POST", "/tokens", {"access": [ACCESS], "refresh": [REFRESH]})

    def url(self, origin, path):
        return "https://127.0.0.1:%d%s" % (self.ports[origin], path)

    def control(self, method, path, body=None):
        c = http.client.HTTPConnection("127.0.0.1", self.ports["control"], timeout=120)
        try:
            c.request(method, path, body=None if body is None else json.dumps(body).encode(),
                      headers={"Content-Type": "application/json"})
            r = c.getresponse()
            data = r.read()
            return r.status, (json.loads(data) if data else None)
        finally:
            c.close()

    def stat(self, path, digest=False):
        status, reply = self.control("POST", "/stat", {"path": path, "digest": digest})
        return reply if status == 200 else None

    def size(self, path):
        s = self.stat(path)
        return None if s is None or s["folder"] else s["size"]

    def remove(self, path):
        self.control("POST", "/remove", {"path": path})

    def mark(self):
        self.control("POST", "/journal/clear")

    def requests(self, agent):
        """Requests journalled since the mark by the client whose User-Agent starts with agent:
        (count, {method: count})."""
        _, journal = self.control("GET", "/journal")
        methods = {}
        for entry in journal or []:
            headers = {k.lower(): v for k, v in entry.get("headers", {}).items()}
            if headers.get("user-agent", "").startswith(agent):
                methods[entry["method"]] = methods.get(entry["method"], 0) + 1
        return sum(methods.values()), methods

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()


def make_authority(folder):
    """A certificate authority and a certificate for IP:127.0.0.1 that it issued."""
    def run(*args):
        B.quiet(["openssl"] + list(args))
    ca_key, ca, key, csr, cert, ext = (os.path.join(folder, n) for n in
                                       ("ca.key", "ca.pem", "server.key", "server.csr", "server.pem", "server.ext"))
    run("req", "-x509", "-days", "2", "-subj", "/CN=Vantora Bench CA", "-newkey", "ec", "-pkeyopt",
        "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", ca_key, "-out", ca, "-addext",
        "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", "-subj", "/CN=127.0.0.1", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", key, "-out", csr)
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n"
                "subjectAltName=IP:127.0.0.1\n")
    run("x509", "-req", "-days", "2", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-extfile", ext,
        "-out", cert)
    return ca, cert, key


class CurlProgram(B.Program):
    key, label, agent, fuse = "curl", "curl", "curl/", False


# ---- Workloads ----

class CloudBench:
    def __init__(self, top, source, helper, scale, ca, cert, key, info, service):
        self.top, self.scale, self.service = top, scale, service
        self.size = CLOUD_SCALES[scale]
        self.r = B.Results()
        self.ca = ca
        base = os.path.join(top, service.key)
        os.makedirs(base)
        home = os.path.join(base, "home")
        data = os.path.join(home, "data")
        support = os.path.join(data, "Quillan Technologies", "Vantora")
        os.makedirs(os.path.join(support, "SiteProfiles"))
        volumes = os.path.join(home, "Volumes")
        os.makedirs(volumes)
        logs = os.path.join(base, "logs")
        os.makedirs(logs)
        env = {k: v for k, v in os.environ.items() if k != "SUDO_USER"}
        env.update(HOME=home, XDG_DATA_HOME=data, XDG_STATE_HOME=os.path.join(home, "state"))
        with open(os.path.join(support, "defaults.pList"), "wb") as f:
            plistlib.dump({"RunAtStartup": False, "CloseQuitsApp": True, "LoggingEnabled": False,
                           "LoggingLevel": 0, "VolumesFolder": volumes}, f)
        self.fake = Fake(base, source, service, cert, key)
        # The product's settings with the service's addresses at the fake: written in place,
        # so that the bind mount over the build's Info.plist shows them.
        settings = dict(info)
        settings.update(service.settings(self.fake))
        with open(os.path.join(top, "Info.plist"), "r+b") as f:
            f.truncate(0)
            plistlib.dump(settings, f)
        site = "Bench" + service.key.capitalize()
        guid = str(uuid.uuid4()).upper()
        fields = {"SiteName": site, "SiteUID": guid, "ServerType": service.server_type, "SavePassword": "1"}
        fields.update(service.profile(self.fake, guid))
        profile = os.path.join(support, "SiteProfiles", site + ".plist")
        with open(profile, "wb") as f:
            plistlib.dump(fields, f)
        os.chmod(profile, 0o600)
        self.ours = B.Vantorafs("ours", "vantorafs", site, guid, os.path.join(volumes, site), None, env, helper,
                                logs, AGENT)
        self.curl = CurlProgram(None, None)
        self.curl_args = ["curl", "-sS", "-f", "--cacert", ca, "-H", "Authorization: Bearer " + ACCESS]
        self.dead = {}
        self.src = os.path.join(base, "src")
        os.makedirs(self.src)
        self.fake.control("POST", "/seed", {"tree": {"w-curl": {}}})

    def close(self):
        self.recover(self.ours)
        self.fake.stop()

    def recover(self, p):
        try:
            p.unmount()
        except Exception:
            pass
        if p.root and B.is_mounted(p.root):
            subprocess.run(["fusermount3", "-u", "-z", p.root], stderr=subprocess.DEVNULL, check=False)
        p.mounted = False

    def attempt(self, rows, p, fn):
        if p.key in self.dead:
            self.r.fail(rows, p.key, self.dead[p.key])
            return
        try:
            fn()
        except (B.Skip, subprocess.TimeoutExpired, OSError) as e:
            if isinstance(e, B.MountFailed):
                self.dead[p.key] = str(e)
            self.r.fail(rows, p.key, str(e))
            self.recover(p)

    def runs(self, rows, p, one):
        for run in range(B.RUNS):
            self.attempt(rows, p, lambda: one(run))
            if (rows[0], p.key) in self.r.failed:
                break

    def counted(self, row, p):
        self.r.count(row, p.key, self.fake.requests(p.agent))

    def curl_run(self, commands):
        """Runs the commands in turn (a callable makes the next one from the output before)."""
        took, out = 0.0, b""
        for cmd in commands:
            if callable(cmd):
                cmd = cmd(out)
            t, out = B.timed(cmd, capture=True)
            took += t
        return took

    # One big file: written until the service holds it, then read back cold.
    def big_file(self):
        size = self.size["big"]
        label = B.amount(size)
        src = os.path.join(self.src, "big")
        with open(src, "wb") as f:
            for _ in range(max(1, size // (16 << 20))):
                f.write(os.urandom(min(size, 16 << 20)))
        want = B.chunk_digests(src, size)
        digest = hashlib.sha256()
        with open(src, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                digest.update(block)
        rows = ["write %s, on the service" % label, "read %s cold" % label]

        def curl(run):
            self.fake.remove("/w-curl/big")
            B.sync()
            self.fake.mark()
            took = self.curl_run(self.service.curl_upload(self.fake, self.curl_args, src, "/w-curl", "big"))
            if self.fake.size("/w-curl/big") != size:
                raise B.Skip("the service does not hold the file curl sent")
            self.r.time(rows[0], "curl", took)
            self.counted(rows[0], self.curl)
            B.sync()
            self.fake.mark()
            took, _ = B.timed(self.service.curl_download(self.fake, self.curl_args, "/w-curl/big"))
            self.r.time(rows[1], "curl", took)
            self.counted(rows[1], self.curl)

        def ours(run):
            p = self.ours
            self.fake.remove("/w-ours/big")
            p.fresh()
            os.makedirs(os.path.join(p.root, "w-ours"), exist_ok=True)
            B.sync()
            self.fake.mark()
            t0 = B.now()
            B.timed(["dd", "if=" + src, "of=" + os.path.join(p.root, "w-ours", "big"), "bs=1M", "status=none"])
            B.wait_until(lambda: self.fake.size("/w-ours/big") == size, B.SERVER_WAIT,
                         "the service to hold the file")
            self.r.time(rows[0], p.key, B.now() - t0)
            self.counted(rows[0], p)
            if self.fake.stat("/w-ours/big", digest=True)["sha256"] != digest.hexdigest():
                raise B.Skip("the service holds other bytes than were written")
            p.unmount()
            p.clear_cache()
            B.sync()
            p.mount()
            self.fake.mark()
            took, _ = B.timed(["dd", "if=" + os.path.join(p.root, "w-ours", "big"), "of=/dev/null", "bs=1M",
                               "status=none"])
            self.r.time(rows[1], p.key, took)
            self.counted(rows[1], p)
            if B.chunk_digests(os.path.join(p.root, "w-ours", "big"), size) != want:
                raise B.Skip("the file read back differs from the one written")
            p.unmount()

        self.runs(rows, self.ours, ours)
        self.runs(rows, self.curl, curl)
        for path in ("/w-ours/big", "/w-curl/big"):
            self.fake.remove(path)
        os.remove(src)

    # ls -l of one folder of many files, cold (just mounted) and warm (again at once).
    def listings(self):
        n = self.size["listing"]
        self.fake.control("POST", "/seed", {"reset": False, "tree": {
            "listing": {"file-%05d" % i: "x" * 100 for i in range(n)}}})
        rows = ["ls -l %d files, cold" % n, "ls -l %d files, warm" % n]

        def one(run):
            p = self.ours
            p.fresh()
            folder = os.path.join(p.root, "listing")
            for row in rows:
                self.fake.mark()
                took, out = B.timed(["ls", "-l", folder], capture=True)
                if out.count(b"\n") < n + 1:
                    raise B.Skip("ls -l listed %d lines of %d" % (out.count(b"\n"), n + 1))
                self.r.time(row, p.key, took)
                self.counted(row, p)
            p.unmount()
        self.runs(rows, self.ours, one)
        self.fake.remove("/listing")

    # A tree of small files copied in, until the service holds every one.
    def tree(self):
        files, folders, kib = self.size["tree"], self.size["folders"], self.size["kib"]
        src = os.path.join(self.src, "tree")
        for i in range(files):
            d = os.path.join(src, "d%03d" % (i % folders))
            os.makedirs(d, exist_ok=True)
            with open(os.path.join(d, "f%05d" % i), "wb") as f:
                f.write(os.urandom(kib << 10))
        rows = ["copy in %d files of %d KiB, on the service" % (files, kib)]

        def held(dest):
            s = self.fake.stat(dest)
            return s is not None and s["files"] >= files

        def one(run):
            p = self.ours
            p.fresh()
            dest = "w-ours/tree%d" % run
            os.makedirs(os.path.join(p.root, "w-ours"), exist_ok=True)
            self.fake.mark()
            t0 = B.now()
            B.timed(["cp", "-r", src, os.path.join(p.root, dest)])
            B.wait_until(lambda: held("/" + dest), B.SERVER_WAIT, "the service to hold every file")
            self.r.time(rows[0], p.key, B.now() - t0)
            self.counted(rows[0], p)
            p.unmount()
            self.fake.remove("/" + dest)
        self.runs(rows, self.ours, one)

    # Editor saves: a temporary file written and renamed over the document, many times.
    def saves(self):
        count = self.size["saves"]
        rows = ["%d editor saves, on the service" % count]

        def one(run):
            p = self.ours
            self.fake.remove("/w-ours/doc.txt")
            p.fresh()
            folder = os.path.join(p.root, "w-ours")
            os.makedirs(folder, exist_ok=True)
            self.fake.mark()
            t0 = B.now()
            last = b""
            for i in range(count):
                last = ("run %d, save %d of the document\n" % (run, i)).encode() * 200
                tmp = os.path.join(folder, ".doc.txt.swp")
                with open(tmp, "wb") as f:
                    f.write(last)
                os.rename(tmp, os.path.join(folder, "doc.txt"))
            want = hashlib.sha256(last).hexdigest()

            def held():
                s = self.fake.stat("/w-ours/doc.txt", digest=True)
                return s is not None and s["sha256"] == want
            B.wait_until(held, SAVE_WAIT, "the service to hold the last save")
            self.r.time(rows[0], p.key, B.now() - t0)
            self.counted(rows[0], p)
            p.unmount()
            s = self.fake.stat("/w-ours")
            if s["repeated"] or self.fake.stat("/w-ours/.doc.txt.swp") is not None:
                raise B.Skip("after the saves the service holds %s" % (
                    "names twice: " + ", ".join(s["repeated"]) if s["repeated"] else "the temporary file"))
        self.runs(rows, self.ours, one)

    def report(self, started):
        r = self.r

        def detail(c):
            return " ".join("%s %d" % (m, n) for m, n in sorted(c[1].items())) if c else ""

        title = ("%s on the fake service (127.0.0.1, TLS): median seconds of %d runs, ratio = ours / curl "
                 "(below 1: ours is faster); %.0f s in all" % (self.service.label, B.RUNS, B.now() - started))
        head = ["workload", "vantorafs", "curl", "ours/curl", "req ours", "req curl", "ours by method"]
        lines = []
        for row in r.rows:
            t = [r.median(row, k) for k in ("ours", "curl")]
            c = [r.requests(row, k) for k in ("ours", "curl")]
            lines.append([row] + [B.num(x) for x in t] + [B.ratio(t[0], t[1])] +
                         [str(x[0]) if x else "--" for x in c] + [detail(c[0])])
        B.table(title, head, lines)
        if r.notes:
            print("\nWorkloads that could not run on %s (their cells show --)" % self.service.label)
            for note in r.notes:
                print("  - " + note)


def enter_namespace():
    """Runs this script again in a mount namespace of its own (root only)."""
    if os.environ.get(NAMESPACE_MARK) == "1":
        return
    env = dict(os.environ)
    env[NAMESPACE_MARK] = "1"
    os.execvpe("unshare", ["unshare", "--mount", "--propagation", "private", sys.executable,
                           os.path.abspath(__file__)] + sys.argv[1:], env)


def bind(source, target):
    B.quiet(["mount", "--bind", source, target])


def main():
    helper, source = sys.argv[1], sys.argv[2]
    scale = os.environ.get("BENCH_SCALE", "full")
    if scale not in CLOUD_SCALES:
        print("BENCH_SCALE is full or small", file=sys.stderr)
        return 2
    if os.geteuid() != 0:
        print("cloudbench: run it as root (it mounts in a namespace of its own)", file=sys.stderr)
        return 2
    enter_namespace()
    only = [x for x in os.environ.get("BENCH_CLOUD", "").split(",") if x]
    top = tempfile.mkdtemp(prefix="vantora-cloudbench.")
    os.chmod(top, 0o755)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    bench = None
    print("\nCloud services: vantorafs against curl on each service's fake. rclone, the program a user would "
          "pick instead, speaks newer API generations (Drive v3, Dropbox v2, Microsoft Graph, ...) than these "
          "fakes and cannot run against them.")
    try:
        ca, cert, key = make_authority(top)
        # The helper trusts the system's bundle: here it holds the bench's authority too.
        bundle = os.path.join(top, "ca-certificates.crt")
        with open(bundle, "wb") as out:
            for path in (SYSTEM_CA, ca):
                if os.path.exists(path):
                    with open(path, "rb") as f:
                        out.write(f.read().rstrip(b"\n") + b"\n")
        bind(bundle, SYSTEM_CA)
        info_path = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(helper))), "share", "vantora",
                                 "Info.plist")
        with open(info_path, "rb") as f:
            info = plistlib.load(f)
        shutil.copyfile(info_path, os.path.join(top, "Info.plist"))
        bind(os.path.join(top, "Info.plist"), info_path)
        for service in SERVICES:
            if only and service.key not in only:
                continue
            started = B.now()
            try:
                bench = CloudBench(top, source, helper, scale, ca, cert, key, info, service)
                for name, step in (("one big file", bench.big_file), ("listings", bench.listings),
                                   ("a tree of files", bench.tree), ("editor saves", bench.saves)):
                    t0 = B.now()
                    step()
                    print("cloudbench %s: %s took %.0f s" % (service.key, name, B.now() - t0), file=sys.stderr,
                          flush=True)
                bench.report(started)
            except B.Skip as e:
                print("\n%s: could not run: %s" % (service.label, e))
            finally:
                if bench:
                    bench.close()
                bench = None
    finally:
        with open("/proc/self/mountinfo") as f:
            left = [line.split()[4] for line in f if line.split()[4].startswith(top + "/")]
        if left:
            print("cloudbench: still mounted, %s kept: %s" % (top, " ".join(left)), file=sys.stderr)
        else:
            shutil.rmtree(top, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
