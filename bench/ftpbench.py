#!/usr/bin/env python3
"""Times an FTP site mounted by vantorafs against rclone's mount of the same ftp remote,
with curl for the single-file transfers; started by bench/run after the WebDAV rows.

The server is proftpd on 127.0.0.1 (clear-text FTP, a user with a password, MLSD), from a
temporary folder. Each workload runs RUNS times per program; the table shows medians in
seconds and the ratio of ours to each other program. curlftpfs, the other FTP file system
one would compare with, is not packaged in Debian 12. Nothing here fails the build: a
program that cannot run gets "--" in its cells and a note that says why.
"""

import os
import plistlib
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402  (the WebDAV bench: its helpers and result table)
from bench import (num, ratio, table, MountFailed, Skip, Results, chunk_digests, free_port, is_mounted, now, quiet,  # noqa: E402
                   sync, tail, timed, wait_until)

RUNS = bench.RUNS
SCALES = {
    "full": dict(big=1 << 30, listing=10000, tree=2000, folders=100, saves=200, hugelisting=100000),
    "small": dict(big=64 << 20, listing=1000, tree=200, folders=20, saves=200, hugelisting=10000),
}
SITE = "BenchFtp"
USER, PASSWORD = "anonymous", "bench@example.com"
CACHE_TIMEOUT = bench.CACHE_TIMEOUT
NOBODY = 65534
# Most seconds one run of the tree and saves workloads may take; a program that needs
# more gets "--" and a note (rclone's ftp back end needs minutes for what takes us one).
RUN_LIMIT = 120


class ProFtpd:
    """proftpd serving one folder to the anonymous user (no password anywhere: the
    product keeps a site's password encrypted, which this script does not write)."""

    def __init__(self, top):
        self.dir = os.path.join(top, "proftpd")
        self.home = os.path.join(self.dir, "anon")
        os.makedirs(self.home)
        os.chmod(top, 0o755)
        os.chmod(self.dir, 0o755)
        os.chown(self.home, NOBODY, NOBODY)
        self.port = free_port()
        low = free_port()
        d = self.dir
        with open(os.path.join(d, "proftpd.conf"), "w") as f:
            f.write("ServerType standalone\nDefaultAddress 127.0.0.1\nSocketBindTight on\nPort %d\n"
                    "UseIPv6 off\nUseReverseDNS off\nPidFile %s/proftpd.pid\nScoreboardFile %s/proftpd.scoreboard\n"
                    "DelayTable none\nWtmpLog off\nSystemLog %s/system.log\nTransferLog none\n"
                    "User nobody\nGroup nogroup\nMaxInstances 500\n"
                    "<Global>\n  RequireValidShell off\n  UseFtpUsers off\n  AllowOverwrite on\n  AllowStoreRestart on\n"
                    "  UseEncoding on\n  PassivePorts %d %d\n</Global>\n"
                    "<Anonymous %s>\n  User nobody\n  Group nogroup\n  UserAlias anonymous nobody\n"
                    "  AnonRequirePassword off\n  MaxClients 500\n"
                    "  <Directory *>\n    <Limit WRITE>\n      AllowAll\n    </Limit>\n  </Directory>\n"
                    "</Anonymous>\n" % (self.port, d, d, d, low, low + 40, self.home))
        self.log = os.path.join(d, "console.log")
        with open(self.log, "w") as out:
            self.proc = subprocess.Popen(["/usr/sbin/proftpd", "-n", "-c", os.path.join(d, "proftpd.conf")],
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)

        def up():
            if self.proc.poll() is not None:
                raise Skip("proftpd ended at start: " + tail(self.log))
            try:
                socket.create_connection(("127.0.0.1", self.port), 1).close()
                return True
            except OSError:
                return False
        wait_until(up, 30, "proftpd to start")

    def own(self, path):
        for root, dirs, files in os.walk(path):
            for n in dirs + files:
                os.lchown(os.path.join(root, n), NOBODY, NOBODY)
        os.lchown(path, NOBODY, NOBODY)

    def url(self, path):
        return "ftp://127.0.0.1:%d%s" % (self.port, path)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class RcloneFtp(bench.FuseProgram):
    key, label = "rclone", "rclone"

    def __init__(self, top, server, root, disk):
        super().__init__(root, disk)
        self.srv = server
        self.cache = os.path.join(top, "rclone-cache")
        self.config = os.path.join(top, "rclone.conf")
        open(self.config, "w").close()
        self.log = os.path.join(top, "logs", "rclone.log")
        self.proc = None
        os.makedirs(root, exist_ok=True)
        self.obscured = subprocess.run(["rclone", "obscure", PASSWORD], capture_output=True, text=True,
                                       check=True).stdout.strip()

    def clear_cache(self):
        shutil.rmtree(self.cache, ignore_errors=True)

    def mount(self):
        if self.mounted:
            return
        self.start(["rclone", "mount", ":ftp:", self.root, "--config", self.config,
                    "--ftp-host", "127.0.0.1", "--ftp-port", str(self.srv.port), "--ftp-user", USER,
                    "--ftp-pass", self.obscured, "--vfs-cache-mode", "writes", "--cache-dir", self.cache,
                    "--dir-cache-time", "%ds" % CACHE_TIMEOUT, "--vfs-write-back", "0s"])
        self.await_mount("rclone")


