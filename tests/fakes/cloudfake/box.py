"""Box, version 2.0 of its content API, as far as the back end uses it.

API (api origin, Bearer tokens):
  GET    /2.0/folders/ID                 the folder with "item_collection": its first 100 entries
  GET    /2.0/folders/ID/items?limit=L&offset=O&fields=F
                                         {"entries", "total_count", "offset", "limit"} (L at most 1000);
                                         entries in the mini form plus the fields asked for
  GET    /2.0/files/ID, /2.0/folders/ID  one item (with fields: the mini form plus those)
  GET    /2.0/files/ID/content           302 to the content origin (202 with Retry-After by fault)
  POST   /2.0/folders                    JSON {"name", "parent": {"id"}}: a new folder (409 when taken)
  PUT    /2.0/files/ID, /2.0/folders/ID  JSON {"name", "parent": {"id"}}: rename and/or move (409 when taken)
  DELETE /2.0/files/ID                   to the trash (204)
  DELETE /2.0/folders/ID?recursive=B     to the trash; 400 folder_not_empty unless empty or recursive=true
  POST   /api/2.0/files/content          multipart: "attributes" ({"name", "parent": {"id"}}) before the
                                         file part, else 400 metadata_after_file_contents; 409
                                         item_name_in_use with context_info.conflicts (an object; a
                                         list for names that begin with CONFLICTS_AS_LIST)
  POST   /api/2.0/files/ID/content       multipart: a new version of the file
Content origin: GET /files/ID.
Items: type, id, name, size (a number), created_at/modified_at ("2012-12-12T10:53:43-08:00"),
trashed_at (null or a date), item_status ("active" or "trashed"), etag.
Errors: {"type": "error", "status", "code", "message", "request_id"}; a 401 has an empty body.
Refresh tokens are single use.
"""

import email.parser
import email.policy
import json
import re
import secrets
import time

from core import Service

# Conflicts come as a list for names that begin with this text (both shapes occur).
CONFLICTS_AS_LIST = "list-"


def box_date(t):
    # Box writes local times with their offset: a fixed -08:00 here.
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t - 8 * 3600)) + "-08:00"


