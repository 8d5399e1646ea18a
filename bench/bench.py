#!/usr/bin/env python3
"""Times the mounted volume against what a user would pick instead; started by bench/run.

Every program works on the same server: the local-folder site "LbFs" mounted by vantorafs
against its plain folder, and a WebDAV folder served by Apache on 127.0.0.1 mounted by
vantorafs, davfs2 and rclone, with curl for the single-file transfers. Each workload runs
RUNS times per program; the table shows medians in seconds, the ratio of ours to each other
program and the number of requests that Apache logged. Nothing here fails the build: a
program that cannot run gets "--" in its cells and a note that says why.

The WebDAV programs also run a set of workloads 20 ms away: through a proxy (delayproxy.py)
that holds every byte 10 ms in each direction, so that each round trip to the server costs
what it costs on a real network.
"""

import concurrent.futures
import ctypes
import hashlib
import os
import plistlib
import random
import re
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import uuid

RUNS = 3
SCALES = {
    #         big file    listing  missing  tree files  tree folders  saves
    "full": dict(big=1 << 30, listing=10000, missing=1000, tree=2000, folders=100, saves=200),
    "small": dict(big=64 << 20, listing=1000, missing=1000, tree=200, folders=20, saves=200),
}
# The workloads 20 ms away: a cold listing, a cold walk of a tree, small files copied in,
# editor saves, a cold read, stats of a cached file while a big upload and a listing of
# the uploading file's folder (busy files) run, and opens of a cached file while another
# folder's names change (names: folders made, files moved into them and removed).
FAR_SCALES = {
    "full": dict(listing=1000, tree=2000, folders=100, files=200, saves=200, read=100 << 20,
                 upload=1 << 30, busy=1000, names=50),
    "small": dict(listing=1000, tree=2000, folders=100, files=50, saves=50, read=100 << 20,
                  upload=128 << 20, busy=1000, names=50),
}
FAR_DELAY_MS = 10  # each way
FAR = " (20 ms)"   # ends the name of every row measured through the proxy
# Time-out of cached listings: the helper's default, given to davfs2 and rclone as well so
# that "warm" and "just after the time-out" mean the same thing for every program. davfs2
# and rclone also upload as soon as a file is closed (delay_upload 0, --vfs-write-back 0s)
# rather than 10 and 5 seconds later: "on the server" then times their transfers, not a
# configured wait.
CACHE_TIMEOUT = 15
SERVER_WAIT = 600  # seconds to wait for the server to hold what was written
DAV_SITE = "BenchDav"
FAR_SITE = "BenchDavFar"
LBFS_GUID = "4C624673-0000-4000-8000-000000000001"  # the built-in site's fixed id


class Skip(Exception):
    """A program cannot run a workload; the text says why."""


class MountFailed(Skip):
    """A program cannot mount at all: it sits out every workload."""


def now():
    return time.monotonic()


def quiet(cmd, timeout=900, check=True, **kw):
    r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=timeout, **kw)
    if check and r.returncode != 0:
        raise Skip("%s failed (%d): %s" % (os.path.basename(cmd[0]), r.returncode,
                                             r.stderr.decode(errors="replace").strip()[-300:]))
    return r


def timed(cmd, timeout=900, check=True, capture=False):
    """Runs a command and answers (seconds, stdout)."""
    t0 = now()
    r = subprocess.run(cmd, stdout=subprocess.PIPE if capture else subprocess.DEVNULL,
                       stderr=subprocess.PIPE, timeout=timeout)
    took = now() - t0
    if check and r.returncode != 0:
        raise Skip("%s failed (%d): %s" % (os.path.basename(cmd[0]), r.returncode,
                                             r.stderr.decode(errors="replace").strip()[-300:]))
    return took, (r.stdout if capture else b"")


def sync():
    subprocess.run(["sync"], check=False)


def is_mounted(path):
    want = path.replace(" ", "\\040")
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4] == want for line in f)


def wait_until(condition, limit, what, error=Skip, gave_up=None):
    """Waits until condition() holds; error after limit seconds, or as soon as gave_up()
    answers why waiting longer is pointless."""
    until = now() + limit
    while now() < until:
        if condition():
            return
        why = gave_up() if gave_up else None
        if why:
            raise error("stopped waiting for %s: %s" % (what, why))
        time.sleep(0.02)
    if not condition():
        raise error("gave up after %d s waiting for %s" % (limit, what))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def chunk_digests(path, size, chunk=64 << 20):
    """Digests of the file's 64 MiB chunks, computed in parallel (hashlib frees the GIL)."""
    def one(offset):
        fd = os.open(path, os.O_RDONLY)
        try:
            h = hashlib.sha1()
            done = 0
            while done < min(chunk, size - offset):
                data = os.pread(fd, min(4 << 20, chunk - done), offset + done)
                if not data:
                    break
                h.update(data)
                done += len(data)
            return h.hexdigest()
        finally:
            os.close(fd)
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        return list(pool.map(one, range(0, size, chunk)))


def amount(size):
    if size >= 1 << 30 and size % (1 << 30) == 0:
        return "%d GiB" % (size >> 30)
    if size >= 1 << 20:
        return "%d MiB" % (size >> 20)
    return "%d KiB" % (size >> 10)


def tail(path, lines=6):
    try:
        with open(path, errors="replace") as f:
            return " | ".join(l.strip() for l in f.readlines()[-lines:] if l.strip())
    except OSError:
        return ""


# ---- Apache ----

def num(v):
    """Seconds for a table cell; "--" where there is no figure."""
    if v is None:
        return "--"
    if v < 0.01:
        return "%.4f" % v
    return "%.3f" % v if v < 10 else "%.1f" % v


def ratio(a, b):
    """a / b for a table cell; "--" where either is missing."""
    if a is None or b is None or b <= 0:
        return "--"
    return "%.2f" % (a / b)


def table(title, head, lines):
    """Prints a table: the first column left-aligned, the others right-aligned."""
    widths = [max(len(str(x[i])) for x in [head] + lines) for i in range(len(head))]
    print("\n" + title)
    for n, line in enumerate([head] + lines):
        cells = [str(c).ljust(widths[0]) if i == 0 else str(c).rjust(widths[i]) for i, c in enumerate(line)]
        print("  " + "  ".join(cells).rstrip())
        if n == 0:
            print("  " + "  ".join("-" * w for w in widths))


