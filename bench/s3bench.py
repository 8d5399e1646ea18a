#!/usr/bin/env python3
"""Times an S3 bucket mounted by vantorafs against s3fs (path style) and rclone mount, with
curl (--aws-sigv4) as the raw client; started by bench/run after the WebDAV rows.

The server is the tests' S3 peer (tests/peers/s3rver-start.js, s3rver on 127.0.0.1) with its
bucket vantora-test; it logs one line per request, so every row also counts the requests of
each program (by User-Agent). Workloads: one big file written until the server holds it and
read back cold, ls -l of a folder of many objects cold and warm, a tree of small files
copied in until the server holds them all, and editor saves (write a temporary file, rename
it over the document) until the server holds the last one. Medians of RUNS runs; nothing
here fails the build.
"""

import datetime
import hashlib
import hmac
import http.client
import os
import plistlib
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import urllib.parse
import uuid
import concurrent.futures

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench as B  # noqa: E402

BUCKET = "vantora-test"
KEY, SECRET = "S3RVER", "S3RVER"
SITE = "BenchS3"
SAVE_WAIT = 120  # seconds for the server to hold the last of the editor saves
S3_SCALES = {
    "full": dict(big=1 << 30, listing=10000, tree=2000, folders=100, kib=16, saves=200),
    "small": dict(big=64 << 20, listing=1000, tree=200, folders=20, kib=16, saves=50),
}


class S3Client:
    """Just enough of S3 (SigV4, path style) to fill and check the bucket."""

    def __init__(self, port):
        self.port = port

    def request(self, method, key, body=b"", query=""):
        path = "/" + BUCKET + "/" + urllib.parse.quote(key, safe="/-_.~")
        amz = datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%dT%H%M%SZ")
        payload = hashlib.sha256(body).hexdigest()
        host = "127.0.0.1:%d" % self.port
        pairs = sorted(tuple(urllib.parse.quote(x, safe="-_.~") for x in p.split("=", 1)) if "=" in p else
                       (urllib.parse.quote(p, safe="-_.~"), "") for p in query.split("&") if p)
        cq = "&".join("%s=%s" % p for p in pairs)
        headers = {"host": host, "x-amz-content-sha256": payload, "x-amz-date": amz}
        signed = ";".join(sorted(headers))
        canonical = "\n".join([method, path, cq, "".join("%s:%s\n" % (k, headers[k]) for k in sorted(headers)),
                               signed, payload])
        scope = "%s/us-east-1/s3/aws4_request" % amz[:8]
        to_sign = "\n".join(["AWS4-HMAC-SHA256", amz, scope, hashlib.sha256(canonical.encode()).hexdigest()])
        k = ("AWS4" + SECRET).encode()
        for step in (amz[:8], "us-east-1", "s3", "aws4_request"):
            k = hmac.new(k, step.encode(), hashlib.sha256).digest()
        sig = hmac.new(k, to_sign.encode(), hashlib.sha256).hexdigest()
        headers["Authorization"] = "AWS4-HMAC-SHA256 Credential=%s/%s,SignedHeaders=%s,Signature=%s" % (
            KEY, scope, signed, sig)
        headers["User-Agent"] = "bench-client"
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        try:
            c.request(method, path + ("?" + cq if cq else ""), body=body, headers=headers)
            r = c.getresponse()
            return r.status, r.getheaders(), r.read()
        finally:
            c.close()

    def size(self, key):
        status, headers, _ = self.request("HEAD", key)
        if status != 200:
            return None
        return int(dict((k.lower(), v) for k, v in headers)["content-length"])

    def get(self, key):
        status, _, body = self.request("GET", key)
        return body if status == 200 else None

    def delete(self, key):
        self.request("DELETE", key)

    def put(self, key, data):
        status, _, body = self.request("PUT", key, data)
        if status != 200:
            raise B.Skip("PUT %s answered %d: %s" % (key, status, body[:200]))

    def count(self, prefix):
        """Objects under the prefix, through every page of the listing."""
        n, marker = 0, ""
        while True:
            q = "max-keys=1000&prefix=" + prefix + ("&marker=" + marker if marker else "")
            status, _, body = self.request("GET", "", query=q)
            text = body.decode(errors="replace")
            keys = text.split("<Key>")[1:]
            n += len(keys)
            if "<IsTruncated>true</IsTruncated>" not in text or not keys:
                return n
            marker = keys[-1].split("</Key>")[0]