class LoggedResults(Results):
    """Results that also write each measurement to standard error as it is taken."""

    def time(self, row, key, seconds):
        super().time(row, key, seconds)
        print("ftpbench: %s, %s: %.3f s" % (row, key, seconds), file=sys.stderr, flush=True)

    def fail(self, rows, key, reason):
        super().fail(rows, key, reason)
        print("ftpbench: %s cannot run %s: %s" % (key, rows[0], reason), file=sys.stderr, flush=True)


def peak_mib(pid):
    """The peak resident memory of a process (VmHWM of /proc/PID/status), in MiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    raise Skip("no VmHWM for process %d" % pid)


class FtpBench:
    def __init__(self, top, helper, scale):
        self.top, self.size, self.r = top, SCALES[scale], LoggedResults()
        self.home = os.path.join(top, "home")
        data = os.path.join(self.home, "data")
        support = os.path.join(data, "Quillan Technologies", "Vantora")
        os.makedirs(os.path.join(support, "SiteProfiles"))
        volumes = os.path.join(self.home, "Volumes")
        os.makedirs(volumes)
        os.makedirs(os.path.join(top, "logs"))
        env = {k: v for k, v in os.environ.items() if k != "SUDO_USER"}
        env.update(HOME=self.home, XDG_DATA_HOME=data, XDG_STATE_HOME=os.path.join(self.home, "state"))
        with open(os.path.join(support, "defaults.pList"), "wb") as f:
            plistlib.dump({"RunAtStartup": False, "CloseQuitsApp": True, "LoggingEnabled": False,
                           "LoggingLevel": 0, "VolumesFolder": volumes}, f)
        self.server = ProFtpd(top)
        guid = str(uuid.uuid4()).upper()
        profile = os.path.join(support, "SiteProfiles", SITE + ".plist")
        with open(profile, "wb") as f:
            plistlib.dump({"SiteName": SITE, "SiteUID": guid, "ServerType": "0", "HostNameOrIP": "127.0.0.1",
                           "Port": str(self.server.port), "UseDefaultPort": False, "Username": "",
                           "SavePassword": True}, f)
        os.chmod(profile, 0o600)
        self.profile, self.env, self.helper = profile, env, helper
        self.ours = bench.Vantorafs("ftp", "vantorafs", SITE, guid, os.path.join(volumes, SITE), self.server.home,
                                    env, helper, os.path.join(top, "logs"), None)
        mnt = os.path.join(top, "mnt")
        self.rclone = RcloneFtp(top, self.server, os.path.join(mnt, "rclone"), self.server.home)
        self.fuse = [self.ours, self.rclone]
        self.dead = {}
        self.src = os.path.join(top, "src")
        os.makedirs(self.src)

    def close(self):
        for p in self.fuse:
            self.recover(p)
        self.server.stop()

    def work(self, p, on_server=False):
        return os.path.join(p.server if on_server else p.root, "w-" + p.key)

    def prepare_work(self, p):
        folder = self.work(p, True)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        self.server.own(folder)

    def attempt(self, rows, p, fn):
        if p.key in self.dead:
            self.r.fail(rows, p.key, self.dead[p.key])
            return
        try:
            fn()
        except (Skip, subprocess.TimeoutExpired, OSError) as e:
            if isinstance(e, MountFailed):
                self.dead[p.key] = str(e)
            self.r.fail(rows, p.key, str(e))
            self.recover(p)

    def recover(self, p):
        try:
            p.unmount()
        except Exception:
            pass
        if p.root and is_mounted(p.root):
            subprocess.run(["fusermount3", "-u", "-z", p.root], stderr=subprocess.DEVNULL, check=False)
        p.mounted = False

    def wait_server(self, path, size):
        def there():
            try:
                return os.path.getsize(path) == size
            except OSError:
                return False
        wait_until(there, bench.SERVER_WAIT, "the server to hold " + path)

    def big_file(self):
        size = self.size["big"]
        label = "%d MiB" % (size >> 20) if size < (1 << 30) else "%d GiB" % (size >> 30)
        src = os.path.join(self.src, "big")
        with open(src, "wb") as f:
            for _ in range(max(1, size // (16 << 20))):
                f.write(os.urandom(min(size, 16 << 20)))
        want = chunk_digests(src, size)
        rows = ["write %s, on the server" % label, "read %s cold" % label]
        curl_key = "curl"
        for _ in range(RUNS):
            # curl: the raw client.
            folder = os.path.join(self.server.home, "w-curl")
            shutil.rmtree(folder, ignore_errors=True)
            os.makedirs(folder)
            self.server.own(folder)
            url = self.server.url("/w-curl/big")
            user = "%s:%s" % (USER, PASSWORD)
            took, _ = timed(["curl", "-sS", "-f", "--user", user, "-T", src, url])
            self.r.time(rows[0], curl_key, took)
            sync()
            took, _ = timed(["curl", "-sS", "-f", "--user", user, "-o", os.path.join(self.src, "back"), url])
            self.r.time(rows[1], curl_key, took)
        for p in (self.ours, self.rclone):
            for _ in range(RUNS):
                def one():
                    p.fresh()
                    self.prepare_work(p)
                    target = os.path.join(self.work(p), "big")
                    t0 = now()
                    shutil.copyfile(src, target)
                    self.wait_server(os.path.join(self.work(p, True), "big"), size)
                    self.r.time(rows[0], p.key, now() - t0)
                    sync()
                    p.fresh()
                    t0 = now()
                    got = chunk_digests(target, size)
                    self.r.time(rows[1], p.key, now() - t0)
                    if got != want:
                        raise Skip("the file read back differs")
                self.attempt(rows, p, one)
                if (rows[0], p.key) in self.r.failed:
                    break

    def listings(self):
        n = self.size["listing"]
        rows = ["ls -l of %d files, cold" % n, "ls -l of %d files, warm" % n]
        folder = os.path.join(self.server.home, "listing")
        os.makedirs(folder, exist_ok=True)
        for i in range(n):
            with open(os.path.join(folder, "file-%05d.txt" % i), "w") as f:
                f.write("x" * (i % 100))
        self.server.own(folder)
        for p in (self.ours, self.rclone):
            for _ in range(RUNS):
                def one():
                    p.fresh()
                    where = os.path.join(p.root, "listing")
                    took, out = timed(["ls", "-l", where], capture=True)
                    if out.count(b"\n") < n:
                        raise Skip("ls -l listed %d lines" % out.count(b"\n"))
                    self.r.time(rows[0], p.key, took)
                    took, _ = timed(["ls", "-l", where], capture=True)
                    self.r.time(rows[1], p.key, took)
                self.attempt(rows, p, one)
                if (rows[0], p.key) in self.r.failed:
                    break

    def huge_listing(self):
        """One listing of a folder of 100,000 files: the time of ls -f (names only) against
        curl's MLSD of the same folder, and the peak resident memory (VmHWM) of the
        process that serves the mount, in MiB."""
        n = self.size["hugelisting"]
        rows = ["ls -f of %d files, cold" % n, "peak resident MiB after that listing"]
        folder = os.path.join(self.server.home, "huge")
        os.makedirs(folder, exist_ok=True)
        for i in range(n):
            os.close(os.open(os.path.join(folder, "file-%06d.txt" % i), os.O_CREAT | os.O_WRONLY, 0o644))
        self.server.own(folder)
        user = "%s:%s" % (USER, PASSWORD)
        for _ in range(RUNS):
            took, out = timed(["curl", "-sS", "-f", "--user", user, "-X", "MLSD", self.server.url("/huge/")],
                              capture=True)
            if out.count(b"\n") < n:
                raise Skip("curl listed %d lines" % out.count(b"\n"))
            self.r.time(rows[0], "curl", took)
        for p in (self.ours, self.rclone):
            for _ in range(RUNS):
                def one():
                    p.fresh()
                    took, out = timed(["ls", "-f", os.path.join(p.root, "huge")], capture=True)
                    if out.count(b"\n") < n:
                        raise Skip("ls -f listed %d names" % out.count(b"\n"))
                    self.r.time(rows[0], p.key, took)
                    self.r.time(rows[1], p.key, peak_mib(p.proc.pid))
                self.attempt(rows, p, one)
                if (rows[0], p.key) in self.r.failed:
                    break

    def tree(self):
        files, folders = self.size["tree"], self.size["folders"]
        rng = random.Random(7)
        src = os.path.join(self.src, "tree")
        for i in range(files):
            d = os.path.join(src, "d%03d" % (i % folders))
            os.makedirs(d, exist_ok=True)
            with open(os.path.join(d, "f%05d.txt" % i), "wb") as f:
                f.write(rng.randbytes(rng.randint(1, 8192)))
        rows = ["copy in a tree of %d small files, on the server" % files]
        for p in (self.ours, self.rclone):
            for _ in range(RUNS):
                def one():
                    p.fresh()
                    self.prepare_work(p)
                    t0 = now()
                    quiet(["cp", "-r", src, os.path.join(self.work(p), "tree")], timeout=RUN_LIMIT)
                    last = os.path.join(self.work(p, True), "tree", "d%03d" % ((files - 1) % folders),
                                        "f%05d.txt" % (files - 1))
                    self.wait_server(last, os.path.getsize(os.path.join(src, "d%03d" % ((files - 1) % folders),
                                                                        "f%05d.txt" % (files - 1))))

                    def all_there():
                        count = sum(len(fs) for _, _, fs in os.walk(os.path.join(self.work(p, True), "tree")))
                        return count >= files
                    wait_until(all_there, RUN_LIMIT, "the tree on the server")
                    self.r.time(rows[0], p.key, now() - t0)
                self.attempt(rows, p, one)
                if (rows[0], p.key) in self.r.failed:
                    break

    def saves(self):
        count = self.size["saves"]
        rows = ["%d editor saves, on the server" % count]
        body = ("line of text in a document that an editor saves again and again\n" * 300).encode()
        for p in (self.ours, self.rclone):
            for _ in range(RUNS):
                def one():
                    p.fresh()
                    self.prepare_work(p)
                    work = self.work(p)
                    doc = os.path.join(work, "document.txt")
                    t0 = now()
                    for i in range(count):
                        if now() - t0 > RUN_LIMIT:
                            raise Skip("%d saves took more than %d s" % (i, RUN_LIMIT))
                        # Write a temporary file, then rename it over the document.
                        tmp = os.path.join(work, ".document.txt.swp")
                        with open(tmp, "wb") as f:
                            f.write(body + b"save %d\n" % i)
                        os.rename(tmp, doc)
                    final = body + b"save %d\n" % (count - 1)

                    def saved():
                        try:
                            with open(os.path.join(self.work(p, True), "document.txt"), "rb") as f:
                                return f.read() == final
                        except OSError:
                            return False
                    wait_until(saved, RUN_LIMIT, "the last save on the server")
                    self.r.time(rows[0], p.key, now() - t0)
                self.attempt(rows, p, one)
                if (rows[0], p.key) in self.r.failed:
                    break

    def report(self):
        r = self.r
        lines = []
        for row in r.rows:
            ours = r.median(row, "ftp")
            others = [r.median(row, k) for k in ("curl", "rclone")]
            lines.append([row, num(ours)] + [num(o) for o in others] + [ratio(ours, o) for o in others])
        table("FTP on proftpd (127.0.0.1, clear text, MLSD): median seconds (MiB where the row says so) of %d runs"
              % RUNS,
                    ["workload", "vantorafs", "curl", "rclone", "ours/curl", "ours/rclone"], lines)
        print("  curlftpfs: not packaged in Debian 12, not measured")
        if r.notes:
            print("\nPrograms that could not run a workload (their cells show --)")
            for note in r.notes:
                print("  - " + note)


def main():
    helper = sys.argv[1]
    scale = os.environ.get("BENCH_SCALE", "full")
    top = tempfile.mkdtemp(prefix="vantora-ftpbench.")
    os.chmod(top, 0o755)
    b = None
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        b = FtpBench(top, helper, scale)
        chosen = os.environ.get("BENCH_FTP_STEPS", "big,listings,hugelisting,tree,saves").split(",")
        for name, step in (("big", b.big_file), ("listings", b.listings), ("hugelisting", b.huge_listing),
                           ("tree", b.tree), ("saves", b.saves)):
            if name not in chosen:
                continue
            t0 = now()
            step()
            print("ftpbench: %s took %.0f s" % (name, now() - t0), file=sys.stderr, flush=True)
        b.report()
    finally:
        if b:
            b.close()
        with open("/proc/self/mountinfo") as f:
            left = [line.split()[4] for line in f if line.split()[4].startswith(top + "/")]
        if left:
            print("ftpbench: still mounted, %s kept: %s" % (top, " ".join(left)), file=sys.stderr)
        else:
            shutil.rmtree(top, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