class Apache:
    def __init__(self, top):
        self.dir = os.path.join(top, "apache")
        self.htdocs = os.path.join(self.dir, "htdocs")
        self.dav = os.path.join(self.htdocs, "dav")
        for sub in ("htdocs/dav", "lock", "run", "logs"):
            os.makedirs(os.path.join(self.dir, sub))
        self.port = free_port()
        self.log = os.path.join(self.dir, "logs", "access.log")
        user = ""
        if os.geteuid() == 0:
            user = "User nobody\nGroup nogroup\n"
            for sub in ("htdocs/dav", "lock"):
                shutil.chown(os.path.join(self.dir, sub), "nobody", "nogroup")
        modules = "".join("LoadModule %s_module /usr/lib/apache2/modules/mod_%s.so\n" % (m, m)
                          for m in ("mpm_event", "authz_core", "dav", "dav_fs"))
        d = self.dir
        conf = (
            "ServerRoot %s\nServerName 127.0.0.1\nPidFile %s/run/httpd.pid\n" % (d, d)
            + "DefaultRuntimeDir %s/run\nMutex file:%s/run default\n" % (d, d)
            + modules + user
            + "Listen 127.0.0.1:%d\n" % self.port
            + "ErrorLog %s/logs/error.log\nLogLevel warn\n" % d
            + "LogFormat \"%{User-Agent}i\t%m\t%U\t%>s\" bench\n"
            + "CustomLog %s bench\n" % self.log
            + "KeepAlive On\nMaxKeepAliveRequests 0\nKeepAliveTimeout 30\n"
            + "StartServers 1\nServerLimit 1\nThreadsPerChild 64\nMaxRequestWorkers 64\n"
            + "LimitRequestBody 0\n"
            + "DavLockDB %s/lock/DavLock\n" % d
            + "DocumentRoot %s\n<Directory %s>\n  Require all granted\n  Options None\n" % (self.htdocs, self.htdocs)
            + "  AllowOverride None\n</Directory>\n<Location /dav/>\n  Dav On\n</Location>\n")
        self.conf = os.path.join(d, "httpd.conf")
        with open(self.conf, "w") as f:
            f.write(conf)
        open(self.log, "w").close()
        self.out = open(os.path.join(d, "logs", "stdout.log"), "w")
        # In the foreground as one process, with nothing inherited: everything is in the file.
        self.proc = subprocess.Popen(["env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "/usr/sbin/apache2", "-X",
                                      "-f", self.conf], stdin=subprocess.DEVNULL, stdout=self.out,
                                     stderr=subprocess.STDOUT)

        def answers():
            if self.proc.poll() is not None:
                raise Skip("Apache ended: " + tail(os.path.join(d, "logs", "error.log")) + tail(self.out.name))
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return True
            except OSError:
                return False
        wait_until(answers, 20, "Apache to answer")

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def own(self, path):
        """Hands a folder or file made on the server's disk to the server's user."""
        if os.geteuid() != 0:
            return
        for top, dirs, files in os.walk(path):
            shutil.chown(top, "nobody", "nogroup")
            for name in files:
                shutil.chown(os.path.join(top, name), "nobody", "nogroup")

    def mark(self):
        return os.path.getsize(self.log)

    def requests(self, since, agent):
        """Requests logged since the mark by the client whose User-Agent starts with agent:
        (count, {method: count}, requests for single files of a listed folder)."""
        if agent is None:
            return None
        time.sleep(0.3)  # Apache writes its line just after the reply
        methods = {}
        single = 0
        with open(self.log, "rb") as f:
            f.seek(since)
            for line in f.read().decode(errors="replace").splitlines():
                fields = line.split("\t")
                if len(fields) >= 3 and fields[0].startswith(agent):
                    methods[fields[1]] = methods.get(fields[1], 0) + 1
                    single += "/listing-" in fields[2] and "/file-" in fields[2]
        return sum(methods.values()), methods, single

    def agents(self):
        seen = set()
        with open(self.log, errors="replace") as f:
            for line in f:
                seen.add(line.split("\t")[0])
        return seen

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()


class DelayProxy:
    """delayproxy.py in front of a port of 127.0.0.1. It picks a free port itself and ends
    when its standard input closes, so it cannot outlive this program."""

    def __init__(self, target_port, delay_ms, log):
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "delayproxy.py")
        self.log = log
        with open(log, "a") as out:
            self.proc = subprocess.Popen([sys.executable, script, str(target_port), str(delay_ms)],
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=out)
        line = b""
        until = now() + 20
        while not line.endswith(b"\n") and now() < until and self.proc.poll() is None:
            ready = select.select([self.proc.stdout], [], [], max(0.0, until - now()))[0]
            if not ready:
                break
            got = os.read(self.proc.stdout.fileno(), 100)
            if not got:
                break
            line += got
        if not line.startswith(b"port ") or not line.endswith(b"\n"):
            self.stop()
            raise MountFailed("the delaying proxy did not start: " + tail(log))
        self.port = int(line.split()[1])

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        if not self.proc.stdin.closed:
            self.proc.stdin.close()


_libc = ctypes.CDLL(None, use_errno=True)


def stat_uncached(path):
    """stat(2) that reaches the file system even when the kernel holds fresh attributes
    (statx with AT_STATX_FORCE_SYNC); a plain stat where statx is missing."""
    statx = getattr(_libc, "statx", None)
    if statx is None:
        os.stat(path)
        return
    buf = ctypes.create_string_buffer(256)
    if statx(-100, os.fsencode(path), 0x2000, 0x7FF, buf) != 0:  # AT_FDCWD, FORCE_SYNC, BASIC_STATS
        e = ctypes.get_errno()
        raise OSError(e, os.strerror(e), path)


# ---- Programs ----

class Program:
    key = ""
    label = ""
    agent = None      # User-Agent prefix of its requests
    fuse = True

    def __init__(self, root, server):
        self.root = root        # where the workloads work (the volume)
        self.server = server    # the same folder on the server's disk
        self.mounted = False

    def mount(self):
        pass

    def unmount(self):
        pass

    def clear_cache(self):
        pass

    def fresh(self):
        """Mounted with an empty cache: what follows runs cold."""
        self.unmount()
        self.clear_cache()
        self.mount()

    def upload_watch(self):
        """A gave_up check for wait_until (see FuseProgram)."""
        return None


