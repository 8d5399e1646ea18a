"""The SFTP rows of bench/run: OpenSSH's sshd on 127.0.0.1 (its own configuration, host key and
port in the bench's folder, the SFTP test user of scripts/setup), a vantorafs SFTP site against
sshfs and rclone's sftp remote, with OpenSSH's sftp client as the raw client for single files.

vantorafs and sshfs use the same cipher and MAC (aes128-ctr, hmac-sha1: what the profile's
default lists agree on with OpenSSH); rclone 1.60 has no cipher option and uses Go's own choice.
sshd's internal-sftp logs its requests at VERBOSE through syslog (opens, closes, listings, stats,
renames, removes, attribute changes; not single reads and writes): where no syslog daemon holds
/dev/log, the bench listens there itself and counts those lines, and the sign-ins.
"""

import os
import plistlib
import re
import shutil
import socket
import subprocess
import threading
import time
import uuid

import bench as b

USER = "vtsftptest"
PASSWORD_FILE = "/etc/vantora/sftp-test-password"
SITE = "BenchSftp"
SUFFIX = " (SFTP)"
CIPHER, MAC = "aes128-ctr", "hmac-sha1"
SFTP_LINE = re.compile(r"internal-sftp\[\d+\]: (.*)$")
NOT_REQUESTS = ("session closed", "received client", "sent status", "users-groups-by-id")


class SyslogTap:
    """Reads what internal-sftp writes to syslog, when no syslog daemon listens on /dev/log."""

    PATH = "/dev/log"

    def __init__(self):
        self.lines = []
        self.lock = threading.Lock()
        self.sock = None
        if os.path.exists(self.PATH):
            if self.held():
                return
            # Left behind by a run that was killed: nothing reads it.
            os.unlink(self.PATH)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.PATH)
        os.chmod(self.PATH, 0o666)
        threading.Thread(target=self.read, args=(self.sock,), daemon=True).start()

    def held(self):
        probe = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        try:
            probe.connect(self.PATH)
            return True
        except OSError:
            return False
        finally:
            probe.close()

    def read(self, sock):
        while True:
            try:
                data = sock.recv(65536)
            except OSError:
                return
            m = SFTP_LINE.search(data.decode(errors="replace"))
            if m:
                with self.lock:
                    self.lines.append(m.group(1))

    def mark(self):
        with self.lock:
            return len(self.lines)

    def since(self, mark):
        with self.lock:
            return self.lines[mark:]

    def close(self):
        if self.sock:
            self.sock.close()
            try:
                os.unlink(self.PATH)
            except OSError:
                pass
            self.sock = None