class Peer:
    def __init__(self, top, source):
        self.dir = os.path.join(top, "s3")
        os.makedirs(self.dir)
        self.log = os.path.join(self.dir, "requests.log")
        open(self.log, "w").close()
        peers = os.path.join(source, "tests", "peers")
        node = os.path.join(peers, ".node", "bin", "node")
        if not os.access(node, os.X_OK):
            node = shutil.which("node") or "node"
        env = dict(os.environ, NODE_OPTIONS="--openssl-legacy-provider", VT_S3_REQUEST_LOG=self.log)
        self.out = open(os.path.join(self.dir, "out"), "w+")
        self.proc = subprocess.Popen([node, os.path.join(peers, "s3rver-start.js"), os.path.join(self.dir, "data"),
                                      "0"], stdin=subprocess.PIPE, stdout=self.out, stderr=subprocess.STDOUT, env=env)
        self.port = None

        def up():
            if self.proc.poll() is not None:
                raise B.MountFailed("s3rver ended: " + B.tail(self.out.name))
            with open(self.out.name) as f:
                for line in f:
                    if "listening on 127.0.0.1:" in line:
                        self.port = int(line.rsplit(":", 1)[1])
                        return True
            return False
        B.wait_until(up, 30, "s3rver to start", B.MountFailed)
        self.client = S3Client(self.port)

    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def mark(self):
        return os.path.getsize(self.log)

    def requests(self, since, agent):
        if agent is None:
            return None
        methods = {}
        with open(self.log, "rb") as f:
            f.seek(since)
            for line in f.read().decode(errors="replace").splitlines():
                fields = line.split("\t")
                if len(fields) >= 2 and fields[0].startswith(agent):
                    methods[fields[1]] = methods.get(fields[1], 0) + 1
        return sum(methods.values()), methods, 0

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()


class CurlS3(B.Program):
    key, label, agent, fuse = "curl", "curl", "curl/", False


class S3fs(B.FuseProgram):
    lazy_unmount = False
    key, label, agent = "s3fs", "s3fs", "s3fs/"

    def __init__(self, top, peer, root):
        super().__init__(root, None)
        self.peer = peer
        self.passwd = os.path.join(top, "s3fs.passwd")
        with open(self.passwd, "w") as f:
            f.write("%s:%s\n" % (KEY, SECRET))
        os.chmod(self.passwd, 0o600)
        self.log = os.path.join(top, "logs", "s3fs.log")
        os.makedirs(root, exist_ok=True)
        self.proc = None

    def mount(self):
        if self.mounted:
            return
        self.start(["s3fs", BUCKET, self.root, "-f", "-o", "url=" + self.peer.url(), "-o", "use_path_request_style",
                    "-o", "passwd_file=" + self.passwd, "-o", "endpoint=us-east-1", "-o",
                    "stat_cache_expire=%d" % B.CACHE_TIMEOUT])
        self.await_mount("s3fs")


class RcloneS3(B.FuseProgram):
    lazy_unmount = False
    key, label, agent = "rclone", "rclone", "rclone/"

    def __init__(self, top, peer, root):
        super().__init__(root, None)
        self.peer = peer
        self.cache = os.path.join(top, "rclone-s3-cache")
        self.log = os.path.join(top, "logs", "rclone-s3.log")
        os.makedirs(root, exist_ok=True)
        self.proc = None

    def clear_cache(self):
        shutil.rmtree(self.cache, ignore_errors=True)

    def mount(self):
        if self.mounted:
            return
        self.start(["rclone", "mount", ":s3:" + BUCKET, self.root, "--s3-provider", "Other", "--s3-endpoint",
                    self.peer.url(), "--s3-access-key-id", KEY, "--s3-secret-access-key", SECRET,
                    "--s3-force-path-style", "--s3-region", "us-east-1", "--vfs-cache-mode", "writes", "--cache-dir",
                    self.cache, "--vfs-write-back", "0s", "--dir-cache-time", "%ds" % B.CACHE_TIMEOUT],
                   # rclone's S3 client refuses to start with a CA bundle named in AWS_CA_BUNDLE.
                   env={k: v for k, v in os.environ.items() if k != "AWS_CA_BUNDLE"})
        self.await_mount("rclone")