class FuseProgram(Program):
    """A program whose own process (self.proc, its output in self.log) serves the mount."""
    lazy_unmount = True   # whether an unmount that hangs is finished with fusermount3 -u -z
    dropped_upload = None  # a log line saying an upload was dropped for good
    QUIET = 30             # seconds of silence after such a line that mean nothing follows

    def upload_watch(self):
        """For waiting on what the program uploads from now on: answers why to stop
        waiting once its log said that an upload was dropped and then stayed quiet for
        QUIET seconds (the program does not try again), else None."""
        if not self.dropped_upload or not self.log:
            return None
        start = os.path.getsize(self.log) if os.path.exists(self.log) else 0

        def gave_up():
            try:
                if time.time() - os.stat(self.log).st_mtime < self.QUIET:
                    return None
                with open(self.log, errors="replace") as f:
                    f.seek(start)
                    for line in f:
                        if self.dropped_upload.search(line):
                            return "%s dropped an upload: %s" % (self.label, line.strip()[-240:])
            except OSError:
                pass
            return None
        return gave_up

    def start(self, argv, stdin=subprocess.DEVNULL, **popen):
        with open(self.log, "a") as out:
            self.proc = subprocess.Popen(argv, stdin=stdin, stdout=out, stderr=subprocess.STDOUT, **popen)

    def await_mount(self, name, what=None, ended="ended with %d"):
        """Waits until root is mounted; MountFailed when the process ends first."""
        def up():
            if self.proc.poll() is not None:
                raise MountFailed("%s %s: %s" % (name, ended % self.proc.returncode, tail(self.log)))
            return is_mounted(self.root)
        wait_until(up, 30, what or name + " to mount", MountFailed)
        self.mounted = True

    def unmount(self):
        if not self.proc:
            return
        subprocess.run(["fusermount3", "-u", self.root], stderr=subprocess.DEVNULL, check=False)
        try:
            self.proc.wait(120)
        except subprocess.TimeoutExpired:
            if self.lazy_unmount:
                subprocess.run(["fusermount3", "-u", "-z", self.root], stderr=subprocess.DEVNULL, check=False)
            self.proc.kill()
            self.proc.wait()
        self.proc = None
        self.mounted = False


class PlainFolder(Program):
    key, label, fuse = "plain", "plain folder", False


class Vantorafs(FuseProgram):
    def __init__(self, key, label, site, guid, root, server, env, helper, logs, agent):
        super().__init__(root, server)
        self.key, self.label, self.site, self.guid, self.agent = key, label, site, guid, agent
        self.env, self.helper = env, helper
        self.cache = os.path.join(env["XDG_DATA_HOME"], "Quillan Technologies", "Vantora", "Cache", guid)
        self.log = os.path.join(logs, key + ".log")
        self.proc = None

    def clear_cache(self):
        shutil.rmtree(self.cache, ignore_errors=True)

    def mount(self):
        if self.mounted:
            return
        self.start([self.helper, self.site], env=self.env)
        self.await_mount("vantorafs", "vantorafs to mount " + self.site, "ended with %d before mounting")