class Box(Service):
    name = "box"
    root_id = "0"
    rotate_refresh_tokens = True
    token_path = "/api/oauth2/token"

    def error_body(self, status, message, code=None):
        if status == 401:
            return "text/plain", b""
        return "application/json", json.dumps({"type": "error", "status": status,
                                               "code": code or {404: "not_found", 409: "conflict"}.get(status, "error"),
                                               "message": message,
                                               "request_id": secrets.token_hex(6)}).encode()

    def error(self, status, message, code=None, context_info=None):
        content_type, body = self.error_body(status, message, code)
        if context_info is not None:
            payload = json.loads(body)
            payload["context_info"] = context_info
            body = json.dumps(payload).encode()
        headers = {"Content-Type": content_type}
        if status == 401:
            headers["WWW-Authenticate"] = 'Bearer realm="Service", error="invalid_token"'
        return status, headers, body

    def kind(self, item):
        return "folder" if item.folder else "file"

    def mini(self, item):
        return {"type": self.kind(item), "id": item.id, "etag": "%d" % int(item.modified),
                "name": "All Files" if item.id == self.store.root_id else item.name}

    def full(self, item):
        out = self.mini(item)
        out.update({"size": len(item.data) if not item.folder else self.folder_size(item),
                    "created_at": box_date(item.created), "modified_at": box_date(item.modified),
                    "trashed_at": box_date(item.modified) if item.trashed else None,
                    "item_status": "trashed" if item.trashed else "active",
                    "parent": self.mini(self.store.items[item.parent]) if item.parent in self.store.items else None})
        return out

    def folder_size(self, folder):
        return sum(len(c.data) if not c.folder else self.folder_size(c) for c in self.store.children(folder.id))

    def with_fields(self, item, fields):
        if not fields:
            return self.full(item)
        full, out = self.full(item), self.mini(item)
        for f in fields.split(","):
            if f in full:
                out[f] = full[f]
        return out

    def reply(self, status, payload):
        return status, {"Content-Type": "application/json"}, json.dumps(payload).encode()

    def conflict(self, other):
        info = self.mini(other)
        return self.error(409, "Item with the same name already exists", "item_name_in_use",
                          {"conflicts": [info] if other.name.startswith(CONFLICTS_AS_LIST) else info})

    def live(self, item_id, folder=None):
        item = self.store.items.get(item_id)
        if item is None or item.trashed or (folder is not None and item.folder != folder):
            return None
        return item

    def form_parts(self, r):
        """[(name, content)] of a multipart/form-data body, in order. The body is split at
        its boundary lines here (one pass, one copy of each part: uploads may be large);
        only each part's headers go through the mail parser."""
        parse = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes
        outer = parse(b"Content-Type: " + r.headers.get("Content-Type", "").encode() + b"\r\n\r\n")
        boundary = outer.get_param("boundary") if outer.get_content_maintype() == "multipart" else None
        if not boundary:
            return []
        body, delimiter = r.body, b"--" + boundary.encode()
        view = memoryview(body)
        parts = []
        at = body.find(delimiter)
        if at < 0 or (at > 0 and body[at - 1:at] != b"\n"):
            return []
        while True:
            at += len(delimiter)
            if body.startswith(b"--", at):
                break  # the closing delimiter
            line_end = body.find(b"\n", at)
            if line_end < 0:
                break
            start = line_end + 1
            following = body.find(b"\n" + delimiter, start)
            end = len(body) if following < 0 else following
            if end > start and body[end - 1:end] == b"\r":
                end -= 1
            # The part's headers end at its first empty line.
            if body.startswith((b"\r\n", b"\n"), start):
                head, content_at = b"", start + (2 if body.startswith(b"\r\n", start) else 1)
            else:
                ends = [(i, i + n) for i, n in ((body.find(b"\n\r\n", start, end), 3),
                                                (body.find(b"\n\n", start, end), 2)) if i >= 0]
                last, content_at = min(ends) if ends else (end, end)
                head = body[start:last]
            part = parse(head.rstrip(b"\r\n") + b"\r\n\r\n")
            if part.get("Content-Transfer-Encoding", "").strip().lower() in ("base64", "quoted-printable"):
                content = parse(body[start:end]).get_payload(decode=True)
            else:
                content = bytes(view[min(content_at, end):end])
            parts.append((part.get_param("name", header="content-disposition"), content))
            if following < 0:
                break
            at = following + 1
        view.release()
        return parts

    def handle_api(self, r):
        store = self.store
        if r.method == "POST" and re.fullmatch(r"/api/2.0/files(/[^/]+)?/content", r.path):
            parts = self.form_parts(r)
            names = [n for n, _ in parts]
            if "attributes" in names and "file" in names and names.index("attributes") > names.index("file"):
                return self.error(400, "Attributes must come before the file", "metadata_after_file_contents")
            attributes = dict(parts)
            data = attributes.get("file")
            if data is None:
                return self.error(400, "No file part", "bad_request")
            m = re.fullmatch(r"/api/2.0/files/([^/]+)/content", r.path)
            if m:
                item = self.live(m.group(1), folder=False)
                if item is None:
                    return self.error(404, "Not found")
                item.data, item.modified = data, time.time()
                return self.reply(201, {"total_count": 1, "entries": [self.full(item)]})
            try:
                meta = json.loads((attributes.get("attributes") or b"null").decode("utf-8"))
            except ValueError:
                meta = None
            if not isinstance(meta, dict):
                return self.error(400, "The attributes are missing", "bad_request")
            parent = self.live((meta.get("parent") or {}).get("id"), folder=True)
            if parent is None:
                return self.error(404, "Parent not found")
            other = store.child_named(parent.id, meta.get("name", ""))
            if other is not None:
                return self.conflict(other)
            item = store.add(parent.id, meta["name"], False, data)
            return self.reply(201, {"total_count": 1, "entries": [self.full(item)]})
        if r.path == "/2.0/folders" and r.method == "POST":
            body = r.json() or {}
            parent = self.live((body.get("parent") or {}).get("id"), folder=True)
            if parent is None:
                return self.error(404, "Parent not found")
            other = store.child_named(parent.id, body.get("name", ""))
            if other is not None:
                return self.conflict(other)
            return self.reply(201, self.full(store.add(parent.id, body["name"], True)))
        m = re.fullmatch(r"/2.0/folders/([^/]+)/items", r.path)
        if m and r.method == "GET":
            folder = self.live(m.group(1), folder=True)
            if folder is None:
                return self.error(404, "Not found")
            limit = min(int(r.query.get("limit", "100") or 100), 1000)
            offset = int(r.query.get("offset", "0") or 0)
            children = store.children(folder.id)
            page = children[offset:offset + limit]
            return self.reply(200, {"total_count": len(children), "offset": offset, "limit": limit,
                                    "entries": [self.with_fields(c, r.query.get("fields")) if r.query.get("fields")
                                                else self.mini(c) for c in page]})
        m = re.fullmatch(r"/2.0/files/([^/]+)/content", r.path)
        if m and r.method == "GET":
            item = self.live(m.group(1), folder=False)
            if item is None:
                return self.error(404, "Not found")
            return 302, {"Location": self.core.url("content", "/files/" + item.id)}, b""
        m = re.fullmatch(r"/2.0/(files|folders)/([^/]+)", r.path)
        if m:
            folder = m.group(1) == "folders"
            item = store.items.get(m.group(2))
            if item is None or item.folder != folder or (item.trashed and r.method != "GET"):
                return self.error(404, "Not found")
            if r.method == "GET":
                payload = self.with_fields(item, r.query.get("fields"))
                if folder and not r.query.get("fields"):
                    children = store.children(item.id)
                    payload["item_collection"] = {"total_count": len(children), "offset": 0, "limit": 100,
                                                  "entries": [self.mini(c) for c in children[:100]]}
                return self.reply(200, payload)
            if r.method == "PUT":
                body = r.json() or {}
                parent_id = (body.get("parent") or {}).get("id", item.parent)
                if self.live(parent_id, folder=True) is None:
                    return self.error(404, "Parent not found")
                name = body.get("name", item.name)
                other = store.child_named(parent_id, name)
                if other is not None and other.id != item.id:
                    return self.conflict(other)
                item.parent, item.name = parent_id, name
                return self.reply(200, self.full(item))
            if r.method == "DELETE":
                if item.id == store.root_id:
                    return self.error(403, "The root stays", "access_denied")
                if folder and store.children(item.id) and r.query.get("recursive") != "true":
                    return self.error(400, "The folder is not empty", "folder_not_empty")
                item.trashed = True
                return 204, {}, b""
        return self.error(404, "no such endpoint")

    def handle_content(self, r):
        m = re.fullmatch(r"/files/([^/]+)", r.path)
        item = self.store.items.get(m.group(1)) if m else None
        if item is None or item.folder:
            return 404, {"Content-Type": "text/plain"}, b"not found"
        return 200, {"Content-Type": "application/octet-stream"}, item.data


SERVICE = Box