def encrypt_password(password, guid):
    """The profile's stored form of a password: AES-256-CBC, zero IV, keyed by the site id."""
    key = bytearray(32)
    for i, c in enumerate(guid.encode()[:32]):
        key[i] = c
    key[0] = 0
    r = subprocess.run(["openssl", "enc", "-aes-256-cbc", "-K", key.hex(), "-iv", "00" * 16],
                       input=password.encode(), stdout=subprocess.PIPE, check=True)
    return r.stdout


class S3Bench:
    def __init__(self, top, source, helper, scale):
        self.top, self.scale = top, scale
        self.size = S3_SCALES[scale]
        self.r = B.Results()
        home = os.path.join(top, "home")
        data = os.path.join(home, "data")
        support = os.path.join(data, "Quillan Technologies", "Vantora")
        os.makedirs(os.path.join(support, "SiteProfiles"))
        volumes = os.path.join(home, "Volumes")
        os.makedirs(volumes)
        os.makedirs(os.path.join(top, "logs"))
        env = {k: v for k, v in os.environ.items() if k != "SUDO_USER"}
        env.update(HOME=home, XDG_DATA_HOME=data, XDG_STATE_HOME=os.path.join(home, "state"))
        with open(os.path.join(support, "defaults.pList"), "wb") as f:
            plistlib.dump({"RunAtStartup": False, "CloseQuitsApp": True, "LoggingEnabled": False,
                           "LoggingLevel": 0, "VolumesFolder": volumes}, f)
        self.peer = Peer(top, source)
        guid = str(uuid.uuid4()).upper()
        profile = os.path.join(support, "SiteProfiles", SITE + ".plist")
        with open(profile, "wb") as f:
            plistlib.dump({"SiteName": SITE, "SiteUID": guid, "ServerType": "5", "HostNameOrIP": "127.0.0.1",
                           "Port": str(self.peer.port), "UseDefaultPort": False, "Username": KEY,
                           "SavePassword": "1", "SiteProfileCreateTime": encrypt_password(SECRET, guid),
                           "RemoteDir": BUCKET, "HttpSslMode": 0}, f)
        os.chmod(profile, 0o600)
        mnt = os.path.join(top, "mnt")
        self.ours = B.Vantorafs("s3", "vantorafs", SITE, guid, os.path.join(volumes, SITE), None, env, helper,
                                os.path.join(top, "logs"), "Vantora/")
        self.s3fs = S3fs(top, self.peer, os.path.join(mnt, "s3fs"))
        self.rclone = RcloneS3(top, self.peer, os.path.join(mnt, "rclone"))
        self.fuse = [self.ours, self.s3fs, self.rclone]
        self.dead = {}
        self.src = os.path.join(top, "src")
        os.makedirs(self.src)

    def close(self):
        for p in self.fuse:
            self.recover(p)
        self.peer.stop()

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

    def workdir(self, p):
        return "w-" + p.key

    def held(self, key, size):
        return lambda: self.peer.client.size(key) == size

    # One big file: written until the server holds it, then read back cold.
    def big_file(self):
        size = self.size["big"]
        label = B.amount(size)
        src = os.path.join(self.src, "big")
        with open(src, "wb") as f:
            for _ in range(max(1, size // (16 << 20))):
                f.write(os.urandom(min(size, 16 << 20)))
        want = B.chunk_digests(src, size)
        rows = ["write %s, on the server" % label, "read %s cold" % label]
        curl = ["curl", "-sS", "-f", "--aws-sigv4", "aws:amz:us-east-1:s3", "--user", KEY + ":" + SECRET]
        for p in [self.ours, CurlS3(None, None), self.s3fs, self.rclone]:
            key = p.key
            for _ in range(B.RUNS):
                def one():
                    m = self.peer.mark()
                    if isinstance(p, CurlS3):
                        self.peer.client.delete("w-curl/big")
                        url = self.peer.url() + "/" + BUCKET + "/w-curl/big"
                        took, _ = B.timed(curl + ["-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD", "-T", src, url])
                        self.r.time(rows[0], key, took)
                        self.r.count(rows[0], key, self.peer.requests(m, "curl/"))
                        B.sync()
                        m = self.peer.mark()
                        took, _ = B.timed(curl + ["-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD", "-o", "/dev/null",
                                                  url])
                        self.r.time(rows[1], key, took)
                        self.r.count(rows[1], key, self.peer.requests(m, "curl/"))
                        return
                    # What an earlier run left on the server must not pass for this run's file.
                    self.peer.client.delete(self.workdir(p) + "/big")
                    p.fresh()
                    os.makedirs(os.path.join(p.root, self.workdir(p)), exist_ok=True)
                    B.sync()
                    m = self.peer.mark()
                    t0 = B.now()
                    B.timed(["dd", "if=" + src, "of=" + os.path.join(p.root, self.workdir(p), "big"), "bs=1M",
                             "status=none"])
                    B.wait_until(self.held(self.workdir(p) + "/big", size), B.SERVER_WAIT,
                                 "the server to hold the file")
                    self.r.time(rows[0], key, B.now() - t0)
                    self.r.count(rows[0], key, self.peer.requests(m, p.agent))
                    p.unmount()
                    p.clear_cache()
                    B.sync()
                    p.mount()
                    m = self.peer.mark()
                    took, _ = B.timed(["dd", "if=" + os.path.join(p.root, self.workdir(p), "big"), "of=/dev/null",
                                       "bs=1M", "status=none"])
                    self.r.time(rows[1], key, took)
                    self.r.count(rows[1], key, self.peer.requests(m, p.agent))
                    if B.chunk_digests(os.path.join(p.root, self.workdir(p), "big"), size) != want:
                        raise B.Skip("the file read back differs from the one written")
                    p.unmount()
                self.attempt(rows, p, one)
                if (rows[0], p.key) in self.r.failed:
                    break

    # ls -l of one folder of many objects, cold (just mounted) and warm (again at once).
    def listings(self):
        n = self.size["listing"]
        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            list(pool.map(lambda i: self.peer.client.put("listing/file-%05d" % i, b"x" * 100), range(n)))
        rows = ["ls -l %d objects, cold" % n, "ls -l %d objects, warm" % n]
        for p in self.fuse:
            for _ in range(B.RUNS):
                def one():
                    p.fresh()
                    folder = os.path.join(p.root, "listing")
                    for row in rows:
                        m = self.peer.mark()
                        took, out = B.timed(["ls", "-l", folder], capture=True)
                        if out.count(b"\n") < n:
                            raise B.Skip("ls -l listed %d lines of %d" % (out.count(b"\n"), n))
                        self.r.time(row, p.key, took)
                        self.r.count(row, p.key, self.peer.requests(m, p.agent))
                    p.unmount()
                self.attempt(rows, p, one)
                if (rows[0], p.key) in self.r.failed:
                    break

    # A tree of small files copied in, until the server holds every one.
    def tree(self):
        files, folders, kib = self.size["tree"], self.size["folders"], self.size["kib"]
        src = os.path.join(self.src, "tree")
        for i in range(files):
            d = os.path.join(src, "d%03d" % (i % folders))
            os.makedirs(d, exist_ok=True)
            with open(os.path.join(d, "f%05d" % i), "wb") as f:
                f.write(os.urandom(kib << 10))
        rows = ["copy in %d files of %d KiB, on the server" % (files, kib)]
        for p in self.fuse:
            for run in range(B.RUNS):
                def one():
                    p.fresh()
                    dest = "%s/tree%d" % (self.workdir(p), run)
                    os.makedirs(os.path.join(p.root, self.workdir(p)), exist_ok=True)
                    m = self.peer.mark()
                    t0 = B.now()
                    B.timed(["cp", "-r", src, os.path.join(p.root, dest)])
                    B.wait_until(lambda: self.peer.client.count(dest + "/") >= files, B.SERVER_WAIT,
                                 "the server to hold every file")
                    self.r.time(rows[0], p.key, B.now() - t0)
                    self.r.count(rows[0], p.key, self.peer.requests(m, p.agent))
                    p.unmount()
                self.attempt(rows, p, one)
                if (rows[0], p.key) in self.r.failed:
                    break

    # Editor saves: a temporary file written and renamed over the document, many times.
    def saves(self):
        count = self.size["saves"]
        rows = ["%d editor saves, on the server" % count]
        for p in self.fuse:
            for run in range(B.RUNS):
                def one():
                    self.peer.client.delete(self.workdir(p) + "/doc.txt")
                    p.fresh()
                    folder = os.path.join(p.root, self.workdir(p))
                    os.makedirs(folder, exist_ok=True)
                    m = self.peer.mark()
                    t0 = B.now()
                    last = b""
                    for i in range(count):
                        last = ("run %d, save %d of the document\n" % (run, i)).encode() * 200
                        tmp = os.path.join(folder, ".doc.txt.swp")
                        with open(tmp, "wb") as f:
                            f.write(last)
                        os.rename(tmp, os.path.join(folder, "doc.txt"))
                    key = self.workdir(p) + "/doc.txt"
                    B.wait_until(lambda: self.peer.client.get(key) == last, SAVE_WAIT,
                                 "the server to hold the last save")
                    self.r.time(rows[0], p.key, B.now() - t0)
                    self.r.count(rows[0], p.key, self.peer.requests(m, p.agent))
                    p.unmount()
                self.attempt(rows, p, one)
                if (rows[0], p.key) in self.r.failed:
                    break

    def report(self, started):
        r = self.r

        def num(x):
            return "--" if x is None else "%.2f" % x

        ratio = B.ratio
        title = ("Amazon S3 on s3rver (127.0.0.1, V4 signatures): median seconds of %d runs, ratio = ours / other "
                 "(below 1: ours is faster); %.0f s in all" % (B.RUNS, B.now() - started))
        head = ["workload", "vantorafs", "curl", "s3fs", "rclone", "ours/curl", "ours/s3fs", "ours/rclone",
                "req ours", "req curl", "req s3fs", "req rclone"]
        lines = []
        for row in r.rows:
            keys = ("s3", "curl", "s3fs", "rclone")
            t = [r.median(row, k) for k in keys]
            c = [r.requests(row, k) for k in keys]
            lines.append([row] + [num(x) for x in t] + [ratio(t[0], x) for x in t[1:]] +
                         [str(x[0]) if x else "--" for x in c])
        B.table(title, head, lines)
        if r.notes:
            print("\nPrograms that could not run an S3 workload (their cells show --)")
            for note in r.notes:
                print("  - " + note)


def main():
    helper, source = sys.argv[1], sys.argv[2]
    scale = os.environ.get("BENCH_SCALE", "full")
    if scale not in S3_SCALES:
        print("BENCH_SCALE is full or small", file=sys.stderr)
        return 2
    top = tempfile.mkdtemp(prefix="vantora-s3bench.")
    os.chmod(top, 0o755)
    started = B.now()
    bench = None
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        bench = S3Bench(top, source, helper, scale)
        # BENCH_S3_STEPS=big,listings,tree,saves runs only the named workloads (default: all).
        wanted = [s for s in os.environ.get("BENCH_S3_STEPS", "").split(",") if s]
        for name, key, step in (("one big file", "big", bench.big_file), ("listings", "listings", bench.listings),
                                ("a tree of files", "tree", bench.tree), ("editor saves", "saves", bench.saves)):
            if wanted and key not in wanted:
                continue
            t0 = B.now()
            step()
            print("s3bench: %s took %.0f s" % (name, B.now() - t0), file=sys.stderr, flush=True)
        bench.report(started)
    finally:
        if bench:
            bench.close()
        with open("/proc/self/mountinfo") as f:
            left = [line.split()[4] for line in f if line.split()[4].startswith(top + "/")]
        if left:
            print("s3bench: still mounted, %s kept: %s" % (top, " ".join(left)), file=sys.stderr)
        else:
            shutil.rmtree(top, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
