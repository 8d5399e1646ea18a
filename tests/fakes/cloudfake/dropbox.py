"""Dropbox Core API v1, addressed by path below the "dropbox" root.

API origin (Bearer tokens):
  GET  /1/account/info                              {"display_name", "quota_info": {"quota", ...}}
  GET  /1/metadata/dropbox/PATH?list=true&hash      the folder with "contents" and "hash";
                                                    406 when it holds more than file_limit
                                                    (default 10000) items
  GET  /1/metadata/dropbox/PATH?list=false          the item
  POST /1/fileops/create_folder?root=dropbox&path=  403 when the path exists
  POST /1/fileops/delete?root=dropbox&path=         404 when it does not
  POST /1/fileops/move?root=dropbox&from_path=&to_path=
                                                    403 when the destination exists
Content origin (Bearer tokens as well):
  GET  /1/files/dropbox/PATH
  PUT  /1/files_put/dropbox/PATH                    body: the file (folders made as needed)
  PUT  /1/chunked_upload[?upload_id=&offset=]       a new session without upload_id; a piece
                                                    whose offset is not the session's length
                                                    answers 400 with the expected offset
  POST /1/commit_chunked_upload/dropbox/PATH?upload_id=
Items: {"path", "is_dir", "bytes", "size", "modified" (RFC 2822, "+0000"), "rev"}.
Errors: {"error": "text"}; 401 for a missing or expired token.
"""

import hashlib
import json
import secrets
import time

from core import Service


def rfc2822(t):
    return time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime(t))