class Sshd:
    def __init__(self, top):
        self.dir = os.path.join(top, "sshd")
        self.data = os.path.join(self.dir, "data")
        os.makedirs(self.data)
        os.chmod(self.dir, 0o755)
        shutil.chown(self.data, USER, USER if _group_exists(USER) else None)
        with open(PASSWORD_FILE) as f:
            self.password = f.read().strip()
        key = os.path.join(self.dir, "host_key")
        b.quiet(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key])
        self.port = b.free_port()
        self.log = os.path.join(self.dir, "sshd.log")
        conf = os.path.join(self.dir, "sshd_config")
        with open(conf, "w") as f:
            f.write("ListenAddress 127.0.0.1\nPort %d\nHostKey %s\nPidFile none\nLogLevel VERBOSE\n"
                    "UsePAM yes\nAllowUsers %s\nPasswordAuthentication yes\nKbdInteractiveAuthentication yes\n"
                    "PubkeyAuthentication no\nStrictModes no\nUseDNS no\nMaxStartups 64\nMaxSessions 64\n"
                    "AllowTcpForwarding no\nX11Forwarding no\nPermitTTY no\nPrintMotd no\n"
                    "Subsystem sftp internal-sftp\nForceCommand internal-sftp -l VERBOSE -d %s\n"
                    % (self.port, key, USER, self.data))
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        self.out = open(self.log, "w")
        self.proc = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", conf], stdin=subprocess.DEVNULL,
                                     stdout=self.out, stderr=subprocess.STDOUT)
        self.known = os.path.join(self.dir, "known_hosts")
        self.tap = SyslogTap()

        def answers():
            if self.proc.poll() is not None:
                raise b.Skip("sshd ended: " + b.tail(self.log))
            r = subprocess.run(["ssh-keyscan", "-T", "2", "-p", str(self.port), "127.0.0.1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            lines = [x for x in r.stdout.decode().splitlines() if x and not x.startswith("#")]
            if lines:
                with open(self.known, "w") as f:
                    f.write("\n".join(lines) + "\n")
                return True
            return False
        b.wait_until(answers, 30, "sshd to answer")

    def own(self, path):
        for top, dirs, files in os.walk(path):
            shutil.chown(top, USER)
            for name in files:
                shutil.chown(os.path.join(top, name), USER)

    def mark(self):
        return self.tap.mark()

    def requests(self, since):
        """(requests, {kind: count}, 0) logged since the mark; None without the tap. A sign-in
        counts as one request of the kind "login"."""
        if not self.tap.sock:
            return None
        time.sleep(0.3)
        ops = {}
        for line in self.tap.since(since):
            if line.startswith(NOT_REQUESTS):
                continue
            kind = "login" if line.startswith("session opened") else line.split(" ", 1)[0]
            ops[kind] = ops.get(kind, 0) + 1
        return sum(ops.values()), ops, 0

    def stop(self):
        self.tap.close()
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()


def stored_password(password, guid):
    """The password as a profile stores it: AES-256-CBC under the site's id (the id's first 32
    bytes, the first one zero), zero IV."""
    key = bytearray(32)
    raw = guid.encode()[:32]
    key[:len(raw)] = raw
    key[0] = 0
    r = subprocess.run(["openssl", "enc", "-aes-256-cbc", "-K", key.hex(), "-iv", "00" * 16],
                       input=password.encode(), stdout=subprocess.PIPE, check=True)
    return r.stdout


def _group_exists(name):
    try:
        import grp
        grp.getgrnam(name)
        return True
    except KeyError:
        return False


def ssh_config(top, sshd):
    path = os.path.join(top, "ssh_config")
    with open(path, "w") as f:
        f.write("Host bench-sftp\n  HostName 127.0.0.1\n  Port %d\n  User %s\n  UserKnownHostsFile %s\n"
                "  GlobalKnownHostsFile /dev/null\n  StrictHostKeyChecking yes\n  Ciphers %s\n  MACs %s\n"
                "  PubkeyAuthentication no\n  PreferredAuthentications password,keyboard-interactive\n"
                "  IdentityAgent none\n  Compression no\n" % (sshd.port, USER, sshd.known, CIPHER, MAC))
    return path


class Sshfs(b.FuseProgram):
    key, label = "sshfs", "sshfs"

    def __init__(self, top, sshd, root):
        super().__init__(root, sshd.data)
        self.sshd, self.config = sshd, ssh_config(top, sshd)
        self.log = os.path.join(top, "logs", "sshfs.log")
        self.proc = None
        os.makedirs(root, exist_ok=True)

    def mount(self):
        if self.mounted:
            return
        self.start(["sshfs", "-f", "-F", self.config, "-o", "password_stdin", "bench-sftp:" + self.sshd.data,
                    self.root], stdin=subprocess.PIPE)
        self.proc.stdin.write((self.sshd.password + "\n").encode())
        self.proc.stdin.close()
        self.await_mount("sshfs")


class RcloneSftp(b.Rclone):
    key, label, agent = "rclone-sftp", "rclone", None

    def __init__(self, top, sshd, root):
        b.Program.__init__(self, root, sshd.data)
        self.sshd = sshd
        self.cache = os.path.join(top, "rclone-sftp-cache")
        self.config = os.path.join(top, "rclone-sftp.conf")
        open(self.config, "w").close()
        self.log = os.path.join(top, "logs", "rclone-sftp.log")
        self.proc = None
        self.obscured = subprocess.run(["rclone", "obscure", sshd.password], stdout=subprocess.PIPE,
                                       check=True).stdout.decode().strip()
        os.makedirs(root, exist_ok=True)

    def mount(self):
        if self.mounted:
            return
        self.start(["rclone", "mount", ":sftp:" + self.sshd.data, self.root, "--config", self.config,
                    "--sftp-host", "127.0.0.1", "--sftp-port", str(self.sshd.port), "--sftp-user", USER,
                    "--sftp-pass", self.obscured, "--sftp-known-hosts-file", self.sshd.known,
                    "--vfs-cache-mode", "writes", "--cache-dir", self.cache,
                    "--dir-cache-time", "%ds" % b.CACHE_TIMEOUT, "--vfs-write-back", "0s"])
        self.await_mount("rclone")


class SftpClient(b.Program):
    key, label, fuse = "sftp", "sftp", False

    def __init__(self, top, sshd):
        super().__init__(None, sshd.data)
        self.sshd, self.config = sshd, ssh_config(top, sshd)
        self.askpass = os.path.join(top, "askpass")
        with open(self.askpass, "w") as f:
            f.write("#!/bin/sh\ncat %s\n" % PASSWORD_FILE)
        os.chmod(self.askpass, 0o700)

    def run(self, commands):
        env = dict(os.environ, SSH_ASKPASS=self.askpass, SSH_ASKPASS_REQUIRE="force", DISPLAY=":0")
        t0 = b.now()
        r = subprocess.run(["sftp", "-q", "-F", self.config, "bench-sftp"], input=commands.encode(),
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env, timeout=900)
        took = b.now() - t0
        if r.returncode != 0:
            raise b.Skip("sftp failed (%d): %s" % (r.returncode, r.stderr.decode(errors="replace")[-300:]))
        return took


class SftpRows:
    """Adds the SFTP programs to a Bench and runs their workloads."""

    def __init__(self, bench):
        self.b = bench
        top = bench.top
        self.sshd = Sshd(top)
        os.makedirs(os.path.join(bench.home, ".ssh"), exist_ok=True)
        shutil.copy(self.sshd.known, os.path.join(bench.home, ".ssh", "known_hosts"))
        guid = str(uuid.uuid4()).upper()
        profiles = os.path.join(bench.support, "SiteProfiles")
        with open(os.path.join(profiles, SITE + ".plist"), "wb") as f:
            plistlib.dump({"SiteName": SITE, "SiteUID": guid, "ServerType": "4", "HostNameOrIP": "127.0.0.1",
                           "Port": str(self.sshd.port), "UseDefaultPort": False, "Username": USER,
                           "SavePassword": "1", "SiteProfileCreateTime": stored_password(self.sshd.password, guid)},
                          f)
        os.chmod(os.path.join(profiles, SITE + ".plist"), 0o600)
        self.ours = b.Vantorafs("vt-sftp", "vantorafs", SITE, guid, os.path.join(bench.volumes, SITE),
                                self.sshd.data, bench.env, bench.helper, os.path.join(top, "logs"), None)
        self.sshfs = Sshfs(top, self.sshd, os.path.join(bench.mnt, "sshfs"))
        self.rclone = RcloneSftp(top, self.sshd, os.path.join(bench.mnt, "rclone-sftp"))
        self.client = SftpClient(top, self.sshd)
        self.mounts = [self.ours, self.sshfs, self.rclone]
        for p in self.mounts + [self.client]:
            p.own = self.sshd.own
        bench.fuse += self.mounts

    def counted(self, row, p, since):
        self.b.r.count(row, p.key, self.sshd.requests(since))

    def big_file(self):
        bench, r = self.b, self.b.r
        size = bench.size["big"]
        label = b.amount(size)
        src = os.path.join(bench.src, "big-sftp")
        with open(src, "wb") as f:
            for _ in range(max(1, size // (16 << 20))):
                f.write(os.urandom(min(size, 16 << 20)))
        want = b.chunk_digests(src, size)
        rows = ["write %s, on the server" % label + SUFFIX, "read %s cold" % label + SUFFIX]
        for p in [self.client] + self.mounts:
            for _ in range(b.RUNS):
                def one():
                    bench.prepare_work(p)
                    on_server = os.path.join(bench.work(p, True), "big")
                    if p is self.client:
                        m = self.sshd.mark()
                        r.time(rows[0], p.key, p.run("put %s %s\n" % (src, on_server)))
                        self.counted(rows[0], p, m)
                        bench.settle()
                        m = self.sshd.mark()
                        r.time(rows[1], p.key, p.run("get %s /dev/null\n" % on_server))
                        self.counted(rows[1], p, m)
                    else:
                        p.fresh()
                        bench.settle()
                        m = self.sshd.mark()
                        t0 = b.now()
                        b.timed(["dd", "if=" + src, "of=" + os.path.join(bench.work(p), "big"), "bs=1M",
                                 "status=none"])
                        b.wait_until(lambda: os.path.exists(on_server) and os.path.getsize(on_server) == size,
                                     b.SERVER_WAIT, "the server to hold the file")
                        r.time(rows[0], p.key, b.now() - t0)
                        self.counted(rows[0], p, m)
                        p.unmount()
                        p.clear_cache()
                        bench.settle()
                        p.mount()
                        m = self.sshd.mark()
                        took, _ = b.timed(["dd", "if=" + os.path.join(bench.work(p), "big"), "of=/dev/null",
                                           "bs=1M", "status=none"])
                        r.time(rows[1], p.key, took)
                        self.counted(rows[1], p, m)
                        p.unmount()
                    if b.chunk_digests(on_server, size) != want:
                        raise b.Skip("the server's copy differs from what was written")
                    shutil.rmtree(bench.work(p, True))
                    bench.settle()
                bench.attempt(rows, p, one)
                if (rows[0], p.key) in r.failed:
                    break
        os.remove(src)

    def listing(self):
        bench, r = self.b, self.b.r
        n = bench.size["listing"]
        folder = os.path.join(self.sshd.data, "listing")
        os.makedirs(folder)
        for i in range(n):
            with open(os.path.join(folder, "file-%05d.txt" % i), "w") as f:
                f.write("listing entry %d\n" % i)
        self.sshd.own(folder)
        b.sync()
        rows = ["ls -l %d files, %s" % (n, phase) + SUFFIX for phase in ("cold", "warm")]
        for p in self.mounts:
            for _ in range(b.RUNS):
                def one():
                    p.fresh()
                    for row in rows:
                        m = self.sshd.mark()
                        took, out = b.timed(["ls", "-l", os.path.join(p.root, "listing")], capture=True)
                        if out.count(b"\n") != n + 1:
                            raise b.Skip("ls -l gave %d lines, not %d" % (out.count(b"\n"), n + 1))
                        r.time(row, p.key, took)
                        self.counted(row, p, m)
                    p.unmount()
                bench.attempt(rows, p, one)
        shutil.rmtree(folder)

    def tree_and_saves(self):
        # The shared workloads count requests in Apache's log; these count in sshd's.
        bench = self.b
        apache_mark, apache_requests = bench.apache.mark, bench.apache.requests
        bench.apache.mark = self.sshd.mark
        bench.apache.requests = lambda since, agent: self.sshd.requests(since)
        try:
            for p in self.mounts:
                p.agent = "sshd"
            bench.tree(programs=self.mounts, readback=False, suffix=SUFFIX)
            bench.saves(programs=self.mounts, suffix=SUFFIX)
        finally:
            bench.apache.mark, bench.apache.requests = apache_mark, apache_requests

    def run(self):
        for step in (self.big_file, self.listing, self.tree_and_saves):
            t0 = b.now()
            step()
            print("bench: SFTP %s took %.0f s" % (step.__name__, b.now() - t0), flush=True,
                  file=__import__("sys").stderr)
        for p in self.mounts:
            self.b.recover(p)

    def report(self):
        r = self.b.r
        rows = [row for row in r.rows if row.endswith(SUFFIX)]
        keys = ["vt-sftp", "sftp", "sshfs", "rclone-sftp"]

        def num(v):
            return "--" if v is None else ("%.3f" % v if v < 10 else "%.1f" % v)

        ratio = b.ratio
        head = ["workload", "vantorafs", "sftp", "sshfs", "rclone", "ours/sftp", "ours/sshfs", "ours/rclone",
                "req ours", "req sshfs", "req rclone", "vantorafs by kind"]
        lines = []
        for row in rows:
            t = [r.median(row, k) for k in keys]
            c = [r.requests(row, k) for k in ("vt-sftp", "sshfs", "rclone-sftp")]
            detail = " ".join("%s %d" % kv for kv in sorted(c[0][1].items())) if c[0] else ""
            lines.append([row[:-len(SUFFIX)]] + [num(x) for x in t] + [ratio(t[0], x) for x in t[1:]]
                         + [str(x[0]) if x else "--" for x in c] + [detail])
        b.table("SFTP on OpenSSH 9.2 (127.0.0.1; vantorafs and sshfs with %s/%s; rclone with its own cipher): "
                "median seconds; requests = operations sshd's internal-sftp logged (not single reads and "
                "writes)" % (CIPHER, MAC), head, lines)

    def close(self):
        for p in self.mounts:
            try:
                self.b.recover(p)
            except Exception:
                pass
        self.sshd.stop()