class Davfs2(Program):
    key, label, agent = "davfs2", "davfs2", "davfs2/"

    def __init__(self, top, url, root, server, big):
        super().__init__(root, server)
        self.url = url
        self.cache = os.path.join(top, "davfs2-cache")
        os.makedirs(self.cache)
        if os.geteuid() == 0:
            shutil.chown(self.cache, "root", "davfs2")
        os.chmod(self.cache, 0o775)
        self.secrets = os.path.join(top, "davfs2.secrets")
        with open(self.secrets, "w") as f:
            f.write("")
        os.chmod(self.secrets, 0o600)
        self.conf = os.path.join(top, "davfs2.conf")
        with open(self.conf, "w") as f:
            f.write("buf_size 64\nuse_locks 0\nask_auth 0\n"
                    "cache_dir %s\nsecrets %s\n" % (self.cache, self.secrets)
                    + "cache_size %d\n" % (4 * big // (1 << 20) + 256) + "delay_upload 0\n"
                    + "dir_refresh %d\n" % CACHE_TIMEOUT)
        os.makedirs(root, exist_ok=True)

    def clear_cache(self):
        for name in os.listdir(self.cache):
            shutil.rmtree(os.path.join(self.cache, name), ignore_errors=True)

    def mount(self):
        if self.mounted:
            return
        r = quiet(["mount", "-t", "davfs", self.url, self.root, "-o", "conf=" + self.conf],
                  stdin=subprocess.DEVNULL, timeout=60, check=False)
        if r.returncode != 0:
            raise MountFailed("mount -t davfs failed: " + r.stderr.decode(errors="replace").strip()[-300:])
        wait_until(lambda: is_mounted(self.root), 30, "davfs2 to mount", MountFailed)
        self.mounted = True

    def unmount(self):
        if not self.mounted:
            return
        # umount.davfs returns when the daemon has uploaded what is left and ended.
        r = subprocess.run(["umount", self.root], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=900, check=False)
        if r.returncode != 0:
            subprocess.run(["umount", "-l", self.root], stderr=subprocess.DEVNULL, check=False)
        self.mounted = False


class Rclone(FuseProgram):
    key, label, agent = "rclone", "rclone", "rclone/"
    dropped_upload = re.compile(r"ERROR : .*(Failed to copy|failed to transfer file from cache)")

    def __init__(self, top, url, root, server):
        super().__init__(root, server)
        self.url = url
        self.cache = os.path.join(top, "rclone-cache")
        self.config = os.path.join(top, "rclone.conf")
        open(self.config, "w").close()
        self.log = os.path.join(top, "logs", "rclone.log")
        self.proc = None
        os.makedirs(root, exist_ok=True)

    def clear_cache(self):
        shutil.rmtree(self.cache, ignore_errors=True)

    def mount(self):
        if self.mounted:
            return
        self.start(["rclone", "mount", ":webdav:", self.root, "--config", self.config, "--webdav-url", self.url,
                    "--webdav-vendor", "other", "--vfs-cache-mode", "writes", "--cache-dir", self.cache,
                    "--dir-cache-time", "%ds" % CACHE_TIMEOUT, "--vfs-write-back", "0s"])
        self.await_mount("rclone")


class Curl(Program):
    key, label, agent, fuse = "curl", "curl", "curl/", False

    def __init__(self, url, server):
        super().__init__(None, server)
        self.url = url


# ---- Results ----

class Results:
    def __init__(self):
        self.times = {}     # (row, program key) -> [seconds]
        self.counts = {}    # (row, program key) -> [(count, methods)]
        self.failed = {}    # (row, program key) -> reason
        self.notes = []
        self.rows = []

    def row(self, row):
        if row not in self.rows:
            self.rows.append(row)

    def time(self, row, key, seconds):
        self.row(row)
        self.times.setdefault((row, key), []).append(seconds)

    def count(self, row, key, counted):
        if counted is not None:
            self.counts.setdefault((row, key), []).append(counted)

    def fail(self, rows, key, reason):
        for row in rows:
            self.row(row)
            self.failed.setdefault((row, key), reason)
        note = "%s: %s" % (key, reason)
        if note not in self.notes:
            self.notes.append(note)

    def median(self, row, key):
        if (row, key) in self.failed:
            return None
        t = self.times.get((row, key))
        return statistics.median(t) if t else None

    def requests(self, row, key):
        c = self.counts.get((row, key))
        if not c or (row, key) in self.failed:
            return None
        totals = sorted(c, key=lambda x: x[0])
        return totals[len(totals) // 2]


# ---- Workloads ----

class Bench:
    def __init__(self, top, source, helper, scale):
        self.top, self.source, self.helper = top, source, helper
        self.size = SCALES[scale]
        self.scale = scale
        self.r = Results()
        self.home = os.path.join(top, "home")
        data = os.path.join(self.home, "data")
        support = os.path.join(data, "Quillan Technologies", "Vantora")
        os.makedirs(os.path.join(support, "SiteProfiles"))
        volumes = os.path.join(self.home, "Volumes")
        os.makedirs(volumes)
        self.support, self.volumes = support, volumes
        os.makedirs(os.path.join(top, "logs"))
        self.env = {k: v for k, v in os.environ.items() if k != "SUDO_USER"}
        self.env.update(HOME=self.home, XDG_DATA_HOME=data, XDG_STATE_HOME=os.path.join(self.home, "state"))
        # The product's default settings, with the volumes in this temporary folder.
        with open(os.path.join(support, "defaults.pList"), "wb") as f:
            plistlib.dump({"RunAtStartup": False, "CloseQuitsApp": True, "LoggingEnabled": False,
                           "LoggingLevel": 0, "VolumesFolder": volumes}, f)

        self.apache = Apache(top)
        # A WebDAV site without authentication (as for davfs2, rclone and curl): no
        # password to store, and no password check in the server's time.
        guid = str(uuid.uuid4()).upper()
        with open(os.path.join(support, "SiteProfiles", DAV_SITE + ".plist"), "wb") as f:
            plistlib.dump({"SiteName": DAV_SITE, "SiteUID": guid, "ServerType": "1",
                           "HostNameOrIP": "127.0.0.1/dav", "Port": str(self.apache.port),
                           "UseDefaultPort": False, "Username": "", "SavePassword": True}, f)
        os.chmod(os.path.join(support, "SiteProfiles", DAV_SITE + ".plist"), 0o600)

        lbfs = os.path.join(self.home, "vantora_test_folder", "LBFS")
        os.makedirs(lbfs)
        mnt = os.path.join(top, "mnt")
        dav_url = self.apache.url("/dav/")
        self.plain = PlainFolder(lbfs, lbfs)
        self.lbfs = Vantorafs("lbfs", "vantorafs", "LbFs", LBFS_GUID, os.path.join(volumes, "LbFs"), lbfs,
                              self.env, helper, os.path.join(top, "logs"), None)
        self.dav = Vantorafs("dav", "vantorafs", DAV_SITE, guid, os.path.join(volumes, DAV_SITE),
                             self.apache.dav, self.env, helper, os.path.join(top, "logs"), "Vantora/")
        self.curl = Curl(dav_url, self.apache.dav)
        self.davfs2 = Davfs2(top, dav_url, os.path.join(mnt, "davfs2"), self.apache.dav, self.size["big"])
        self.rclone = Rclone(top, dav_url, os.path.join(mnt, "rclone"), self.apache.dav)
        self.fuse = [self.lbfs, self.dav, self.davfs2, self.rclone]
        self.everyone = [self.plain, self.lbfs, self.dav, self.curl, self.davfs2, self.rclone]
        self.dead = {}  # program key -> why it cannot mount at all

        self.src = os.path.join(top, "src")
        os.makedirs(self.src)
        self.mnt = mnt
        self.proxy = None

    def close(self):
        for p in self.fuse:
            try:
                self.recover(p)
            except Exception as e:  # leave nothing mounted whatever happened
                print("bench: unmounting %s: %s" % (p.key, e), file=sys.stderr)
        if self.proxy:
            self.proxy.stop()
        self.apache.stop()

    # Each program writes into its own folder of the server.
    def work(self, p, on_server=False):
        return os.path.join(p.server if on_server else p.root, "w-" + p.key)

    def prepare_work(self, p):
        folder = self.work(p, True)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        if p.server == self.apache.dav:
            self.apache.own(folder)
        elif getattr(p, "own", None):
            p.own(folder)

    def attempt(self, rows, p, fn):
        """Runs one program's workload; a failure becomes a note and its cells "--"."""
        if p.key in self.dead:
            self.r.fail(rows, p.key, self.dead[p.key])
            return
        try:
            fn()
        except (Skip, subprocess.TimeoutExpired, OSError) as e:
            reason = str(e)
            if isinstance(e, MountFailed):
                self.dead[p.key] = reason
            self.r.fail(rows, p.key, reason)
            self.recover(p)

    def recover(self, p):
        try:
            p.unmount()
        except Exception:
            pass
        if p.fuse and p.root and is_mounted(p.root):
            subprocess.run(["fusermount3", "-u", "-z", p.root], stderr=subprocess.DEVNULL, check=False)
            subprocess.run(["umount", "-l", p.root], stderr=subprocess.DEVNULL, check=False)
        p.mounted = False

    def settle(self):
        sync()

    # (1) One big file: write and close, then read back cold and check its digest.
    def big_file(self):
        size = self.size["big"]
        label = "%d MiB" % (size >> 20) if size < (1 << 30) else "%d GiB" % (size >> 30)
        src = os.path.join(self.src, "big")
        with open(src, "wb") as f:
            for _ in range(size // (16 << 20)):
                f.write(os.urandom(16 << 20))
        want = chunk_digests(src, size)
        rows = ["write %s, close returned" % label, "write %s, on the server" % label,
                "read %s cold" % label]
        for p in [self.plain, self.lbfs, self.dav, self.curl, self.davfs2, self.rclone]:
            for _ in range(RUNS):
                def one():
                    self.prepare_work(p)
                    on_server = os.path.join(self.work(p, True), "big")
                    a = self.apache
                    if isinstance(p, Curl):
                        url = p.url + "w-curl/big"
                        m = a.mark()
                        took, _ = timed(["curl", "-sS", "-f", "-T", src, url])
                        self.r.time(rows[0], p.key, took)
                        self.r.time(rows[1], p.key, took)
                        self.r.count(rows[1], p.key, a.requests(m, p.agent))
                        self.settle()
                        m = a.mark()
                        took, _ = timed(["curl", "-sS", "-f", "-o", "/dev/null", url])
                        self.r.time(rows[2], p.key, took)
                        self.r.count(rows[2], p.key, a.requests(m, p.agent))
                        if chunk_digests(on_server, size) != want:
                            raise Skip("the server's copy differs from what was sent")
                        shutil.rmtree(self.work(p, True))
                        self.settle()
                        return
                    p.fresh()
                    self.settle()
                    m = a.mark()
                    t0 = now()
                    took, _ = timed(["dd", "if=" + src, "of=" + os.path.join(self.work(p), "big"), "bs=1M",
                                     "status=none"])
                    wait_until(lambda: os.path.exists(on_server) and os.path.getsize(on_server) == size,
                               SERVER_WAIT, "the server to hold the file")
                    self.r.time(rows[0], p.key, took)
                    self.r.time(rows[1], p.key, now() - t0)
                    self.r.count(rows[1], p.key, a.requests(m, p.agent))
                    p.unmount()
                    p.clear_cache()
                    self.settle()
                    p.mount()
                    m = a.mark()
                    took, _ = timed(["dd", "if=" + os.path.join(self.work(p), "big"), "of=/dev/null", "bs=1M",
                                     "status=none"])
                    self.r.time(rows[2], p.key, took)
                    self.r.count(rows[2], p.key, a.requests(m, p.agent))
                    if chunk_digests(os.path.join(self.work(p), "big"), size) != want:
                        raise Skip("the file read back differs from the one written")
                    p.unmount()
                    shutil.rmtree(self.work(p, True))
                    self.settle()
                self.attempt(rows, p, one)
                if (rows[0], p.key) in self.r.failed:
                    break
        os.remove(src)

    # (2) Listings of a big folder made on the server's disk: cold, warm, after the time-out.
    # Each command has a folder of its own, so one mount per run serves all of them cold
    # and the time-outs of the folders run out together.
    def listings(self):
        n, missing = self.size["listing"], self.size["missing"]
        names = ["missing-%04d.txt" % i for i in range(missing)]

        def listed(what, want):
            def check(out):
                if out.count(b"\n") != want:
                    raise Skip("%s gave %d lines, not %d" % (what, out.count(b"\n"), want))
            return check

        commands = [
            ("ls", "ls -l %d files" % n, lambda d: ["ls", "-l", d], listed("ls -l", n + 1), True),
            ("find", "find %d files" % n, lambda d: ["find", d], listed("find", n + 1), True),
            ("du", "du -s %d files" % n, lambda d: ["du", "-s", d], None, True),
            ("stat", "stat %d missing names" % missing, lambda d: ["stat"] + [os.path.join(d, x) for x in names],
             None, False),
        ]
        for server in (self.plain.server, self.apache.dav):
            for key, *_ in commands:
                folder = os.path.join(server, "listing-" + key)
                os.makedirs(folder)
                for i in range(n):
                    with open(os.path.join(folder, "file-%05d.txt" % i), "w") as f:
                        f.write("listing entry %d\n" % i)
                if server == self.apache.dav:
                    self.apache.own(folder)
        sync()
        phases = ["cold", "warm", "after time-out"]
        for _, title, _, _, after in commands:
            for ph in phases[:3 if after else 2]:
                self.r.row("%s, %s" % (title, ph))

        def measure(p, command, phase):
            key, title, argv, check, _ = command
            row = "%s, %s" % (title, phase)
            m = self.apache.mark()
            took, out = timed(argv(os.path.join(p.root, "listing-" + key)), capture=True, check=key != "stat")
            if check:
                check(out)
            self.r.time(row, p.key, took)
            self.r.count(row, p.key, self.apache.requests(m, p.agent))

        every = ["%s, %s" % (c[1], ph) for c in commands for ph in phases]
        programs = [self.plain, self.lbfs, self.dav, self.davfs2, self.rclone]
        for _ in range(RUNS):
            touched = {}
            for p in programs:
                def cold_warm():
                    p.fresh()
                    for command in commands:
                        for phase in phases[:2]:
                            measure(p, command, phase)
                        touched[p.key, command[0]] = now()
                self.attempt(every, p, cold_warm)
            for p in programs:
                def expired():
                    for command in commands:
                        if not command[4]:
                            continue
                        time.sleep(max(0.0, touched[p.key, command[0]] + CACHE_TIMEOUT + 1 - now()))
                        measure(p, command, phases[2])
                if all((p.key, c[0]) in touched for c in commands):
                    self.attempt(every, p, expired)
        for p in self.fuse:
            self.recover(p)
        for server in (self.plain.server, self.apache.dav):
            for key, *_ in commands:
                shutil.rmtree(os.path.join(server, "listing-" + key))

    # (3) A tree of small files: copy in until the server holds every file, read back cold.
    def tree(self, programs=None, files=None, folders=None, kib=300, readback=True, suffix=""):
        files = files or self.size["tree"]
        folders = folders or self.size["folders"]
        rng = random.Random(7)
        tree = os.path.join(self.src, "tree")
        expected = []
        total = 0
        for i in range(files):
            rel = os.path.join("folder-%03d" % (i % folders), "file-%04d.bin" % i)
            size = rng.randint(1, kib) * 1024
            os.makedirs(os.path.join(tree, os.path.dirname(rel)), exist_ok=True)
            with open(os.path.join(tree, rel), "wb") as f:
                f.write(os.urandom(size))
            expected.append((rel, size))
            total += size
        digests = {rel: hashlib.sha1(open(os.path.join(tree, rel), "rb").read()).digest() for rel, _ in expected}
        label = "%d files (%s)" % (files, amount(total))
        rows = ["copy in %s, cp returned" % label, "copy in %s, on the server" % label,
                "read back %s cold" % label][:3 if readback else 2]
        rows = [row + suffix for row in rows]
        back = os.path.join(self.top, "readback")
        for p in programs or [self.plain, self.lbfs, self.dav, self.davfs2, self.rclone]:
            for _ in range(RUNS):
                def one():
                    self.prepare_work(p)
                    server_tree = os.path.join(self.work(p, True), "tree")
                    p.fresh()
                    self.settle()
                    m = self.apache.mark()
                    watch = p.upload_watch()
                    t0 = now()
                    took, _ = timed(["cp", "-r", tree, self.work(p)])
                    pending = list(expected)

                    def held():
                        while pending:
                            rel, size = pending[-1]
                            try:
                                if os.path.getsize(os.path.join(server_tree, rel)) != size:
                                    return False
                            except OSError:
                                return False
                            pending.pop()
                        return True
                    wait_until(held, SERVER_WAIT, "the server to hold every file", gave_up=watch)
                    self.r.time(rows[0], p.key, took)
                    self.r.time(rows[1], p.key, now() - t0)
                    self.r.count(rows[1], p.key, self.apache.requests(m, p.agent))
                    p.unmount()
                    if not readback:
                        shutil.rmtree(self.work(p, True))
                        self.settle()
                        return
                    p.clear_cache()
                    self.settle()
                    p.mount()
                    shutil.rmtree(back, ignore_errors=True)
                    os.makedirs(back)
                    m = self.apache.mark()
                    took, _ = timed(["cp", "-r", os.path.join(self.work(p), "tree"), back])
                    self.r.time(rows[2], p.key, took)
                    self.r.count(rows[2], p.key, self.apache.requests(m, p.agent))
                    for rel, _ in expected:
                        with open(os.path.join(back, "tree", rel), "rb") as f:
                            if hashlib.sha1(f.read()).digest() != digests[rel]:
                                raise Skip("%s read back differs" % rel)
                    p.unmount()
                    shutil.rmtree(self.work(p, True))
                    self.settle()
                self.attempt(rows, p, one)
                if (rows[0], p.key) in self.r.failed:
                    break
        shutil.rmtree(back, ignore_errors=True)
        shutil.rmtree(tree)

    # (4) An editor's save: write a temporary file, fsync, rename it over the document.
    def saves(self, programs=None, count=None, suffix=""):
        count = count or self.size["saves"]
        rows = ["%d editor saves, done" % count + suffix, "%d editor saves, on the server" % count + suffix]
        body = ("line of text in a document that an editor saves again and again\n" * 300).encode()

        def content(i):
            return b"save %d\n" % i + body

        for p in programs or [self.plain, self.lbfs, self.dav, self.davfs2, self.rclone]:
            for _ in range(RUNS):
                def one():
                    self.prepare_work(p)
                    doc = os.path.join(self.work(p), "document.txt")
                    on_server = os.path.join(self.work(p, True), "document.txt")
                    p.fresh()
                    with open(doc, "wb") as f:
                        f.write(content(-1))

                    def holds(i):
                        def check():
                            try:
                                with open(on_server, "rb") as f:
                                    return f.read() == content(i)
                            except OSError:
                                return False
                        return check
                    wait_until(holds(-1), SERVER_WAIT, "the server to hold the first version")
                    self.settle()
                    m = self.apache.mark()
                    watch = p.upload_watch()
                    t0 = now()
                    temp = os.path.join(self.work(p), ".document.txt.tmp")
                    for i in range(count):
                        fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
                        try:
                            os.write(fd, content(i))
                            os.fsync(fd)
                        finally:
                            os.close(fd)
                        os.rename(temp, doc)
                    self.r.time(rows[0], p.key, now() - t0)
                    wait_until(holds(count - 1), SERVER_WAIT, "the server to hold the last version", gave_up=watch)
                    self.r.time(rows[1], p.key, now() - t0)
                    self.r.count(rows[1], p.key, self.apache.requests(m, p.agent))
                    p.unmount()
                    shutil.rmtree(self.work(p, True))
                    self.settle()
                self.attempt(rows, p, one)
                if (rows[0], p.key) in self.r.failed:
                    break

    # (5) The WebDAV programs 20 ms away, through the delaying proxy, each with a mount and
    # a cache of its own. Their rows end with FAR and share the program keys of loopback.
    def distant(self):
        size = FAR_SCALES[self.scale]
        logs = os.path.join(self.top, "logs")
        try:
            self.proxy = DelayProxy(self.apache.port, FAR_DELAY_MS, os.path.join(logs, "delayproxy.log"))
        except MountFailed as e:
            self.r.notes.append("every program 20 ms away: %s" % e)
            return
        guid = str(uuid.uuid4()).upper()
        profile = os.path.join(self.support, "SiteProfiles", FAR_SITE + ".plist")
        with open(profile, "wb") as f:
            plistlib.dump({"SiteName": FAR_SITE, "SiteUID": guid, "ServerType": "1",
                           "HostNameOrIP": "127.0.0.1/dav", "Port": str(self.proxy.port),
                           "UseDefaultPort": False, "Username": "", "SavePassword": True}, f)
        os.chmod(profile, 0o600)
        url = self.proxy.url("/dav/")
        top = os.path.join(self.top, "far")
        os.makedirs(os.path.join(top, "logs"))
        dav = Vantorafs("dav", "vantorafs", FAR_SITE, guid, os.path.join(self.volumes, FAR_SITE), self.apache.dav,
                        self.env, self.helper, logs, "Vantora/")
        dav.log = os.path.join(logs, "dav-far.log")
        programs = [dav, Davfs2(top, url, os.path.join(self.mnt, "davfs2-far"), self.apache.dav, size["upload"]),
                    Rclone(top, url, os.path.join(self.mnt, "rclone-far"), self.apache.dav)]
        self.fuse += programs
        self.far_cold(programs, size)
        self.tree(programs, size["files"], max(1, size["files"] // 20), kib=16, readback=False, suffix=FAR)
        self.saves(programs, size["saves"], suffix=FAR)
        self.far_stall(programs, size["upload"], size["busy"])
        self.far_names(programs, size["names"])
        for p in programs:
            self.recover(p)

    # A listing, a walk of a tree and a read of a big file, each made on the server's disk and
    # each cold after one fresh mount.
    def far_cold(self, programs, size):
        n, files, folders, big = size["listing"], size["tree"], size["folders"], size["read"]
        server = self.apache.dav
        listing, tree, read = (os.path.join(server, "far-" + x) for x in ("listing", "tree", "read"))
        os.makedirs(listing)
        for i in range(n):
            with open(os.path.join(listing, "file-%05d.txt" % i), "w") as f:
                f.write("listing entry %d\n" % i)
        for i in range(files):
            folder = os.path.join(tree, "folder-%03d" % (i % folders))
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "file-%05d.txt" % i), "w") as f:
                f.write("tree entry %d\n" % i)
        os.makedirs(read)
        with open(os.path.join(read, "big"), "wb") as f:
            for _ in range(big // (16 << 20)):
                f.write(os.urandom(16 << 20))
            f.write(os.urandom(big % (16 << 20)))
        want = chunk_digests(os.path.join(read, "big"), big)
        for folder in (listing, tree, read):
            self.apache.own(folder)
        sync()

        def lines(want):
            def check(out):
                if out.count(b"\n") != want:
                    raise Skip("%d lines, not %d" % (out.count(b"\n"), want))
            return check
        commands = [
            ("ls -l %d files, cold" % n + FAR, lambda r: ["ls", "-l", os.path.join(r, "far-listing")], lines(n + 1)),
            ("find over %d files in %d folders, cold" % (files, folders) + FAR,
             lambda r: ["find", os.path.join(r, "far-tree")], lines(files + folders + 1)),
            ("read %s cold" % amount(big) + FAR,
             lambda r: ["dd", "if=" + os.path.join(r, "far-read", "big"), "of=/dev/null", "bs=1M", "status=none"],
             None),
        ]
        rows = [c[0] for c in commands]
        for _ in range(RUNS):
            for p in programs:
                def one():
                    p.fresh()
                    for row, argv, check in commands:
                        m = self.apache.mark()
                        took, out = timed(argv(p.root), capture=True)
                        if check:
                            check(out)
                        self.r.time(row, p.key, took)
                        self.r.count(row, p.key, self.apache.requests(m, p.agent))
                    if chunk_digests(os.path.join(p.root, "far-read", "big"), big) != want:
                        raise Skip("the file read 20 ms away differs from the server's")
                    p.unmount()
                self.attempt(rows, p, one)
        for folder in (listing, tree, read):
            shutil.rmtree(folder)

    # Stats of a cached file, each reaching the volume, while a big file is copied into a
    # folder, uploaded, and its folder listed cold: does one slow call hold up the others?
    def far_stall(self, programs, upload, busy):
        label = amount(upload)
        rows = ["stat of a cached file during a %s upload and ls -l, median" % label + FAR,
                "stat of a cached file during a %s upload and ls -l, worst" % label + FAR,
                "ls -l of the uploading folder (%d files) cold" % busy + FAR,
                "the %s copied in meanwhile, on the server" % label + FAR]
        src = os.path.join(self.src, "upload")
        with open(src, "wb") as f:
            for _ in range(upload // (16 << 20)):
                f.write(os.urandom(16 << 20))
            f.write(os.urandom(upload % (16 << 20)))
        for p in programs:
            for _ in range(RUNS):
                def one():
                    self.prepare_work(p)
                    server_work = self.work(p, True)
                    with open(os.path.join(server_work, "cached.txt"), "w") as f:
                        f.write("a file that the volume holds in its cache\n" * 100)
                    os.makedirs(os.path.join(server_work, "busy"))
                    for i in range(busy):
                        with open(os.path.join(server_work, "busy", "file-%05d.txt" % i), "w") as f:
                            f.write("busy entry %d\n" % i)
                    self.apache.own(server_work)
                    on_server = os.path.join(server_work, "busy", "big")
                    p.fresh()
                    cached = os.path.join(self.work(p), "cached.txt")
                    with open(cached, "rb") as f:
                        f.read()
                    stat_uncached(cached)
                    self.settle()
                    took, failed = [], []
                    stop = threading.Event()

                    def stats():
                        while not stop.is_set():
                            t0 = now()
                            try:
                                stat_uncached(cached)
                            except OSError as e:
                                failed.append(str(e))
                                return
                            took.append(now() - t0)
                            stop.wait(0.01)
                    m = self.apache.mark()
                    statter = threading.Thread(target=stats, daemon=True)
                    statter.start()
                    t0 = now()
                    try:
                        timed(["dd", "if=" + src, "of=" + os.path.join(self.work(p), "busy", "big"), "bs=1M",
                               "status=none"])
                        listed, out = timed(["ls", "-l", os.path.join(self.work(p), "busy")], capture=True)
                        if out.count(b"\n") != busy + 2:
                            raise Skip("ls -l gave %d lines, not %d" % (out.count(b"\n"), busy + 2))
                        wait_until(lambda: os.path.exists(on_server) and os.path.getsize(on_server) == upload,
                                   SERVER_WAIT, "the server to hold the file")
                        uploaded = now() - t0
                    finally:
                        stop.set()
                        statter.join(SERVER_WAIT)
                    if statter.is_alive():
                        raise Skip("a stat of the cached file did not return in %d s" % SERVER_WAIT)
                    if failed or not took:
                        raise Skip("a stat of the cached file failed: %s" % (failed or ["none ran"])[0])
                    self.r.time(rows[0], p.key, statistics.median(took))
                    self.r.time(rows[1], p.key, max(took))
                    self.r.time(rows[2], p.key, listed)
                    self.r.time(rows[3], p.key, uploaded)
                    self.r.count(rows[0], p.key, self.apache.requests(m, p.agent))
                    p.unmount()
                    shutil.rmtree(server_work)
                    self.settle()
                self.attempt(rows, p, one)
                if (rows[0], p.key) in self.r.failed:
                    break
        os.remove(src)

    # Opens of a cached file, each reaching the volume, while folders are made in another
    # folder, files moved into them and removed: does one change's server call hold up the
    # operations on other names?
    def far_names(self, programs, changes):
        rows = ["open of a cached file while names change, median" + FAR,
                "open of a cached file while names change, worst" + FAR,
                "%d times mkdir, mv and rm in another folder" % changes + FAR]
        for p in programs:
            for _ in range(RUNS):
                def one():
                    self.prepare_work(p)
                    server_work = self.work(p, True)
                    with open(os.path.join(server_work, "cached.txt"), "w") as f:
                        f.write("a file that the volume holds in its cache\n" * 100)
                    os.makedirs(os.path.join(server_work, "names"))
                    for i in range(changes):
                        with open(os.path.join(server_work, "names", "f-%03d" % i), "w") as f:
                            f.write("file %d\n" % i)
                    self.apache.own(server_work)
                    p.fresh()
                    cached = os.path.join(self.work(p), "cached.txt")
                    names = os.path.join(self.work(p), "names")
                    with open(cached, "rb") as f:
                        f.read()
                    os.listdir(names)
                    self.settle()
                    took, failed = [], []
                    stop = threading.Event()

                    def opens():
                        while not stop.is_set():
                            t0 = now()
                            try:
                                with open(cached, "rb") as f:
                                    f.read(1)
                            except OSError as e:
                                failed.append(str(e))
                                return
                            took.append(now() - t0)
                            stop.wait(0.01)
                    m = self.apache.mark()
                    opener = threading.Thread(target=opens, daemon=True)
                    opener.start()
                    t0 = now()
                    try:
                        for i in range(changes):
                            folder = os.path.join(names, "d-%03d" % i)
                            os.mkdir(folder)
                            os.rename(os.path.join(names, "f-%03d" % i), os.path.join(folder, "f"))
                            os.remove(os.path.join(folder, "f"))
                        changed = now() - t0
                    finally:
                        stop.set()
                        opener.join(SERVER_WAIT)
                    if opener.is_alive():
                        raise Skip("an open of the cached file did not return in %d s" % SERVER_WAIT)
                    if failed or not took:
                        raise Skip("an open of the cached file failed: %s" % (failed or ["none ran"])[0])
                    self.r.time(rows[0], p.key, statistics.median(took))
                    self.r.time(rows[1], p.key, max(took))
                    self.r.time(rows[2], p.key, changed)
                    self.r.count(rows[2], p.key, self.apache.requests(m, p.agent))
                    p.unmount()
                    shutil.rmtree(server_work)
                    self.settle()
                self.attempt(rows, p, one)
                if (rows[0], p.key) in self.r.failed:
                    break

    # ---- Table ----

    def report(self, started):
        r = self.r

        print("\nVantora benchmarks, scale %s: median seconds of %d runs, ratio = ours / other "
              "(below 1: ours is faster); cache time-out %d s for every program; %.0f s in all"
              % (self.scale, RUNS, CACHE_TIMEOUT, now() - started))
        near = [row for row in r.rows if not row.endswith(FAR) and not row.endswith(" (SFTP)")]
        far = [row for row in r.rows if row.endswith(FAR)]
        lines = []
        for row in near:
            a, b = r.median(row, "lbfs"), r.median(row, "plain")
            if a is None and b is None:
                continue
            lines.append([row, num(b), num(a), ratio(a, b)])
        table("LbFs (a local folder as a site): vantorafs against the same calls on the plain folder",
              ["workload", "plain", "vantorafs", "ours/plain"], lines)

        lines = []
        for row in near:
            ours = r.median(row, "dav")
            others = [r.median(row, k) for k in ("curl", "davfs2", "rclone")]
            if ours is None and all(o is None for o in others):
                continue
            lines.append([row, num(ours)] + [num(o) for o in others] + [ratio(ours, o) for o in others])
        table("WebDAV on Apache (127.0.0.1, mod_dav, no authentication)",
              ["workload", "vantorafs", "curl", "davfs2", "rclone", "ours/curl", "ours/davfs2", "ours/rclone"],
              lines)

        lines = []
        for row in near:
            cells = [r.requests(row, k) for k in ("dav", "curl", "davfs2", "rclone")]
            if all(c is None for c in cells):
                continue
            ours = cells[0]
            detail = " ".join("%s %d" % (m, c) for m, c in sorted(ours[1].items())) if ours else ""
            lines.append([row] + [str(c[0]) if c else "--" for c in cells] + [detail])
        table("Requests logged by Apache (median run)",
              ["workload", "vantorafs", "curl", "davfs2", "rclone", "vantorafs by method"], lines)

        lines = []
        for row in far:
            times = [r.median(row, k) for k in ("dav", "davfs2", "rclone")]
            counts = [r.requests(row, k) for k in ("dav", "davfs2", "rclone")]
            if all(t is None for t in times):
                continue
            ours = counts[0]
            detail = " ".join("%s %d" % (m, c) for m, c in sorted(ours[1].items())) if ours else ""
            lines.append([row[:-len(FAR)]] + [num(t) for t in times] + [ratio(times[0], t) for t in times[1:]]
                         + [str(c[0]) if c else "" for c in counts] + [detail])
        if lines:
            table("WebDAV on Apache 20 ms away (a proxy holds each direction %d ms): median seconds, and the "
                  "requests of the median run" % FAR_DELAY_MS,
                  ["workload", "vantorafs", "davfs2", "rclone", "ours/davfs2", "ours/rclone",
                   "req ours", "req davfs2", "req rclone", "vantorafs by method"], lines)

        more = []
        for row in near + far:
            ours, theirs = r.requests(row, "dav"), r.requests(row, "davfs2")
            if ours and theirs and ours[0] > theirs[0]:
                more.append("  %s: vantorafs %d (%s), davfs2 %d" % (
                    row, ours[0], " ".join("%s %d" % (m, c) for m, c in sorted(ours[1].items())), theirs[0]))
        print("\nRows where vantorafs makes more requests than davfs2 (median runs)")
        print("\n".join(more) if more else "  none")

        print("\nTargets")
        for row in near:
            if row.startswith("read ") and "cold" in row and "files" not in row or \
                    row.startswith("write ") and "on the server" in row:
                ours, curl = r.median(row, "dav"), r.median(row, "curl")
                speed = None if not ours or not curl else curl / ours
                print("  %-44s %s of curl's speed (target 0.8 or more)%s" % (
                    row, "--" if speed is None else "%.2f" % speed,
                    "" if speed is None else (": met" if speed >= 0.8 else ": missed")))
        for row in near:
            if row.startswith("ls -l") and not row.endswith("warm"):
                c = r.requests(row, "dav")
                if c:
                    print("  %-44s %d requests by vantorafs, %d for single files (target: one listing, "
                          "none per file)%s" % (row, c[0], c[2], ": met" if c[2] == 0 else ": missed"))
        for row in near:
            if row.endswith(", warm") and not row.startswith("stat"):
                plain = r.median(row, "plain")
                for k, what in (("lbfs", "LbFs"), ("dav", "WebDAV")):
                    ours = r.median(row, k)
                    if ours is not None and plain:
                        print("  %-44s %s %.2f times the plain folder (target 3 or less)%s" % (
                            row, what, ours / plain, ": met" if ours <= 3 * plain else ": missed"))
        for where, rows in (("", near), ("20 ms away: ", far)):
            ahead = behind = 0
            slower = []
            for row in rows:
                ours = r.median(row, "dav")
                for k in ("davfs2", "rclone"):
                    o = r.median(row, k)
                    if ours is None or o is None:
                        continue
                    if ours < o:
                        ahead += 1
                    else:
                        behind += 1
                        slower.append("%s (%s)" % (row[:-len(FAR)] if where else row, k))
            if ahead + behind:
                print("  %sahead of davfs2 and rclone in %d of %d comparisons%s" % (
                    where, ahead, ahead + behind, "" if not slower else "; behind in: " + "; ".join(slower)))

        if r.notes:
            print("\nPrograms that could not run a workload (their cells show --)")
            for note in r.notes:
                print("  - " + note)


def main():
    helper, source = sys.argv[1], sys.argv[2]
    scale = os.environ.get("BENCH_SCALE", "full")
    if scale not in SCALES:
        print("BENCH_SCALE is full or small", file=sys.stderr)
        return 2
    top = tempfile.mkdtemp(prefix="vantora-bench.")
    os.chmod(top, 0o755)
    started = now()
    bench = sftp_rows = None
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    # BENCH_ONLY=sftp (names of the steps, comma-separated) runs only those steps.
    only = [x for x in os.environ.get("BENCH_ONLY", "").split(",") if x]
    sys.modules.setdefault("bench", sys.modules[__name__])
    import sftp
    try:
        bench = Bench(top, source, helper, scale)
        sftp_rows = sftp.SftpRows(bench)
        for name, step in (("one big file", bench.big_file), ("listings", bench.listings),
                           ("a tree of files", bench.tree), ("editor saves", bench.saves),
                           ("20 ms away", bench.distant), ("sftp", sftp_rows.run)):
            if only and name not in only:
                continue
            t0 = now()
            step()
            print("bench: %s took %.0f s" % (name, now() - t0), file=sys.stderr, flush=True)
        bench.report(started)
        sftp_rows.report()
        agents = bench.apache.agents() - {"-"}
        print("\nUser agents seen by Apache: " + ", ".join(sorted(agents)))
    finally:
        if sftp_rows:
            sftp_rows.close()
        if bench:
            bench.close()
        # Never remove through a volume that is still mounted.
        with open("/proc/self/mountinfo") as f:
            left = [line.split()[4] for line in f if line.split()[4].startswith(top + "/")]
        if left:
            print("bench: still mounted, %s kept: %s" % (top, " ".join(left)), file=sys.stderr)
        else:
            shutil.rmtree(top, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