class Dropbox(Service):
    name = "dropbox"
    root_id = "root"
    token_path = "/1/oauth2/token"
    authorize_path = "/1/oauth2/authorize"

    def __init__(self, core):
        super().__init__(core)
        self.sessions = {}  # upload_id -> bytearray

    def error_body(self, status, message):
        return "application/json", json.dumps({"error": message}).encode()

    def error(self, status, message, **extra):
        payload = {"error": message}
        payload.update(extra)
        return status, {"Content-Type": "application/json"}, json.dumps(payload).encode()

    def reply(self, payload, status=200):
        return status, {"Content-Type": "application/json"}, json.dumps(payload).encode()

    def item_json(self, item):
        return {"path": self.store.path_of(item), "is_dir": item.folder,
                "bytes": 0 if item.folder else len(item.data), "size": "%d bytes" % len(item.data),
                "modified": rfc2822(item.modified), "rev": item.id, "root": "dropbox"}

    @staticmethod
    def below(path, prefix):
        return path[len(prefix):] if path.startswith(prefix) else None

    def parent_and_name(self, path):
        parts = [p for p in path.split("/") if p]
        if not parts:
            return None, None
        parent = self.store.by_path("/" + "/".join(parts[:-1]))
        return parent, parts[-1]

    def make_folders(self, path):
        item = self.store.items[self.store.root_id]
        for part in [p for p in path.split("/") if p]:
            child = self.store.child_named(item.id, part)
            if child is None:
                child = self.store.add(item.id, part, True)
            elif not child.folder:
                return None
            item = child
        return item

    def authorised(self, r):
        token = r.bearer()
        with self.core.tokens.lock:
            return token in self.core.tokens.access

    def write_file(self, path, data):
        parts = [p for p in path.split("/") if p]
        if not parts:
            return self.error(400, "no file name")
        parent = self.make_folders("/" + "/".join(parts[:-1]))
        if parent is None:
            return self.error(400, "a parent is a file")
        item = self.store.child_named(parent.id, parts[-1])
        if item is not None and item.folder:
            return self.error(400, "a folder has that name")
        if item is None:
            item = self.store.add(parent.id, parts[-1], False, data)
        else:
            item.data = data
            item.modified = time.time()
        return self.reply(self.item_json(item))

    def handle_api(self, r):
        store = self.store
        if r.path == "/1/account/info" and r.method == "GET":
            return self.reply({"display_name": "Test User", "uid": 1,
                               "quota_info": {"quota": 2 * 1024 ** 4, "normal": 0, "shared": 0}})
        path = self.below(r.path, "/1/metadata/dropbox")
        if path is not None and r.method == "GET":
            item = store.by_path(path)
            if item is None:
                return self.error(404, "Path '%s' not found" % path)
            payload = self.item_json(item)
            if item.folder and r.query.get("list", "true") != "false":
                children = store.children(item.id)
                limit = int(r.query.get("file_limit", "10000"))
                if len(children) > limit:
                    return self.error(406, "Too many files would be involved in the operation")
                payload["contents"] = [self.item_json(c) for c in children]
                payload["hash"] = hashlib.md5(json.dumps(payload["contents"]).encode()).hexdigest()
            return self.reply(payload)
        if r.path.startswith("/1/fileops/") and r.method == "POST":
            if r.query.get("root") != "dropbox":
                return self.error(400, "root must be dropbox")
            op = r.path[len("/1/fileops/"):]
            if op == "create_folder":
                path = r.query.get("path", "")
                if store.by_path(path) is not None:
                    return self.error(403, "There is already a folder at the given destination")
                parts = [p for p in path.split("/") if p]
                parent = self.make_folders("/" + "/".join(parts[:-1])) if parts else None
                if parent is None:
                    return self.error(403, "cannot create the folder there")
                name = parts[-1]
                return self.reply(self.item_json(store.add(parent.id, name, True)))
            if op == "delete":
                item = store.by_path(r.query.get("path", ""))
                if item is None or item.id == store.root_id:
                    return self.error(404, "Path not found")
                gone = [item]
                while gone:
                    victim = gone.pop()
                    gone.extend(store.children(victim.id))
                    del store.items[victim.id]
                payload = self.item_json(item)
                payload["is_deleted"] = True
                return self.reply(payload)
            if op == "move":
                item = store.by_path(r.query.get("from_path", ""))
                if item is None or item.id == store.root_id:
                    return self.error(404, "Path not found")
                to_path = r.query.get("to_path", "")
                if store.by_path(to_path) is not None:
                    return self.error(403, "A file or folder already exists at the destination")
                parent, name = self.parent_and_name(to_path)
                if parent is None or not parent.folder:
                    return self.error(404, "The destination folder does not exist")
                item.parent, item.name = parent.id, name
                return self.reply(self.item_json(item))
        return self.error(404, "no such endpoint")

    def handle_content(self, r):
        if not self.authorised(r):
            return self.error(401, "invalid or expired access token")
        store = self.store
        path = self.below(r.path, "/1/files/dropbox")
        if path is not None and r.method == "GET":
            item = store.by_path(path)
            if item is None or item.folder:
                return self.error(404, "File not found")
            return 200, {"Content-Type": "application/octet-stream",
                         "x-dropbox-metadata": json.dumps(self.item_json(item))}, item.data
        path = self.below(r.path, "/1/files_put/dropbox")
        if path is not None and r.method == "PUT":
            return self.write_file(path, r.body)
        if r.path == "/1/chunked_upload" and r.method == "PUT":
            upload_id = r.query.get("upload_id")
            if not upload_id:
                upload_id = secrets.token_urlsafe(9)
                self.sessions[upload_id] = bytearray()
            elif upload_id not in self.sessions:
                return self.error(404, "The upload_id was not found or has expired")
            session = self.sessions[upload_id]
            offset = int(r.query.get("offset", "0") or 0)
            if offset != len(session):
                return self.error(400, "Submitted input out of alignment: expected offset %d, got %d"
                                  % (len(session), offset), upload_id=upload_id, offset=len(session))
            session.extend(r.body)
            return self.reply({"upload_id": upload_id, "offset": len(session),
                               "expires": rfc2822(time.time() + 86400)})
        path = self.below(r.path, "/1/commit_chunked_upload/dropbox")
        if path is not None and r.method == "POST":
            session = self.sessions.pop(r.query.get("upload_id", ""), None)
            if session is None:
                return self.error(400, "Invalid upload_id")
            # The session's buffer becomes the file as it is: a copy would cost as much as
            # the upload of a large file.
            return self.write_file(path, session)
        return self.error(404, "no such endpoint")


SERVICE = Dropbox
